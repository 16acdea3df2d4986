#include "network_utils.h"

#include <gtest/gtest.h>

#include "config.h"

TEST(NetworkUtils, OnvifAddressPool) {
    struct pool_case {
        const char* ip;
        const char* mac;
        const char* ips[4];
        const char* macs[4];
    };
    const pool_case cases[] = {
        {"192.168.1.168", "00:1A:2B:3C:4D:10",
         {"192.168.1.168", "192.168.1.169", "192.168.1.170", "192.168.1.171"},
         {"00:1A:2B:3C:4D:10", "00:1A:2B:3C:4D:11", "00:1A:2B:3C:4D:12", "00:1A:2B:3C:4D:13"}},
        {"192.168.1.253", "00:1A:2B:3C:4D:FD",
         {"192.168.1.250", "192.168.1.251", "192.168.1.252", "192.168.1.253"},
         {"00:1A:2B:3C:4D:FA", "00:1A:2B:3C:4D:FB", "00:1A:2B:3C:4D:FC", "00:1A:2B:3C:4D:FD"}},
        {"10.0.0.0", "", {"", "10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"", "", "", ""}},
        {"10.0.0.255", "zz", {"10.0.0.252", "10.0.0.253", "10.0.0.254", ""}, {"", "", "", ""}},
        {"not an address", "00:08:08:0a:1b:66", {"", "", "", ""},
         {"00:08:08:0A:1B:66", "00:08:08:0A:1B:67", "00:08:08:0A:1B:68", "00:08:08:0A:1B:69"}},
    };
    for (auto& c : cases) {
        g_sys.lan[0].ip = c.ip;
        g_sys.lan[0].mac = c.mac;
        g_sys.virtual_addr[3].ip = "stale";
        generate_onvif_address_pool();
        for (int n = 0; n < 4; ++n) {
            EXPECT_EQ(g_sys.virtual_addr[n].ip.get(), c.ips[n]) << c.ip << " group " << n;
            EXPECT_EQ(g_sys.virtual_addr[n].mac.get(), c.macs[n]) << c.mac << " group " << n;
        }
    }
}
