/*
 * Restarts ntpd against the configured server, then measures the clock itself with SNTP until both
 * agree. start_ntp kills the old daemon, launches the new one and calls start_ntp_check, which
 * runs check_loop in a detached thread; each try there goes through sntp_query, which builds the
 * request, waits for one datagram, has it checked and turns four timestamps into an offset.
 * g_check_running admits one check at a time, and the settings are copied when the thread starts.
 */
#include "ntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "rtc.h"
#include "shell.h"
#include "system_util.h"
#include "thread_registry.h"
#include "validation.h"

namespace {

// Seconds from 1900 (NTP) to 1970 (UNIX).
const uint64_t ntp_unix_offset = 2208988800ULL;

// Claimed by start_ntp_check before the thread exists and given back by check_loop at its end, or
// by start_ntp_check when the thread cannot be made.
std::atomic<bool> g_check_running{false};
// Never reset, so the success line is logged once per run of the program, though checks recur.
std::atomic<bool> g_valid_logged{false};

uint64_t read_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void write_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v & 0xff);
        v >>= 8;
    }
}

// Differences of NTP timestamps wrap with the era: taken modulo 2^64 and read
// as signed, they stay right across 2036.
double ntp_diff_seconds(uint64_t a, uint64_t b) { return double(int64_t(a - b)) / 4294967296.0; }

// The simulated board runs no ntpd (the shell only journals) and may send
// only to loopback, unless it runs for real in a test sandbox of its own.
bool simulated_board_outside_sandbox() {
#ifdef BOX_SIMULATED_BOARD
    return !shell_may_execute();
#else
    return false;
#endif
}

bool is_loopback(const sockaddr* a) {
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    return false;
}

// The low bits of our transmit time are random, so a reply must have seen
// our request to carry it back as its origin.
// One draw per query: a generator kept per thread would put its 5 KB state
// in every thread's static TLS, connection threads included.
uint64_t random_low_bits() {
    // Twelve bits match the mask in sntp_query; they are worth less than 4096 / 2^32 s, about a
    // microsecond, so the offset in milliseconds does not suffer.
    return std::random_device{}() & 0xfffu;
}

// Server and settings come by value because the thread is detached and outlives its starter. With
// the default settings the waits add up to at most 11 * 10 s between tries and 12 * 2 s for
// replies, 134 s, name lookups aside.
void check_loop(const std::string server, const ntp_check_settings s) {
    thread_register("ntp_check", false);
    // Ends early on agreement, or when the server can never be asked here.
    bool ended = false;
    for (int i = 0; i < s.tries && !ended; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.interval_ms));
        int64_t offset = 0;
        std::string why;
        const int rc = sntp_query(server, s.port, s.timeout_ms, offset, why);
        if (rc != 0) {
            log_debug_c(__FILE__, "clock check: %s: %s", server.c_str(), why.c_str());
            // -2 cannot change on a later try, so it ends the loop and also keeps the warning
            // below quiet.
            ended = rc == -2;
            continue;
        }
        if (std::llabs(offset) > s.max_offset_ms) {
            // ntpd steps the clock meanwhile; the next try sees the result.
            log_warn_c(__FILE__, "clock check: %s differs from the system clock by %lld ms; trying again",
                       server.c_str(), (long long)offset);
            continue;
        }
        ended = true;
        set_clock_valid(true);
        if (!g_valid_logged.exchange(true))
            log_info_c(__FILE__, "clock valid: synchronised with %s (offset %lld ms)", server.c_str(),
                       (long long)offset);
    }
    if (!ended)
        log_warn_c(__FILE__, "clock check: no agreement with %s after %d tries", server.c_str(), s.tries);
    // The flag falls last: a new check can start only after this thread has left the registry.
    thread_unregister(false);
    g_check_running = false;
}

}  // namespace

// ---------------------------------------------------------------- ntpd

void kill_ntp() {
    std::string out;
    system_result("ps | grep 'ntpd' | grep -v 'grep'", out);
    log_debug_c(__FILE__, "ps_result:\n%s", out.c_str());
    if (out.size() <= 20) return;
    std::vector<std::string> lines;
    get_lines(out.data(), unsigned(out.size()), lines);
    for (const std::string& line : lines) {
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        char* end = nullptr;
        long pid = strtol(p, &end, 10);
        // Rejects lines that don't begin with a number and values outside Linux's pid range, which
        // ends at 2^22; the cast to int below then keeps the value.
        if (end == p || pid <= 0 || pid >= (1L << 22)) continue;
        // The list holds every line that mentions "ntpd" (an argument, a
        // file name); only the daemon itself may go.
        if (process_name(int(pid)) != "ntpd") continue;
        char cmd[32];
        snprintf(cmd, sizeof cmd, "kill -9 %ld", pid);
        log_debug_c(__FILE__, "%s", cmd);
        box_system(cmd);
        return;
    }
}

