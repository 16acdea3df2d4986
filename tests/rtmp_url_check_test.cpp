// Push URL check: URL reading, the refusals that need no network, direct
// TCP checks against loopback listeners and checks through a scripted SOCKS5
// proxy.
#include "rtmp_url_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board/board_shell.h"
#include "board/modem.h"
#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "loopback_listener.h"
#include "socks5_fake.h"

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

class rtmp_url_check_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.lan[0].ip = "192.0.2.10";
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.rtsp_port1 = 554;
        g_sys.rtsp_port2 = 8554;
        g_sys.socks5_proxy_enable = 0;
        capture_log();
    }
    void TearDown() override { default_config(); }
    bool logged(const std::string& text) { return count_captured(text) > 0; }
    static constexpr uint32_t up = 3600; // well past the start-up pause
};

TEST(PushUrl, HostAndPortOfEachForm) {
    struct row {
        const char* url;
        bool ok;
        const char* host;
        int port;
    } rows[] = {
        {"rtmp://live.example/app/key", true, "live.example", 1935},
        {"rtmps://live.example/app/key", true, "live.example", 443},
        {"rtmpt://live.example/app/key", true, "live.example", 80},
        {"rtsp://cam.example/path", true, "cam.example", 554},
        {"rtmp://user:pa:ss@live.example:1936/app/key", true, "live.example", 1936},
        {"rtmp://a@b@live.example/app", true, "live.example", 1935},
        {"RTSP://CAM.example:8554/x", true, "CAM.example", 8554},
        {"RtMpS://h:8443", true, "h", 8443},
        {" prefix rtmp://h:99/x", true, "h", 99},
        {"rtmp://[::1]:1940/app", true, "::1", 1940},
        {"rtmp://[::1]/app", true, "::1", 1935},
        {"rtmp://h:/app", true, "h", 1935},
        {"rtmp:///app", true, "", 1935},
        {"rtmp://user@/app", true, "", 1935},
        {"srt://h:9000", false, "", 0},
        {"http://h/x", false, "", 0},
        {"rtmp:/h/x", false, "", 0},
        {"rtmp://h:port/x", false, "", 0},
        {"rtmp://h:70000/x", false, "", 0},
        {"rtmp://h:0/x", false, "", 0},
        {"rtmp://[::1/x", false, "", 0},
    };
    for (const row& r : rows) {
        push_endpoint e;
        ASSERT_EQ(parse_push_url(r.url, e), r.ok) << r.url;
        if (!r.ok) continue;
        EXPECT_EQ(e.host, r.host) << r.url;
        EXPECT_EQ(e.port, r.port) << r.url;
    }
    push_endpoint e;
    EXPECT_FALSE(parse_push_url(nullptr, e));
}

TEST_F(rtmp_url_check_test, DirectChecksConnectToTheNamedPort) {
    loopback_listener l;
    std::string port = std::to_string(l.port);
    EXPECT_TRUE(is_rmtp_url_ok(("rtmp://user:pw@127.0.0.1:" + port + "/live/streamkey").c_str(), up));
    EXPECT_EQ(l.accept_pending(), 1);
    EXPECT_TRUE(logged("push:127.0.0.1," + port + " connect ok=1 err="));
    // An "RTSP://" target in capitals is checked like any other.
    EXPECT_TRUE(is_rmtp_url_ok(("RTSP://localhost:" + port + "/cam").c_str(), up));
    EXPECT_GE(l.accept_pending(), 1);
    int closed = free_tcp_port();
    EXPECT_FALSE(is_rmtp_url_ok(("rtmps://127.0.0.1:" + std::to_string(closed) + "/a/b").c_str(), up));
    EXPECT_TRUE(logged("push:127.0.0.1," + std::to_string(closed) + " connect ok=0 err=Connection refused"));
    for (const char* secret : {"pw", "streamkey", "user:"}) EXPECT_EQ(count_captured(secret), 0u) << secret;
}

