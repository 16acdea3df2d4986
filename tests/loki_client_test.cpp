/*
 * Checks the Loki log shipper from its text formatting up to real HTTP pushes. The format tests
 * call the escaping, body, request and redaction functions directly. The shipping tests start a
 * loopback server on its own thread, point shared settings at it, send lines through a client and
 * then examine the recorded requests and their connection numbers. Settings must be in place
 * before a line is sent, and the server must be waited for, since delivery happens in the
 * background.
 */
#include "loki_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"

namespace {

// ---------------------------------------------------------------- fake server

// A loopback HTTP server that records every request with the number of the
// connection it came on, answers 204, and optionally closes after answering.
class fake_loki {
public:
    // The socket is bound and ok_ is set before the thread starts, so the thread and the test both
    // see finished values. Clients may connect as soon as the constructor returns, because the
    // kernel queues them until the thread accepts.
    explicit fake_loki(int port, bool close_after_reply = false) : close_after_(close_after_reply) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 8) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~fake_loki() {
        // The thread must end before fd_ is closed, since it polls that descriptor. It notices
        // stop_ within about one poll timeout of 20 ms.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }

    struct request {
        int connection;
        std::string bytes;
    };
    // Returns a copy made under the lock, so a test can read it while the server thread keeps
    // recording.
    std::vector<request> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    // Looks every 10 ms, so 5000 ms means up to 500 looks and one last look after the final sleep.
    // It returns once at least n requests are there; a test that needs an exact number must check
    // it separately.
    bool wait_for(size_t n, int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requests().size() >= n;
    }
    int connections() { return connections_.load(); }

private:
    struct conn {
        int fd;
        int number;
        std::string pending;
    };

    // Serves all connections from one thread. The poll list is rebuilt on each pass: entry 0 is
    // the listener and entry i belongs to conns[i - 1].
    void run() {
        std::vector<conn> conns;
        while (!stop_) {
            std::vector<pollfd> p{{fd_, POLLIN, 0}};
            for (conn& c : conns) p.push_back({c.fd, POLLIN, 0});
            // The timeout lets the loop look at stop_ again even when no client sends anything.
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                int c = accept(fd_, nullptr, nullptr);
                // Numbers start at 1. The new connection goes to the end of conns and has no entry
                // in p yet, so the loop below leaves it for the next pass and the index pairing
                // still holds.
                if (c >= 0) conns.push_back({c, ++connections_, ""});
            }
            for (size_t i = 1; i < p.size(); ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                conn& c = conns[i - 1];
                char buf[4096];
                ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    close(c.fd);
                    // Only marked here; erasing the entry now would shift the later ones away from
                    // their poll entries. Marked entries are dropped after the loop.
                    c.fd = -1;
                    continue;
                }
                c.pending.append(buf, static_cast<size_t>(n));
                // One read may hold several requests or just a part of one, so complete ones are
                // taken until only a remainder is left in pending.
                while (take_request(c)) {
                    // The reply is 27 bytes long including the blank line. MSG_NOSIGNAL keeps a
                    // client that has already gone from killing the test process with SIGPIPE.
                    send(c.fd, "HTTP/1.1 204 No Content\r\n\r\n", 27, MSG_NOSIGNAL);
                    if (close_after_) {
                        close(c.fd);
                        c.fd = -1;
                        // The descriptor is closed, so further requests left in pending must not
                        // be answered on it.
                        break;
                    }
                }
            }
            std::vector<conn> open;
            for (conn& c : conns)
                if (c.fd >= 0) open.push_back(c);
            conns.swap(open);
        }
        for (conn& c : conns) close(c.fd);
    }

    // Moves one complete request from pending to the record, or returns false and leaves pending
    // untouched until more bytes arrive. A request ends 4 bytes of blank line plus Content-Length
    // after the header text, so a body of {} ends at head + 6.
    bool take_request(conn& c) {
        size_t head = c.pending.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t cl = c.pending.find("Content-Length: ");
        // A match behind the blank line belongs to the body and is no header.
        if (cl == std::string::npos || cl > head) return false;
        // 16 is the length of "Content-Length: "; stoul stops by itself at the line end after the
        // digits.
        size_t len = std::stoul(c.pending.substr(cl + 16));
        if (c.pending.size() < head + 4 + len) return false;
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back({c.number, c.pending.substr(0, head + 4 + len)});
        c.pending.erase(0, head + 4 + len);
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    bool close_after_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::vector<request> requests_;
    std::thread thread_;
};

// ---------------------------------------------------------------- settings

std::mutex g_settings_mutex;
loki_settings g_settings;

