/*
 * Queues outgoing UDP datagrams for a service thread that sends them at a controlled rate, or
 * sends them at once when the rate is 0. The calls belong in the order bind, set_multicast,
 * set_flow, because the last two set options on the socket that bind opened. enqueue_send fills
 * the queue under queue_lock_, and tick_send drains it in one of three ways: with kernel transmit
 * times, at an average rate, or with a minimum spacing. Counters in g_sys track datagrams waiting,
 * sent and dropped. clear stops the ticks first and closes the socket after that.
 */
#include "udp_sender_v5.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/net_tstamp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "output_links.h"
#include "shell.h"
#include "udp_send_service.h"

#ifndef SCM_TXTIME
// The kernel gives the control message the same number as the socket option, so headers that lack
// this name can still build.
#define SCM_TXTIME SO_TXTIME
#endif

namespace {

// Nanoseconds, so 1 ms. do_send_etf treats a transmit time closer than this as too near for the
// kernel scheduler.
constexpr uint64_t qdisc_delta_ns = 1000000;
// Bytes, 8 MiB: the floor for both socket buffers, whatever the configuration asks for.
constexpr uint32_t min_sock_buf = 8388608;

// Guards both cached answers below. It stays locked while a check runs, so two threads asking at
// once cause a single probe.
std::mutex g_check_mutex;
int g_etf_support = -1;  // -1 not yet checked
int g_fq_support = -1;

// Nanoseconds on CLOCK_TAI, the same clock that init_etf_socket names to the kernel. Transmit
// times have to be computed on that clock; one taken from another clock would be judged too early
// or too late.
uint64_t tai_now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_TAI, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// TS packets per datagram: the rate calculations multiply it by 188 bytes or 1504 bits to get the
// size of one datagram.
uint32_t ts_once() { return g_sys.ts_once; }

} // namespace

// --- process-wide checks ---

bool check_etf_support() {
    std::lock_guard<std::mutex> g(g_check_mutex);
    if (g_etf_support >= 0) return g_etf_support != 0;
    const char* module = "sch_etf";
    std::ifstream in(box_path("/proc/modules"));
    // A failed open is cached as "not supported" too, so it is not tried again until
    // reset_udp_support_checks.
    if (!in) {
        LOGE("Failed to open /proc/modules");
        g_etf_support = 0;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // In /proc/modules the module name is followed by a space. Searching with that space keeps
        // a longer name that merely starts the same from matching.
        if (line.find("sch_etf ") != std::string::npos) {
            LOGD("Kernel module %s is loaded", module);
            g_etf_support = 1;
            return true;
        }
    }
    LOGD("Kernel module %s is NOT loaded", module);
    g_etf_support = 0;
    return false;
}

bool check_fq_support() {
    std::lock_guard<std::mutex> g(g_check_mutex);
    if (g_fq_support >= 0) return g_fq_support != 0;
    // The system's own tc, never a program from the writable temporary
    // directory.
    std::string out;
    system_result("tc -s qdisc show dev eth0", out);
    // No output is cached as a "no", just like output without the scheduler, so the command is not
    // run again for each sender.
    if (out.empty()) {
        LOGI("tc show dev eth0 no output; assume fq unsupported");
        g_fq_support = 0;
        return false;
    }
    bool fq = out.find("qdisc fq") != std::string::npos;
    LOGI("fq qdisc %s", fq ? "enabled on eth0" : "not present on eth0");
    g_fq_support = fq ? 1 : 0;
    return fq;
}

void reset_udp_support_checks() {
    std::lock_guard<std::mutex> g(g_check_mutex);
    g_etf_support = -1;
    g_fq_support = -1;
}

// --- helpers ---

