// Start-up rules of the web server, in this process inside the test sandbox
// (its own network namespace, so the default port 80 may be opened).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "device_seams.h"
#include "test_pki.h"
#include "web_manager.h"

namespace {

class fake_reboot : public device::reboot_control {
public:
    void reboot(const std::string& request) override {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
    }
    void exit_process(int) override { exits++; }
    bool requested(const std::string& r) {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& x : requests_)
            if (x == r) return true;
        return false;
    }
    std::atomic<int> exits{0};

private:
    std::mutex lock_;
    std::vector<std::string> requests_;
};

fake_reboot& reboots() {
    static fake_reboot r;
    return r;
}

// True only inside a network namespace that is not the host's.
bool in_private_network() {
    const char* env = getenv("BOX_HOST_NS");
    if (!env) return false;
    std::string s(env);
    size_t p = s.find("net:");
    if (p == std::string::npos) return false;
    unsigned long host = strtoul(s.c_str() + p + 4, nullptr, 10);
    struct stat st;
    return stat("/proc/self/ns/net", &st) == 0 && host != 0 && (unsigned long)st.st_ino != host;
}

// A dual-stack listener that keeps a port busy.
int occupy(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string curl_code(const std::string& url) {
    std::string out;
    run_client("curl -s -g -m 5 -o /dev/null -w '%{http_code}' '" + url + "'", &out, 10);
    return out;
}

class WebStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_private_network()) GTEST_SKIP() << "needs the test sandbox";
        test_box_root();
        device::set_reboot(&reboots());
        g_sys.net_packet_drop_threshold = 5000; // the configured default
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.http_no_auth = 0;
        g_sys.http_port1_enable = 0;
        g_sys.http_port2_enable = 0;
        g_sys.https_enable = 0;
        g_sys.https_port1_enable = 0;
        g_sys.https_port2_enable = 0;
    }
    void TearDown() override { stop_web_manager(); }
};

TEST_F(WebStart, SecondPortEqualToTheFirstOpensOneListenerOnBothFamilies) {
    log_capture logs;
    int p = free_tcp_port();
    int s = free_tcp_port();
    g_sys.http_port1 = g_sys.http_port2 = (uint32_t)p;
    g_sys.http_port1_enable = g_sys.http_port2_enable = 1;
    g_sys.https_enable = 1;
    g_sys.https_port1 = g_sys.https_port2 = (uint32_t)s;
    g_sys.https_port1_enable = g_sys.https_port2_enable = 1;
    EXPECT_EQ(start_web_manager(), 0);
    EXPECT_EQ(start_web_manager(), 0); // a second call changes nothing
    EXPECT_TRUE(logs.contains("http:" + std::to_string(p) + ", 0"));
    EXPECT_TRUE(logs.contains("https:" + std::to_string(s) + ", 0"));
    EXPECT_EQ(curl_code("http://127.0.0.1:" + std::to_string(p) + "/get_version?user=admin&pass=pw"), "200");
    EXPECT_EQ(curl_code("http://[::1]:" + std::to_string(p) + "/get_version?user=admin&pass=pw"), "200");
    stop_web_manager();
    EXPECT_EQ(g_web_manager, nullptr);
    EXPECT_EQ(curl_code("http://127.0.0.1:" + std::to_string(p) + "/get_version"), "000");
}

TEST_F(WebStart, NoPortEnabledMeansPort80) {
    log_capture logs;
    EXPECT_EQ(start_web_manager(), 0);
    EXPECT_TRUE(logs.contains("http:80, 0"));
    EXPECT_EQ(curl_code("http://127.0.0.1:80/get_version"), "401");
}

// The ONVIF paths answer only while the built-in responder is selected, and
// follow the mode while the server runs: a server started in library mode
// answers once the mode is 0, and the other way round.
TEST_F(WebStart, OnvifPagesFollowTheMode) {
    int p = free_tcp_port();
    g_sys.http_port1 = (uint32_t)p;
    g_sys.http_port1_enable = 1;
    g_sys.onvif_password_enable = 0;
    g_sys.onvif_enable = 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(p) + "/onvif/device_service";
    for (uint32_t start_mode : {1u, 0u}) {
        SCOPED_TRACE(start_mode);
        g_sys.onvif_mode = start_mode;
        ASSERT_EQ(start_web_manager(), 0);
        for (uint32_t mode : {start_mode, 1u - start_mode, 2u, 0u}) {
            g_sys.onvif_mode = mode;
            EXPECT_EQ(curl_code(url), mode == 0 ? "200" : "404") << mode; // 404: not a page, no such file
        }
        stop_web_manager();
    }
}

// The second port taken: the first one serves, and a port that could not be
// opened is no failure of the start (nothing reboots).
TEST_F(WebStart, SecondPortBusyServesTheFirst) {
    log_capture logs;
    int p1 = free_tcp_port(), p2 = free_tcp_port();
    int b2 = occupy(p2);
    ASSERT_GE(b2, 0);
    g_sys.http_port1 = (uint32_t)p1;
    g_sys.http_port2 = (uint32_t)p2;
    g_sys.http_port1_enable = g_sys.http_port2_enable = 1;
    const bool rebooted_before = reboots().requested("reboot -d 2 &");
    EXPECT_EQ(start_web_manager(), 0);
    EXPECT_FALSE(logs.contains("start web_manager failed"));
    EXPECT_EQ(curl_code("http://127.0.0.1:" + std::to_string(p1) + "/get_version?user=admin&pass=pw"), "200");
    EXPECT_EQ(reboots().requested("reboot -d 2 &"), rebooted_before);
    close(b2);
}

TEST_F(WebStart, NothingCanListenRetriesThenReboots) {
    log_capture logs;
    int p1 = free_tcp_port(), p2 = free_tcp_port();
    int b1 = occupy(p1), b2 = occupy(p2);
    ASSERT_GE(b1, 0);
    ASSERT_GE(b2, 0);
    g_sys.http_port1 = (uint32_t)p1;
    g_sys.http_port2 = (uint32_t)p2;
    g_sys.http_port1_enable = g_sys.http_port2_enable = 1;
    EXPECT_EQ(start_web_manager(), 0); // start-up goes on
    EXPECT_TRUE(logs.contains("start web_manager failed"));
    // The retry found no port either: nothing listens on the first one.
    EXPECT_FALSE(logs.contains("start web_manager port1 only"));
    EXPECT_TRUE(reboots().requested("reboot -d 2 &"));
    close(b1);
    close(b2);
}

} // namespace