// Settings source handed to the clients. It returns a copy under the lock, so a test can switch
// servers while a client is alive; the argument makes no difference here.
loki_settings test_settings(bool) {
    std::lock_guard<std::mutex> g(g_settings_mutex);
    return g_settings;
}

// Replaces the settings in one locked step, so a reader never gets the new host with the old port.
// They stay in force for later tests until set again.
void use_server(const std::string& host, unsigned port) {
    std::lock_guard<std::mutex> g(g_settings_mutex);
    g_settings.enable = 1;
    g_settings.server_addr = host;
    g_settings.server_port = port;
    g_settings.device_ip = "192.168.1.20";
    g_settings.hostname = "enc-1";
    g_settings.dev_type = "E4";
}

// The body's time value, which the test cannot know in advance.
std::string time_of(const std::string& request) {
    // The searched text is 12 characters long, so v then stands on the first digit and the value
    // runs to the next quote.
    size_t v = request.find("\"values\":[[\"");
    if (v == std::string::npos) return "";
    v += 12;
    return request.substr(v, request.find('"', v) - v);
}

// Expects a recorded request, which contains the blank line because take_request records nothing
// without it.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// ---------------------------------------------------------------- wire format

TEST(LokiFormat, JsonEscaping) {
    // Tab, line feed and carriage return become escapes, other control characters vanish, and
    // UTF-8 bytes pass unchanged. The explicit lengths matter for the NUL case: without the 5, the
    // string would end after "nul".
    struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\tb", "a\\tb"},
        {"l1\nl2\r", "l1\\nl2\\r"},
        {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
        {std::string("bell\x07!\x1f", 7), "bell!"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
        {std::string("nul\0x", 5), "nulx"},
    };
    for (const auto& t : cases) EXPECT_EQ(loki_json_escape(t.in), t.out) << t.in;
}

TEST(LokiFormat, BodyLabelsAndValues) {
    loki_settings s;
    s.device_ip = "10.0.0.5";
    s.hostname = "cam \"A\"";
    s.dev_type = "E4";
    loki_item item;
    item.time_ns = 1700000000123456789ull;
    item.level = LOG_WARN;
    item.component = "box";
    // The line ends at the close are removed and the bell is dropped, while the tab inside the
    // text stays as an escape.
    item.line = "2024-05-01 08:03:09 [warn ] box: a\tb\x07\r\n\n";
    EXPECT_EQ(loki_body(item, s),
              "{\"streams\":[{\"stream\":{\"job\":\"box\",\"level\":\"warn\",\"device_ip\":\"10.0.0.5\","
              "\"hostname\":\"cam \\\"A\\\"\",\"device_type\":\"E4\",\"component\":\"box\"},"
              "\"values\":[[\"1700000000123456789\",\"2024-05-01 08:03:09 [warn ] box: a\\tb\"]]}]}");

    // An empty component leaves out its label altogether, and a level outside 0 to 3 is labelled
    // unknown.
    item.component.clear();
    item.level = 7;
    item.line = "x";
    EXPECT_EQ(loki_body(item, s),
              "{\"streams\":[{\"stream\":{\"job\":\"box\",\"level\":\"unknown\",\"device_ip\":\"10.0.0.5\","
              "\"hostname\":\"cam \\\"A\\\"\",\"device_type\":\"E4\"},"
              "\"values\":[[\"1700000000123456789\",\"x\"]]}]}");

    const char* labels[] = {"error", "warn", "info", "debug", "unknown", "unknown"};
    int levels[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(loki_level_label(levels[i]), labels[i]);
}

TEST(LokiFormat, Request) {
    EXPECT_EQ(loki_request("logs.local", 3100, "{}"),
              "POST /loki/api/v1/push HTTP/1.1\r\nHost: logs.local:3100\r\nContent-Type: application/json\r\n"
              "Connection: keep-alive\r\nContent-Length: 2\r\n\r\n{}");
}

// In URLs the user part, the last rtmp path segment and the whole query are masked, while the host
// and app stay readable. For name and value pairs only the value goes and the separator stays. The
// keyframe_interval case makes sure that "key" within a longer name is not enough to mask a value.
TEST(LokiFormat, ShippedLinesCarryNoSecrets) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"push rtmp://user:pw@live.example/app/streamkey?token=abc started",
         "push rtmp://***@live.example/app/***?*** started"},
        {"url=srt://10.0.0.1:9000?passphrase=secret1234,mode=caller", "url=srt://10.0.0.1:9000?***"},
        {"open http://10.0.0.9/live.ts ok", "open http://10.0.0.9/live.ts ok"},
        {"wifi psk=hunter22 ssid=home", "wifi psk=*** ssid=home"},
        {"login user=admin password: s3cret from 10.0.0.2", "login user=admin password: *** from 10.0.0.2"},
        {"a=1&stream_key=live_abc&b=2", "a=1&stream_key=***&b=2"},
        {"keyframe_interval=50 time=12:00:01", "keyframe_interval=50 time=12:00:01"},
        {"", ""},
    };
    for (const auto& t : cases) EXPECT_EQ(loki_redact_line(t.in), t.out) << t.in;
}