uint64_t udp_counted_length(uint64_t len, uint32_t rtp_multicast_mode) {
    // For example, in mode 1 a datagram of 1328 bytes counts 1316, one of 28 counts 0 and one of
    // 150 counts 150. In other modes the length is returned unchanged.
    if (rtp_multicast_mode != 1) return len;
    if (len > 200) return len - 12;
    if (len == 28) return 0;
    return len;
}

bool is_dotted_ipv4(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        unsigned value = 0;
        // At most three digits are taken per part, which also keeps value far from overflow. With
        // "1234.1.1.1" the loop stops before the 4, and the test for a dot then rejects the text.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || value > 255) return false;
        ++parts;
        // The fourth part must not be followed by a dot, so the loop ends here and the final
        // comparison rejects anything left over, as in "1.2.3.4.5".
        if (parts == 4) break;
        if (i >= text.size() || text[i] != '.') return false;
        ++i;
    }
    return i == text.size();
}

bool is_joinable_multicast(const std::string& ip) {
    struct in_addr a;
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    // Converted to host order so that the range can be compared as plain numbers. 224.0.0.x lies
    // below the lower bound and gives false.
    uint32_t v = ntohl(a.s_addr);
    return v >= 0xE0000100u && v <= 0xEFFFFFFFu;
}

// --- throttle checks ---

bool iperf_throttle_check::green_light() {
    // The average runs from the first datagram, not over a sliding window, so a sender that fell
    // behind may send faster until it has caught up. Example at 10,000,000 bit/s with 1316 bytes
    // counted: after 1 ms the average is 10,528,000 and the answer is no, after 1.1 ms it is about
    // 9,570,909 and the answer is yes.
    if (rate == 0) return true;
    iperf_time now, elapsed;
    iperf_time_now(&now);
    iperf_time_diff(&now, &start, &elapsed);
    double secs = iperf_time_in_secs(&elapsed);
    // No measurable time has passed, or the clock went back: wait, and avoid dividing by zero.
    if (secs <= 0) return false;
    uint64_t bits_per_sec = static_cast<uint64_t>(static_cast<double>(bytes) * 8 / secs);
    return bits_per_sec < rate;
}

void simple_throttle_check::set_limit(unsigned rate) {
    flow = rate / 1000;
    last_send = 0;
    interval = 0;
    int speed = atoi(file2string(box_path("/sys/class/net/eth0/speed")).c_str());
    // Three quarters of the time one datagram takes at this flow, in microseconds. With ts_once 7
    // and 8000 kbit/s, 10528 bits take 1316 us and calc is 7 * 1128000 / 8000 = 987. The shorter
    // gap leaves room to catch up after a late tick. A flow of 0 would divide by zero, hence the
    // test.
    uint32_t calc = flow ? static_cast<uint32_t>(static_cast<uint64_t>(ts_once()) * 1128000 / flow) : 0;
    LOGI("lan %d calc interval_us:%d", speed, static_cast<int>(calc));
    // On a gigabit link the computed gap is used up to 30000 kbit/s, and 20 us otherwise or when
    // the computed gap is smaller. At any other link speed the gap is 10 us up to 90000 kbit/s and
    // none above that.
    if (speed == 1000)
        interval = (flow <= 30000 && calc >= 20) ? calc : 20;
    else
        interval = flow <= 90000 ? 10 : 0;
    LOGI("stc flow_kbps:%d", static_cast<int>(flow));
    LOGI("stc interval_us:%d", static_cast<int>(interval));
}

// --- sender ---

udp_sender_v5::~udp_sender_v5() { clear(); }

