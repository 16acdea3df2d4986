/*
 * Feeds hand-built discovery datagrams to broadcast_handle and checks the outcome it returns: a
 * reply packet, an accepted address change, a refusal with a reason, or nothing. An identity
 * stands for the box's own settings, and request() builds a datagram meant for such a box, so
 * altering one field makes a datagram for another. The handler only decides; broadcast_set_address
 * then carries out an accepted outcome and reboots. That step works on the process-wide g_sys, so
 * its test sets up the settings and a recorder in place of the real reboot first.
 */
#include "discover_broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "reboot_recorder.h"
#include "route_manager.h"
#include "shell.h"
#include "test_pki.h"

namespace {

broadcast_identity identity() {
    broadcast_identity id;
    id.device_id = 0x1234;
    id.model = 1440;
    id.ip = "192.168.1.168";
    id.netmask = "255.255.255.0";
    id.gateway = "192.168.1.1";
    id.mac = "00:08:08:0a:1b:66";
    id.http_port = 8086;
    id.rtsp_port = 8554;
    id.hostname = "encoder";
    return id;
}

std::vector<uint8_t> request(uint32_t command, const broadcast_identity& who, const std::string& new_ip = "0.0.0.0",
                             const std::string& new_mask = "0.0.0.0", const std::string& new_gw = "0.0.0.0") {
    broadcast_packet p;
    p.command = command;
    p.device_id = who.device_id;
    p.ip = ip2unsigned(who.ip);
    p.netmask = ip2unsigned(who.netmask);
    p.gateway = ip2unsigned(who.gateway);
    p.new_ip = ip2unsigned(new_ip);
    p.new_netmask = ip2unsigned(new_mask);
    p.new_gateway = ip2unsigned(new_gw);
    broadcast_mac_bytes(who.mac, p.mac);
    return broadcast_packet_write(p);
}

TEST(DiscoverBroadcast, SearchReplyBytes) {
    broadcast_identity self = identity();
    // The name field has 128 bytes from offset 56, so of 200 characters the reply keeps 127 and
    // ends with a zero in byte 183.
    self.hostname = std::string(200, 'h');
    std::vector<uint8_t> search(broadcast_packet_size, 0);
    search[0] = 100;
    // Six 4-byte fields come first, so byte 24 opens the new address. It must be zero again in the
    // reply, which shows that the request is not echoed.
    search[24] = 0xFF;  // the rest of a search is not read
    broadcast_outcome o = broadcast_handle(search.data(), search.size(), self);
    ASSERT_EQ(o.what, broadcast_outcome::reply);
    const std::vector<uint8_t>& r = o.packet;
    ASSERT_EQ(r.size(), 184u);
    const std::vector<uint8_t> head = {
        101, 0, 0, 0,  0x34, 0x12, 0, 0,  0xA0, 0x05, 0, 0,  // command, id, model 1440
        168, 1, 168, 192,  0, 255, 255, 255,  1, 1, 168, 192,  // ip, mask, gateway: byte 12 holds d
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // new values stay zero
        0x96, 0x1F, 0, 0,  0x6A, 0x21, 0, 0,  // http_port2 8086, rtsp_port2 8554
        0x00, 0x08, 0x08, 0x0A, 0x1B, 0x66,  0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 56), head);
    EXPECT_EQ(std::string(r.begin() + 56, r.begin() + 183), std::string(127, 'h'));
    EXPECT_EQ(r[183], 0);

    broadcast_packet back;
    ASSERT_TRUE(broadcast_packet_read(r.data(), r.size(), back));
    EXPECT_EQ(unsigned2ip(back.gateway), "192.168.1.1");
    EXPECT_EQ(back.hostname.size(), 127u);

    // The size must be exactly 184: a byte less or more is ignored even with a valid command. An
    // empty vector has no byte 0 to set, hence the check on len.
    for (size_t len : {size_t(0), size_t(183), size_t(185)}) {
        std::vector<uint8_t> other(len, 0);
        if (len) other[0] = 100;
        EXPECT_EQ(broadcast_handle(other.data(), other.size(), self).what, broadcast_outcome::ignore) << len;
    }
    // A reply starts with 101, not 100, so a box that hears another box's answer stays silent.
    std::vector<uint8_t> reply = r;
    EXPECT_EQ(broadcast_handle(reply.data(), reply.size(), self).what, broadcast_outcome::ignore);
}

