// The uplink refresh over lease files in the test root, through the shell
// journal (nothing is executed here) and the resolver file.
#include "route_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board/board_shell.h"
#include "board/hostap_files.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log_capture.h"
#include "shell.h"
#include "wifi_status.h"

namespace {

using lines = std::vector<std::string>;

// Lease files with chosen modification times, so that two writes within
// one second still differ (or deliberately do not).
time_t g_clock = 1700000000;

// The time is set after the text is written, because writing would put the current time back.
// Whole seconds are used, so two files given the same mtime compare equal.
void put_file(const std::string& path, const std::string& text, time_t mtime) {
    write_text_file(path, text);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::string lease_path(const std::string& ifname, const char* suffix) { return tmp_dir() + ifname + suffix; }

// Writes the lease as the script does (address file last); an empty text
// leaves that file out.
void lease(const std::string& ifname, const std::string& ip, const std::string& mask, const std::string& route,
           const std::string& dns) {
    // Every call moves the clock on, so a lease written here looks new to the next refresh even
    // when its text is the same. A test that wants an unchanged time calls put_file with g_clock
    // instead.
    ++g_clock;
    const std::pair<const char*, const std::string*> files[] = {
        {"_dhcp_mask", &mask}, {"_dhcp_route", &route}, {"_dhcp_dns", &dns}, {"_dhcp_ip", &ip}};
    for (auto& f : files) {
        if (f.second->empty())
            unlink(lease_path(ifname, f.first).c_str());
        else
            put_file(lease_path(ifname, f.first), *f.second, g_clock);
    }
}

// What the replaced calls record. wifi_connected goes the other way: a test sets it, and the fake
// wifi_ok returns it as the state of the station.
struct calls_seen {
    int discover = 0;
    int onvif = 0;
    int onvif_mode = -1;
    int uplinks = 0;  // the SSH/telnet policy looked again
    lines led;
    bool wifi_connected = false;
};
calls_seen g_seen;

// Runs the refresh with its outside calls replaced by counters. The wired port is static unless a
// test sets dhcp_enable, and 4G and Wi-Fi start absent.
class RouteManager : public ::testing::Test {
protected:
    // The table tests call this again for each row, so it has to put back everything a row can
    // change: settings, lease files, manager, counters and journal.
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.lan[0].ifname = "eth0";
        g_sys.g4_dev_exist = g_sys.g4_enable = 0;
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 0;
        g_sys.wifi_ap_mode = 0;
        g_sys.wifi_index = 0;
        g_sys.onvif_mode = 0;
        g_sys.route_order = 0;
        g_sys.g4_dns_order = 0;
        g_sys.mtu_size = 1480;
        // wwan0 is cleared too, since one test moves 4G to that interface. A file left behind
        // would be read as a lease by a later test.
        for (const char* ifname : {"eth0", "wlan0", "usb0", "wwan0"})
            for (const char* s : {"_dhcp_ip", "_dhcp_mask", "_dhcp_route", "_dhcp_dns"})
                unlink(lease_path(ifname, s).c_str());
        unlink(resolv().c_str());
        // The manager remembers addresses and gateways between refreshes. Without the reset, a
        // lease seen in an earlier row or test could count as already known.
        adaptor_manager::get().reset();
        g_seen = calls_seen();
        route_manager_calls& c = route_manager_calls_get();
        c.restart_discover_respond = [] { ++g_seen.discover; };
        c.onvif_discovery_restart = [](int mode) {
            ++g_seen.onvif;
            g_seen.onvif_mode = mode;
        };
        c.led_ip = [](const char* a, const char* m, const char* g) {
            g_seen.led.push_back(std::string(a) + " " + m + " " + g);
        };
        c.wifi_ok = [](std::string& ssid) {
            ssid = "net";
            return g_seen.wifi_connected;
        };
        // Counting here instead of running the SSH and telnet policy keeps its commands out of the
        // journal, which several tests compare as a whole.
        c.uplinks_changed = [] { ++g_seen.uplinks; };
        shell_clear_journal();
        capture_log("route_manager");
    }
    void TearDown() override { route_manager_calls_get() = route_manager_default_calls(); }

    static std::string resolv() { return box_path("/etc/resolv.conf"); }

    // Every uplink present and enabled, each with a gateway.
    static void all_uplinks() {
        // Turns on 4G and Wi-Fi with a DHCP lease each; the wired port keeps its static default,
        // whose gateway is 192.168.1.1. Each uplink has a gateway of its own, so the added route
        // shows which one was chosen.
        g_sys.g4_dev_exist = g_sys.g4_enable = 1;
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
        g_sys.ap[0].dhcp_enable = 1;
        lease("usb0", "10.64.0.7\n", "255.255.255.0\n", "10.64.0.1\n", "10.64.0.53\n");
        lease("wlan0", "192.168.43.7\n", "255.255.255.0\n", "192.168.43.1\n", "192.168.43.53\n");
    }
};

// The 17 characters compared are the length of "route add default", so the deletions of default
// routes are not collected. The commands keep their trailing newline.
lines default_route_adds() {
    lines out;
    for (const std::string& c : shell_journal())
        if (c.compare(0, 17, "route add default") == 0) out.push_back(c);
    return out;
}

}  // namespace