void start_ntp() {
    if (!g_sys.ntp_enable) return;
    const std::string server = g_sys.ntp_server;
    // The name goes unquoted into a shell command below, so nothing may pass here that
    // is_valid_host refuses.
    if (!is_valid_host(server)) {
        if (!server.empty()) log_warn_c(__FILE__, "invalid ntp_server; time synchronisation not started");
        return;
    }
    kill_ntp();
    box_system("ntpd -p " + server + " &");
    start_ntp_check(server);
}

// ---------------------------------------------------------------- SNTP

uint64_t ntp_timestamp_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t seconds = uint64_t(ts.tv_sec) + ntp_unix_offset;
    // Nanoseconds scaled to 2^32 parts of a second: 500000000 gives 2147483648. The shifted value
    // stays below 2^62, so it fits.
    uint64_t fraction = (uint64_t(ts.tv_nsec) << 32) / 1000000000ULL;
    return (seconds << 32) | (fraction & 0xffffffffULL);
}

void sntp_request(uint8_t out[sntp_packet_size], uint64_t transmit) {
    memset(out, 0, sntp_packet_size);
    out[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
    write_be64(out + 40, transmit);
}

// The fields are stored before they are judged, so out is filled even when a reason is returned,
// except for null or short data.
const char* parse_sntp_reply(const uint8_t* data, size_t len, uint64_t sent, sntp_reply& out) {
    if (data == nullptr || len < sntp_packet_size) return "reply too short";
    out.leap = data[0] >> 6;
    out.version = (data[0] >> 3) & 7;
    out.mode = data[0] & 7;
    out.stratum = data[1];
    out.origin = read_be64(data + 24);
    out.receive = read_be64(data + 32);
    out.transmit = read_be64(data + 40);
    if (out.mode != 4) return "not a server reply";
    if (out.version != 3 && out.version != 4) return "unknown version";
    if (out.stratum < 1 || out.stratum > 15) return "server not synchronised (stratum)";
    if (out.leap == 3) return "server not synchronised (leap)";
    if (out.origin != sent) return "reply to another request";
    return nullptr;
}

int64_t sntp_offset_ms(uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4) {
    // Equal delays both ways cancel out: with t1 = 10.0, t2 = t3 = 12.1 and t4 = 10.2 the
    // differences 2.1 and 1.9 average to 2.0, so 2000 ms.
    double offset = (ntp_diff_seconds(t2, t1) + ntp_diff_seconds(t3, t4)) / 2.0;
    return std::llround(offset * 1000.0);
}

int sntp_query(const std::string& host, int port, int timeout_ms, int64_t& offset_ms, std::string& reason) {
    const bool loopback_only = simulated_board_outside_sandbox();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // No name is looked up where only loopback may be asked.
    hints.ai_flags = loopback_only ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (loopback_only && (rc != 0 || list == nullptr || !is_loopback(list->ai_addr))) {
        if (rc == 0) freeaddrinfo(list);
        reason = "the simulated board asks loopback servers only";
        return -2;
    }
    if (rc != 0 || list == nullptr) {
        reason = rc != 0 ? gai_strerror(rc) : "no address";
        return -1;
    }
    // Connected: only datagrams from the server itself are received.
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        // Connecting a UDP socket sends nothing; it fixes the peer and fails when there is no
        // route, and then the next address is tried.
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        reason = std::string("cannot reach the server: ") + strerror(errno);
        return -1;
    }

    uint8_t request[sntp_packet_size];
    const uint64_t t1 = (ntp_timestamp_now() & ~uint64_t(0xfff)) | random_low_bits();
    sntp_request(request, t1);
    if (send(fd, request, sizeof request, 0) != ssize_t(sizeof request)) {
        reason = std::string("send failed: ") + strerror(errno);
        close(fd);
        return -1;
    }
    // A steady clock, because ntpd may step the system clock during the wait. t1 and t4 are system
    // time, since that is the clock being measured.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t reply[512];
    ssize_t n = -1;
    for (;;) {
        // Taken anew in each round, so interrupted waits don't lengthen the total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            reason = "no reply";
            close(fd);
            return -1;
        }
        n = recv(fd, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    const uint64_t t4 = ntp_timestamp_now();
    // Kept before close, which may change errno.
    const int err = errno;
    close(fd);
    if (n < 0) {
        reason = std::string("receive failed: ") + strerror(err);
        return -1;
    }
    sntp_reply r;
    if (const char* bad = parse_sntp_reply(reply, size_t(n), t1, r)) {
        reason = bad;
        return -1;
    }
    offset_ms = sntp_offset_ms(t1, r.receive, r.transmit, t4);
    return 0;
}

ntp_check_settings& ntp_check_settings_get() {
    // Changes made through the reference reach the next check, not a running one, which works on
    // its copy.
    static ntp_check_settings settings;
    return settings;
}

bool start_ntp_check(const std::string& server) {
    bool idle = false;
    if (!g_check_running.compare_exchange_strong(idle, true)) return false;
    try {
        std::thread(check_loop, server, ntp_check_settings_get()).detach();
    } catch (const std::system_error&) {
        log_error_c(__FILE__, "clock check: thread not started");
        // Without this no later check could start.
        g_check_running = false;
        return false;
    }
    return true;
}

bool ntp_check_running() { return g_check_running.load(); }
