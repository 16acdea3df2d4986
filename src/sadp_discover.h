#pragma once
// SADP discovery: configuration tools find the device with raw Ethernet
// frames of EtherType 0x8033 on the first wired port. The device announces
// itself once when the service starts and answers every query with one reply
// frame per address it can be reached at (the first port's, or the four
// per-group virtual addresses). Frames are 416 bytes built from two constant
// templates; multi-byte numbers in them are big-endian.
//
// Building and classifying frames are pure functions over bytes; the thread
// only moves frames between them and a packet socket.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

const size_t sadp_frame_size = 416;
const uint16_t sadp_ethertype = 0x8033;
using sadp_frame = std::array<uint8_t, sadp_frame_size>;

// Every fixed byte and text of the announcement and of the reply; the
// variable fields are zero.
extern const sadp_frame sadp_hello_template;
extern const sadp_frame sadp_reply_template;

// Check value of bytes [begin, end) whose own 2-byte field lies at `field`:
// little-endian words at even distances from `begin` (the field left out),
// the carry folded back after each addition, ones' complement. Stored high
// byte first.
uint16_t sadp_check(const uint8_t* frame, size_t begin, size_t end, size_t field);
// Check A (bytes 14-259, field 26) and then check B (260-415, field 262).
void sadp_seal(sadp_frame& frame);
// "BOXENC0202" at 52 and the last 9 decimal digits of `number`, zero-padded,
// ending at byte 70.
void sadp_put_serial(sadp_frame& frame, uint64_t number);

// What the frames tell about this device.
struct sadp_identity {
    std::string mac, ip, netmask, gateway;  // first wired port (ip: get_ip)
    uint32_t device_id = 0;
    uint16_t sadp_port = 0;
    uint16_t http_port = 0;                 // http_port1
    bool virtual_addresses = false;         // onvif_virtual_address_enable
    std::string pool_ip[4], pool_mac[4];
};
sadp_identity sadp_current_identity();

// Bytes of a frame read by the query test and the reply (up to 21).
const size_t sadp_query_min = 22;
// The query kind (1: answer to broadcast, 2: answer to the querier) or 0 when
// the frame is no query (shorter frames included).
int sadp_query_kind(const uint8_t* frame, size_t len);
// The announcement.
sadp_frame sadp_hello(const sadp_identity& id);
// The replies to one received frame: none when it is no query, else one per
// answered address (entries without address or valid MAC are skipped).
std::vector<sadp_frame> sadp_replies(const uint8_t* frame, size_t len, const sadp_identity& id);

class sadp_discover {
public:
    static sadp_discover& Get();
    // Once: starts thread_do on a thread of its own, neither registered nor
    // joined. Nothing starts while the LAN guard refuses raw frames.
    void start();
    // Announces once, then answers queries for the life of the process.
    void thread_do();

private:
    sadp_discover() = default;
    // The bound interface's index, or 0 when the socket cannot be bound.
    int bind_first_port();
    bool send_frame(const sadp_frame& frame, int ifindex);

    std::atomic<bool> started_{false};
    std::thread thread_;
    int sock_ = -1;
};

void start_sadp_discover();