// ---------------------------------------------------------------- shipping

TEST(LokiShipper, NothingQueuedWhileShippingIsOff) {
    struct {
        int enable;
        const char* addr;
        unsigned port;
    } cases[] = {{0, "127.0.0.1", 3100}, {1, "", 3100}, {1, "127.0.0.1", 0}, {1, "127.0.0.1", 65536}};
    // Shipping counts as off when it is disabled, has no address, or has a port outside 1 to
    // 65535. The inner block releases the mutex before the client is used, because test_settings
    // locks the same non-recursive mutex.
    for (const auto& t : cases) {
        {
            std::lock_guard<std::mutex> g(g_settings_mutex);
            g_settings = loki_settings();
            g_settings.enable = t.enable;
            g_settings.server_addr = t.addr;
            g_settings.server_port = t.port;
        }
        loki_client client(test_settings);
        client.send_log(LOG_INFO, "box", "line");
        EXPECT_EQ(client.queued(), 0u) << t.enable << " " << t.addr << " " << t.port;
    }
}

TEST(LokiShipper, LinesGoInOrderOverOneKeptAliveConnection) {
    int port = free_tcp_port();
    fake_loki server(port);
    ASSERT_TRUE(server.ok());
    use_server("127.0.0.1", static_cast<unsigned>(port));
    loki_client client(test_settings);

    struct timespec before;
    // Taken before the first send, so the time shipped with that line may not be earlier; it must
    // also lie within five seconds after it.
    clock_gettime(CLOCK_REALTIME, &before);
    client.send_log(LOG_INFO, "box", "2024-05-01 08:03:09 [info ] box: first\n");
    client.send_log(LOG_ERROR, nullptr, "2024-05-01 08:03:10 [error] second");
    client.send_log(LOG_DEBUG, "rtsp", "third");
    ASSERT_TRUE(server.wait_for(3, 5000));
    auto reqs = server.requests();
    EXPECT_EQ(server.connections(), 1);
    for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);

    // The time is read from the request and put into the expected body, so that the whole request
    // can be compared byte for byte, Content-Length included.
    std::string t = time_of(reqs[0].bytes);
    ASSERT_FALSE(t.empty());
    uint64_t ns = std::stoull(t);
    uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 1000000000ull + static_cast<uint64_t>(before.tv_nsec);
    EXPECT_GE(ns, lo);
    EXPECT_LT(ns, lo + 5000000000ull);

    std::string body = "{\"streams\":[{\"stream\":{\"job\":\"box\",\"level\":\"info\",\"device_ip\":\"192.168.1.20\","
                       "\"hostname\":\"enc-1\",\"device_type\":\"E4\",\"component\":\"box\"},\"values\":[[\"" +
                       t + "\",\"2024-05-01 08:03:09 [info ] box: first\"]]}]}";
    EXPECT_EQ(reqs[0].bytes, "POST /loki/api/v1/push HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // The brace directly after device_type shows that no further label follows.
    EXPECT_NE(body_of(reqs[1].bytes).find("\"level\":\"error\",\"device_ip\":\"192.168.1.20\",\"hostname\":\"enc-1\","
                                          "\"device_type\":\"E4\"},"),
              std::string::npos)
        << "a line without component has no component label";
    EXPECT_NE(body_of(reqs[2].bytes).find("\"level\":\"debug\""), std::string::npos);
    EXPECT_NE(body_of(reqs[2].bytes).find("\"component\":\"rtsp\"},\"values\":[[\"" + time_of(reqs[2].bytes) +
                                          "\",\"third\"]]"),
              std::string::npos);
}

