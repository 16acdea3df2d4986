// The GB28181 device stand-in: one worker thread per started handle runs the
// SIP registration, keep-alives and the media call; the pushes only queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gb28181/gb28181.h"
#include "gb28181/gb28181_sim.h"
#include "gb28181/ps_packer.h"
#include "gb28181/sip_message.h"
#include "log.h"
#include "shell.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Counts live handles; GB28181_delete frees a place.
constexpr int k_max_handles = 16;
// The media queue: at most this many frames and bytes (the oldest goes).
constexpr size_t k_queue_frames = 128;
// Checked after a frame is added, so a single frame above 8 MiB removes itself as well.
constexpr size_t k_queue_bytes = 8 << 20;
// The journal keeps the latest 256 pushes, including those dropped because no call was streaming.
constexpr size_t k_journal = 256;
// The first REGISTER waits for the lifetimes set right after start.
constexpr int k_first_register_ms = 200;
// Time without a final answer before REGISTER is sent again.
constexpr int k_retransmit_ms = 2000;
// Pause after a refused registration before a new attempt.
constexpr int k_retry_ms = 5000;
constexpr int k_keepalive_misses = 3;
constexpr const char* k_version = "gb28181-sim 1.0";

// A queued frame with its own copy of the bytes, so the pusher may reuse its buffer. The timestamp
// stays in the pusher's clock until send_media converts it.
struct media_item {
    bool video;
    uint64_t timestamp;
    std::vector<uint8_t> data;
};

// s_addr is in network order; after ntohl the top byte is the first number of the address, so all
// of 127.x.x.x matches.
bool is_loopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// Other than loopback only inside a sandbox's own network namespace.
bool reachable(const in_addr& a, std::string& why) { return is_loopback(a) || lan_traffic_allowed(&why); }

std::string addr_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Both sides are in network order and compare directly. The port counts too: another socket on the
// platform's host is a different peer.
bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One SIP device. Callers' threads set options and push frames; the worker started by start() owns
// the registration, the call and all sending. They meet in the atomics and in the queue and
// journal under queue_mutex_. start and stop themselves take no common lock, so they must not run
// at the same time on one device.
class gb_device {
public:
    // Destroying a std::thread that is still joinable ends the process, so the worker is joined
    // first.
    ~gb_device() { stop(); }

    // Settings (before start).
    std::string channel_id;
    std::string bind_addr = "0.0.0.0";
    int bind_port = 5060;
    // Atomic because they may change while the worker runs; a new value takes effect with the next
    // REGISTER or keep-alive.
    std::atomic<int> register_s{3600};
    std::atomic<int> heartbeat_s{60};
    // Written by the worker and by stop, read by pushes and GB28181_getstate without a lock.
    std::atomic<int> state{GB28181_STATE_UNREGISTERED};

    int start(const char* server_addr, const char* server_port, const char* server_id, const char* user_id,
              const char* password, int codec);
    void stop();
    // True from the creation of the worker until stop has joined it, even if the platform never
    // answers.
    bool started() const { return worker_.joinable(); }
    void push(bool video, const unsigned char* data, int len, uint64_t ts, uint32_t ts32);

    gb28181_sim_start start_args;
    int sip_port() const { return local_sip_port_; }
    // Returns a copy, since pushes may change the deque as soon as the lock is released.
    std::vector<gb28181_sim_push> journal() {
        std::lock_guard<std::mutex> g(queue_mutex_);
        return std::vector<gb28181_sim_push>(journal_.begin(), journal_.end());
    }

private:
    void run();
    void on_datagram(const char* data, size_t len, const sockaddr_in& from);
    void on_response(const sip_message& m);
    void on_request(const sip_message& m, const sockaddr_in& from);
    void send_register(const std::string& authorization);
    void send_keepalive();
    void send_bye();
    void send_media();
    void end_call();
    std::string response_head(const sip_message& req, int code, const char* reason, const std::string& to_tag);
    void reply(const sip_message& req, const sockaddr_in& to, int code, const char* reason);
    std::string request(const std::string& method, const std::string& uri, const std::string& to_header,
                        const std::string& from_tag, const std::string& call_id, uint32_t cseq,
                        const std::string& extra, const std::string& body);
    void send_to(const std::string& text, const sockaddr_in& to);
    std::string random_token(size_t digits);
    std::string server_uri() const;
    // The SIP domain is the first ten characters of the server id: 34020000002000000001 gives
    // 3402000000. start refuses shorter ids.
    std::string domain() const { return server_id_.substr(0, 10); }

    // Set by start, then read only by the worker.
    sockaddr_in server_{};
    std::string server_addr_, server_port_, server_id_, user_id_, password_;
    int codec_ = 96;
    // The address written into Via, Contact and SDP; it differs from the bound one when that is
    // 0.0.0.0.
    std::string local_ip_;
    // The port really bound, read back from the socket, so it is also right when port 0 was asked
    // for.
    int local_sip_port_ = 0;
    int local_rtp_port_ = 0;
    // -1 means closed. wake_fd_ is the one that pushing threads use too, under queue_mutex_.
    int sip_fd_ = -1, rtp_fd_ = -1, wake_fd_ = -1;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
    std::mt19937_64 random_{std::random_device{}()};