TEST_F(RouteManager, DefaultRouteFollowsTheRouteOrder) {
    struct row {
        const char* name;
        std::function<void()> set;
        const char* route;  // the one default route added, or none
    };
    const row rows[] = {
        {"order 0", [] { all_uplinks(), g_sys.route_order = 0; }, "route add default gw 192.168.1.1 dev eth0\n"},
        {"order 1", [] { all_uplinks(), g_sys.route_order = 1; }, "route add default gw 192.168.43.1 dev wlan0\n"},
        {"order 2", [] { all_uplinks(), g_sys.route_order = 2; }, "route add default gw 10.64.0.1 dev usb0\n"},
        {"order 5", [] { all_uplinks(), g_sys.route_order = 5; }, "route add default gw 10.64.0.1 dev usb0\n"},
        {"order 2, 4G disabled", [] { all_uplinks(), g_sys.route_order = 2, g_sys.g4_enable = 0; },
         "route add default gw 192.168.43.1 dev wlan0\n"},
        {"order 2, 4G absent, Wi-Fi lease without gateway",
         [] {
             all_uplinks(), g_sys.route_order = 2, g_sys.g4_dev_exist = 0;
             lease("wlan0", "192.168.43.8\n", "255.255.255.0\n", "", "");
         },
         "route add default gw 192.168.1.1 dev eth0\n"},
        {"order 2, 4G gateway no address",
         [] { all_uplinks(), g_sys.route_order = 2, lease("usb0", "10.64.0.8\n", "", "10.64.0.1; reboot\n", ""); },
         "route add default gw 192.168.43.1 dev wlan0\n"},
        {"order 1, static profile",
         [] { all_uplinks(), g_sys.route_order = 1, g_sys.ap[0].dhcp_enable = 0, g_sys.ap[0].gateway = "192.168.0.1"; },
         "route add default gw 192.168.0.1 dev wlan0\n"},
        {"order 1, static profile without gateway",
         [] { all_uplinks(), g_sys.route_order = 1, g_sys.ap[0].dhcp_enable = 0, g_sys.ap[0].gateway = "0.0.0.0"; },
         "route add default gw 192.168.1.1 dev eth0\n"},
        {"order 1, second profile in use",
         [] {
             all_uplinks(), g_sys.route_order = 1, g_sys.wifi_index = 2, g_sys.ap[2].dhcp_enable = 0;
             g_sys.ap[2].gateway = "192.168.2.1";
         },
         "route add default gw 192.168.2.1 dev wlan0\n"},
        {"order 1, access point", [] { all_uplinks(), g_sys.route_order = 1, g_sys.wifi_ap_mode = 1; },
         "route add default gw 192.168.1.1 dev eth0\n"},
        {"order 0, DHCP port",
         [] { g_sys.lan[0].dhcp_enable = 1, lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.1\n", ""); },
         "route add default gw 10.77.0.1 dev eth0\n"},
        {"order 0, DHCP port without gateway",
         [] { g_sys.lan[0].dhcp_enable = 1, lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "", ""); }, nullptr},
        {"order 0, static port without gateway", [] { g_sys.lan[0].gateway = "0.0.0.0"; }, nullptr},
    };
    for (const row& r : rows) {
        // Starts each row from a clean state, which also makes the discovery count of 1 below hold
        // per row.
        SetUp();
        r.set();
        // Some rows have nothing but a static wired port, which is not watched for changes. The
        // explicit request makes the refresh run for them too.
        external_update();
        adaptor_update();
        EXPECT_EQ(default_route_adds(), r.route ? lines{r.route} : lines{}) << r.name;
        if (r.route) {
            // the three uplinks' default routes go first
            lines j = shell_journal();
            auto at = std::find(j.begin(), j.end(), r.route);
            // Makes sure that three commands stand before the added route; otherwise at - 3 would
            // point before the start of the list.
            ASSERT_GE(at - j.begin(), 3) << r.name;
            EXPECT_EQ(lines(at - 3, at), (lines{"route del default gw 0.0.0.0 dev eth0",
                                                "route del default gw 0.0.0.0 dev wlan0",
                                                "route del default gw 0.0.0.0 dev usb0"}))
                << r.name;
            std::string gw = std::string(r.route).substr(21);
            EXPECT_EQ(sys_route(), gw.substr(0, gw.find(' '))) << r.name;
        } else {
            EXPECT_EQ(sys_route(), "") << r.name;
        }
        // Discovery is restarted once even when no default route could be added.
        EXPECT_EQ(g_seen.discover, 1) << r.name;
    }
}

