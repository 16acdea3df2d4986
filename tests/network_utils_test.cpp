/*
 * Checks the pure address and URL helpers against tables of inputs and expected texts. The address
 * tests write the first port's settings into g_sys, call generate_onvif_address_pool() and then
 * read the four pool entries directly or through the lookups by address. The pool has to be
 * generated again after each change of those settings, because the lookups search what the last
 * call stored. The URL tests need no pool: they take a host out of a URL, build one, and pick the
 * web ports from the enable flags.
 */
#include "network_utils.h"

#include <gtest/gtest.h>

#include "config.h"

TEST(NetworkUtils, OnvifAddressPool) {
    struct pool_case {
        const char* ip;
        const char* mask;
        const char* mac;
        const char* ips[4];
        const char* macs[4];
    };
    const char* const c24 = "255.255.255.0";
    const pool_case cases[] = {
        {"192.168.1.168",
         c24,
         "00:1A:2B:3C:4D:10",
         {"192.168.1.168", "192.168.1.169", "192.168.1.170", "192.168.1.171"},
         {"00:1A:2B:3C:4D:10", "00:1A:2B:3C:4D:11", "00:1A:2B:3C:4D:12", "00:1A:2B:3C:4D:13"}},
        {"192.168.1.253",
         c24,
         "00:1A:2B:3C:4D:FD",
         {"192.168.1.250", "192.168.1.251", "192.168.1.252", "192.168.1.253"},
         {"00:1A:2B:3C:4D:FA", "00:1A:2B:3C:4D:FB", "00:1A:2B:3C:4D:FC", "00:1A:2B:3C:4D:FD"}},
        {"10.0.0.0", c24, "", {"", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"", "", "", ""}},
        {"10.0.0.255", c24, "zz", {"10.0.0.252", "10.0.0.253", "10.0.0.254", ""}, {"", "", "", ""}},
        {"not an address",
         c24,
         "00:08:08:0a:1b:66",
         {"", "", "", ""},
         {"00:08:08:0A:1B:66", "00:08:08:0A:1B:67", "00:08:08:0A:1B:68", "00:08:08:0A:1B:69"}},
        // small networks: only addresses of the port's own network, never its
        // network or broadcast address
        {"192.168.1.126", "255.255.255.128", "", {"192.168.1.126", "", "", ""}, {"", "", "", ""}},
        {"192.168.1.129",
         "255.255.255.128",
         "",
         {"192.168.1.129", "192.168.1.130", "192.168.1.131", "192.168.1.132"},
         {"", "", "", ""}},
        {"10.1.1.1", "255.255.255.252", "", {"10.1.1.1", "10.1.1.2", "", ""}, {"", "", "", ""}},
        {"10.1.1.7", "255.255.255.252", "", {"", "", "", ""}, {"", "", "", ""}}, // its own broadcast address
        {"10.1.1.9", "255.255.255.248", "", {"10.1.1.9", "10.1.1.10", "10.1.1.11", "10.1.1.12"}, {"", "", "", ""}},
        {"10.1.1.253",
         "255.255.255.248",
         "",
         {"10.1.1.250", "10.1.1.251", "10.1.1.252", "10.1.1.253"},
         {"", "", "", ""}},
        {"10.1.1.0", "255.255.255.254", "", {"", "10.1.1.1", "", ""}, {"", "", "", ""}}, // /31: both usable
        {"10.1.1.7", "255.255.255.255", "", {"10.1.1.7", "", "", ""}, {"", "", "", ""}},
        // a wider network, and a netmask that is none: the stepping alone
        {"172.16.5.255", "255.255.0.0", "", {"172.16.5.252", "172.16.5.253", "172.16.5.254", ""}, {"", "", "", ""}},
        {"10.1.1.1", "255.0.255.0", "", {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.1.4"}, {"", "", "", ""}},
        {"10.1.1.1", "", "", {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.1.4"}, {"", "", "", ""}},
    };
    for (auto& c : cases) {
        g_sys.lan[0].ip = c.ip;
        g_sys.lan[0].netmask = c.mask;
        g_sys.lan[0].mac = c.mac;
        g_sys.virtual_addr[3].ip = "stale";
        generate_onvif_address_pool();
        for (int n = 0; n < 4; ++n) {
            EXPECT_EQ(g_sys.virtual_addr[n].ip.get(), c.ips[n]) << c.ip << "/" << c.mask << " group " << n;
            EXPECT_EQ(g_sys.virtual_addr[n].mac.get(), c.macs[n]) << c.mac << " group " << n;
        }
    }
}

TEST(NetworkUtils, GroupAndMacOfAddress) {
    g_sys.lan[0].ip = "192.168.1.168";
    g_sys.lan[0].mac = "00:08:08:0a:1b:66";
    generate_onvif_address_pool();
    struct lookup_case {
        const char* address;
        int group;
        const char* mac;
    } cases[] = {
        {"192.168.1.168", 0, "00:08:08:0A:1B:66"},  // the port's own address is group 0's
        {"192.168.1.170", 2, "00:08:08:0A:1B:68"},
        {"192.168.1.171", 3, "00:08:08:0A:1B:69"},
        {"192.168.1.17", 0, "00:08:08:0a:1b:66"},   // no entry: group 0, the port's MAC
        {"::ffff:192.168.1.170", 0, "00:08:08:0a:1b:66"},
        {"", 0, "00:08:08:0a:1b:66"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_onvif_group_by_ip(c.address), c.group) << c.address;
        EXPECT_EQ(get_onvif_mac_by_ip(c.address), c.mac) << c.address;
    }

    // An entry without a MAC gives the port's MAC; an empty text matches an empty entry.
    g_sys.lan[0].ip = "10.0.0.0";
    g_sys.lan[0].mac = "bad";
    generate_onvif_address_pool();
    EXPECT_EQ(find_onvif_group_by_ip("10.0.0.2"), 2);
    EXPECT_EQ(get_onvif_mac_by_ip("10.0.0.2"), "bad");
    EXPECT_EQ(find_onvif_group_by_ip(""), 0);
    g_sys.lan[0].ip = "10.0.0.255";
    generate_onvif_address_pool();
    // Group 3 is the empty entry for this address, so the answer cannot be the default of 0 that a
    // failed search gives.
    EXPECT_EQ(find_onvif_group_by_ip(""), 3);
}

// The host lies between the last "@" and the first "/", "?" or "#" after the scheme, without its
// brackets. A port is cut off only if it consists of digits, so "name:abc" and "name:" stay whole.
// An unclosed bracket or a missing scheme gives an empty host.
TEST(NetworkUtils, RequestHost) {
    struct host_case {
        const char* url;
        const char* host;
    } cases[] = {
        {"rtsp://admin:pw@192.168.1.10:554/ch1/main/av_stream", "192.168.1.10"},
        {"rtsp://10.1.2.3:554/ch1/main/av_stream", "10.1.2.3"},
        {"rtsp://u:p@x@cam.local/x", "cam.local"},  // up to the last "@"
        {"rtsp://[fe80::1]:554/x", "fe80::1"},
        {"rtsp://[fe80::1]/x", "fe80::1"},
        {"rtsp://[]:554/x", ""},
        {"rtsp://[fe80::1/x", ""},
        {"rtsp://fe80::1/x", "fe80:"},  // the digits after the last colon read as a port
        {"rtsp://name:abc/x", "name:abc"},
        {"rtsp://name:/x", "name:"},
        {"rtsp://host?x=1", "host"},
        {"rtsp://host#frag", "host"},
        {"rtsp:///path", ""},
        {"rtsp://user@/path", ""},
        {"rtsp://", ""},
        {"/ch1/main/av_stream", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_rtsp_host(c.url), c.host) << c.url;
}

// url_base() leaves out a port that is 0 or the scheme's default and puts brackets around an IPv6
// host, whose colons would otherwise run into the port.
TEST(NetworkUtils, UrlsAndWebPorts) {
    EXPECT_EQ(url_base("http", "10.0.0.1", 80, 80), "http://10.0.0.1");
    EXPECT_EQ(url_base("http", "10.0.0.1", 8080, 80), "http://10.0.0.1:8080");
    EXPECT_EQ(url_base("rtsp", "fe80::1", 554, 554), "rtsp://[fe80::1]");
    EXPECT_EQ(url_base("https", "fd00::2", 8443, 443), "https://[fd00::2]:8443");
    EXPECT_EQ(url_base("http", "h", 0, 80), "http://h");

    // The first enabled port wins. Without one, HTTP falls back to 80 but HTTPS gives 0, and 0 is
    // also the answer when HTTPS is off although both its ports are enabled, as in the third case.
    struct {
        uint32_t p1_on, p2_on, https_on, s1_on, s2_on;
        int http, https;
    } cases[] = {
        {1, 1, 1, 1, 1, 8080, 443},  {0, 1, 1, 0, 1, 8086, 8443}, {0, 0, 0, 1, 1, 80, 0},
        {1, 0, 1, 0, 0, 8080, 0},
    };
    // Four different numbers, so each result shows which setting it was taken from.
    g_sys.http_port1 = 8080;
    g_sys.http_port2 = 8086;
    g_sys.https_port1 = 443;
    g_sys.https_port2 = 8443;
    for (auto& c : cases) {
        g_sys.http_port1_enable = c.p1_on;
        g_sys.http_port2_enable = c.p2_on;
        g_sys.https_enable = c.https_on;
        g_sys.https_port1_enable = c.s1_on;
        g_sys.https_port2_enable = c.s2_on;
        EXPECT_EQ(web_http_port(), c.http);
        EXPECT_EQ(web_https_port(), c.https);
    }
}

