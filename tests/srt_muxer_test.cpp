// The SRT output against in-process SRT peers on loopback (this binary runs
// inside tests/sandbox: the listener binds every address of its namespace):
// message sizes, caller failures, the listener's stream-id filter, default
// port, a viewer dropped alone, and close with an accept thread that hangs.
#include "srt_muxer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log.h"
#include "log_capture.h"
#include "srt_peer.h"

namespace {
constexpr int k_debug_level = LOG_DEBUG; // before the SRT header redefines it
}

#include <srt/srt.h>

namespace {

using clock_type = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, int ms) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::string chunk(size_t n, int seed) {
    std::string c(n, '\0');
    for (size_t i = 0; i < n; ++i) c[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 0xff);
    return c;
}

int send_text(srt_muxer& m, const std::string& c) {
    return m.send(reinterpret_cast<const uint8_t*>(c.data()), static_cast<int>(c.size()));
}

class SrtMuxer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(in_test_sandbox(&why)) << why;
        capture_log();
        g_sys.udp_ttl = 64;
    }
    void TearDown() override { set_log_sink(nullptr); }
};

TEST_F(SrtMuxer, CallerSendsChunksAsMessagesOfAtMost1316Bytes) {
    const int port = free_udp_port();
    // A plain SRT listener on loopback stands for the remote server.
    const int server = srt_listen_loopback(port);
    ASSERT_NE(server, -1) << srt_getlasterror_str();

    srt_muxer m;
    const std::string c1317 = chunk(1317, 1), c2632 = chunk(2632, 2);
    EXPECT_EQ(send_text(m, c1317), -2); // never opened
    EXPECT_EQ(m.get_client_status(), -1);
    const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?latency=40&streamid=push-key";
    int accepted = SRT_INVALID_SOCK;
    std::thread acceptor([&] { accepted = srt_accept(server, nullptr, nullptr); });
    ASSERT_EQ(m.open(false, 3, url.c_str(), 0), 0);
    acceptor.join();
    ASSERT_NE(accepted, SRT_INVALID_SOCK);
    EXPECT_EQ(m.get_client_status(), 0);
    EXPECT_EQ(count_captured("srt push 127.0.0.1:" + std::to_string(port) + " ok"), 1u);
    {
        srt_message_reader reader(accepted);
        EXPECT_EQ(send_text(m, c1317), 0);
        EXPECT_EQ(send_text(m, c2632), 0);
        ASSERT_TRUE(wait_until([&] { return reader.count() >= 4; }, 3000));
        const std::vector<std::string> got = reader.messages();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].size(), 1316u);
        EXPECT_EQ(got[1].size(), 1u);
        EXPECT_EQ(got[2].size(), 1316u);
        EXPECT_EQ(got[3].size(), 1316u);
        EXPECT_EQ(got[0] + got[1], c1317);
        EXPECT_EQ(got[2] + got[3], c2632);
    }
    m.close();
    EXPECT_EQ(m.get_client_status(), -1);
    EXPECT_EQ(send_text(m, c1317), -2);
    srt_close(server);
    // the stream id may be a publishing key: no line shows it
    EXPECT_EQ(count_captured("push-key"), 0u);
}