// Order 1 puts the wired servers first, 2 adds the 4G gateway as a server after the leased one,
// and 3 does both. Order 9 gives the same file as 0, so the value is not read as a set of bits.
TEST_F(RouteManager, ResolverFileByDnsOrder) {
    // LAN static with dns0 only: its empty dns1 line stays a bare "nameserver ".
    const std::string g4 = "nameserver 10.64.0.53\n", g4gw = "nameserver 10.64.0.1\n",
                      wifi = "nameserver 192.168.43.53\n", lan = "nameserver 10.0.0.53\nnameserver \n";
    struct row {
        uint32_t order;
        std::string text;
    };
    const row rows[] = {
        {0, g4 + wifi + lan}, {1, lan + g4 + wifi}, {2, g4 + g4gw + wifi + lan}, {3, lan + g4 + g4gw + wifi},
        {9, g4 + wifi + lan},
    };
    for (const row& r : rows) {
        SetUp();
        all_uplinks();
        g_sys.dns0 = "10.0.0.53";
        g_sys.dns1 = "";
        g_sys.g4_dns_order = r.order;
        // No external_update is needed: the new 4G and Wi-Fi leases set off the refresh, and the
        // static wired servers are written along with them.
        adaptor_update();
        EXPECT_EQ(read_text_file(resolv()), r.text) << r.order;
    }
    // 4G and Wi-Fi servers only while those uplinks are enabled; a DHCP port
    // gives its leased servers.
    SetUp();
    all_uplinks();
    // The lease files of usb0 are still there; the disabled uplink alone keeps its server out of
    // the file.
    g_sys.g4_enable = 0;
    g_sys.lan[0].dhcp_enable = 1;
    lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.1\n", "10.77.0.53\n10.77.0.54\n");
    adaptor_update();
    EXPECT_EQ(read_text_file(resolv()), wifi + "nameserver 10.77.0.53\nnameserver 10.77.0.54\n");
    // dns_text lists the same servers in the same order, without the "nameserver " prefix.
    EXPECT_EQ(adaptor_manager::get().dns_text(), "192.168.43.53\n10.77.0.53\n10.77.0.54\n");
}

// A static port has no lease whose change could start a refresh, so new settings take effect
// through external_update. That request serves one refresh and is then used up.
TEST_F(RouteManager, StaticLanIsWrittenOnlyOnRequest) {
    // Order 2 would add the 4G gateway, but 4G is absent here, so the file expected below holds
    // the wired servers alone.
    g_sys.g4_dns_order = 2;
    g_sys.dns0 = "10.0.0.53";
    g_sys.dns1 = "";
    adaptor_update();  // no lease is watched: nothing happens
    EXPECT_TRUE(shell_journal().empty());
    EXPECT_FALSE(access(resolv().c_str(), F_OK) == 0);
    EXPECT_EQ(g_seen.discover, 0);
    external_update();
    adaptor_update();
    EXPECT_EQ(read_text_file(resolv()), "nameserver 10.0.0.53\nnameserver \n");
    EXPECT_EQ(default_route_adds(), lines{"route add default gw 192.168.1.1 dev eth0\n"});
    EXPECT_EQ(g_seen.discover, 1);
    adaptor_update();  // the request was used up
    EXPECT_EQ(g_seen.discover, 1);
}

