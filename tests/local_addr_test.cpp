/*
 * Checks the lookups of a network interface's addresses, prefix, gateway and MAC. The parsers of
 * the kernel's address and route tables are given fixed text, so their results do not depend on
 * the host; the functions that query the system run mostly against "lo", where answers are known
 * or can be compared with each other. Failure cases start from marked values to prove that outputs
 * are left alone. List forms return shortened IPv6 addresses and single forms the full eight
 * groups, so simplify_ipv6_addr is applied before comparing them.
 */
#include "local_addr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "log_capture.h"
#include "net_config.h"

TEST(LocalAddr, SimplifyIpv6) {
    // The longest run of zero groups becomes "::", the first one when two are equally long, and a
    // single zero group counts as a run. Zero groups outside it keep all four digits, as in
    // 2001::1:0000:0000:2:3. Other groups lose leading zeros and keep their letter case, and an
    // already short address passes unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
        {"fd00:0000:0000:0000:0000:0000:0000:0000", "fd00::"},
        {"0000:0000:0000:0000:0000:0000:0000:0000", "::"},
        {"2001:0000:0000:0001:0000:0000:0002:0003", "2001::1:0000:0000:2:3"},
        {"2001:0db8:0001:0002:0003:0004:0000:0005", "2001:db8:1:2:3:4::5"},
        {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0000:1::1"},
        {"fe80:0000:0000:0000:0211:aaff:fe00:0001", "fe80::211:aaff:fe00:1"},
        {"fd00:0000:0000:0000:0192:0168:0001:0168", "fd00::192:168:1:168"},
        {"2001:db8::1", "2001:db8::1"},
        {"1111:2222:3333:4444:5555:6666:7777:8888", "1111:2222:3333:4444:5555:6666:7777:8888"},
        {"0a0b:00AB:0000:0000:0000:0000:0000:0000", "a0b:AB::"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(simplify_ipv6_addr(c.first), c.second) << c.first;
}

TEST(LocalAddr, AddressListFromIfInet6) {
    // Fields are address, interface index, prefix length, scope, flags and name, with the numbers
    // in hex: 40 is a prefix of 64 and 3c one of 60.
    const std::string table =
        "fe800000000000000211aafffe000001 02 40 20 80     eth0\n"
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fd000000000000000192016800010168 02 3c 00 80     eth0\n"
        "fd000000000000000192016800000168 03 40 00 80     eth2\n";
    ipv6_addr_list list;
    parse_if_inet6(table, "eth0", list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], std::make_pair(std::string("fe80::211:aaff:fe00:1"), 64));
    EXPECT_EQ(list[1], std::make_pair(std::string("fd00::192:168:1:168"), 60));
    ipv6_addr_list none;
    parse_if_inet6(table, "wlan0", none);
    EXPECT_TRUE(none.empty());
    ipv6_addr_list bad;
    parse_if_inet6("garbage eth0\n" + table, "eth0", bad);  // a malformed line ends the list
    EXPECT_TRUE(bad.empty());
}

TEST(LocalAddr, DefaultGatewaysFromIpv6Route) {
    // A default route has an all-zero destination with prefix 00, and its next hop is the fifth
    // field. The second row is eth0's route to fd00::/64 and must be passed over.
    const std::string table =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003     eth0\n"
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "00000100 00000001 00000000 00000001     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000002 "
        "00000400 00000001 00000000 00000003     eth2\n";
    std::vector<std::string> gws;
    parse_ipv6_default_routes(table, "eth0", gws);
    EXPECT_EQ(gws, std::vector<std::string>{"fe80::1"});
    gws.clear();
    parse_ipv6_default_routes(table, "eth2", gws);
    EXPECT_EQ(gws, std::vector<std::string>{"fe80::2"});
}

// The single forms give the first entry of the list forms, in colon form.
TEST(LocalAddr, SingleIpv6FormsAreTheFirstOfTheLists) {
    const std::string addresses = "fe800000000000000211aafffe000001 02 40 20 80     eth0\n"
                                  "00000000000000000000000000000001 01 80 10 80       lo\n"
                                  "fd000000000000000192016800010168 02 3c 00 80     eth0\n";
    const std::string routes =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000002 "
        "00000400 00000001 00000000 00000003     eth0\n";
    // The list parsers serve as the reference, so the cases need no expected values of their own,
    // even for a malformed line, empty tables or an empty interface name.
    struct {
        std::string addresses, routes, ifname;
    } cases[] = {
        {addresses, routes, "eth0"},
        {addresses, routes, "lo"},                                       // an address, no default route
        {addresses, routes, "wlan0"},                                    // not listed
        {"garbage eth0\n" + addresses, "short eth0\n" + routes, "eth0"}, // a malformed first line
        {"", "", "eth0"},
        {addresses, routes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addresses.substr(0, 12) + " / " + c.ifname);
        ipv6_addr_list list;
        parse_if_inet6(c.addresses, c.ifname, list);
        // Neither this text nor a prefix of -7 can come from the table, so finding them after a
        // failed call shows that the outputs were not written.
        std::string address = "kept";
        int prefix = -7;
        ASSERT_EQ(parse_if_inet6_first(c.addresses, c.ifname, address, prefix), !list.empty());
        if (list.empty()) {
            EXPECT_EQ(address, "kept");
            EXPECT_EQ(prefix, -7);
        } else {
            EXPECT_EQ(address.size(), 39u) << address; // eight groups of four digits
            EXPECT_EQ(simplify_ipv6_addr(address), list[0].first);
            EXPECT_EQ(prefix, list[0].second);
        }
        std::vector<std::string> gws;
        parse_ipv6_default_routes(c.routes, c.ifname, gws);
        std::string gw = "kept";
        ASSERT_EQ(parse_ipv6_default_route_first(c.routes, c.ifname, gw), !gws.empty());
        // Without a default route the left side is gw itself, which must still be "kept".
        EXPECT_EQ(gws.empty() ? gw : simplify_ipv6_addr(gw), gws.empty() ? "kept" : gws[0]);
    }
    std::string address, gw;
    int prefix = 0;
    ASSERT_TRUE(parse_if_inet6_first(addresses, "eth0", address, prefix));
    EXPECT_EQ(address, "fe80:0000:0000:0000:0211:aaff:fe00:0001");
    EXPECT_EQ(prefix, 64);
    ASSERT_TRUE(parse_ipv6_default_route_first(routes, "eth0", gw));
    // Both routes belong to eth0, so this also proves that the first one wins over fe80::2.
    EXPECT_EQ(gw, "fe80:0000:0000:0000:0000:0000:0000:0001");
}

TEST(LocalAddr, LoopbackOfThisHost) {
    // the real table: lo holds ::1 whenever IPv6 is on
    ipv6_addr_list list;
    // IPv6 may be off on the host, so nothing is demanded about the list being filled; the single
    // form must just agree with it.
    local_addr_ipv6(list, "lo");
    for (auto& a : list) EXPECT_FALSE(a.first.empty());
    std::string first;
    int prefix = 0;
    ASSERT_EQ(local_addr_ipv6(first, prefix, "lo"), !list.empty());
    if (!list.empty()) {
        EXPECT_EQ(simplify_ipv6_addr(first), list[0].first);
        EXPECT_EQ(prefix, list[0].second);
    }
    std::vector<std::string> gws;
    local_default_gw_ipv6(gws, "lo");
    std::string gw;
    EXPECT_EQ(local_default_gw_ipv6(gw, "lo"), !gws.empty());
}

TEST(LocalAddr, EveryAddressOfThisHost) {
    std::vector<std::string> all = local_addr_all();
    EXPECT_NE(std::find(all.begin(), all.end(), "127.0.0.1"), all.end());
    // A "%" would start a scope suffix such as the one in fe80::1%eth0.
    for (const std::string& a : all) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

TEST(LocalAddr, InterfaceQueriesOfLoopback) {
    // Read-only requests: this host's loopback answers them all.
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(local_mac(mac, "lo"));
    EXPECT_EQ(mac2string(mac), "00:00:00:00:00:00");
    unsigned long addr = 0, mask = 0;
    ASSERT_TRUE(local_addr(addr, "lo"));
    EXPECT_EQ(ip2str(addr), "127.0.0.1");
    ASSERT_TRUE(local_netmask(mask, "lo"));
    EXPECT_EQ(ip2str(mask), "255.0.0.0");
}

TEST(LocalAddr, MissingInterfaceFailsWithItsErrorLines) {
    capture_log();
    unsigned char mac[6] = {9, 9, 9, 9, 9, 9};
    // One variable goes through three failing calls, so the 7 checked after them covers all three.
    unsigned long v = 7;
    EXPECT_FALSE(local_mac(mac, "nosuchif0"));
    EXPECT_EQ(mac[0], 9);
    EXPECT_FALSE(local_addr(v, "nosuchif0"));
    EXPECT_FALSE(local_netmask(v, "nosuchif0"));
    EXPECT_FALSE(local_broadaddr(v, "nosuchif0"));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(count_captured("nosuchif0: Get Local MAC Fail!(ioctl)"), 1u);
    EXPECT_EQ(count_captured("Error: Get Local NETMASK Fail!(ioctl)"), 1u);
    EXPECT_EQ(count_captured("Error: Get Local BROADADDR Fail!(ioctl)"), 1u);
    EXPECT_EQ(captured_lines().size(), 3u);  // local_addr fails silently
    // A name longer than the kernel's 15 characters is cut, never overruns.
    EXPECT_FALSE(local_addr(v, std::string(64, 'x')));
}

TEST(LocalAddr, GatewayOfTheFirstRouteNamingTheInterface) {
    // Addresses are 32-bit hex values with the first part in the lowest byte: 0100A8C0 reads C0 A8
    // 00 01 from the low end, which is 192.168.0.1.
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth2\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    unsigned long gw = 99;
    parse_route_gateway(table, "eth0", gw);
    EXPECT_EQ(ip2str(gw), "0.0.0.0");  // the subnet route comes first
    parse_route_gateway(table, "eth2", gw);
    EXPECT_EQ(ip2str(gw), "192.168.0.1");
    gw = 99;
    parse_route_gateway(table, "wlan0", gw);
    EXPECT_EQ(gw, 99u);
    parse_route_gateway(table, "Iface", gw);  // the header never parses
    EXPECT_EQ(gw, 99u);
    EXPECT_TRUE(local_gw(gw, "lo"));  // the table is readable here
}
