// The real program against clients that hold its connection slots or write
// into its log. Clients that stay silent after a one-shot reply or an RTMP
// handshake are closed within the idle limit. One host with 320 silent
// sockets gets a share of each service, and another address is served at
// once. 300 silent sockets from several hosts fill the web, RTSP and RTMP
// services in turn, and a normal client (curl, curl over RTSP, an RTMP
// handshake) is still served within 15 s, because the silent ones are
// closed. A line feed in a text a client sends stays on its log line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

using steady = std::chrono::steady_clock;

// From 127.0.0.<from>.
int connect_to(int port, int from = 1) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != 1) {
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed the socket within `ms`.
bool closed_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Reads at least `n` bytes (or up to a pause of `ms`).
std::string read_some(int fd, size_t n, int ms = 3000) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

bool send_text(int fd, const std::string& s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// An RTMP handshake on `fd`: C0+C1 sent, S0+S1+S2 (3073 bytes) back, C2 sent.
bool rtmp_handshake_on(int fd) {
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    if (!send_text(fd, c0c1) || read_some(fd, 3073).size() < 3073) return false;
    return send_text(fd, std::string(1536, '\0'));
}

bool rtmp_handshake(int port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    bool ok = rtmp_handshake_on(fd);
    close(fd);
    return ok;
}

struct ports {
    int web, rtsp, rtmp;
};

// Fills the service on `port` with silent sockets from five addresses until
// it refuses more, then asks `served` until it answers; the time that took,
// in seconds.
double time_to_serve_under_silent_crowd(int port, const std::function<bool()>& served, box_process& box) {
    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_to(port, 10 + i % 5);
        EXPECT_GE(fd, 0);
        if (fd >= 0) silent.push_back(fd);
    }
    // The service is full once it closes a newcomer at once.
    bool full = false;
    for (int i = 0; i < 100 && !full; ++i) {
        int probe = connect_to(port, 20);
        full = probe >= 0 && closed_within(probe, 500);
        if (probe >= 0) close(probe);
    }
    EXPECT_TRUE(full) << "300 silent sockets did not fill the service";
    auto start = steady::now();
    bool ok = false;
    while (!ok && steady::now() - start < std::chrono::seconds(40)) {
        ok = served();
        if (!ok) usleep(250000);
    }
    double took = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_TRUE(ok) << box.log().substr(0, 4000);
    // And the crowd is gone: every silent socket was closed by the server.
    int closed = 0;
    for (int fd : silent) {
        if (closed_within(fd, 20000)) ++closed;
        close(fd);
    }
    EXPECT_EQ(closed, 300);
    return took;
}

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        p.web = free_tcp_port();
        p.rtsp = free_tcp_port();
        while (p.rtsp == p.web) p.rtsp = free_tcp_port();
        p.rtmp = free_tcp_port();
        while (p.rtmp == p.web || p.rtmp == p.rtsp) p.rtmp = free_tcp_port();
        box.reset(new box_process({{"http_port1", std::to_string(p.web)},
                                   {"http_port2_enable", "0"},
                                   {"https_port1_enable", "0"},
                                   {"https_port2_enable", "0"},
                                   {"rtsp_port1", std::to_string(p.rtsp)},
                                   {"rtsp_port2_enable", "0"},
                                   {"rtmp_port", std::to_string(p.rtmp)},
                                   {"html_username", "admin"},
                                   {"html_password", "pw"}}));
        ASSERT_TRUE(box->start());
        for (int port : {p.web, p.rtsp, p.rtmp}) ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << port << box->log();
    }
    void TearDown() override { box->stop(); }

    bool web_served() {
        std::string code;
        run_client("curl -s -m 2 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(p.web) +
                       "/get_version?user=admin&pass=pw'",
                   &code, 5);
        return code == "200";
    }
    bool rtsp_served() {
        std::string out;
        run_client("curl -s -m 2 -i -X OPTIONS 'rtsp://127.0.0.1:" + std::to_string(p.rtsp) + "/0'", &out, 5);
        return out.find("RTSP/1.0 200 OK") != std::string::npos;
    }

    ports p{};
    std::unique_ptr<box_process> box;
};