void udp_sender_v5::set_buffer_sizes() {
    // The kernel may cap the request at its own limits without an error, so the sizes are read
    // back and logged. Linux reports twice the value it was given, to cover its bookkeeping.
    int want = static_cast<int>(g_sys.udp_sock_buf_size < min_sock_buf ? min_sock_buf : g_sys.udp_sock_buf_size);
    setsockopt(udp_.sock, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
    setsockopt(udp_.sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    int snd = 0, rcv = 0;
    socklen_t l1 = sizeof(snd), l2 = sizeof(rcv);
    getsockopt(udp_.sock, SOL_SOCKET, SO_SNDBUF, &snd, &l1);
    getsockopt(udp_.sock, SOL_SOCKET, SO_RCVBUF, &rcv, &l2);
    LOGI("sock_buf_size snd:%d, rcv:%d", snd, rcv);
}

bool udp_sender_v5::bind(const char* host, int port) {
    if (host != nullptr && strcmp(host, "::") == 0) {
        // bind_v6 sets up udp_ itself. If it fails, host becomes null and the IPv4 path below runs
        // as if no address had been given.
        if (udp_.bind_v6("::", port, false)) {
            set_buffer_sizes();
            return true;
        }
        host = nullptr;  // fall back to the IPv4 any-address
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (host == nullptr) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        // The name is resolved before the old socket is closed, so a host that cannot be resolved
        // leaves the present socket in place.
        std::string ip = output_links_get().host_to_ip(host);
        if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
    }
    // From here on a failure leaves sock at -1, which the other methods read as "no socket". They
    // test for > 0, so descriptor 0 counts as none as well.
    if (udp_.sock > 0) ::close(udp_.sock);
    udp_.ipv6 = false;
    udp_.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp_.sock < 0) {
        udp_.sock = -1;
        return false;
    }
    if (::bind(udp_.sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(udp_.sock);
        udp_.sock = -1;
        return false;
    }
    set_buffer_sizes();
    return true;
}

void udp_sender_v5::set_multicast(const char* host, int port, int ttl) {
    if (host == nullptr || host[0] == 0) return;
    std::string ip = host;
    // A host name is resolved once, here, and dest_host_ keeps the dotted text that send_default
    // parses for each datagram. If the lookup fails, the previous destination stays.
    if (!is_dotted_ipv4(ip)) {
        ip = output_links_get().host_to_ip(ip);
        if (ip.empty()) return;
    }
    dest_host_ = ip;
    dest_port_ = port;
    // Without a socket only the destination is remembered. TTL, membership and broadcast
    // permission are not applied later by bind, so bind has to come first.
    if (udp_.sock <= 0) return;
    set_destination_options(udp_.sock, ip, ttl);
}

void set_destination_options(int sock, const std::string& ip, int ttl) {
    // The option is passed as a single byte, so ttl must lie within 0..255; 256 would turn into 0.
    unsigned char t = static_cast<unsigned char>(ttl);
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof(t));
    if (is_joinable_multicast(ip)) {
        struct ip_mreq m;
        memset(&m, 0, sizeof(m));
        inet_pton(AF_INET, ip.c_str(), &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
    } else {
        int one = 1;
        // Linux refuses to send to a broadcast address without this option. For an ordinary
        // unicast destination it changes nothing.
        setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    }
}

bool udp_sender_v5::init_etf_socket() {
    struct sock_txtime cfg;
    memset(&cfg, 0, sizeof(cfg));
    // Must match tai_now_ns, which produces the times attached to the datagrams.
    cfg.clockid = CLOCK_TAI;
    cfg.flags = SOF_TXTIME_REPORT_ERRORS;
    if (setsockopt(udp_.sock, SOL_SOCKET, SO_TXTIME, &cfg, sizeof(cfg)) != 0) {
        log_error_c("simple_udp", "Failed to set SO_TXTIME: %s", strerror(errno));
        LOGE("Failed to enable SO_TXTIME on socket");
        return false;
    }
    int prio = 7;
    // Linux wants CAP_NET_ADMIN for priorities above 6. Without it this call fails, and set_flow
    // falls back to pacing by average rate.
    if (setsockopt(udp_.sock, SOL_SOCKET, SO_PRIORITY, &prio, sizeof(prio)) != 0) {
        log_error_c("simple_udp", "Failed to set SO_PRIORITY: %s", strerror(errno));
        LOGE("Failed to enable SO_TXTIME on socket");
        return false;
    }
    LOGI("ETF mode initialized successfully");
    return true;
}

void udp_sender_v5::configure_etf_params() {
    // Gives the time between two datagrams. Example: 10,000,000 bit/s is 1,250,000 bytes/s, a
    // datagram of 7 * 188 = 1316 bytes, so the interval is 1,052,800 ns. A rate under 8 bit/s
    // gives 0 bytes/s and leaves the interval as it was.
    uint64_t bytes_per_sec = static_cast<uint64_t>(rate_) / 8;
    if (bytes_per_sec > 0) {
        uint64_t packet = static_cast<uint64_t>(ts_once()) * 188;
        etf_interval_ns_ = packet * 1000000000ULL / bytes_per_sec;
        LOGI("bitrate=%u bps, ts_packet_size=%llu bytes, interval=%llu ns", static_cast<unsigned>(rate_),
             static_cast<unsigned long long>(packet), static_cast<unsigned long long>(etf_interval_ns_));
    }
    // Zero makes do_send_etf start a new schedule from the current time.
    next_txtime_ns_ = 0;
}

void udp_sender_v5::set_flow(int rate, bool pacing) {
    // A negative rate means immediate mode, where pacing has no meaning.
    if (rate < 0) {
        rate = 0;
        pacing = false;
    }
    rate_ = rate;
    pacing_ = pacing;
    etf_enabled_ = check_etf_support();
    fq_enabled_ = check_fq_support();
    if (pacing_ && etf_enabled_) {
        // Needs the socket, so bind must have succeeded before. On failure pacing_ stays set and
        // the sender uses the average rate check instead.
        if (!init_etf_socket())
            etf_enabled_ = false;
        else
            configure_etf_params();
    }
    LOGI("m_etf_enabled:%d, m_fq_enabled:%d", etf_enabled_ ? 1 : 0, fq_enabled_ ? 1 : 0);
    if (pacing_) {
        average_.bytes = 0;
        average_.rate = static_cast<uint32_t>(rate_);
        // A zero start marks that nothing was sent yet; tick_send fills it in after the first
        // datagram.
        average_.start = iperf_time();
    } else {
        spacing_.set_limit(static_cast<unsigned>(rate_));
    }
    start_quantity_ = 0;
    primed_ = true;
    // Average-rate pacing first collects about 50 ms of data, so that small gaps in the input do
    // not reach the output. Example with ts_once 7 and 10,000,000 bit/s: 10528 bits per datagram,
    // 949 datagrams per second, divided by 20 gives 47.
    if (pacing_ && !etf_enabled_ && rate_ > 0) {
        primed_ = false;
        uint32_t datagram_bits = ts_once() * 1504;
        start_quantity_ = datagram_bits ? static_cast<uint32_t>(rate_) / datagram_bits / 20 : 0;
        LOGI("cache:%d", static_cast<int>(start_quantity_));
    }
    // Registration comes last, because the service thread may tick this sender from then on and
    // must find the settings complete. At rate 0 there is nothing to tick: enqueue_send does the
    // sending.
    if (rate_ > 0) {
        running_ = true;
        udp_send_service::instance().register_sender(this);
    }
}

int udp_sender_v5::send_default(const void* data, int len, int flags, const void* control, size_t control_len) {
    if (udp_.sock <= 0 || dest_host_.empty() || dest_port_ == 0) {
        errno = ENOTCONN;
        return -1;
    }
    struct sockaddr_storage to;
    socklen_t to_len;
    memset(&to, 0, sizeof(to));
    if (udp_.ipv6) {
        auto* a = reinterpret_cast<struct sockaddr_in6*>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(dest_port_));
        if (inet_pton(AF_INET6, ("::ffff:" + dest_host_).c_str(), &a->sin6_addr) != 1) return -1;
        to_len = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<struct sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(dest_port_));
        if (inet_pton(AF_INET, dest_host_.c_str(), &a->sin_addr) != 1) return -1;
        to_len = sizeof(*a);
    }
    struct iovec iov;
    iov.iov_base = const_cast<void*>(data);
    iov.iov_len = static_cast<size_t>(len);
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &to;
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A null control with length 0 makes this a plain send; do_send_etf passes the transmit time
    // here.
    msg.msg_control = const_cast<void*>(control);
    msg.msg_controllen = control_len;
    return static_cast<int>(::sendmsg(udp_.sock, &msg, flags));
}