    // Registration (worker only).
    std::string reg_call_id_, reg_from_tag_;
    // Raised for each REGISTER; on_response accepts an answer to the latest number only.
    uint32_t reg_cseq_ = 0;
    // True from sending a REGISTER until its final answer; while it is set, the resend timer runs
    // instead of next_register_.
    bool reg_pending_ = false;
    int reg_challenges_ = 0;
    std::string reg_last_authorization_;
    // time_point::max() in next_register_ or next_keepalive_ means that nothing is scheduled.
    clock_type::time_point next_register_, reg_sent_at_, next_keepalive_;
    int keepalive_misses_ = 0;
    uint32_t keepalive_sn_ = 0;
    std::string ka_call_id_;
    uint32_t ka_cseq_ = 0;

    // The media call (worker only).
    struct call {
        bool active = false;  // answered, perhaps not yet acknowledged
        bool acked = false;
        std::string call_id, remote_tag, local_tag, remote_target, remote_from;
        // Together with the Call-ID, tells a repeated INVITE from a new one.
        uint32_t remote_cseq = 0;
        std::string answer;  // our 200 OK, resent to a repeated INVITE
        sockaddr_in media{};
        rtp_sequence rtp;
        // Holds back audio and video until the first key frame of the call.
        bool need_key = true;
        // Asks for the stream map in the first pack, whatever its type.
        bool need_map = true;
        uint32_t local_cseq = 0;
    } call_;
    // Not cleared again, so a handle logs its first failed media send and no later ones.
    bool send_failed_logged_ = false;
    unsigned bad_messages_ = 0;
    clock_type::time_point last_bad_log_{};

    // Pushes, guarded by queue_mutex_.
    std::mutex queue_mutex_;
    std::deque<media_item> queue_;
    // Sum of the data sizes in queue_; whoever changes the queue must change both under the lock.
    size_t queue_bytes_ = 0;
    std::deque<gb28181_sim_push> journal_;
};

// Checks the arguments first, then opens the sockets, then starts the worker, so a refused
// argument leaves nothing open. Returning 0 means that the worker runs, not that the platform has
// accepted the device.
int gb_device::start(const char* server_addr, const char* server_port, const char* server_id, const char* user_id,
                     const char* password, int codec) {
    if (started() || !server_addr || !server_port || !server_id || !user_id || !password) return -1;
    if (codec != 96 && codec != 265) {
        LOGW("GB28181 video codec %d cannot be carried", codec);
        return -1;
    }
    server_ = sockaddr_in{};
    server_.sin_family = AF_INET;
    char* end = nullptr;
    long port = strtol(server_port, &end, 10);
    // *end must be the terminating zero, so "5060x" is refused and not read as 5060.
    if (inet_pton(AF_INET, server_addr, &server_.sin_addr) != 1 || !*server_port || *end || port < 1 ||
        port > 65535) {
        LOGW("GB28181 server %s:%s is not an IPv4 address and port", server_addr, server_port);
        return -1;
    }
    server_.sin_port = htons(static_cast<uint16_t>(port));
    std::string why;
    if (!reachable(server_.sin_addr, why)) {
        LOGW("GB28181 server %s not contacted: %s", server_addr, why.c_str());
        return -1;
    }
    // domain() takes the first ten characters of the server id, so a shorter one cannot name a
    // domain.
    if (strlen(server_id) < 10 || !*user_id) {
        LOGW("GB28181 server id or user id missing");
        return -1;
    }
    std::string bind_to = bind_addr;
    in_addr bind_ip;
    if (inet_pton(AF_INET, bind_to.c_str(), &bind_ip) != 1) return -1;
    // Changes the local copy only: bind_addr keeps the configured address for a later start.
    if (!is_loopback(bind_ip) && !lan_traffic_allowed(&why)) {
        LOGI("GB28181 binds 127.0.0.1 only: %s", why.c_str());
        bind_to = "127.0.0.1";
        inet_pton(AF_INET, bind_to.c_str(), &bind_ip);
    }
    // Opens a non-blocking UDP socket on bind_ip. port_got is written on success only, and a
    // socket that cannot be bound is closed here.
    auto bound = [&](int port_wanted, int& port_got) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = bind_ip;
        a.sin_port = htons(static_cast<uint16_t>(port_wanted));
        socklen_t n = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            ::close(fd);
            return -1;
        }
        port_got = ntohs(a.sin_port);
        return fd;
    };
    sip_fd_ = bound(bind_port, local_sip_port_);
    if (sip_fd_ < 0) {
        LOGW("GB28181 local port %s:%d: %s", bind_to.c_str(), bind_port, strerror(errno));
        return -1;
    }
    // Port 0 lets the kernel pick a free port; the SDP answer announces the result.
    rtp_fd_ = bound(0, local_rtp_port_);
    // Non-blocking, so neither a push that writes it nor the worker that reads it can hang.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The address the platform reaches us at: the route's source address.
    local_ip_ = bind_to;
    if (bind_to == "0.0.0.0") {
        local_ip_ = "127.0.0.1";
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&server_), sizeof(server_)) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
            char ip[INET_ADDRSTRLEN];
            local_ip_ = inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip)) ? ip : "127.0.0.1";
        }
        if (probe >= 0) ::close(probe);
    }
    if (rtp_fd_ < 0 || wake_fd_ < 0) {
        // No worker exists yet; stop then just closes whichever descriptors were opened.
        stop();
        return -1;
    }
    server_addr_ = server_addr;
    server_port_ = server_port;
    server_id_ = server_id;
    user_id_ = user_id;
    password_ = password;
    codec_ = codec;
    start_args = {server_addr_, server_port_, server_id_, user_id_, channel_id, bind_to, local_sip_port_, codec};
    // An earlier stop left this true, and the new worker would return at once.
    stopping_ = false;
    call_ = call();
    // An empty Call-ID makes send_register draw a new one, so a restarted device begins a new
    // registration with CSeq 1.
    reg_call_id_.clear();
    reg_pending_ = false;
    reg_cseq_ = 0;
    // Must come last: the worker reads the fields set above without a lock, and thread creation
    // makes them visible to it.
    worker_ = std::thread([this] { run(); });
    return 0;
}

