#pragma once
// Sends the UDP datagrams of one output to one destination: at once on the
// caller's thread (rate 0), or queued and drained by the udp_send_service
// thread with a minimum spacing (rate-limited) or at an average rate (paced,
// with kernel transmit times when the ETF scheduler is loaded).
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "iperf_time.h"
#include "shared_buffer.h"
#include "simple_udp.h"

// Average-rate check of a paced sender.
struct iperf_throttle_check {
    uint64_t bytes = 0;
    uint32_t rate = 0;  // bit/s, 0 no limit
    iperf_time start;   // zero until the first datagram left
    bool green_light();
};

// Spacing check of a rate-limited sender.
struct simple_throttle_check {
    uint32_t flow = 0;       // kbit/s
    uint64_t last_send = 0;  // wall-clock microseconds
    uint32_t interval = 0;   // microseconds, 0 no spacing
    void set_limit(unsigned rate);
};

// Datagrams a sender keeps waiting at most; further ones are dropped.
constexpr size_t udp_queue_limit = 12000;

class udp_sender_v5 {
public:
    udp_sender_v5() = default;
    udp_sender_v5(const udp_sender_v5&) = delete;
    udp_sender_v5& operator=(const udp_sender_v5&) = delete;
    ~udp_sender_v5();

    // "::" binds IPv6 (falling back to IPv4), null the IPv4 any-address,
    // anything else the first IPv4 address of that host name.
    bool bind(const char* host, int port);
    void set_multicast(const char* host, int port, int ttl);
    // rate in bit/s; 0 or less is immediate mode.
    void set_flow(int rate, bool pacing);
    // host null or port 0: the default destination.
    void enqueue_send(const void* data, int len, const char* host = nullptr, int port = 0);
    // 0 sent something, 1 has data but must wait, 2 idle.
    int tick_send();
    // Unregisters, lets a tick under way finish, closes the socket and drops
    // the queue; the sender can be bound again.
    void clear();

    // State, for the service and for status pages.
    bool has_data();
    size_t queued();
    bool running() const { return running_; }
    int rate() const { return rate_; }
    bool pacing() const { return pacing_; }
    bool etf_enabled() const { return etf_enabled_; }
    uint64_t etf_interval_ns() const { return etf_interval_ns_; }
    uint32_t start_quantity() const { return start_quantity_; }
    const simple_throttle_check& spacing() const { return spacing_; }
    int socket_fd() const { return udp_.sock; }
    std::string destination_host() const { return dest_host_; }
    int destination_port() const { return dest_port_; }

private:
    int send_one(const axis::shared_buffer& d);
    int send_default(const void* data, int len, int flags, const void* control, size_t control_len);
    uint64_t do_send();
    uint64_t do_send_etf();
    bool init_etf_socket();
    void configure_etf_params();
    void set_buffer_sizes();

    simple_udp udp_;
    std::string dest_host_;
    int dest_port_ = 0;

    std::list<axis::shared_buffer> queue_;
    size_t count_ = 0;
    std::recursive_mutex queue_lock_;

    std::atomic<bool> running_{false};
    std::atomic<int> sends_in_progress_{0};
    int rate_ = 0;
    bool pacing_ = false;
    iperf_throttle_check average_;
    simple_throttle_check spacing_;
    bool fq_enabled_ = false;
    bool etf_enabled_ = false;
    uint64_t etf_interval_ns_ = 0;
    uint64_t next_txtime_ns_ = 0;
    uint64_t etf_lead_ns_ = 10000000;
    uint64_t etf_horizon_ns_ = 20000000;
    uint32_t start_quantity_ = 0;
    bool primed_ = true;
};

// Process-wide checks, computed once.
bool check_etf_support();
bool check_fq_support();
// Forgets both answers (tests).
void reset_udp_support_checks();

// Bytes a datagram counts towards the average rate: in RTP output mode a
// datagram above 200 bytes loses its 12-byte header and a 28-byte one counts
// nothing.
uint64_t udp_counted_length(uint64_t len, uint32_t rtp_multicast_mode);
// True for a dotted IPv4 text (four decimal parts 0..255).
bool is_dotted_ipv4(const std::string& text);
// True when the IPv4 address (text) lies from 224.0.1.0 to 239.255.255.255:
// the sender joins that group; other destinations get broadcast permission.
bool is_joinable_multicast(const std::string& ip);
// Multicast TTL on the socket, then: a joinable group is joined on any
// interface, any other destination gets broadcast permission.
void set_destination_options(int sock, const std::string& ip, int ttl);