int udp_sender_v5::send_one(const axis::shared_buffer& d) {
    int len = static_cast<int>(d.length());
    // A datagram queued with its own host and port goes there; enqueue_send stored them in text1
    // and meta[0].
    if (!d.text1.empty() && d.meta[0] != 0) return udp_.send_v6(d.data(), len, d.text1, d.meta[0]);
    return send_default(d.data(), len, 0, nullptr, 0);
}

void udp_sender_v5::enqueue_send(const void* data, int len, const char* host, int port) {
    if (data == nullptr || len < 0) return;
    // Immediate mode bypasses the queue, so neither running_ nor the queue limit matters, and the
    // g_sys counters are not touched.
    if (rate_ == 0) {
        if (host != nullptr && port != 0)
            udp_.send_v6(data, len, host, port);
        else
            send_default(data, len, 0, nullptr, 0);
        return;
    }
    if (!running_) return;
    {
        std::lock_guard<std::recursive_mutex> g(queue_lock_);
        // With 12000 waiting, the new datagram is dropped and the older ones keep their place.
        if (count_ > udp_queue_limit - 1) {
            ++g_sys.udp_packet_dropped;
            return;
        }
        axis::shared_buffer d;
        if (!d.assign(data, static_cast<uint64_t>(len))) {
            ++g_sys.udp_packet_dropped;
            return;
        }
        if (host != nullptr && port != 0) {
            d.text1 = host;
            d.meta[0] = port;
        }
        queue_.push_back(std::move(d));
        ++count_;
        ++g_sys.udp_packet_unsent;
    }
    // Called after the lock is released, so the service thread does not wake up only to wait for
    // this thread.
    udp_send_service::instance().wake();
}