// Joins the worker before closing anything, because run() sends its BYE through sip_fd_ on the way
// out. May be called repeatedly, and on a device that never started.
void gb_device::stop() {
    if (worker_.joinable()) {
        // Set before the wake-up, so the woken worker sees it. Without the write, poll could sleep
        // on for up to a second.
        stopping_ = true;
        uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof(one)) < 0) {
        }
        worker_.join();
    }
    state = GB28181_STATE_UNREGISTERED;
    std::lock_guard<std::mutex> g(queue_mutex_);
    // The lock keeps a push from writing to wake_fd_ after its number was closed and perhaps
    // reused.
    for (int* fd : {&sip_fd_, &rtp_fd_, &wake_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    queue_.clear();
    queue_bytes_ = 0;
}

// Journals the push in any state, but copies and queues the frame only while streaming. The state
// is read before the lock, so a frame can still slip in as a call ends; send_media discards it if
// it finds the call over.
void gb_device::push(bool video, const unsigned char* data, int len, uint64_t ts, uint32_t ts32) {
    bool streaming = state == GB28181_STATE_STREAMING;
    {
        std::lock_guard<std::mutex> g(queue_mutex_);
        if (journal_.size() >= k_journal) journal_.pop_front();
        journal_.push_back({video, ts, ts32, static_cast<size_t>(len)});
        if (!streaming) return;
        queue_.push_back({video, ts, std::vector<uint8_t>(data, data + len)});
        queue_bytes_ += static_cast<size_t>(len);
        // Drops from the front until both limits hold: the 129th small frame pushes out the first.
        while (queue_.size() > k_queue_frames || queue_bytes_ > k_queue_bytes) {
            queue_bytes_ -= queue_.front().data.size();
            queue_.pop_front();
        }
        // Under the lock: stop closes the descriptor under it too.
        uint64_t one = 1;
        if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0) {
            // The counter is full: the worker is awake already.
        }
    }
}

// Hex digits, four bits at a time. One draw gives 16 digits, so a 24-digit token uses a whole draw
// and half of a second.
std::string gb_device::random_token(size_t digits) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    while (out.size() < digits) {
        uint64_t r = random_();
        for (int i = 0; i < 16 && out.size() < digits; ++i, r >>= 4) out += hex[r & 15];
    }
    return out;
}

std::string gb_device::server_uri() const { return "sip:" + server_id_ + "@" + server_addr_ + ":" + server_port_; }

