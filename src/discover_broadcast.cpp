/*
 * Listens for fixed-size binary UDP packets that ask for the device's identity or order a new
 * address. respond receives a packet, broadcast_handle decides on it from the bytes and a snapshot
 * of the identity without changing any state, and respond carries out the outcome: send a reply,
 * log a refusal, or save the address and reboot. The read and write functions share one byte
 * layout and must change together. A single thread runs this and opens a new socket when receiving
 * fails.
 */
#include "discover_broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config.h"
#include "log.h"
#include "route_manager.h"
#include "shell.h"
#include "ssxxx_comm_sys.h"
#include "sys.h"
#include "thread_registry.h"
#include "validation.h"

namespace {

// Least significant byte first, whatever the host's order or alignment: 64 00 00 00 in hex reads
// as 100. The casts keep the shift by 24 out of signed arithmetic.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Inverse of get32.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Why the new values cannot be an address of this device; empty when they can.
std::string address_refusal(const std::string& ip, const std::string& mask, const std::string& gw) {
    // The texts are checked before they are converted, so the arithmetic below works on
    // well-formed values.
    if (!is_valid_ipv4(ip)) return "invalid address";
    if (!is_valid_netmask(mask)) return "invalid netmask";
    if (!is_valid_ipv4(gw)) return "invalid gateway";
    const uint32_t a = ip2unsigned(ip), m = ip2unsigned(mask), g = ip2unsigned(gw);
    const uint32_t first = a >> 24;
    // Refuses 0.x.x.x, loopback, and multicast and everything above it (224 and up).
    if (first == 0 || first == 127 || first >= 224) return "not a host address";
    if (m <= 0xFFFFFFFCu && ((a & ~m) == 0 || (a & ~m) == ~m)) return "network or broadcast address of its subnet";
    if (g != 0 && (g & m) != (a & m)) return "gateway outside the subnet";
    return std::string();
}

// Returns -1 without sending when the address does not parse, otherwise what sendto returns.
int send_to(int sock, const std::vector<uint8_t>& data, const std::string& address, int port) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return -1;
    return static_cast<int>(sendto(sock, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
}

}  // namespace

bool broadcast_packet_read(const uint8_t* data, size_t len, broadcast_packet& p) {
    // The exact length is what makes the fixed offsets below valid.
    if (data == nullptr || len != broadcast_packet_size) return false;
    p.command = get32(data);
    p.device_id = get32(data + 4);
    p.model = get32(data + 8);
    p.ip = get32(data + 12);
    p.netmask = get32(data + 16);
    p.gateway = get32(data + 20);
    p.new_ip = get32(data + 24);
    p.new_netmask = get32(data + 28);
    p.new_gateway = get32(data + 32);
    p.http_port = get32(data + 36);
    p.rtsp_port = get32(data + 40);
    // The MAC fills bytes 44 to 49 and the name starts at 56; the six bytes between are not read,
    // and the writer leaves them zero.
    memcpy(p.mac, data + 44, 6);
    const char* name = reinterpret_cast<const char*>(data + 56);
    // strnlen ends at 128 because the sender may have filled the field without a terminator.
    p.hostname.assign(name, strnlen(name, 128));
    return true;
}

std::vector<uint8_t> broadcast_packet_write(const broadcast_packet& p) {
    std::vector<uint8_t> out(broadcast_packet_size, 0);
    put32(&out[0], p.command);
    put32(&out[4], p.device_id);
    put32(&out[8], p.model);
    put32(&out[12], p.ip);
    put32(&out[16], p.netmask);
    put32(&out[20], p.gateway);
    put32(&out[24], p.new_ip);
    put32(&out[28], p.new_netmask);
    put32(&out[32], p.new_gateway);
    put32(&out[36], p.http_port);
    put32(&out[40], p.rtsp_port);
    memcpy(&out[44], p.mac, 6);
    // At most 127 characters over a zeroed buffer, so a terminator remains: a 200-character name
    // is read back as its first 127.
    memcpy(&out[56], p.hostname.data(), std::min<size_t>(p.hostname.size(), 127));
    return out;
}

bool broadcast_mac_bytes(const std::string& text, uint8_t mac[6]) {
    // Cleared first, so the bytes are defined even when the result is false.
    memset(mac, 0, 6);
    unsigned v[6];
    if (!is_valid_mac_address(text) ||
        sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    // Two hex digits give at most 255, so nothing is lost in the cast.
    for (int i = 0; i < 6; ++i) mac[i] = uint8_t(v[i]);
    return true;
}

broadcast_identity broadcast_current_identity() {
    broadcast_identity id;
    id.device_id = g_sys.deviceid;
    platform_capabilities caps;
    id.model = static_cast<uint32_t>(GetPlatformCapabilities(caps).device_model_code);
    id.ip = g_sys.lan[0].ip;
    id.netmask = g_sys.lan[0].netmask;
    id.gateway = g_sys.lan[0].gateway;
    id.mac = g_sys.lan[0].mac;
    id.http_port = g_sys.http_port2;
    id.rtsp_port = g_sys.rtsp_port2;
    id.hostname = g_sys.hostname;
    id.set_ip_enable = g_sys.broadcast_set_ip_enable == 1;
    return id;
}

broadcast_outcome broadcast_handle(const uint8_t* data, size_t len, const broadcast_identity& self) {
    broadcast_outcome o;
    broadcast_packet in;
    if (!broadcast_packet_read(data, len, in)) return o;
    uint8_t mac[6];
    broadcast_mac_bytes(self.mac, mac);

    // The query needs no matching identity: any packet of the right size with command 100 is
    // answered with command 101.
    if (in.command == 100) {
        broadcast_packet r;
        r.command = 101;
        r.device_id = self.device_id;
        r.model = self.model;
        r.ip = ip2unsigned(self.ip);
        r.netmask = ip2unsigned(self.netmask);
        r.gateway = ip2unsigned(self.gateway);
        r.http_port = self.http_port;
        r.rtsp_port = self.rtsp_port;
        memcpy(r.mac, mac, 6);
        r.hostname = self.hostname;
        o.what = broadcast_outcome::reply;
        o.packet = broadcast_packet_write(r);
        return o;
    }
    if (in.command != 102) return o;
    // Meant for another device unless every identity field is ours.
    if (in.device_id != self.device_id || in.ip != ip2unsigned(self.ip) || in.netmask != ip2unsigned(self.netmask) ||
        memcmp(in.mac, mac, 6) != 0)
        return o;
    o.ip = unsigned2ip(in.new_ip);
    o.netmask = unsigned2ip(in.new_netmask);
    o.gateway = unsigned2ip(in.new_gateway);
    // A fresh outcome, since o already holds the addresses. An order repeated after it took effect
    // thus causes neither another reboot nor a refusal in the log.
    if (o.ip == self.ip && o.netmask == self.netmask && o.gateway == self.gateway) return broadcast_outcome();
    if (!self.set_ip_enable) {
        o.what = broadcast_outcome::refused;
        o.reason = "broadcast_set_ip_enable is off";
        return o;
    }
    // The reason doubles as the verdict: empty means the address can be set.
    o.reason = address_refusal(o.ip, o.netmask, o.gateway);
    o.what = o.reason.empty() ? broadcast_outcome::set_address : broadcast_outcome::refused;
    return o;
}

void broadcast_set_address(const broadcast_outcome& o, const std::string& sender) {
    if (o.what != broadcast_outcome::set_address) return;
    log_info_c(__FILE__, "set address asked by %s", sender.c_str());
    log_info_c(__FILE__, "new ip:%s mask:%s gw:%s", o.ip.c_str(), o.netmask.c_str(), o.gateway.c_str());
    g_sys.lan[0].ip = o.ip;
    g_sys.lan[0].netmask = o.netmask;
    g_sys.lan[0].gateway = o.gateway;
    // Must precede the reboot, or the new values would exist in memory alone. The interface is not
    // touched here; the address takes effect with the restart.
    save_config();
    reboot_now();
}

// ---------------------------------------------------------------- responder

broadcast& broadcast::get() {
    static broadcast instance;
    return instance;
}

bool broadcast::respond(simple_udp& sock) {
    uint8_t buf[4096];
    sockaddr_in from;
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock.sock, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    // An interrupted call is simply repeated; another error ends the loop over this socket.
    if (n < 0) return errno == EINTR;
    if (static_cast<size_t>(n) > sizeof buf) return true;  // cut by the buffer: no packet of ours
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    const std::string sender = text;
    const int port = ntohs(from.sin_port);
    // The identity is read per packet, so changed settings count at once.
    broadcast_outcome o = broadcast_handle(buf, static_cast<size_t>(n), broadcast_current_identity());
    switch (o.what) {
    case broadcast_outcome::reply:
        send_to(sock.sock, o.packet, sender, port);
        // The second copy goes to the whole link at the sender's port. It needs the SO_BROADCAST
        // option set in respond_thread_loop; without it sendto fails.
        send_to(sock.sock, o.packet, "255.255.255.255", port);
        break;
    case broadcast_outcome::refused:
        log_warn_c(__FILE__, "set address ip:%s mask:%s gw:%s from %s refused: %s", o.ip.c_str(), o.netmask.c_str(),
                   o.gateway.c_str(), sender.c_str(), o.reason.c_str());
        break;
    case broadcast_outcome::set_address:
        broadcast_set_address(o, sender);
        break;
    case broadcast_outcome::ignore:
        break;
    }
    return true;
}

void broadcast::respond_thread_loop() {
    thread_register("broadcast", false);
    while (run_) {
        // Limits retries to about one per second when the bind or a receive keeps failing.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        simple_udp sock;
        if (!sock.bind_v4("0.0.0.0", broadcast_port, true)) continue;
        int one = 1;
        setsockopt(sock.sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        while (run_ && respond(sock)) {
        }
    }
    thread_unregister(false);
}

void broadcast::start() {
    if (thread_) return;
    // Set before the thread exists, or its loop could see false and end at once.
    run_ = true;
    thread_ = std::make_shared<boost::thread>([this] { respond_thread_loop(); });
}

void start_discover_broadcast() {
    static std::atomic<bool> logged{false};
    if (lan_guard_open(__FILE__, "broadcast discovery", logged)) broadcast::get().start();
}