TEST_F(RouteManager, NothingChangedRunsNothing) {
    g_sys.lan[0].dhcp_enable = 1;
    lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.1\n", "10.77.0.53\n");
    adaptor_update();
    // The whole sequence for one new lease. The address comes before the default route because the
    // kernel refuses a gateway it cannot reach through an interface. The old default routes go
    // before the new one is added.
    EXPECT_EQ(shell_journal(), (lines{"ifconfig eth0 10.77.0.9 netmask 255.255.255.0", "ifconfig eth0 mtu 1480",
                                      "route del default gw 0.0.0.0 dev eth0", "route del default gw 0.0.0.0 dev wlan0",
                                      "route del default gw 0.0.0.0 dev usb0",
                                      "route add default gw 10.77.0.1 dev eth0\n"}));
    EXPECT_EQ(g_seen.led, lines{"10.77.0.9 255.255.255.0 10.77.0.1"});
    EXPECT_EQ(g_seen.discover, 1);

    // The steps build on each other and none may refresh, so both counters have to stay at 1
    // throughout. A refresh needs a changed time on the address file and a different address in
    // it; either one alone is not enough.
    struct step {
        const char* name;
        std::function<void()> act;
    };
    const step steps[] = {
        {"same time", [] {}},
        // a renewal rewrites the same lease
        {"new time, same content",
         [] { lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.1\n", "10.77.0.53\n"); }},
        // the other three files are not looked at while the address stays
        {"new gateway, same address", [] { lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.99\n", ""); }},
        {"new address, same time",
         [] { put_file(lease_path("eth0", "_dhcp_ip"), "10.77.0.10\n", g_clock); }},
    };
    for (const step& s : steps) {
        shell_clear_journal();
        s.act();
        adaptor_update();
        EXPECT_TRUE(shell_journal().empty()) << s.name;
        EXPECT_EQ(g_seen.discover, 1) << s.name;
        EXPECT_EQ(g_seen.uplinks, 1) << s.name;
    }
    // A new address at a new time: applied with the files read again.
    lease("eth0", "10.77.0.10\n", "255.255.255.0\n", "10.77.0.1\n", "10.77.0.53\n");
    adaptor_update();
    EXPECT_TRUE(shell_ran("ifconfig eth0 10.77.0.10 netmask 255.255.255.0"));
    EXPECT_EQ(g_seen.discover, 2);
    EXPECT_EQ(g_seen.uplinks, 2);
}

// Setting the interface and refreshing the rest are separate steps. A missing netmask or an
// unusable address holds back ifconfig and the LED call, while the discovery restart still takes
// place.
TEST_F(RouteManager, NewAddressWithoutNetmaskStillRefreshes) {
    g_sys.lan[0].dhcp_enable = 1;
    lease("eth0", "10.77.0.9\n", "", "10.77.0.1\n", "10.77.0.53\n");
    adaptor_update();
    // The prefix covers the MTU command as well, so the interface is not touched at all.
    EXPECT_FALSE(shell_ran("ifconfig"));
    EXPECT_TRUE(g_seen.led.empty());
    EXPECT_EQ(default_route_adds(), lines{"route add default gw 10.77.0.1 dev eth0\n"});
    EXPECT_EQ(read_text_file(resolv()), "nameserver 10.77.0.53\n");
    EXPECT_EQ(g_seen.discover, 1);
    // An address that is no address is not applied either, yet refreshes.
    shell_clear_journal();
    lease("eth0", "10.77.0.9; reboot\n", "255.255.255.0\n", "10.77.0.1\n", "");
    adaptor_update();
    // The address text ends in a second shell command; it must not reach ifconfig.
    EXPECT_FALSE(shell_ran("ifconfig"));
    EXPECT_EQ(g_seen.discover, 2);
}

// The 4G interface gets 1400 whatever mtu_size says, while Wi-Fi and the wired port follow the
// setting.
TEST_F(RouteManager, MtuPerInterface) {
    all_uplinks();
    g_sys.lan[0].dhcp_enable = 1;
    // A value below 1400 shows that the 4G figure is fixed and not the smaller of the two.
    g_sys.mtu_size = 1380;
    lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.1\n", "");
    adaptor_update();
    lines mtu;
    for (const std::string& c : shell_journal())
        if (c.find(" mtu ") != std::string::npos) mtu.push_back(c);
    EXPECT_EQ(mtu, (lines{"ifconfig usb0 mtu 1400", "ifconfig wlan0 mtu 1380", "ifconfig eth0 mtu 1380"}));
    EXPECT_EQ(g_seen.led, lines{"10.77.0.9 255.255.255.0 10.77.0.1"});  // the wired port only
    EXPECT_EQ(g4_ip(), "10.64.0.7");
    EXPECT_EQ(g4_gw(), "10.64.0.1");
}

// Follows one 4G uplink through a lost lease, its return, a change of interface name and an
// oversized file.
TEST_F(RouteManager, LeaseFilesComeAndGo) {
    all_uplinks();
    adaptor_update();
    EXPECT_EQ(g4_ip(), "10.64.0.7");
    // A vanished address file forgets the address, and changes nothing else.
    shell_clear_journal();
    unlink(lease_path("usb0", "_dhcp_ip").c_str());
    adaptor_update();
    EXPECT_EQ(g4_ip(), "");
    // The gateway outlives the address, so g4_gw alone does not tell whether 4G has a lease.
    EXPECT_EQ(g4_gw(), "10.64.0.1");
    EXPECT_TRUE(shell_journal().empty());
    EXPECT_EQ(g_seen.discover, 1);
    // The same lease back at the same time is a new address again.
    put_file(lease_path("usb0", "_dhcp_ip"), "10.64.0.7\n", g_clock);
    adaptor_update();
    EXPECT_EQ(g4_ip(), "10.64.0.7");
    EXPECT_EQ(g_seen.discover, 2);

    // Another module type names another interface: its files from now on.
    g_sys.g4_ifname = "wwan0";
    lease("wwan0", "10.65.0.7\n", "255.255.0.0\n", "10.65.0.1\n", "");
    // The changed name is enough to have the wwan0 files read; the manager is not reset in
    // between.
    adaptor_update();
    EXPECT_EQ(g4_ip(), "10.65.0.7");
    EXPECT_TRUE(shell_ran("ifconfig wwan0 10.65.0.7 netmask 255.255.0.0"));
    EXPECT_TRUE(shell_ran("ifconfig wwan0 mtu 1400"));

    // Oversized lease files are read only as far as a lease can go.
    lease("wwan0", std::string(100000, '1') + "\n", "255.255.0.0\n", "", "");
    adaptor_update();
    // The text is cut at 4096 of its 100000 digits. It is remembered as read, although it is no
    // valid address.
    EXPECT_EQ(g4_ip().size(), 4096u);
}

TEST_F(RouteManager, WifiAddressAndSubnetRoute) {
    EXPECT_EQ(get_wifi_ip(), "0.0.0.0");  // Wi-Fi absent
    g_sys.wifi_dev_exist = 1;
    EXPECT_EQ(get_wifi_mask(), "0.0.0.0");  // present but disabled
    g_sys.wifi_enable = 1;
    g_sys.ap[0].dhcp_enable = 0;
    g_sys.ap[0].ip = "192.168.0.168";
    g_sys.ap[0].netmask = "255.255.255.0";
    g_sys.ap[0].gateway = "192.168.0.1";
    EXPECT_EQ(get_wifi_ip(), "192.168.0.168");  // not connected: the profile
    EXPECT_EQ(get_wifi_route(), "192.168.0.1");

    g_sys.ap[0].dhcp_enable = 1;
    lease("wlan0", "192.168.43.7\n", "255.255.252.0\n", "192.168.43.1\n", "");
    adaptor_update();
    EXPECT_EQ(get_wifi_ip(), "192.168.43.7");
    EXPECT_EQ(get_wifi_mask(), "255.255.252.0");
    EXPECT_EQ(get_wifi_route(), "192.168.43.1");
    EXPECT_FALSE(shell_ran("route add -net"));  // station not connected

    g_seen.wifi_connected = true;
    shell_clear_journal();
    // The lease has not changed since the last refresh, so the new link state needs an explicit
    // request to be looked at.
    external_update();
    adaptor_update();
    // The same route is deleted as well as added, so a repeated refresh does not leave it in place
    // twice. The two checks ask whether both commands ran, not in which order.
    EXPECT_TRUE(shell_ran("route del -net 192.168.40.0 netmask 255.255.252.0 dev wlan0 metric 0"));
    EXPECT_TRUE(shell_ran("route add -net 192.168.40.0 netmask 255.255.252.0 dev wlan0 metric 0"));

    // Access point: no station route.
    g_sys.wifi_ap_mode = 1;
    shell_clear_journal();
    external_update();
    adaptor_update();
    EXPECT_FALSE(shell_ran("route add -net"));
}

// Four lines go in and three come out. "search x;" is dropped and logged, the empty line stays as
// a bare "nameserver ", and the carriage return after the IPv6 address is stripped.
TEST_F(RouteManager, DnsServersThatAreNoAddressAreLeftOut) {
    g_sys.lan[0].dhcp_enable = 1;
    lease("eth0", "10.77.0.9\n", "255.255.255.0\n", "10.77.0.1\n", "10.77.0.53\nsearch x;\n\nfd00::53\r\n");
    adaptor_update();
    EXPECT_EQ(read_text_file(resolv()), "nameserver 10.77.0.53\nnameserver \nnameserver fd00::53\n");
    EXPECT_EQ(count_captured("\"search x;\""), 1u);
}

// Mode 2 restarts discovery through onvif_discovery_restart, which is handed the mode. Mode 0,
// used by the other tests, goes through restart_discover_respond; one refresh calls one of the
// two.
TEST_F(RouteManager, LibraryDiscoveryInLibraryModes) {
    g_sys.onvif_mode = 2;
    external_update();
    adaptor_update();
    EXPECT_EQ(g_seen.onvif, 1);
    EXPECT_EQ(g_seen.onvif_mode, 2);
    EXPECT_EQ(g_seen.discover, 0);
}

TEST(RouteManagerText, AddressNumbers) {
    EXPECT_EQ(unsigned2ip(ip2unsigned("10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(ip2unsigned("192.168.1.168"), 0xC0A801A8u);
    EXPECT_EQ(unsigned2ip(0xFFFFFF00u), "255.255.255.0");
    for (const char* bad : {"", "1.2.3", "a.b.c.d", "10.1.2"}) EXPECT_EQ(ip2unsigned(bad), 0u) << bad;
}

// ------------------------------------------------------------ Wi-Fi manager
//
// The station runs against the simulated board's wpa_cli answers
// (sim/board/wifi/status, scan_r); sleeps are recorded instead of slept.

namespace {

// An empty name gives the board directory itself, which SetUp removes and builds again.
std::string board(const std::string& name) { return test_box_root() + "/sim/board/" + name; }

// Runs the check cycle by hand on the test's own thread. The link state comes from the wifi/status
// file, so connect and disconnect decide what the next cycle finds.
class WifiManager : public ::testing::Test {
protected:
    void SetUp() override {
        // run_client really executes its command, unlike the calls that go to the shell journal.
        // Starting from an empty directory also means that no status file exists and the station
        // is not connected.
        run_client("rm -rf '" + board("") + "' && mkdir -p '" + board("net") + "' '" + board("wifi") + "'");
        write_text_file(board("net/wlan0"), "02:1a:11:f0:5c:21\n");
        run_client("cp '" BOX_SOURCE_DIR "/sim/board/fixtures/wifi_scan_r' '" + board("wifi/scan_r") + "'");
        default_config();
        g_sys.wifi_ifname = "wlan0";
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
        g_sys.wifi_ap_mode = 0;
        g_sys.ap[0].essid = "Office";
        // Eight characters, the shortest passphrase WPA accepts, with a space in it.
        g_sys.ap[0].psk = "8 chars!";
        g_sys.ap[0].dhcp_enable = 1;
        // The access point test creates this file to show a loaded NAT table; it must not be left
        // for the others.
        unlink(box_path("/proc/net/ip_tables_names").c_str());
        wifi_status_reset();
        sim_answer_usb_and_wifi();
        wifi_manager_reset();
        adaptor_manager::get().reset();
        sleeps_.clear();
        threads_ = 0;
        route_manager_calls& c = route_manager_calls_get();
        c.restart_discover_respond = [] {};
        // Both replacements capture the fixture object, so they must not outlive it; TearDown puts
        // the default calls back.
        c.sleep_ms = [this](unsigned ms) { sleeps_.push_back(ms); };
        c.start_check_thread = [this] { ++threads_; };
        shell_clear_script();
        shell_clear_journal();
    }
    void TearDown() override { route_manager_calls_get() = route_manager_default_calls(); }

    // An empty name is allowed and stands for a completed connection that reports no network.
    static void connect(const std::string& ssid) {
        write_text_file(board("wifi/status"), "bssid=14:cc:20:5a:91:02\nfreq=2437\nssid=" + ssid +
                                                  "\nid=0\nmode=station\nwpa_state=COMPLETED\n");
    }
    static void disconnect() { unlink(board("wifi/status").c_str()); }

    // One cycle: did it scan, did it apply a profile address?
    struct pass {
        bool scanned, applied, linked;
    };
    // The journal is emptied first, so the result and any later call of ran cover this one cycle.
    // linked is carried by the caller from cycle to cycle, as the next cycle depends on it.
    pass cycle(bool& linked) {
        shell_clear_journal();
        wifi_check_cycle(linked);
        return {ran("./wpa_cli -iwlan0 scan"), ran("ifconfig wlan0 "), linked};
    }
    // Compares the start of each command. The scan_r command is left out by name because it also
    // begins with "scan" and would pass for a new scan.
    static bool ran(const std::string& prefix) {
        for (const std::string& c : shell_journal())
            if (c.compare(0, prefix.size(), prefix) == 0 && c != "./wpa_cli -iwlan0 scan_r") return true;
        return false;
    }

    // The waits asked for, in milliseconds and in call order.
    std::vector<unsigned> sleeps_;
    int threads_ = 0;
};

}  // namespace

// A second start runs the supplicant start again but must not create a second check thread.
TEST_F(WifiManager, StationStartWritesTheSupplicantAndStartsTheCheckOnce) {
    start_wifi_manager();
    EXPECT_EQ(shell_journal(), (lines{"ifconfig wlan0 up", "./wpa_supplicant -Dnl80211 -iwlan0 -c " + tmp_dir() +
                                                               "wpa_supplicant.conf -d -B"}));
    EXPECT_NE(read_text_file(tmp_dir() + "wpa_supplicant.conf").find("ssid=\"Office\""), std::string::npos);
    start_wifi_manager();
    EXPECT_EQ(threads_, 1);

    // Disabled or absent: nothing at all.
    for (int off = 0; off < 2; ++off) {
        // The first pass has the device present but disabled, the second enabled but absent.
        g_sys.wifi_enable = off;
        g_sys.wifi_dev_exist = 1 - off;
        shell_clear_journal();
        start_wifi_manager();
        EXPECT_EQ(shell_journal(), lines{});
    }
}

// The address is applied when the joined network differs from the one applied last, not on each
// connected cycle.
TEST_F(WifiManager, CycleAppliesTheProfileOncePerNetwork) {
    bool linked = false;
    // Not connected: scan, results 8 s later, check, 5 + 1 s.
    pass p = cycle(linked);
    EXPECT_TRUE(p.scanned);
    EXPECT_FALSE(p.applied);
    EXPECT_FALSE(linked);
    EXPECT_EQ(sleeps_, (std::vector<unsigned>{8000, 5000, 1000}));
    EXPECT_NE(wifi_xml().find("<ssid>Office</ssid>"), std::string::npos);
    // The status is asked after the scan, so a cycle decides about its scan before it knows the
    // current link state.
    EXPECT_EQ(shell_journal(), (lines{"./wpa_cli -iwlan0 scan", "./wpa_cli -iwlan0 scan_r", "./wpa_cli -iwlan0 status"}));

    // Joined: the profile's address once (DHCP profile: address and client).
    connect("Office");
    p = cycle(linked);
    EXPECT_TRUE(p.applied);
    EXPECT_TRUE(linked);
    // Looks at the journal of the cycle just run: a DHCP profile also starts its client.
    EXPECT_TRUE(ran("udhcpc -i wlan0 "));
    p = cycle(linked);
    EXPECT_FALSE(p.applied);  // same network: nothing applied
    EXPECT_TRUE(p.linked);

    // A station start forces it again for the same network.
    start_wifi_manager();
    // The start makes the manager forget the network it applied last, so one more cycle applies
    // it.
    EXPECT_TRUE(cycle(linked).applied);
    EXPECT_FALSE(cycle(linked).applied);

    // Another network of the profiles applies its own.
    g_sys.ap[2].essid = "Office-5G";
    g_sys.ap[2].dhcp_enable = 0;
    g_sys.ap[2].ip = "10.5.0.9";
    connect("Office-5G");
    p = cycle(linked);
    // The static profile is applied with its own address and the default netmask.
    EXPECT_TRUE(ran("ifconfig wlan0 10.5.0.9 netmask 255.255.255.0\n"));
    // The index follows the profile whose name matches the joined network, here number 2, though 0
    // was in use.
    EXPECT_EQ(g_sys.wifi_index.load(), 2u);

    // Connected without a name: not linked.
    connect("");
    // The status still says COMPLETED; the missing name alone makes the link count as down.
    EXPECT_FALSE(cycle(linked).linked);
}

// Scanning stops once the link has held for a while, and starts again when a caller asks for it or
// the link is lost.
TEST_F(WifiManager, ScansPauseAfterSixConnectedCycles) {
    connect("Office");
    bool linked = false;
    std::vector<bool> scanned;
    for (int i = 0; i < 8; ++i) scanned.push_back(cycle(linked).scanned);
    // Cycles start with tick 0..7: the one after a connected check with the
    // tick above 5 only waits.
    EXPECT_EQ(scanned, (std::vector<bool>{true, true, true, true, true, true, false, false}));
    sleeps_.clear();
    cycle(linked);
    // A cycle without a scan keeps the same waits, 14 seconds in all, so the pace of the link
    // check does not change.
    EXPECT_EQ(sleeps_, (std::vector<unsigned>{8000, 5000, 1000}));

    // "/get_wifi" resumes them.
    clear_wifi_tick();
    // Clearing the tick gives six scanning cycles again: this one and the five that follow. The
    // seventh pauses.
    EXPECT_TRUE(cycle(linked).scanned);
    for (int i = 0; i < 5; ++i) cycle(linked);
    EXPECT_FALSE(cycle(linked).scanned);

    // So does a lost link.
    disconnect();
    // Whether to scan is decided from the link state left by the previous cycle, so the loss shows
    // one cycle later.
    EXPECT_FALSE(cycle(linked).scanned);  // this cycle finds the link lost
    EXPECT_TRUE(cycle(linked).scanned);
}

TEST_F(WifiManager, AccessPointModeIdlesTheCheck) {
    ASSERT_EQ(sim_lay_hostap_files(runtime_dir()), 0);
    connect("Office");
    bool linked = false;
    // Seven cycles use up the scans, so the eighth is a paused one. This gives the switch below a
    // state that has to be emptied.
    for (int i = 0; i < 7; ++i) cycle(linked);
    ASSERT_FALSE(cycle(linked).scanned);

    // Switched to access point during a cycle: the turn ends with the
    // station state emptied.
    g_sys.wifi_ap_mode = 0;
    sleeps_.clear();
    // The third wait is the 5 seconds inside the cycle, so the mode changes while a cycle is under
    // way, as a settings change from another thread could do.
    route_manager_calls_get().sleep_ms = [this](unsigned ms) {
        sleeps_.push_back(ms);
        if (sleeps_.size() == 3) g_sys.wifi_ap_mode = 1;
    };
    wifi_check_turn(linked);
    // The first second is the turn's own wait, and the other three belong to the cycle. The cycle
    // runs to its end after the switch, and no further cycle follows in this turn.
    EXPECT_EQ(sleeps_, (std::vector<unsigned>{1000, 8000, 5000, 1000}));

    // The access point start: NAT off first, no check thread.
    run_client("mkdir -p '" + box_path("/proc/net") + "'");
    // A table list naming nat is what lets the start find NAT in place, so that it has something
    // to switch off.
    write_text_file(box_path("/proc/net/ip_tables_names"), "nat\n");
    g_sys.wifi_hostap_psk = "40962713";
    shell_clear_journal();
    start_wifi_manager();
    const lines seen = shell_journal();
    // The size is checked first because the lines below index into the list. Forwarding goes off,
    // then on again, and the DHCP server comes last.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0], "sysctl -w net.ipv4.ip_forward=0");
    EXPECT_EQ(seen[2], "sysctl -w net.ipv4.ip_forward=1");
    EXPECT_EQ(seen.back(), "udhcpd -fS " + runtime_dir() + "udhcpd.conf &");
    // No station start happened in this test, and the access point start must not create the check
    // thread either.
    EXPECT_EQ(threads_, 0);

    // Back to station: scans again at once, and the same network is applied.
    g_sys.wifi_ap_mode = 0;
    route_manager_calls_get().sleep_ms = [](unsigned) {};
    // The pause was reached before the switch and the network is still Office. A scan and a new
    // address are possible because the turn emptied both the tick and the remembered network.
    pass p = cycle(linked);
    EXPECT_TRUE(p.scanned);
    EXPECT_TRUE(p.applied);
}