TEST_F(SrtMuxer, CallerOpenFailures) {
    const int port = free_udp_port(); // nobody listens there
    const std::string p = std::to_string(port);
    struct failure_case {
        const char* url;
        const char* logged; // null: nothing logged by the output itself
    };
    const std::vector<failure_case> cases = {
        {"udp://127.0.0.1:5?passphrase=0123456789", "Error: Failed to parse SRT URL: udp://127.0.0.1:5"},
        {"srt://127.0.0.1", nullptr},                    // no port
        {"srt://127.0.0.1:9000?mode=listener", nullptr}, // the mode empties the host
        {"srt://bad host name.invalid:9000", "incorrect server/peer address: bad host name.invalid:9000"},
    };
    for (const auto& c : cases) {
        clear_captured();
        srt_muxer m;
        EXPECT_EQ(m.open(false, 1, c.url, 0), -1) << c.url;
        EXPECT_EQ(m.get_client_status(), -1);
        EXPECT_EQ(send_text(m, "x"), -2) << c.url;
        if (c.logged) {
            EXPECT_EQ(count_captured(c.logged), 1u) << c.url;
        } else {
            EXPECT_EQ(count_captured("srt_muxer:"), 0u) << c.url;
        }
        EXPECT_EQ(count_captured("0123456789"), 0u);
    }
    srt_muxer m;
    EXPECT_EQ(m.open(false, 1, nullptr, 0), -1);
    // A refused connection ends within the connection time-out.
    clear_captured();
    const auto start = clock_type::now();
    const std::string url = "srt://127.0.0.1:" + p + "?conntimeo=200";
    EXPECT_EQ(m.open(false, 1, url.c_str(), 0), -1);
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(1300));
    EXPECT_EQ(count_captured("connect: "), 1u);
    EXPECT_EQ(m.get_client_status(), -1);

    // A peer that takes the datagrams and never answers: however long the
    // URL's time-out, the caller gives up after 5 s (a stop waits that long
    // at most).
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    const std::string hanging = "srt://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?conntimeo=60000";
    const auto t0 = clock_type::now();
    EXPECT_EQ(m.open(false, 1, hanging.c_str(), 0), -1);
    EXPECT_LT(clock_type::now() - t0, std::chrono::milliseconds(6500));
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(4500));
    close(silent);
}

TEST_F(SrtMuxer, ListenerTakesOnlyCallersWithItsStreamId) {
    set_log_level(k_debug_level);
    const int port = free_udp_port();
    srt_muxer m;
    const std::string url = "srt://:" + std::to_string(port) + "?streamid=view-key";
    ASSERT_EQ(m.open(true, 2, url.c_str(), 9), 0);
    EXPECT_EQ(count_captured("srt_server is ready at port: " + std::to_string(port)), 1u);
    EXPECT_EQ(send_text(m, chunk(1316, 0)), 0); // nobody connected yet

    // Callers with another stream id or none are closed after the accept;
    // whatever they see of it, they get no bytes.
    srt_message_reader wrong(srt_connect_loopback(port, "other"));
    srt_message_reader none(srt_connect_loopback(port, nullptr));
    srt_message_reader right(srt_connect_loopback(port, "view-key"));
    ASSERT_NE(right.socket(), -1);
    ASSERT_TRUE(wait_until([&] { return m.caller_count() == 1 && count_captured("new connection: ") == 1; }, 3000));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send_text(m, chunk(1316, i)), 0);
    EXPECT_TRUE(wait_until([&] { return right.count() == 5; }, 3000));
    EXPECT_EQ(wrong.count(), 0u);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(m.caller_count(), 1u);
    EXPECT_EQ(count_captured("srt streamid: set"), 2u);
    EXPECT_EQ(count_captured("srt streamid: none"), 1u);
    EXPECT_EQ(count_captured("view-key"), 0u);
    m.close();
    EXPECT_EQ(m.caller_count(), 0u);
    EXPECT_EQ(send_text(m, "x"), -2);
    set_log_level(LOG_INFO);
}

TEST_F(SrtMuxer, ListenerPortRules) {
    const int port = free_udp_port();
    {
        srt_muxer m; // no port in the URL: the default one
        ASSERT_EQ(m.open(true, 0, "srt://?latency=100", port), 0);
        EXPECT_EQ(count_captured("srt_server is ready at port: " + std::to_string(port)), 1u);
        const int viewer = srt_connect_loopback(port, "anything"); // no stream id wanted: anyone is taken
        ASSERT_NE(viewer, -1);
        EXPECT_TRUE(wait_until([&] { return m.caller_count() == 1; }, 3000));
        // the port is taken now
        srt_muxer busy;
        EXPECT_EQ(busy.open(true, 1, ("srt://:" + std::to_string(port)).c_str(), 0), -1);
        // the SRT library shares the port's UDP socket and refuses the listen
        EXPECT_EQ(count_captured("srt_listen error"), 1u);
        srt_close(viewer);
    }
    clear_captured();
    for (int bad : {0, -1}) {
        srt_muxer m;
        EXPECT_EQ(m.open(true, 0, "srt://", bad), -1); // refused URL
        EXPECT_EQ(m.open(true, 0, "srt://:", bad), -1) << bad;
        EXPECT_EQ(m.open(true, 0, "srt://:0", bad), -1) << bad;
        EXPECT_EQ(send_text(m, "x"), -2);
    }
    EXPECT_EQ(count_captured("srt_bind"), 0u); // nothing was bound
    EXPECT_EQ(count_captured("srt_server is ready"), 0u);
}

