/*
 * Builds the 416-byte raw Ethernet frames by which the device makes itself known, and runs the
 * thread that exchanges them. A frame starts as a copy of a constant template; addresses, serial
 * and ports are written over it, and sadp_seal comes last because its two check values cover those
 * fields. start() creates one thread, which binds a packet socket to the first wired port, sends
 * one hello and then loops: receive a frame, let sadp_replies classify it and build the answers,
 * send them. Settings are read afresh through sadp_current_identity for the hello and for each
 * received frame.
 */
#include "sadp_discover.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "check_route.h"
#include "config.h"
#include "discover_broadcast.h"
#include "log.h"
#include "route_manager.h"
#include "shell.h"

namespace {

constexpr void put_bytes(sadp_frame& f, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) f[at++] = b;
}

constexpr void put_text(sadp_frame& f, size_t at, const char* text) {
    while (*text) f[at++] = static_cast<uint8_t>(*text++);
}

constexpr const char* serial_prefix = "BOXENC0202";

// f{} zeroes the whole frame first, so the offsets not written here, such as the addresses and
// both check fields, stay 0 until a real frame is built. The hello differs from the reply in its
// broadcast targets, bytes 24-25 and the time text.
constexpr sadp_frame make_template(bool hello) {
    sadp_frame f{};
    if (hello) {
        put_bytes(f, 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        put_bytes(f, 38, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    }
    put_bytes(f, 12, {0x80, 0x33});
    put_bytes(f, 14, {0x21, 0x01, 0x01, 0xf6});
    put_bytes(f, 22, {0x06, 0x04});
    if (hello)
        put_bytes(f, 24, {0x01, 0x02});
    else
        put_bytes(f, 24, {0x04, 0x00});
    put_text(f, 52, serial_prefix);
    put_bytes(f, 102, {0x92, 0x3e});
    put_bytes(f, 108, {0x00, 0x00, 0x00, 0x01});
    put_text(f, 116, "3.00.96.240718");
    put_text(f, 164, "3.00.96.240718");
    put_text(f, 212, hello ? "1970-11-12 07:27:45" : "1970-11-12 04:27:57");
    put_bytes(f, 260, {0x02, 0x9c});
    f[301] = 0x04;
    put_text(f, 368, "ZEDU-ZIZEZAZ");
    return f;
}

// Only the low 16 bits are kept, high byte first: 0x1F40 becomes 1F 40.
void put16(sadp_frame& f, size_t at, uint32_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

// The shift runs 24, 16, 8, 0, so the top byte goes out first: 0xC0A80178 becomes C0 A8 01 78.
void put_ipv4(sadp_frame& f, size_t at, const std::string& text) {
    const uint32_t v = ip2unsigned(text);
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The fields every frame of this device carries besides its own address.
void put_common(sadp_frame& f, const sadp_identity& id, uint64_t serial) {
    put_ipv4(f, 48, id.netmask);
    sadp_put_serial(f, serial);
    put16(f, 106, id.sadp_port);
    put_ipv4(f, 264, id.gateway);
    put16(f, 332, id.http_port);
}

} // namespace

const sadp_frame sadp_hello_template = make_template(true);
const sadp_frame sadp_reply_template = make_template(false);

// The field is left out only when i lands on it exactly, so it must lie at an even distance from
// begin; a last odd byte would not be summed. Bytes 01 02 03 04 give 0x0201 + 0x0403 = 0x0604, and
// the result is 0xF9FB.
uint16_t sadp_check(const uint8_t* frame, size_t begin, size_t end, size_t field) {
    uint32_t sum = 0;
    for (size_t i = begin; i + 1 < end; i += 2) {
        if (i == field) continue;
        sum += uint32_t(frame[i]) | uint32_t(frame[i + 1]) << 8;
        // One fold is enough, as both addends are at most 0xFFFF: 0xFFFF + 0x0002 = 0x10001 folds
        // to 0x0002.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Call this after the last change to bytes 14-415, or the check values no longer fit. The two
// ranges do not overlap, so neither value depends on the other, and the Ethernet header in bytes
// 0-13 is covered by neither.
void sadp_seal(sadp_frame& f) {
    put16(f, 26, sadp_check(f.data(), 14, 260, 26));
    put16(f, 262, sadp_check(f.data(), 260, sadp_frame_size, 262));
}

void sadp_put_serial(sadp_frame& f, uint64_t number) {
    put_text(f, 52, serial_prefix);
    const size_t first = 62, end = 71;  // nine digits, the last at byte 70
    for (size_t i = first; i < end; ++i) f[i] = '0';
    std::string digits = std::to_string(number);
    // The leading digits are dropped, so numbers that differ by a multiple of 1000000000 share a
    // serial: 1234567890 is written as 234567890, while 42 becomes 000000042.
    if (digits.size() > end - first) digits.erase(0, digits.size() - (end - first));
    memcpy(&f[end - digits.size()], digits.data(), digits.size());
}

sadp_identity sadp_current_identity() {
    sadp_identity id;
    id.mac = g_sys.lan[0].mac;
    id.ip = get_ip();
    id.netmask = g_sys.lan[0].netmask;
    id.gateway = g_sys.lan[0].gateway;
    id.device_id = g_sys.deviceid;
    id.sadp_port = static_cast<uint16_t>(g_sys.sadp_port);
    id.http_port = static_cast<uint16_t>(g_sys.http_port1);
    id.virtual_addresses = g_sys.onvif_virtual_address_enable != 0;
    for (int i = 0; i < 4; ++i) {
        id.pool_ip[i] = g_sys.virtual_addr[i].ip;
        id.pool_mac[i] = g_sys.virtual_addr[i].mac;
    }
    return id;
}

int sadp_query_kind(const uint8_t* f, size_t len) {
    // The length test must come first: it makes the fixed offsets below, and bytes 20-21 read by
    // sadp_replies, valid to access.
    if (f == nullptr || len < sadp_query_min) return 0;
    // The frames built here carry 0xF6 at byte 17, not 0x42, so a hello or reply from another such
    // device is not taken for a query and sets off no answer.
    if (f[12] != 0x80 || f[13] != 0x33 || f[14] != 0x21 || f[16] != 0x01 || f[17] != 0x42) return 0;
    return f[15] == 1 || f[15] == 2 ? f[15] : 0;
}

sadp_frame sadp_hello(const sadp_identity& id) {
    sadp_frame f = sadp_hello_template;
    uint8_t mac[6];
    broadcast_mac_bytes(id.mac, mac);  // zeros when it does not parse
    memcpy(&f[6], mac, 6);
    memcpy(&f[28], mac, 6);
    // Must follow the copy above: it replaces the first byte of the address at 28 only, while the
    // header's source address at 6 stays as configured.
    f[28] = 0x0e;
    put_ipv4(f, 34, id.ip);
    put_common(f, id, id.device_id);
    sadp_seal(f);
    return f;
}

std::vector<sadp_frame> sadp_replies(const uint8_t* q, size_t len, const sadp_identity& id) {
    std::vector<sadp_frame> out;
    const int kind = sadp_query_kind(q, len);
    if (kind == 0) return out;
    sadp_frame base = sadp_reply_template;
    // Kind 1 is answered to the broadcast address, kind 2 to the querier's own MAC, which is the
    // source address in bytes 6-11 of its frame.
    if (kind == 1)
        memset(&base[0], 0xff, 6);
    else
        memcpy(&base[0], q + 6, 6);
    base[20] = q[20];
    base[21] = q[21];
    memcpy(&base[38], q + 6, 6);

    const int count = id.virtual_addresses ? 4 : 1;
    for (int i = 0; i < count; ++i) {
        const std::string& mac_text = id.virtual_addresses ? id.pool_mac[i] : id.mac;
        const std::string& ip = id.virtual_addresses ? id.pool_ip[i] : id.ip;
        uint8_t mac[6];
        // Skipping an entry does not renumber the others, as the serial below uses i: with device
        // id 100, entry 2 is 102 even when entry 1 is empty.
        if (mac_text.empty() || ip.empty() || !broadcast_mac_bytes(mac_text, mac)) continue;
        sadp_frame f = base;
        memcpy(&f[6], mac, 6);
        memcpy(&f[28], mac, 6);
        put_ipv4(f, 34, ip);
        // Widened before the addition so that an id near the 32-bit limit does not wrap to 0.
        put_common(f, id, uint64_t(id.device_id) + i);
        sadp_seal(f);
        out.push_back(f);
    }
    return out;
}

sadp_discover& sadp_discover::Get() {
    // Never destroyed: its thread runs until the process ends.
    static sadp_discover* instance = new sadp_discover;
    return *instance;
}

void sadp_discover::start() {
    static std::atomic<bool> logged{false};
    // Tested before started_ is set, so a refused call leaves the service startable by a later
    // one.
    if (!lan_guard_open(__FILE__, "sadp discovery", logged)) return;
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { thread_do(); });
}

// Blocks until the interface exists. The name is read from the settings on each pass, so a changed
// name is picked up without a restart; a name too long for the kernel counts as missing.
int sadp_discover::bind_first_port() {
    // A missing interface is looked up again: index 0 would receive the
    // frames of every interface while every send fails.
    std::string missing;
    int index = 0;
    for (;;) {
        std::string name = g_sys.lan[0].ifname;
        if (name.empty()) name = "eth0";
        if (name.size() < IFNAMSIZ) index = static_cast<int>(if_nametoindex(name.c_str()));
        if (index > 0) break;
        // Warns once per name in a row rather than every five seconds.
        if (missing != name) LOGW("sadp: no interface %s; looking again every 5 s", name.c_str());
        missing = name;
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    if (!missing.empty()) LOGI("sadp: interface found, index %d", index);
    struct sockaddr_ll addr;
    memset(&addr, 0, sizeof addr);
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(sadp_ethertype);
    addr.sll_ifindex = index;
    if (bind(sock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        perror("raw socket bind");
        return 0;
    }
    return index;
}

// The frame already holds its Ethernet header; the target address is taken from its first six
// bytes. True only when all 416 bytes were accepted.
bool sadp_discover::send_frame(const sadp_frame& f, int ifindex) {
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(sadp_ethertype);
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    memcpy(to.sll_addr, f.data(), 6);
    return sendto(sock_, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(f.size());
}

void sadp_discover::thread_do() {
    // Protocol 0: nothing is received until the bind names the interface and
    // the EtherType.
    sock_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        perror("raw socket");
        return;
    }
    const int ifindex = bind_first_port();
    if (ifindex == 0) {
        close(sock_);
        sock_ = -1;
        return;
    }
    // Sent after the bind, so queries that the hello provokes are already queued for the loop
    // below. A failed hello is only logged and queries are still served.
    if (!send_frame(sadp_hello(sadp_current_identity()), ifindex)) perror("sendto first");

    std::vector<uint8_t> frame(2048);
    while (started_) {
        const ssize_t n = recv(sock_, frame.data(), frame.size(), 0);
        if (n < 0) {
            perror("recvfrom");
            // A lasting failure must not spin the core.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Frames that are no query give an empty list, so the loop body does not run for them.
        for (const sadp_frame& reply : sadp_replies(frame.data(), static_cast<size_t>(n), sadp_current_identity()))
            if (!send_frame(reply, ifindex)) perror("sendto");
    }
}

void start_sadp_discover() { sadp_discover::Get().start(); }