TEST_F(rtmp_url_check_test, RefusalsBeforeAnyConnection) {
    loopback_listener l;
    std::string port = std::to_string(l.port);
    std::string good = "rtmp://127.0.0.1:" + port + "/live/k";
    // The first 30 s after start.
    EXPECT_FALSE(is_rmtp_url_ok(good.c_str(), 0));
    EXPECT_FALSE(is_rmtp_url_ok(good.c_str(), 29));
    EXPECT_EQ(l.accept_pending(), 0);
    EXPECT_TRUE(is_rmtp_url_ok(good.c_str(), 30));
    EXPECT_EQ(l.accept_pending(), 1);
    // Empty, unknown scheme, empty host.
    for (const char* url : {"", "udp://127.0.0.1:1234", "rtmp:///live/k", "rtmp://user@:1935/x"})
        EXPECT_FALSE(is_rmtp_url_ok(url, up)) << url;
    EXPECT_FALSE(is_rmtp_url_ok(nullptr, up));
    // The device's own address on one of its RTSP ports; another port goes on.
    g_sys.lan[0].ip = "127.0.0.1";
    g_sys.rtsp_port1 = static_cast<uint32_t>(l.port);
    EXPECT_FALSE(is_rmtp_url_ok(("rtsp://127.0.0.1:" + port + "/0").c_str(), up));
    g_sys.rtsp_port1 = 554;
    g_sys.rtsp_port2 = static_cast<uint32_t>(l.port);
    EXPECT_FALSE(is_rmtp_url_ok(("rtsp://127.0.0.1:" + port + "/0").c_str(), up));
    EXPECT_EQ(l.accept_pending(), 0);
    g_sys.rtsp_port2 = 8554;
    EXPECT_TRUE(is_rmtp_url_ok(("rtsp://127.0.0.1:" + port + "/0").c_str(), up));
    EXPECT_EQ(l.accept_pending(), 1);
    EXPECT_EQ(count_captured("push:"), 2u); // only the two that went on
}

// The simulated board's module marker makes a 4G module present; preferred
// and not connected (no cellular link here), nothing is reachable.
TEST_F(rtmp_url_check_test, PreferredFourGDownRefuses) {
    loopback_listener l;
    std::string good = "rtmp://127.0.0.1:" + std::to_string(l.port) + "/live/k";
    std::string marker = test_box_root() + "/sim/board/g4_module";
    mkdir((test_box_root() + "/sim").c_str(), 0755);
    mkdir((test_box_root() + "/sim/board").c_str(), 0755);
    write_text_file(marker, "");
    sim_answer_usb_and_wifi();
    sim_modem_start();
    default_config();
    sim_modem_stop();
    unlink(marker.c_str());
    ASSERT_EQ(g_sys.g4_dev_exist, 1u);
    ASSERT_EQ(g_sys.g4_enable, 1u);
    g_sys.route_order = 2;
    EXPECT_FALSE(is_rmtp_url_ok(good.c_str(), up));
    EXPECT_EQ(l.accept_pending(), 0);
    g_sys.route_order = 1; // 4G not preferred
    EXPECT_TRUE(is_rmtp_url_ok(good.c_str(), up));
    g_sys.route_order = 2;
    g_sys.g4_enable = 0;
    EXPECT_TRUE(is_rmtp_url_ok(good.c_str(), up));
    EXPECT_EQ(l.accept_pending(), 2);
}

