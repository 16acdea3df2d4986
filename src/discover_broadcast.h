#pragma once
// The broadcast discovery protocol: fixed 184-byte datagrams on UDP 34462. A
// configuration tool broadcasts a search (command 100), every device answers
// with its identity and addresses (101) to the sender and to
// 255.255.255.255, and the tool may then set one device's IPv4 address,
// netmask and gateway (102) - only while broadcast_set_ip_enable is 1.
//
// Every integer is 32 bits little-endian; an address a.b.c.d is carried as
// the number a<<24 | b<<16 | c<<8 | d.
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simple_udp.h"

const size_t broadcast_packet_size = 184;
const int broadcast_port = 34462;

struct broadcast_packet {
    uint32_t command = 0;  // 100 search, 101 reply, 102 set address
    uint32_t device_id = 0;
    uint32_t model = 0;
    uint32_t ip = 0, netmask = 0, gateway = 0;
    uint32_t new_ip = 0, new_netmask = 0, new_gateway = 0;  // command 102
    uint32_t http_port = 0;
    uint32_t rtsp_port = 0;
    uint8_t mac[6] = {};
    std::string hostname;  // at most 127 bytes on the wire
};
// False unless exactly 184 bytes.
bool broadcast_packet_read(const uint8_t* data, size_t len, broadcast_packet& p);
std::vector<uint8_t> broadcast_packet_write(const broadcast_packet& p);
// "00:08:08:0a:1b:66" -> six bytes; false (zeros) for anything else.
bool broadcast_mac_bytes(const std::string& text, uint8_t mac[6]);

// What this device tells and checks.
struct broadcast_identity {
    uint32_t device_id = 0;
    uint32_t model = 0;
    std::string ip, netmask, gateway, mac;  // first wired port, as configured
    uint32_t http_port = 0;                 // http_port2
    uint32_t rtsp_port = 0;                 // rtsp_port2
    std::string hostname;
    bool set_ip_enable = false;
};
broadcast_identity broadcast_current_identity();

struct broadcast_outcome {
    enum kind { ignore, reply, set_address, refused } what = ignore;
    std::vector<uint8_t> packet;       // reply: the 184 bytes
    std::string ip, netmask, gateway;  // set_address and refused: the asked values
    std::string reason;                // refused
};
// One datagram: a search gets its reply, a set-address request meant for
// this device (id, current address, netmask and MAC all equal) with other
// values is accepted or refused; anything else is ignored.
broadcast_outcome broadcast_handle(const uint8_t* data, size_t len, const broadcast_identity& self);

// An accepted set_address: logs it with the sender, stores the three texts as
// the first wired port's, saves the configuration and reboots.
void broadcast_set_address(const broadcast_outcome& o, const std::string& sender);

class broadcast {
public:
    static broadcast& get();
    // Sets the run flag and starts the responder thread (once).
    void start();
    // Register as "broadcast"; a fresh socket 1 s after every failure.
    void respond_thread_loop();
    // Waits for one datagram and handles it; false when receiving fails.
    bool respond(simple_udp& sock);

private:
    broadcast() = default;
    std::atomic<bool> run_{false};
    std::shared_ptr<boost::thread> thread_;
};

// Start-up: the responder (nothing while the LAN guard refuses; logged once).
void start_discover_broadcast();