// Builds a complete request. extra must consist of whole header lines that end in CRLF, because
// Content-Length follows it directly.
std::string gb_device::request(const std::string& method, const std::string& uri, const std::string& to_header,
                               const std::string& from_tag, const std::string& call_id, uint32_t cseq,
                               const std::string& extra, const std::string& body) {
    std::string via_host = local_ip_ + ":" + std::to_string(local_sip_port_);
    // z9hG4bK is the prefix SIP prescribes for branch values. The random rest makes each call a
    // transaction of its own, also when a REGISTER is repeated.
    return method + " " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + via_host + ";rport;branch=z9hG4bK" +
           random_token(16) + "\r\n" + "From: <sip:" + user_id_ + "@" + domain() + ">;tag=" + from_tag + "\r\n" +
           "To: " + to_header + "\r\n" + "Call-ID: " + call_id + "\r\n" + "CSeq: " + std::to_string(cseq) + " " +
           method + "\r\n" + "Max-Forwards: 70\r\n" + "User-Agent: " + k_version + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void gb_device::send_to(const std::string& text, const sockaddr_in& to) {
    // A failed send is only logged; for REGISTER and keep-alives the timers in run() bring the
    // next attempt.
    if (sendto(sip_fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
        LOGW("GB28181 SIP send to %s: %s", addr_text(to).c_str(), strerror(errno));
}

void gb_device::send_register(const std::string& authorization) {
    // Call-ID and From tag stay the same over refreshes, so the platform sees one continuing
    // registration.
    if (reg_call_id_.empty()) {
        reg_call_id_ = random_token(24);
        reg_from_tag_ = random_token(10);
    }
    ++reg_cseq_;
    std::string extra = "Contact: <sip:" + user_id_ + "@" + local_ip_ + ":" + std::to_string(local_sip_port_) +
                        ">\r\nExpires: " + std::to_string(register_s.load()) + "\r\n";
    if (!authorization.empty()) extra += "Authorization: " + authorization + "\r\n";
    // Kept so that run() can repeat an unanswered REGISTER with the same credentials.
    reg_last_authorization_ = authorization;
    std::string to = "<sip:" + user_id_ + "@" + domain() + ">";
    send_to(request("REGISTER", "sip:" + server_id_ + "@" + domain(), to, reg_from_tag_, reg_call_id_, reg_cseq_,
                    extra, ""),
            server_);
    reg_pending_ = true;
    reg_sent_at_ = clock_type::now();
}

// Sends one MANSCDP notification. The sequence number and CSeq grow with each one while the
// Call-ID stays, which lets on_response recognise the answers. Counting the misses is left to
// run().
void gb_device::send_keepalive() {
    if (ka_call_id_.empty()) ka_call_id_ = random_token(24);
    std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n"
                       "<SN>" + std::to_string(++keepalive_sn_) + "</SN>\r\n<DeviceID>" + user_id_ +
                       "</DeviceID>\r\n<Status>OK</Status>\r\n</Notify>\r\n";
    std::string to = "<sip:" + server_id_ + "@" + domain() + ">";
    send_to(request("MESSAGE", server_uri(), to, random_token(10), ka_call_id_, ++ka_cseq_,
                    "Content-Type: Application/MANSCDP+xml\r\n", body),
            server_);
}

// The platform placed the call, so the roles turn round: its From header, tag included, becomes
// our To, and our local tag goes into From. The URI is the platform's Contact if it gave one, yet
// the datagram goes to server_ in either case.
void gb_device::send_bye() {
    if (!call_.active) return;
    std::string to = call_.remote_from;
    std::string target = call_.remote_target.empty() ? server_uri() : call_.remote_target;
    send_to(request("BYE", target, to, call_.local_tag, call_.call_id, ++call_.local_cseq, "", ""), server_);
}

// Forgets the call and the frames queued for it. Only STREAMING is lowered to REGISTERED, so an
// unregistered device is not raised to registered by mistake.
void gb_device::end_call() {
    call_ = call();
    if (state == GB28181_STATE_STREAMING) state = GB28181_STATE_REGISTERED;
    std::lock_guard<std::mutex> g(queue_mutex_);
    queue_.clear();
    queue_bytes_ = 0;
}

// Starts a response by copying the headers SIP wants echoed, in the request's order. The caller
// adds its own headers, Content-Length and the blank line.
std::string gb_device::response_head(const sip_message& req, int code, const char* reason,
                                     const std::string& to_tag) {
    std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (auto& h : req.headers) {
        std::string name = sip_long_header_name(h.first);
        // A To that already carries a tag belongs to an existing dialog and is echoed unchanged.
        if (name == "To" && sip_header_param(h.second, "tag").empty()) {
            out += "To: " + h.second + ";tag=" + to_tag + "\r\n";
        } else {
            for (const char* keep : {"Via", "From", "To", "Call-ID", "CSeq"})
                if (strcasecmp(name.c_str(), keep) == 0) out += std::string(keep) + ": " + h.second + "\r\n";
        }
    }
    return out + "User-Agent: " + k_version + "\r\n";
}

void gb_device::reply(const sip_message& req, const sockaddr_in& to, int code, const char* reason) {
    // Within the running call the answer must carry the tag given in our 200 OK; outside it a
    // random tag will do.
    bool ours = call_.active && *req.header("Call-ID") == call_.call_id;
    send_to(response_head(req, code, reason, ours ? call_.local_tag : random_token(10)) + "Content-Length: 0\r\n\r\n",
            to);
}

// Parses one datagram and passes it on. Requests from any sender reach on_request, which refuses
// strangers itself; responses from anyone but the platform are dropped silently.
void gb_device::on_datagram(const char* data, size_t len, const sockaddr_in& from) {
    sip_message m;
    std::string error;
    if (!parse_sip_message(data, len, m, error)) {
        // At most one line per 10 s: a flood of junk must not flood the log.
        ++bad_messages_;
        auto now = clock_type::now();
        if (now - last_bad_log_ >= std::chrono::seconds(10)) {
            LOGW("GB28181 bad SIP message from %s: %s (%u since the last report)", addr_text(from).c_str(),
                 error.c_str(), bad_messages_);
            bad_messages_ = 0;
            last_bad_log_ = now;
        }
        return;
    }
    if (m.request)
        on_request(m, from);
    else if (same_peer(from, server_))
        on_response(m);
}

// Matches a response to what was sent by method and Call-ID, and for REGISTER by CSeq too. The
// message must carry both CSeq and Call-ID, which are dereferenced directly.
void gb_device::on_response(const sip_message& m) {
    uint32_t cseq = 0;
    std::string method;
    parse_sip_cseq(*m.header("CSeq"), cseq, method);
    const std::string& call_id = *m.header("Call-ID");
    if (method == "MESSAGE" && call_id == ka_call_id_ && m.status >= 200) {
        // Only a 2xx clears the count, so a platform that answers with errors is treated like one
        // that does not answer.
        if (m.status < 300) keepalive_misses_ = 0;
        return;
    }
    // Provisional 1xx answers leave the resend timer running. After a resend with CSeq 3, a late
    // answer to CSeq 2 is ignored here.
    if (method != "REGISTER" || call_id != reg_call_id_ || cseq != reg_cseq_ || m.status < 200) return;
    reg_pending_ = false;
    auto now = clock_type::now();
    if (m.status == 401 || m.status == 407) {
        const std::string* h = m.header(m.status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate");
        sip_digest_challenge c;
        std::string error;
        // A second challenge in a row means the answer was refused.
        if (!h || !parse_digest_challenge(*h, c, error) || ++reg_challenges_ > 2) {
            LOGW("GB28181 registration refused (%d%s%s)", m.status, error.empty() ? "" : ": ", error.c_str());
            reg_challenges_ = 0;
            state = GB28181_STATE_UNREGISTERED;
            next_register_ = now + std::chrono::milliseconds(k_retry_ms);
            return;
        }
        // The digest covers the URI, so this must be the same text that send_register puts in the
        // request line.
        std::string uri = "sip:" + server_id_ + "@" + domain();
        send_register(digest_authorization(c, user_id_, password_, "REGISTER", uri, random_token(16)));
        return;
    }
    reg_challenges_ = 0;
    // Redirects count as refusals too; no other server is tried.
    if (m.status >= 300) {
        LOGW("GB28181 registration refused (%d %s)", m.status, m.reason.c_str());
        state = GB28181_STATE_UNREGISTERED;
        next_register_ = now + std::chrono::milliseconds(k_retry_ms);
        return;
    }
    // The platform may shorten the lifetime we asked for, not lengthen it; a missing or unreadable
    // Expires leaves ours.
    int lifetime = register_s;
    if (const std::string* e = m.header("Expires")) {
        long granted = strtol(e->c_str(), nullptr, 10);
        if (granted > 0 && granted < lifetime) lifetime = static_cast<int>(granted);
    }
    // Refresh at half the lifetime: well within it.
    next_register_ = now + std::chrono::milliseconds(std::max(1000, lifetime * 500));
    // Only the first success changes the state; a refresh during a call must not turn STREAMING
    // back into REGISTERED or move the keep-alive schedule.
    if (state == GB28181_STATE_UNREGISTERED) {
        LOGI("GB28181 registered with %s as %s", addr_text(server_).c_str(), user_id_.c_str());
        state = GB28181_STATE_REGISTERED;
        keepalive_misses_ = 0;
        next_keepalive_ = now;  // the platform marks the device online at once
    }
}

// Handles the platform's requests: INVITE prepares the call, ACK lets the media flow, BYE ends it.
// Each branch sends its own reply and returns.
void gb_device::on_request(const sip_message& m, const sockaddr_in& from) {
    const std::string& call_id = *m.header("Call-ID");
    // Only the platform we registered with may place or end calls.
    if (!same_peer(from, server_) || state == GB28181_STATE_UNREGISTERED) {
        LOGW("GB28181 %s from %s refused: not the registered platform", m.method.c_str(), addr_text(from).c_str());
        // SIP defines no response to ACK.
        if (m.method != "ACK") reply(m, from, 403, "Forbidden");
        return;
    }
    if (m.method == "INVITE") {
        uint32_t cseq = 0;
        std::string method;
        parse_sip_cseq(*m.header("CSeq"), cseq, method);
        // Comes before the busy check, which would otherwise answer a repeat of our own call's
        // INVITE with 486. Sending the stored text keeps tag and SSRC the same.
        if (call_.active && call_id == call_.call_id && cseq == call_.remote_cseq) {
            send_to(call_.answer, from);  // the platform missed our answer
            return;
        }
        std::string target = sip_uri_user(m.uri);
        // The test for an empty target matters when no channel id is set, since the two empty
        // strings would match.
        if (target.empty() || (target != channel_id && target != user_id_)) {
            reply(m, from, 404, "Not Found");
            return;
        }
        // One call at a time; an INVITE with a new CSeq inside the running call is also turned
        // away.
        if (call_.active) {
            reply(m, from, 486, "Busy Here");
            return;
        }
        sdp_offer offer;
        std::string error, why;
        sockaddr_in media{};
        media.sin_family = AF_INET;
        // The tests run from left to right and stop at the first failure, so at most one of error
        // and why holds a reason for the log.
        if (!parse_sdp_offer(m.body, offer, error) || offer.transport != "RTP/AVP" ||
            inet_pton(AF_INET, offer.address.c_str(), &media.sin_addr) != 1 || !reachable(media.sin_addr, why)) {
            LOGW("GB28181 INVITE not acceptable: %s", !error.empty() ? error.c_str()
                                                      : !why.empty() ? why.c_str()
                                                                     : "media not over RTP/UDP");
            reply(m, from, 488, "Not Acceptable Here");
            return;
        }
        media.sin_port = htons(static_cast<uint16_t>(offer.port));
        call c;
        c.active = true;
        c.call_id = call_id;
        c.remote_cseq = cseq;
        c.remote_tag = sip_header_param(*m.header("From"), "tag");
        c.remote_from = *m.header("From");
        c.local_tag = random_token(10);
        if (const std::string* contact = m.header("Contact")) {
            size_t lt = contact->find('<'), gt = contact->find('>');
            // Without angle brackets the target stays empty, and send_bye uses the server's URI
            // instead.
            if (lt != std::string::npos && gt != std::string::npos && gt > lt)
                c.remote_target = contact->substr(lt + 1, gt - lt - 1);
        }
        c.media = media;
        // The platform's SSRC is used when the offer names one; the answer repeats the chosen
        // value in its y= line.
        c.rtp.ssrc = offer.has_ssrc ? offer.ssrc : static_cast<uint32_t>(random_());
        c.rtp.seq = static_cast<uint16_t>(random_());
        // Replaces the whole record, so need_key and need_map are true again for the new call.
        call_ = c;
        char ssrc[16];
        // Padded to ten digits, as in 0000000123; the largest 32-bit value also has ten, so the
        // buffer suffices.
        snprintf(ssrc, sizeof(ssrc), "%010u", call_.rtp.ssrc);
        // Announces a program stream as payload type 96 for either codec; the video type travels
        // inside the stream. Without a channel id the device id stands in.
        std::string sdp = "v=0\r\no=" + (channel_id.empty() ? user_id_ : channel_id) + " 0 0 IN IP4 " + local_ip_ +
                          "\r\ns=" + (offer.session.empty() ? "Play" : offer.session) + "\r\nc=IN IP4 " + local_ip_ +
                          "\r\nt=0 0\r\nm=video " + std::to_string(local_rtp_port_) +
                          " RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=" + ssrc + "\r\n";
        std::string contact = "Contact: <sip:" + (channel_id.empty() ? user_id_ : channel_id) + "@" + local_ip_ + ":" +
                              std::to_string(local_sip_port_) + ">\r\nContent-Type: application/sdp\r\n";
        // Built once, kept for a repeated INVITE.
        std::string out = response_head(m, 200, "OK", call_.local_tag) + contact +
                          "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
        call_.answer = out;
        // The state stays REGISTERED here, so frames pushed before the ACK are still dropped.
        send_to(out, from);
        LOGI("GB28181 call %s: media to %s", target.c_str(), addr_text(media).c_str());
        return;
    }
    if (m.method == "ACK") {
        // A repeated ACK, or one for another call, changes nothing.
        if (call_.active && call_id == call_.call_id && !call_.acked) {
            call_.acked = true;
            state = GB28181_STATE_STREAMING;
        }
        return;
    }
    if (m.method == "BYE") {
        if (!call_.active || call_id != call_.call_id) {
            reply(m, from, 481, "Call/Transaction Does Not Exist");
            return;
        }
        // Must precede end_call: reply takes the local tag from call_, which end_call clears.
        reply(m, from, 200, "OK");
        LOGI("GB28181 call ended by the platform");
        end_call();
        return;
    }
    // Acknowledged without looking at the body; no query is carried out.
    if (m.method == "MESSAGE" || m.method == "OPTIONS") {
        reply(m, from, 200, "OK");
        return;
    }
    reply(m, from, 501, "Not Implemented");
}

// Sends what the pushes queued: each frame is packed into a program stream pack and cut into RTP
// packets for the call's media address.
void gb_device::send_media() {
    std::deque<media_item> items;
    {
        std::lock_guard<std::mutex> g(queue_mutex_);
        // The swap keeps the lock short, so pushing threads do not wait for packing or sending.
        items.swap(queue_);
        queue_bytes_ = 0;
    }
    // Frames taken from the queue after the call ended are discarded with items.
    if (state != GB28181_STATE_STREAMING) return;
    uint8_t video_type = codec_ == 265 ? ps_type_h265 : ps_type_h264;
    std::vector<uint8_t> pack;
    auto send = [this](const uint8_t* p, size_t n) {
        // The socket does not block and nothing is repeated, so a packet that cannot be sent at
        // once is lost.
        if (sendto(rtp_fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&call_.media), sizeof(call_.media)) < 0 &&
            !send_failed_logged_) {
            send_failed_logged_ = true;
            LOGW("GB28181 media send to %s: %s", addr_text(call_.media).c_str(), strerror(errno));
        }
    };
    for (media_item& it : items) {
        pack.clear();
        uint64_t pts90k;
        if (it.video) {
            bool key = ps_is_key_frame(it.data.data(), it.data.size(), codec_ == 265);
            // The platform's decoder starts at a key frame.
            if (call_.need_key && !key) continue;
            call_.need_key = false;
            pts90k = it.timestamp;
            // The map goes out again with each key frame, so a decoder that joins late can find
            // the streams.
            ps_pack_video(pack, it.data.data(), it.data.size(), pts90k, video_type, key || call_.need_map);
        } else {
            // Audio waits as well, so the stream begins with a key frame.
            if (call_.need_key) continue;
            // From the 8 kHz to the 90 kHz clock: 160 samples, 20 ms, become 1800 ticks.
            // Multiplying first keeps the fraction from being lost early.
            pts90k = it.timestamp * 90 / 8;
            ps_pack_audio(pack, it.data.data(), it.data.size(), pts90k, video_type, call_.need_map);
        }
        call_.need_map = false;
        // RTP carries the low 32 bits of the timestamp; the sequence number continues in call_.rtp
        // from frame to frame.
        rtp_packetize(call_.rtp, pack, static_cast<uint32_t>(pts90k), send);
    }
}

// The worker's loop: send what is due, work out the next deadline, wait for a datagram or a push,
// then handle them. All SIP and media state changes happen on this thread, so they need no lock.
void gb_device::run() {
    pthread_setname_np(pthread_self(), "gb28181");
    next_register_ = clock_type::now() + std::chrono::milliseconds(k_first_register_ms);
    // No keep-alives until on_response sees the first successful registration.
    next_keepalive_ = clock_type::time_point::max();
    // Large enough for any UDP datagram, so none is cut short.
    std::vector<char> buffer(65536);
    while (!stopping_) {
        auto now = clock_type::now();
        // Repeats without limit. During a refresh the state stays as it is while the answer is
        // awaited.
        if (reg_pending_ && now - reg_sent_at_ >= std::chrono::milliseconds(k_retransmit_ms)) {
            // No answer: ask again (a fresh transaction, the same answer to a challenge).
            send_register(reg_last_authorization_);
        } else if (!reg_pending_ && now >= next_register_) {
            reg_challenges_ = 0;
            // Each attempt and refresh starts without credentials and answers the challenge that
            // follows. on_response sets the next time once a final answer is in.
            send_register("");
            next_register_ = clock_type::time_point::max();
        }
        if (state != GB28181_STATE_UNREGISTERED && now >= next_keepalive_) {
            // Misses are counted when sending and cleared by an answer. At 60 seconds, keep-alives
            // sent at 0, 60 and 120 without an answer lead to a new registration at 180.
            if (keepalive_misses_ >= k_keepalive_misses) {
                LOGW("GB28181 %d keep-alives unanswered: registering again", keepalive_misses_);
                end_call();
                state = GB28181_STATE_UNREGISTERED;
                next_keepalive_ = clock_type::time_point::max();
                // Clears a refresh still under way, so the next pass takes the branch for a fresh
                // REGISTER, due at once.
                reg_pending_ = false;
                next_register_ = now;
                continue;
            }
            send_keepalive();
            ++keepalive_misses_;
            next_keepalive_ = now + std::chrono::seconds(std::max(1, heartbeat_s.load()));
        }
        auto due = std::min(next_register_, next_keepalive_);
        if (reg_pending_) due = std::min(due, reg_sent_at_ + std::chrono::milliseconds(k_retransmit_ms));
        long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock_type::now()).count();
        // A deadline already past gives 0; a negative value would make poll wait without end. The
        // cap of one second bounds the sleep.
        wait_ms = std::max(0L, std::min(wait_ms, 1000L));
        pollfd fds[2] = {{sip_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait_ms)) < 0) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            // Reading resets the counter, so several pushes make one wake-up. It comes before
            // send_media: a push that arrives in between raises the counter again and is not left
            // waiting.
            if (read(wake_fd_, &n, sizeof(n)) < 0) {
            }
            send_media();
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(sip_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // One datagram is taken per pass; if more are waiting, the next poll returns at once.
            if (n > 0) on_datagram(buffer.data(), static_cast<size_t>(n), from);
        }
    }
    // sip_fd_ is still open here, because stop closes it only after joining this thread.
    send_bye();
}

// Guards the table and the handle counter, not the devices; it is not held while a device works.
std::mutex g_devices_mutex;
std::map<int, std::shared_ptr<gb_device>> g_devices;
int g_next_handle = 1;

// The returned pointer keeps the device alive for the caller, even if another thread deletes the
// handle meanwhile.
std::shared_ptr<gb_device> device_of(int handle) {
    std::lock_guard<std::mutex> g(g_devices_mutex);
    auto it = g_devices.find(handle);
    return it == g_devices.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

int GB28181_new(void) {
    std::lock_guard<std::mutex> g(g_devices_mutex);
    if (g_devices.size() >= k_max_handles) return -1;
    int h = g_next_handle++;
    if (g_next_handle <= 0) g_next_handle = 1;
    g_devices[h] = std::make_shared<gb_device>();
    return h;
}

// Stores the channel id. Refused once started, because the worker reads the string without a lock.
int GB28181_setVideoCodecid(int handle, const char* channel_id) {
    auto d = device_of(handle);
    if (!d || !channel_id || d->started()) return -1;
    d->channel_id = channel_id;
    return 0;
}

int GB28181_setLocalBindPort(int handle, const char* address, int port) {
    auto d = device_of(handle);
    in_addr a;
    // Port 0 is accepted and leaves the choice to the kernel; gb28181_sim_sip_port tells the
    // result.
    if (!d || !address || d->started() || inet_pton(AF_INET, address, &a) != 1 || port < 0 || port > 65535) return -1;
    d->bind_addr = address;
    d->bind_port = port;
    return 0;
}

int GB28181_start(int handle, const char* server_addr, const char* server_port, const char* server_id,
                  const char* user_id, const char* password, int video_codec, int) {
    auto d = device_of(handle);
    return d ? d->start(server_addr, server_port, server_id, user_id, password, video_codec) : -1;
}

int GB28181_registertime(int handle, int seconds) {
    auto d = device_of(handle);
    if (!d || seconds <= 0) return -1;
    d->register_s = seconds;
    return 0;
}

int GB28181_heartbeattime(int handle, int seconds) {
    auto d = device_of(handle);
    if (!d || seconds <= 0) return -1;
    d->heartbeat_s = seconds;
    return 0;
}

// 0 does not mean sent: frames pushed outside a call are dropped with the same result.
int GB28181_pushvideo(int handle, const unsigned char* data, int len, uint64_t timestamp, uint32_t timestamp32) {
    auto d = device_of(handle);
    if (!d || !data || len <= 0) return -1;
    d->push(true, data, len, timestamp, timestamp32);
    return 0;
}

int GB28181_pushaudio(int handle, const unsigned char* data, int len, uint64_t timestamp, uint32_t timestamp32) {
    auto d = device_of(handle);
    if (!d || !data || len <= 0) return -1;
    d->push(false, data, len, timestamp, timestamp32);
    return 0;
}

int GB28181_getstate(int handle) {
    auto d = device_of(handle);
    return d ? d->state.load() : -1;
}

int GB28181_version(char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    // snprintf cuts the text and always ends it with a zero; a size of 1 gives an empty string.
    snprintf(buffer, static_cast<size_t>(size), "%s", k_version);
    return 0;
}

// The handle stays valid with its settings and may be started again.
int GB28181_stop(int handle) {
    auto d = device_of(handle);
    if (!d) return -1;
    d->stop();
    return 0;
}

// The entry is removed first, so no new call finds the device. stop runs outside the table's lock,
// since joining the worker would otherwise hold up calls on other handles.
int GB28181_delete(int handle) {
    std::shared_ptr<gb_device> d;
    {
        std::lock_guard<std::mutex> g(g_devices_mutex);
        auto it = g_devices.find(handle);
        if (it == g_devices.end()) return -1;
        d = it->second;
        g_devices.erase(it);
    }
    d->stop();
    return 0;
}
}

// Reports the accepted arguments while the worker exists; after a stop it returns false and leaves
// out untouched.
bool gb28181_sim_started(int handle, gb28181_sim_start& out) {
    auto d = device_of(handle);
    if (!d || !d->started()) return false;
    out = d->start_args;
    return true;
}

std::vector<gb28181_sim_push> gb28181_sim_pushes(int handle) {
    auto d = device_of(handle);
    return d ? d->journal() : std::vector<gb28181_sim_push>();
}

// 0 for an unknown handle or before the first start; after a stop the last port is still reported.
int gb28181_sim_sip_port(int handle) {
    auto d = device_of(handle);
    return d ? d->sip_port() : 0;
}
