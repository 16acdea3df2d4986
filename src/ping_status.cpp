/*
 * Runs a staged reachability check on its own thread and keeps the outcome as one number. The
 * thread body tries the stages from farthest to nearest and stops at the first that answers, and
 * each stage walks its targets through sys_ping(). The result is stored in an atomic once the
 * stages are over, so readers never wait for a check and see the previous code while one runs.
 * ping() and in_cksum() are a separate path that builds its own ICMP packet and shares none of
 * that state.
 */
#include "ping_status.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/thread.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "config.h"
#include "log.h"
#include "route_manager.h"
#include "shell.h"
#include "thread_registry.h"
#include "validation.h"

ping_targets ping_default_targets() {
    ping_targets t;
    t.hosts = {"www.google.com", "www.cloudflare.com", "www.microsoft.com",
               "www.apple.com",  "www.amazon.com",     "www.wikipedia.org"};
    t.resolvers = {"8.8.8.8", "1.1.1.1", "9.9.9.9", "208.67.222.222"};
    return t;
}

ping_targets& ping_targets_get() {
    static ping_targets targets = ping_default_targets();
    return targets;
}

// ---------------------------------------------------------------- stages

int sys_ping(const std::string& host) { return box_system("ping " + host + " -4 -c 2 -W 2"); }

int hosts_ping() {
    for (const std::string& host : ping_targets_get().hosts) {
        if (sys_ping(host) == 0) return 0;
        // The resolver configuration may have changed with the uplink.
        res_init();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return -1;
}

int ips_ping() {
    for (const std::string& address : ping_targets_get().resolvers) {
        if (sys_ping(address) == 0) return 0;
        // No resolver reload here, unlike the host stage: the default targets are plain addresses
        // and need no lookup.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return -1;
}

int gw_ping() {
    const std::string gateway = sys_route();
    // The gateway comes from a lease: only an address reaches the command.
    if (gateway.empty() || !is_valid_ipv4(gateway)) return -1;
    return sys_ping(gateway) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- check

ping_status& ping_status::get() {
    // Never destroyed: a check thread may still run at exit.
    static ping_status* instance = new ping_status();
    return *instance;
}

void ping_status::start() {
    if (!g_sys.ping_status_enable || !g_sys.net_check) return;
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (worker && worker->joinable()) {
        // A finished thread joins within the millisecond. A running one makes this return, which
        // leaves worker and pending as they were and keeps checks from overlapping.
        if (!worker->try_join_for(boost::chrono::milliseconds(1))) return;
        --pending;
        log_debug_c(__FILE__, "ping done %d", int(pending.load()));
    }
    // With one check at a time the count goes 1 at the first start, then 0 at the join and 1 again
    // at the next start.
    ++pending;
    worker = std::make_shared<boost::thread>([this] { thread_loop(); });
}

void ping_status::thread_loop() {
    thread_register("ping", false);
    // 4 stands unless a stage below answers.
    int32_t result = 4;
    if (hosts_ping() == 0)
        result = 1;
    else if (ips_ping() == 0)
        result = 2;
    else if (gw_ping() == 0)
        result = 3;
    status = result;
    thread_unregister(false);
}

void start_ping() { ping_status::get().start(); }

int get_ping_status() { return ping_status::get().status.load(); }

// ---------------------------------------------------------------- raw echo

uint16_t in_cksum(const uint16_t* addr, int len) {
    uint32_t sum = 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(addr);
    int i = 0;
    for (; i + 1 < len; i += 2) {
        // Copying each word with memcpy lets the buffer have any alignment.
        uint16_t word;
        memcpy(&word, bytes + i, 2);
        sum += word;
    }
    if (i < len) {
        uint16_t last = 0;
        memcpy(&last, bytes + i, 1);
        sum += last;
    }
    // Two folds are needed because the first can carry again: 0x1FFFF becomes 0x10000, then
    // 0x10001, whose low 16 bits 0x0001 invert to 0xFFFE.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return uint16_t(~sum);
}

int ping(const std::string& host, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return -2;
    sockaddr_in to;
    // Asking for AF_INET only makes this entry a sockaddr_in; it is copied out because the list is
    // freed next.
    memcpy(&to, list->ai_addr, sizeof to);
    freeaddrinfo(list);

    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -3;
    uint8_t packet[48] = {};
    icmphdr* icmp = reinterpret_cast<icmphdr*>(packet);
    icmp->type = ICMP_ECHO;
    icmp->code = 0;
    icmp->un.echo.id = 0;
    icmp->un.echo.sequence = 0;
    uint16_t words[sizeof packet / 2];
    memcpy(words, packet, sizeof packet);
    // The sum is taken while the checksum field is still zero, as the protocol requires.
    icmp->checksum = in_cksum(words, sizeof packet);
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t in[1500];
    int result = -1;
    // The socket does not block, so the wait is a poll against a steady clock. A timeout of 0 or
    // less returns -1 without reading.
    while (std::chrono::steady_clock::now() < deadline) {
        if (recv(fd, in, sizeof in, 0) > 0) {
            result = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    close(fd);
    return result;
}