TEST(LokiShipper, UnreachableServerKeepsNewestFiftyAndBacksOff) {
    // Nothing listens on this port yet, so the connection is refused at once instead of running
    // into a timeout.
    int port = free_tcp_port();
    use_server("127.0.0.1", static_cast<unsigned>(port));
    loki_client client(test_settings, 3);
    client.send_log(LOG_INFO, nullptr, "line 0");
    // The first attempt fails at once; give the worker time to make it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 1; i < 60; ++i) client.send_log(LOG_INFO, nullptr, ("line " + std::to_string(i)).c_str());
    EXPECT_EQ(client.queued(), 50u);

    // A server that comes up during the back-off is not tried before it ends.
    fake_loki server(port);
    ASSERT_TRUE(server.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // About 1.3 seconds have passed since the first attempt, and the client must still be waiting.
    EXPECT_EQ(server.connections(), 0);

    ASSERT_TRUE(server.wait_for(50, 8000));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(reqs[i].bytes.find("\"line " + std::to_string(i + 10) + "\"]]"), std::string::npos) << i;
    EXPECT_EQ(server.connections(), 1);
}

TEST(LokiShipper, PeerCloseMeansQuietReconnectWithoutBackOff) {
    int port = free_tcp_port();
    fake_loki server(port, true);
    ASSERT_TRUE(server.ok());
    use_server("127.0.0.1", static_cast<unsigned>(port));
    loki_client client(test_settings);
    for (int i = 0; i < 3; ++i) {
        client.send_log(LOG_INFO, nullptr, ("line " + std::to_string(i)).c_str());
        ASSERT_TRUE(server.wait_for(static_cast<size_t>(i + 1), 3000)) << i;
        // Let the close reach the client before the next line.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto reqs = server.requests();
    // Every line needed a new connection, numbered 1 to 3, and each arrived within the 3 seconds
    // allowed above.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].connection, i + 1);
}

TEST(LokiShipper, ChangedServerIsUsedAtOnce) {
    int port_a = free_tcp_port();
    fake_loki a(port_a);
    // Chosen only after the first server holds its port, so the two cannot get the same one.
    int port_b = free_tcp_port();
    fake_loki b(port_b);
    ASSERT_TRUE(a.ok() && b.ok());
    use_server("127.0.0.1", static_cast<unsigned>(port_a));
    loki_client client(test_settings);
    client.send_log(LOG_INFO, nullptr, "to a");
    ASSERT_TRUE(a.wait_for(1, 3000));
    use_server("127.0.0.1", static_cast<unsigned>(port_b));
    client.send_log(LOG_INFO, nullptr, "to b");
    ASSERT_TRUE(b.wait_for(1, 3000));
    EXPECT_NE(b.requests()[0].bytes.find("Host: 127.0.0.1:" + std::to_string(port_b)), std::string::npos);
    // The second line went to b alone; a still has just the one from before the change.
    EXPECT_EQ(a.requests().size(), 1u);
}

// Runs the whole path from a log call through the installed sink to the server, with the settings
// taken from g_sys instead of test_settings.
TEST(LokiShipper, LoggerHandsLinesToTheDeviceShipper) {
    int port = free_tcp_port();
    fake_loki server(port);
    ASSERT_TRUE(server.ok());
    g_sys.loki_server_addr = "127.0.0.1";
    g_sys.loki_server_port = static_cast<uint32_t>(port);
    g_sys.hostname = "encoder-7";
    g_sys.dev_type = "E4X";
    g_sys.lan[0].ip = "192.168.5.6";
    g_sys.lan[0].dhcp_enable = 0;
    loki_install();
    // Sent while loki_enable is still 0, so it must not show up later: exactly two requests are
    // expected and the first is the login line.
    log_info_c("status", "shipped while off");
    g_sys.loki_enable = 1;
    log_warn_c("..//src/web_manager.cpp", "login from %s with password=%s", "10.1.1.1", "topsecret");
    log_info_c("", "no component");
    ASSERT_TRUE(server.wait_for(2, 5000));
    // The sink and the switch are global, so both are reset before the server goes away; otherwise
    // later log lines would still be sent to this port.
    set_log_sink(nullptr);
    g_sys.loki_enable = 0;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string first = body_of(reqs[0].bytes);
    EXPECT_NE(first.find("\"level\":\"warn\",\"device_ip\":\"192.168.5.6\",\"hostname\":\"encoder-7\","
                         "\"device_type\":\"E4X\",\"component\":\"web_manager\"}"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("[warn ] web_manager: login from 10.1.1.1 with password=***\"]]"), std::string::npos) << first;
    EXPECT_EQ(first.find("topsecret"), std::string::npos);
    std::string second = body_of(reqs[1].bytes);
    // An empty path gives no component, so both the label and the "name: " prefix in the text are
    // left out.
    EXPECT_EQ(second.find("\"component\":"), std::string::npos) << second;
    EXPECT_NE(second.find("[info ] no component\"]]"), std::string::npos) << second;
}

} // namespace