TEST_F(SrtMuxer, BrokenViewerIsDroppedAloneWhileOthersKeepReceiving) {
    const int port = free_udp_port();
    srt_muxer m;
    ASSERT_EQ(m.open(true, 4, ("srt://:" + std::to_string(port)).c_str(), 0), 0);
    srt_message_reader stays(srt_connect_loopback(port, nullptr));
    const int leaves = srt_connect_loopback(port, nullptr);
    ASSERT_NE(stays.socket(), -1);
    ASSERT_NE(leaves, -1);
    ASSERT_TRUE(wait_until([&] { return m.caller_count() == 2; }, 3000));
    EXPECT_EQ(send_text(m, chunk(188, 0)), 0);
    srt_close(leaves);

    int sent = 1;
    const bool dropped = wait_until(
        [&] {
            EXPECT_EQ(send_text(m, chunk(188, sent)), 0); // never the whole listener's failure
            ++sent;
            return m.caller_count() == 1;
        },
        5000);
    ASSERT_TRUE(dropped);
    for (int i = 0; i < 10; ++i, ++sent) EXPECT_EQ(send_text(m, chunk(188, sent)), 0);
    EXPECT_TRUE(wait_until([&] { return stays.count() == static_cast<size_t>(sent); }, 3000))
        << stays.count() << " of " << sent;
    EXPECT_EQ(count_captured("srt_server is ready"), 1u); // never reopened
}

// A log sink that holds the accept thread inside its "new connection" line.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
bool g_held = false, g_release = false;

void holding_sink(int, const char*, const char* line) {
    if (!strstr(line, "new connection: ")) return;
    std::unique_lock<std::mutex> l(g_hold_mutex);
    g_held = true;
    g_hold_cv.notify_all();
    g_hold_cv.wait(l, [] { return g_release; });
}

TEST_F(SrtMuxer, CloseDetachesAHungAcceptThreadAfterTwoSeconds) {
    const int port = free_udp_port();
    srt_muxer m;
    ASSERT_EQ(m.open(true, 6, ("srt://:" + std::to_string(port)).c_str(), 0), 0);
    set_log_sink(holding_sink);
    const int viewer = srt_connect_loopback(port, nullptr);
    ASSERT_NE(viewer, -1);
    {
        std::unique_lock<std::mutex> l(g_hold_mutex);
        ASSERT_TRUE(g_hold_cv.wait_for(l, std::chrono::seconds(3), [] { return g_held; }));
    }
    capture_log();
    const auto start = clock_type::now();
    m.close();
    const auto took = clock_type::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_EQ(count_captured("srt(6) thread is running, detaching"), 1u);
    EXPECT_EQ(send_text(m, "x"), -2);
    EXPECT_EQ(m.get_client_status(), -1);
    EXPECT_EQ(m.caller_count(), 0u);

    // Released, the old thread closes the socket it accepted for a listener
    // that is gone, and ends; the object opens again on the same port.
    {
        std::lock_guard<std::mutex> l(g_hold_mutex);
        g_release = true;
    }
    g_hold_cv.notify_all();
    EXPECT_TRUE(wait_until([&] { return srt_getsockstate(viewer) != SRTS_CONNECTED; }, 3000));
    srt_close(viewer);
    ASSERT_EQ(m.open(true, 6, ("srt://:" + std::to_string(port)).c_str(), 0), 0);
    const int again = srt_connect_loopback(port, nullptr);
    ASSERT_NE(again, -1);
    EXPECT_TRUE(wait_until([&] { return m.caller_count() == 1; }, 3000));
    srt_close(again);
}

} // namespace