uint64_t udp_sender_v5::do_send() {
    // Sends the oldest datagram and returns the bytes it counts towards the rate. The lock covers
    // just the removal, so a slow send does not hold up enqueue_send.
    axis::shared_buffer d;
    {
        std::lock_guard<std::recursive_mutex> g(queue_lock_);
        if (queue_.empty()) return 0;
        d = std::move(queue_.front());
        queue_.pop_front();
        --count_;
    }
    int r = send_one(d);
    // The datagram has left the queue whether or not the send worked, so it stops counting as
    // unsent in both cases.
    --g_sys.udp_packet_unsent;
    if (r <= 0) {
        LOGD("multicast_send failed ret = %d: %s", r, strerror(errno));
        // A datagram that did not leave is dropped, not sent.
        ++g_sys.udp_packet_dropped;
        return 0;
    }
    ++g_sys.udp_packet_sent;
    return udp_counted_length(d.length(), g_sys.rtp_multicast);
}

uint64_t udp_sender_v5::do_send_etf() {
    size_t size;
    {
        std::lock_guard<std::recursive_mutex> g(queue_lock_);
        size = count_;
    }
    if (size == 0) return 0;
    uint64_t now = tai_now_ns();
    // Starts the schedule, or restarts it after an idle spell, 10 ms ahead. An old time would
    // otherwise make the kernel drop the datagrams as late.
    if (next_txtime_ns_ == 0 || next_txtime_ns_ < now + etf_lead_ns_) next_txtime_ns_ = now + etf_lead_ns_;
    uint64_t interval = etf_interval_ns_;
    // A long queue shortens the interval slightly, so it drains without a visible jump in rate.
    // From 1,052,800 ns it becomes 1,042,272 above 8000 waiting, 1,051,747 above 5000 and
    // 1,052,273 above 3000. Multiplying before dividing keeps the precision.
    if (size > 8000) {
        interval = interval * 99 / 100;
        LOGD("ETF queue critical: size=%zu, speed up 1%%", size);
    } else if (size > 5000) {
        interval = interval * 999 / 1000;
    } else if (size > 3000) {
        interval = interval * 9995 / 10000;
    }
    uint64_t counted = 0;
    while (running_) {
        axis::shared_buffer d;
        {
            std::lock_guard<std::recursive_mutex> g(queue_lock_);
            if (queue_.empty()) break;
            // The datagram stays at the front of the queue until its send is settled, so one the
            // kernel has no room for is not lost.
            d = queue_.front();
            size = count_;
        }
        now = tai_now_ns();
        if (next_txtime_ns_ > now) {
            uint64_t ahead = next_txtime_ns_ - now;
            // Stops once the schedule reaches 20 ms ahead. Starting 10 ms ahead with an interval
            // of 1,052,800 ns, about ten datagrams go out in one call; the rest wait for later
            // ticks.
            if (ahead > etf_horizon_ns_) break;
            // Both cases move the time to a full lead from now and differ only in the log. The
            // clock was read again for this datagram, so even a time set just before the loop can
            // fall a little short.
            if (ahead < qdisc_delta_ns) {
                LOGD("ETF txtime < qdisc delta: diff=%llu ns < delta=%llu ns, adjusting to lead=%llu ns, size=%d",
                     static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(qdisc_delta_ns),
                     static_cast<unsigned long long>(etf_lead_ns_), static_cast<int>(size));
                next_txtime_ns_ = now + etf_lead_ns_;
            } else if (ahead < etf_lead_ns_) {
                LOGD("ETF txtime near-late: diff=%llu ns < lead=%llu ns, adjusting, size=%d",
                     static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(etf_lead_ns_),
                     static_cast<int>(size));
                next_txtime_ns_ = now + etf_lead_ns_;
            }
        } else {
            LOGD("ETF txtime too late (past): lag=%lld ns, adjust to lead=%llu ns, size=%d",
                 static_cast<long long>(now - next_txtime_ns_), static_cast<unsigned long long>(etf_lead_ns_),
                 static_cast<int>(size));
            next_txtime_ns_ = now + etf_lead_ns_;
        }
        // The buffer is aligned for cmsghdr because CMSG_FIRSTHDR returns a pointer into it.
        // CMSG_SPACE includes the padding, while cmsg_len below must be CMSG_LEN, without it.
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(uint64_t))];
        memset(control, 0, sizeof(control));
        size_t control_len = 0;
        if (next_txtime_ns_ != 0) {
            // This msghdr exists only so that CMSG_FIRSTHDR can locate the header; send_default
            // builds the one that is sent.
            struct msghdr tmp;
            memset(&tmp, 0, sizeof(tmp));
            tmp.msg_control = control;
            tmp.msg_controllen = sizeof(control);
            struct cmsghdr* c = CMSG_FIRSTHDR(&tmp);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_TXTIME;
            c->cmsg_len = CMSG_LEN(sizeof(uint64_t));
            memcpy(CMSG_DATA(c), &next_txtime_ns_, sizeof(uint64_t));
            control_len = sizeof(control);
        }
        int r = send_default(d.data(), static_cast<int>(d.length()), 0, control_len ? control : nullptr,
                             control_len);
        if (r < 0 && (errno == ENOBUFS || errno == EAGAIN)) break;  // retried at the next tick
        {
            std::lock_guard<std::recursive_mutex> g(queue_lock_);
            // Producers only append, so the front is still the datagram just handled. The test
            // covers a queue emptied in the meantime.
            if (!queue_.empty()) {
                queue_.pop_front();
                --count_;
            }
        }
        --g_sys.udp_packet_unsent;
        // The transmit time is not advanced here, so the next datagram takes over the slot of the
        // failed one.
        if (r < 0) {
            LOGD("ETF send failed: %s", strerror(errno));
            ++g_sys.udp_packet_dropped;
            continue;
        }
        next_txtime_ns_ += interval;
        ++g_sys.udp_packet_sent;
        counted += udp_counted_length(d.length(), g_sys.rtp_multicast);
    }
    return counted;
}