TEST_F(HostileClients, SilentSocketsCannotLockOutAnyServer) {
    // Clients that had their one-shot reply, or only shook hands, then say
    // nothing: the idle limit (60 s) closes them while the rest runs.
    std::vector<std::pair<std::string, int>> quiet;
    for (const char* page : {"/0.jpg", "/get_version?user=admin&pass=pw"}) {
        int fd = connect_to(p.web);
        ASSERT_TRUE(send_text(fd, std::string("GET ") + page + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(read_some(fd, 12).substr(0, 12), "HTTP/1.1 200") << page;
        quiet.emplace_back(page, fd);
    }
    int shook = connect_to(p.rtmp);
    ASSERT_TRUE(rtmp_handshake_on(shook));
    quiet.emplace_back("an RTMP handshake", shook);
    const auto quiet_since = steady::now();

    // One host keeps 320 silent sockets open on each service: it gets its
    // share, the rest is refused at once, and another address is served.
    for (int port : {p.web, p.rtsp, p.rtmp}) {
        std::vector<int> crowd;
        int refused = 0;
        for (int i = 0; i < 320; ++i) {
            int fd = connect_to(port, 2);
            if (fd < 0) continue;
            crowd.push_back(fd);
        }
        for (int fd : crowd) refused += closed_within(fd, 50);
        EXPECT_GE(refused, 320 - 64) << port;
        auto start = steady::now();
        bool ok = port == p.web ? web_served() : port == p.rtsp ? rtsp_served() : rtmp_handshake(p.rtmp);
        EXPECT_TRUE(ok) << port;
        EXPECT_LT(std::chrono::duration<double>(steady::now() - start).count(), 5.0) << port;
        for (int fd : crowd) close(fd);
    }
    EXPECT_TRUE(box->wait_for_log("127.0.0.2 holds 64 connections without a request", 5000));

    double t_web = time_to_serve_under_silent_crowd(
        p.web, [&] { return web_served(); }, *box);
    EXPECT_LE(t_web, 15.0);
    double t_rtsp = time_to_serve_under_silent_crowd(
        p.rtsp, [&] { return rtsp_served(); }, *box);
    EXPECT_LE(t_rtsp, 15.0);
    double t_rtmp = time_to_serve_under_silent_crowd(
        p.rtmp, [&] { return rtmp_handshake(p.rtmp); }, *box);
    EXPECT_LE(t_rtmp, 15.0);

    const std::string log = box->log();
    EXPECT_NE(log.find("max connections (300) reached"), std::string::npos);
    EXPECT_NE(log.find("no request in time, closing"), std::string::npos);
    // A refused flood is no flood of log lines.
    size_t lines = 0;
    for (size_t at = log.find("max connections (300) reached"); at != std::string::npos;
         at = log.find("max connections (300) reached", at + 1))
        ++lines;
    EXPECT_LE(lines, 6u);

    for (auto& q : quiet) {
        const int left_ms =
            90000 - static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - quiet_since).count());
        EXPECT_TRUE(closed_within(q.second, left_ms > 0 ? left_ms : 0)) << q.first << " stayed past the idle limit";
        close(q.second);
    }
    EXPECT_NE(box->log().find("idle for 60000 ms, closing"), std::string::npos);
    std::printf("served after: web %.1f s, rtsp %.1f s, rtmp %.1f s\n", t_web, t_rtsp, t_rtmp);
}

// Texts a client sends reach log lines (the RTSP method, path and host, an
// upload id): a line feed in one of them stays on that line, shown as '?'.
TEST_F(HostileClients, LineFeedsInClientTextsStayOnTheirLogLine) {
    const std::string web = "http://127.0.0.1:" + std::to_string(p.web);
    std::string out;
    ASSERT_EQ(run_client("curl -s -m 5 -o /dev/null '" + web + "/debug?cmd=log_level&file=debug&user=admin&pass=pw'",
                         &out, 10),
              0);
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(p.rtsp);
    struct {
        const char* marker;
        int port;
        std::string request;
    } cases[] = {
        {"FORGED-method", p.rtsp, "X\nFORGED-method " + rtsp + "/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"FORGED-path", p.rtsp, "DESCRIBE " + rtsp + "/a\nFORGED-path RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
        {"FORGED-host", p.rtsp, "DESCRIBE rtsp://h\nFORGED-host/b RTSP/1.0\r\nCSeq: 3\r\n\r\n"},
        {"FORGED-id", p.web, "GET /up_progress?id=u%0AFORGED-id&user=admin&pass=pw HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (auto& c : cases) {
        int fd = connect_to(c.port);
        ASSERT_TRUE(send_text(fd, c.request)) << c.marker;
        read_some(fd, 1, 2000);
        close(fd);
        EXPECT_TRUE(box->wait_for_log(std::string("?") + c.marker, 5000)) << c.marker << " was not logged";
    }
    const std::string log = box->log();
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) EXPECT_NE(line.compare(0, 7, "FORGED-"), 0) << "a line of the client's: " << line;
}

} // namespace
