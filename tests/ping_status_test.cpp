// The reachability check through the shell journal: the ping commands are
// only recorded and answered by script, the targets are test names, so
// nothing here pings anything. The raw echo goes to 127.0.0.1 only.
#include "ping_status.h"

#include <gtest/gtest.h>

#include <boost/thread.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log.h"
#include "log_capture.h"
#include "route_manager.h"
#include "shell.h"
#include "validation.h"

namespace {

std::string ping_cmd(const std::string& target) { return "ping " + target + " -4 -c 2 -W 2"; }

class PingStatus : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.lan[0].ifname = "eth0";
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.g4_dev_exist = g_sys.g4_enable = 0;
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 0;
        g_sys.ping_status_enable = 1;
        g_sys.net_check = 1;
        adaptor_manager::get().reset();
        ping_targets_get() = ping_targets{{"h1.test", "h2.test"}, {"192.0.2.1"}};
        shell_clear_script();
        shell_script("ping ", 1);  // nothing answers unless a test says so
        shell_clear_journal();
        set_log_level(LOG_DEBUG);
        capture_log("ping_status");
    }
    void TearDown() override {
        join();
        ping_targets_get() = ping_default_targets();
        shell_clear_script();
    }

    // Waits for the running check; true when one was there.
    static bool join() {
        auto worker = ping_status::get().worker;
        if (!worker || !worker->joinable()) return false;
        worker->join();
        return true;
    }
    // A default route through `gateway`, as the uplink refresh sets it.
    static void set_gateway(const std::string& gateway) {
        g_sys.lan[0].gateway = gateway;
        external_update();
        adaptor_update();
        ASSERT_EQ(sys_route(), gateway);
    }
    static std::vector<std::string> pings() {
        std::vector<std::string> out;
        for (const std::string& c : shell_journal())
            if (c.compare(0, 5, "ping ") == 0) out.push_back(c);
        return out;
    }
};

}  // namespace

TEST_F(PingStatus, StagesGiveTheCode) {
    struct row {
        const char* name;
        std::vector<std::string> answering;
        const char* gateway;  // "": no default route
        int code;
        std::vector<std::string> pinged;
    } rows[] = {
        {"second host name", {"h2.test"}, "192.168.1.1", 1, {"h1.test", "h2.test"}},
        {"resolver only", {"192.0.2.1"}, "192.168.1.1", 2, {"h1.test", "h2.test", "192.0.2.1"}},
        {"gateway only", {"192.168.1.1"}, "192.168.1.1", 3, {"h1.test", "h2.test", "192.0.2.1", "192.168.1.1"}},
        {"nothing answers", {}, "192.168.1.1", 4, {"h1.test", "h2.test", "192.0.2.1", "192.168.1.1"}},
        {"no gateway", {}, "", 4, {"h1.test", "h2.test", "192.0.2.1"}},
    };
    EXPECT_EQ(get_ping_status(), -1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        adaptor_manager::get().reset();
        if (*r.gateway) set_gateway(r.gateway);
        shell_clear_script();
        shell_script("ping ", 1);
        for (const std::string& t : r.answering) shell_script(ping_cmd(t), 0);
        shell_clear_journal();
        start_ping();
        ASSERT_TRUE(join());
        EXPECT_EQ(get_ping_status(), r.code);
        std::vector<std::string> expected;
        for (const std::string& t : r.pinged) expected.push_back(ping_cmd(t));
        EXPECT_EQ(pings(), expected);
    }
}

TEST_F(PingStatus, OneCheckAtATime) {
    set_gateway("192.168.1.1");
    // Nothing answers: two host names (200 ms after each) and one resolver
    // (300 ms) keep the check busy for 700 ms.
    auto t0 = std::chrono::steady_clock::now();
    start_ping();
    while (pings().empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    start_ping();
    EXPECT_EQ(pings(), std::vector<std::string>{ping_cmd("h1.test")});
    EXPECT_EQ(ping_status::get().pending.load(), 1);
    EXPECT_EQ(count_captured("ping done"), 0u);
    EXPECT_EQ(get_ping_status(), -1) << "no result before the check ends";
    // Waited for without joining: joining is the next start's part.
    while (get_ping_status() == -1 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(650));
    EXPECT_EQ(get_ping_status(), 4);
    EXPECT_EQ(count_captured("ping done"), 0u);

    // A later start joins the finished one (the supervision tries every
    // 120 s; here until the thread has ended), then checks again.
    shell_script(ping_cmd("h1.test"), 0);
    shell_clear_journal();
    for (int i = 0; i < 1000 && count_captured("ping done") == 0; ++i) {
        start_ping();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(join());
    EXPECT_EQ(count_captured("ping done 0"), 1u);
    EXPECT_EQ(ping_status::get().pending.load(), 1);
    EXPECT_EQ(get_ping_status(), 1);
    EXPECT_EQ(pings(), std::vector<std::string>{ping_cmd("h1.test")});
}

TEST_F(PingStatus, SwitchedOffKeepsTheLastResult) {
    for (auto off : {&sys_par::ping_status_enable, &sys_par::net_check}) {
        g_sys.ping_status_enable = 1;
        g_sys.net_check = 1;
        g_sys.*off = 0;
        start_ping();
        EXPECT_FALSE(join());
        EXPECT_TRUE(pings().empty());
        EXPECT_EQ(get_ping_status(), -1);
    }
    g_sys.ping_status_enable = g_sys.net_check = 1;
    shell_script(ping_cmd("192.0.2.1"), 0);
    start_ping();
    ASSERT_TRUE(join());
    EXPECT_EQ(get_ping_status(), 2);
    g_sys.net_check = 0;
    start_ping();
    EXPECT_EQ(get_ping_status(), 2);
}

TEST(PingTargets, PublicTable) {
    ping_targets t = ping_default_targets();
    ASSERT_EQ(t.hosts.size(), 6u);
    ASSERT_EQ(t.resolvers.size(), 4u);
    for (const std::string& h : t.hosts) EXPECT_TRUE(is_valid_host(h) && !is_valid_ipv4(h)) << h;
    for (const std::string& a : t.resolvers) EXPECT_TRUE(is_public_ip(a)) << a;
}

TEST(PingRaw, ChecksumAndLoopbackEcho) {
    // RFC 1071's example: the sum of 0001 f203 f4f5 f6f7 is ddf2.
    const uint8_t example[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    uint16_t words[4];
    memcpy(words, example, sizeof example);
    uint16_t sum = in_cksum(words, 8);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&sum);
    EXPECT_EQ(bytes[0], 0x22);
    EXPECT_EQ(bytes[1], 0x0d);
    // An odd length pads the last byte with zero.
    const uint8_t odd[4] = {0x00, 0x01, 0xf2, 0x00};
    uint16_t odd_words[2];
    memcpy(odd_words, odd, 4);
    EXPECT_EQ(in_cksum(odd_words, 3), in_cksum(odd_words, 4));
    // A packet carrying its own checksum sums to zero.
    uint8_t packet[48] = {8, 0};
    for (int i = 8; i < 48; ++i) packet[i] = uint8_t(i * 7);
    uint16_t pw[24];
    memcpy(pw, packet, 48);
    pw[1] = in_cksum(pw, 48);
    EXPECT_EQ(in_cksum(pw, 48), 0);

    int rc = ping("127.0.0.1", 1000);
    if (rc == -3) GTEST_SKIP() << "no raw ICMP socket here";
    EXPECT_EQ(rc, 0);
}