int udp_sender_v5::tick_send() {
    // Counts this call for as long as it runs, on every return path, so that clear can wait for
    // it.
    struct in_progress {
        std::atomic<int>& n;
        explicit in_progress(std::atomic<int>& v) : n(v) { ++n; }
        ~in_progress() { --n; }
    } guard(sends_in_progress_);

    if (!running_ || rate_ == 0 || !has_data()) return 2;
    if (etf_enabled_) {
        do_send_etf();
        return 1;
    }
    if (pacing_ && !primed_) {
        // Holds back until the starting stock is there. primed_ then stays true until the next
        // set_flow, so a queue that runs low later does not cause another wait.
        if (queued() < start_quantity_) return 1;
        primed_ = true;
    }
    uint64_t counted = 0;
    if (!pacing_) {
        if (spacing_.flow > 0 && spacing_.interval > 0) {
            uint64_t now = microsecond();
            // The subtraction is unsigned: if the wall clock is set back, the difference becomes
            // huge and the datagram goes out instead of waiting for the old time.
            if (now - spacing_.last_send < spacing_.interval) return 1;
            spacing_.last_send = now;
        }
        counted += do_send();
        size_t left = queued();
        // A backlog is worked off in bursts: with 300 left one datagram goes per tick, with 700
        // six, with 1500 eleven. left is not read again between the bursts.
        if (left > 500)
            for (int i = 0; i < 5; ++i) counted += do_send();
        if (left > 1000)
            for (int i = 0; i < 5; ++i) counted += do_send();
    } else {
        if (!average_.green_light()) return 1;
        counted = do_send();
        average_.bytes += counted;
        // Set after the first send, so time spent waiting for data before it does not lower the
        // average.
        if (average_.start.secs == 0 && average_.start.usecs == 0) iperf_time_now(&average_.start);
    }
    return counted > 0 ? 0 : 1;
}

