/*
 * Checks how the LAN address and gateway are chosen between a DHCP lease file in tmp_dir() and the
 * configured value. The fixture deletes the lease files before each test, and the tests then write
 * them step by step, so each expectation depends on the writes above it. The last test goes
 * through g_sys instead of passing the settings as arguments.
 */
#include "check_route.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"

namespace {

class Route : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        for (const char* f : {"eth0_dhcp_ip", "eth0_dhcp_route", "eth1_dhcp_ip"}) remove((tmp_dir() + f).c_str());
    }
};

TEST_F(Route, AddressFromLeaseOrSettings) {
    EXPECT_EQ(lan_ip("", "192.168.1.168", true), "192.168.1.168"); // no lease file
    write_text_file(tmp_dir() + "eth0_dhcp_ip", "10.0.0.5\r\n");
    EXPECT_EQ(lan_ip("", "192.168.1.168", true), "10.0.0.5");
    EXPECT_EQ(lan_ip("eth0", "192.168.1.168", false), "192.168.1.168");
    // A lease file that holds nothing but a line break counts as no lease, so the configured
    // address comes back even with DHCP on.
    write_text_file(tmp_dir() + "eth0_dhcp_ip", "\n");
    EXPECT_EQ(lan_ip("eth0", "192.168.1.168", true), "192.168.1.168");
    write_text_file(tmp_dir() + "eth1_dhcp_ip", "10.1.1.1\n");
    EXPECT_EQ(lan_ip("eth1", "1.1.1.1", true), "10.1.1.1");
}

TEST_F(Route, GatewayFromLeaseOrSettings) {
    EXPECT_EQ(lan_route("", "192.168.1.1", true), "0.0.0.0"); // DHCP without lease ignores the static one
    write_text_file(tmp_dir() + "eth0_dhcp_route", "10.0.0.1\n");
    EXPECT_EQ(lan_route("", "192.168.1.1", true), "10.0.0.1");
    EXPECT_EQ(lan_route("", "192.168.1.1", false), "192.168.1.1");
}

TEST_F(Route, ReadsTheFirstLanPortSettings) {
    g_sys.lan[0].ip = "192.168.7.7";
    g_sys.lan[0].gateway = "192.168.7.1";
    g_sys.lan[0].dhcp_enable = 0;
    EXPECT_EQ(get_ip(), "192.168.7.7");
    EXPECT_EQ(get_eth0_route(), "192.168.7.1");
    g_sys.lan[0].dhcp_enable = 1;
    write_text_file(tmp_dir() + "eth0_dhcp_ip", "10.9.9.9\n");
    EXPECT_EQ(get_ip(), "10.9.9.9");
    EXPECT_EQ(get_eth0_route(), "0.0.0.0");
    // g_sys is global and SetUp does not reset it, so DHCP is switched off again here.
    g_sys.lan[0].dhcp_enable = 0;
}

} // namespace
