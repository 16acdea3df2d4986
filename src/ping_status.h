#pragma once
// The reachability check: on a short-lived thread ("ping") it pings public
// host names, then public DNS resolver addresses, then the default gateway,
// and keeps one code that tells how far the network reaches. The supervision
// loop starts a check every 120 s while an RTMP publish target is on; the
// status page, the OLED and the status log read the code.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost {
class thread;
}

// The public targets, tried in this order. One table: tests replace it.
struct ping_targets {
    std::vector<std::string> hosts;      // web host names
    std::vector<std::string> resolvers;  // DNS resolver addresses
};
ping_targets ping_default_targets();
ping_targets& ping_targets_get();

class ping_status {
public:
    static ping_status& get();

    // start_ping(): needs ping_status_enable and net_check; refused while
    // the last check still runs.
    void start();
    // Body of the check thread.
    void thread_loop();

    // -1 until a check finished, then 1 internet reachable, 2 name
    // resolution fails, 3 LAN only, 4 nothing answers.
    std::atomic<int32_t> status{-1};
    // Checks started and not yet joined (only logged).
    std::atomic<int32_t> pending{0};
    // The thread of the last check.
    std::shared_ptr<boost::thread> worker;

private:
    std::mutex start_mutex_;
};

void start_ping();
int get_ping_status();

// The exit status of "ping HOST -4 -c 2 -W 2" (0 = answered).
int sys_ping(const std::string& host);
// 0 when a target of the stage answered, -1 when none did.
int hosts_ping();
int ips_ping();
int gw_ping();

// A raw ICMP echo: one 48-byte echo request to the host's IPv4 address, then
// any packet arriving within `timeout_ms` counts. 0 answered, -1 time-out,
// -2 name not resolved, -3 no raw socket. Provided, not called.
int ping(const std::string& host, int timeout_ms);
// The Internet checksum (RFC 1071) of `len` bytes.
uint16_t in_cksum(const uint16_t* addr, int len);