bool udp_sender_v5::has_data() { return queued() > 0; }

size_t udp_sender_v5::queued() {
    std::lock_guard<std::recursive_mutex> g(queue_lock_);
    return count_;
}

void udp_sender_v5::clear() {
    // Makes enqueue_send refuse queued datagrams and ends the loop in do_send_etf before its next
    // datagram.
    running_ = false;
    // Returns only when the service no longer ticks this sender, so the
    // socket below is never closed under a send.
    udp_send_service::instance().unregister_sender(this);
    // Waits up to about 50 ms for a tick that is still counted.
    for (int i = 0; i < 50 && sends_in_progress_ > 0; ++i) usleep(1000);
    average_ = iperf_throttle_check();
    spacing_ = simple_throttle_check();
    if (udp_.sock > 0) ::close(udp_.sock);
    udp_.sock = -1;
    udp_.ipv6 = false;
    {
        std::lock_guard<std::recursive_mutex> g(queue_lock_);
        // Datagrams still queued were counted as unsent and will not be sent, so they are taken
        // out of the total before the queue is emptied.
        g_sys.udp_packet_unsent -= static_cast<uint32_t>(count_);
        queue_.clear();
        count_ = 0;
    }
    pacing_ = false;
    rate_ = 0;
    fq_enabled_ = false;
    etf_enabled_ = false;
    etf_interval_ns_ = 0;
    next_txtime_ns_ = 0;
}