TEST_F(rtmp_url_check_test, ProxyCheckSendsTheExactRequests) {
    g_sys.socks5_proxy_enable = 1;
    g_sys.socks5_proxy_host = "127.0.0.1";
    g_sys.socks5_proxy_user = "cam";
    g_sys.socks5_proxy_pass = "proxy-secret";
    {
        socks5_fake f(
            {{4, bytes({5, 2})}, {1 + 1 + 3 + 1 + 12, bytes({1, 0})}, {10, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}});
        g_sys.socks5_proxy_port = static_cast<uint32_t>(f.port());
        EXPECT_TRUE(is_rmtp_url_ok("rtmp://user:pw@10.1.2.3:1936/live/key", up));
        EXPECT_EQ(f.received(), bytes({5, 2, 0, 2, 1, 3, 'c', 'a', 'm', 12}) + "proxy-secret" +
                                    bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x07, 0x90}));
        EXPECT_TRUE(logged("push:10.1.2.3,1936 socks5:127.0.0.1:" + std::to_string(f.port()) + " ok=1 err="));
    }
    {
        // By name, the proxy answering with the name type; no credentials.
        g_sys.socks5_proxy_user = "";
        g_sys.socks5_proxy_pass = "";
        socks5_fake f({{3, bytes({5, 0})}, {5 + 12 + 2, bytes({5, 0, 0, 3, 1, 'x', 0, 1})}});
        g_sys.socks5_proxy_port = static_cast<uint32_t>(f.port());
        EXPECT_TRUE(is_rmtp_url_ok("rtsp://live.example/x", up));
        EXPECT_EQ(f.received(), bytes({5, 1, 0, 5, 1, 0, 3, 12}) + "live.example" + bytes({0x02, 0x2a}));
    }
    {
        // The proxy refuses the target.
        socks5_fake f({{3, bytes({5, 0})}, {5 + 12 + 2, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}});
        g_sys.socks5_proxy_port = static_cast<uint32_t>(f.port());
        EXPECT_FALSE(is_rmtp_url_ok("rtsp://live.example/x", up));
        EXPECT_TRUE(logged("ok=0 err=proxy target connect failed"));
    }
    EXPECT_EQ(count_captured("proxy-secret"), 0u);
    EXPECT_EQ(count_captured("pw@"), 0u);
}

TEST_F(rtmp_url_check_test, ProxySettingsRefusedWithoutTraffic) {
    loopback_listener l;
    g_sys.socks5_proxy_enable = 1;
    g_sys.socks5_proxy_port = static_cast<uint32_t>(l.port);
    struct row {
        const char* host;
        const char* user;
        const char* pass;
        const char* err;
    } rows[] = {
        {"", "", "", "ok=0 err=socks5 disabled"},
        {"127.0.0.1", "only-user", "", "ok=0 err=invalid socks5 auth config"},
        {"127.0.0.1", "", "only-pass", "ok=0 err=invalid socks5 auth config"},
    };
    for (const row& r : rows) {
        clear_captured();
        g_sys.socks5_proxy_host = r.host;
        g_sys.socks5_proxy_user = r.user;
        g_sys.socks5_proxy_pass = r.pass;
        EXPECT_FALSE(is_rmtp_url_ok("rtmp://10.1.2.3/live/k", up)) << r.err;
        EXPECT_TRUE(logged(r.err)) << r.err;
    }
    EXPECT_EQ(l.accept_pending(), 0);
    // Port 0 means the standard proxy port (a proxy name that cannot
    // resolve: nothing is contacted on this host's port 1080).
    clear_captured();
    std::string proxy = std::string(64, 'p') + ".invalid";
    g_sys.socks5_proxy_host = proxy;
    g_sys.socks5_proxy_user = "";
    g_sys.socks5_proxy_pass = "";
    g_sys.socks5_proxy_port = 0;
    EXPECT_FALSE(is_rmtp_url_ok("rtmp://10.1.2.3/live/k", up));
    EXPECT_TRUE(logged("socks5:" + proxy + ":1080 ok=0 err=proxy connect failed"));
}

TEST(HostToIp, NumericFormOrEmpty) {
    EXPECT_EQ(host_to_ip("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(host_to_ip("localhost"), "127.0.0.1");
    EXPECT_EQ(host_to_ip(""), "");
    EXPECT_EQ(host_to_ip(nullptr), "");
    capture_log();
    EXPECT_EQ(host_to_ip((std::string(64, 'a') + ".invalid").c_str()), "");
    EXPECT_EQ(count_captured("getaddrinfo: "), 1u);
}

} // namespace