TEST(DiscoverBroadcast, SetAddressRequests) {
    broadcast_identity off = identity(), on = identity();
    on.set_ip_enable = true;
    broadcast_identity wrong_mac = identity(), wrong_mask = identity(), wrong_id = identity();
    wrong_mac.mac = "00:08:08:0a:1b:67";
    wrong_mask.netmask = "255.255.0.0";
    wrong_id.device_id = 7;
    struct {
        const char* name;
        const broadcast_identity& self;
        std::vector<uint8_t> datagram;
        broadcast_outcome::kind what;
        std::string reason;
    } cases[] = {
        {"off by default", off, request(102, identity(), "192.168.1.77", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::refused, "broadcast_set_ip_enable is off"},
        {"accepted", on, request(102, identity(), "192.168.1.77", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::set_address, ""},
        {"no gateway", on, request(102, identity(), "10.0.0.5", "255.0.0.0", "0.0.0.0"),
         broadcast_outcome::set_address, ""},
        {"same values", on, request(102, identity(), "192.168.1.168", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::ignore, ""},
        {"another MAC", on, request(102, wrong_mac, "192.168.1.77", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::ignore, ""},
        {"another netmask", on, request(102, wrong_mask, "192.168.1.77", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::ignore, ""},
        {"another device id", on, request(102, wrong_id, "192.168.1.77", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::ignore, ""},
        {"netmask with a hole", on, request(102, identity(), "192.168.1.77", "255.0.255.0", "192.168.1.1"),
         broadcast_outcome::refused, "invalid netmask"},
        {"gateway elsewhere", on, request(102, identity(), "192.168.1.77", "255.255.255.0", "192.168.2.1"),
         broadcast_outcome::refused, "gateway outside the subnet"},
        {"no address", on, request(102, identity(), "0.0.0.0", "255.255.255.0", "0.0.0.0"),
         broadcast_outcome::refused, "not a host address"},
        {"multicast", on, request(102, identity(), "239.1.1.1", "255.255.255.0", "0.0.0.0"),
         broadcast_outcome::refused, "not a host address"},
        {"subnet broadcast", on, request(102, identity(), "192.168.1.255", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::refused, "network or broadcast address of its subnet"},
        {"other command", on, request(103, identity(), "192.168.1.77", "255.255.255.0", "192.168.1.1"),
         broadcast_outcome::ignore, ""},
    };
    for (auto& c : cases) {
        broadcast_outcome o = broadcast_handle(c.datagram.data(), c.datagram.size(), c.self);
        EXPECT_EQ(o.what, c.what) << c.name;
        EXPECT_EQ(o.reason, c.reason) << c.name;
    }
    broadcast_outcome o = broadcast_handle(cases[1].datagram.data(), 184, on);
    EXPECT_EQ(o.ip + " " + o.netmask + " " + o.gateway, "192.168.1.77 255.255.255.0 192.168.1.1");
}

reboot_recorder g_reboots;  // outlives the detached exit thread

TEST(DiscoverBroadcast, AcceptedChangeIsSavedThenReboots) {
    test_box_root();
    default_config();
    device::set_reboot(&g_reboots);
    // The recorder is global, so events left from earlier would satisfy the wait for an exit
    // below.
    g_reboots.clear();
    g_sys.broadcast_set_ip_enable = 1;
    broadcast_identity self = broadcast_current_identity();
    ASSERT_TRUE(self.set_ip_enable);
    std::vector<uint8_t> d = request(102, self, "192.168.1.77", "255.255.255.0", "192.168.1.254");
    broadcast_outcome o = broadcast_handle(d.data(), d.size(), self);
    ASSERT_EQ(o.what, broadcast_outcome::set_address);
    log_capture logs;
    broadcast_set_address(o, "192.168.1.20");
    EXPECT_TRUE(logs.contains("set address asked by 192.168.1.20"));
    EXPECT_TRUE(logs.contains("new ip:192.168.1.77 mask:255.255.255.0 gw:192.168.1.254"));
    EXPECT_EQ(g_sys.lan[0].ip.get(), "192.168.1.77");
    const std::string ini = read_text_file(config_dir() + "box.ini");
    // The 15 characters cover "ip0:" and the address up to the first 7 of .77, which also pins ip0
    // as the first key in the file. The full address is checked in g_sys above.
    EXPECT_EQ(ini.compare(0, 15, "ip0:192.168.1.7"), 0) << ini.substr(0, 40);
    EXPECT_NE(ini.find("\ngateway0:192.168.1.254\n"), std::string::npos);
    // The exit comes from another thread, so the events may be read only after this wait of at
    // most five seconds.
    ASSERT_TRUE(g_reboots.wait_for_exits(1, 5000));
    const std::vector<std::string> events = g_reboots.events();
    EXPECT_EQ(events.back(), "exit 0");
    EXPECT_EQ(events.front().compare(0, 7, "reboot "), 0);
    device::set_reboot(nullptr);
}

TEST(DiscoverBroadcast, StaysOffOutsideASandbox) {
    if (lan_traffic_allowed()) GTEST_SKIP() << "this process may use the LAN";
    log_capture logs;
    start_discover_broadcast();
    // The second start must not log again: the count below stays at one.
    start_discover_broadcast();
    EXPECT_EQ(logs.count("broadcast discovery stays off"), 1u);
}

}  // namespace
