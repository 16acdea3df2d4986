/*
 * Announces the device's web service over multicast DNS and answers queries for it. Starting opens
 * a UDP socket on port 5353, joins the multicast group and runs a loop on its own thread; stopping
 * signals that thread, waits for it and closes the socket. The loop parses each query, compares it
 * with the device's names and lets a pacer decide whether to reply now or hold the reply. Replies
 * and periodic announcements carry the same full record set, built afresh from the current
 * settings. A mutex guards start and stop, while the loop watches the atomic stop flag and socket.
 */
#include "mdns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "config.h"
#include "local_addr.h"
#include "log.h"
#include "mdns.h"
#include "network_utils.h"
#include "shell.h"

namespace {

const char* const k_group = "224.0.0.251";
const int k_port = 5353;
// Seconds a receiver may cache a record; announcing every k_announce_s = 30 seconds renews it well
// before expiry.
const uint32_t k_ttl = 120;
const uint16_t k_type_a = 1, k_type_ptr = 12, k_type_txt = 16, k_type_srv = 33, k_type_any = 255;
// The top bit in 0x8001 is the mDNS cache-flush flag, telling receivers to replace older records.
// It suits records owned by this device alone (SRV, TXT, A), not the shared PTR records.
const uint16_t k_class_in = 1, k_class_in_flush = 0x8001;
const int k_announce_s = 30;

// The cast matters because tolower is undefined for negative char values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// DNS integers are big-endian, so the high byte goes first.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}

// One answer record; false when a name does not encode.
bool put_record(std::vector<uint8_t>& out, const std::string& owner, uint16_t type, uint16_t cls,
                const std::vector<uint8_t>& data) {
    // A failed encoding appends nothing, so the record is either absent or whole.
    if (!encode_dns_name(owner, out)) return false;
    put16(out, type);
    put16(out, cls);
    put32(out, k_ttl);
    put16(out, uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return true;
}

// A name that does not encode gives empty data. Each name used as data here also owns a record in
// the same packet, so put_record still reports the failure.
std::vector<uint8_t> name_data(const std::string& name) {
    std::vector<uint8_t> d;
    encode_dns_name(name, d);
    return d;
}

std::vector<uint8_t> srv_data(int port, const std::string& target) {
    std::vector<uint8_t> d;
    put16(d, 0);  // priority
    put16(d, 0);  // weight
    put16(d, uint16_t(port));
    encode_dns_name(target, d);
    return d;
}

bool usable(uint32_t ipv4) {
    const uint32_t host = ntohl(ipv4);
    return host != 0 && host != 0xFFFFFFFFu && (host >> 24) != 127;
}

// Like text_ipv4, writes ipv4 only on success, so mdns_pick_ipv4 can try one source after another.
bool interface_ipv4(const std::string& ifname, uint32_t& ipv4) {
    unsigned long a = 0;
    if (ifname.empty() || !local_addr(a, ifname) || !usable(uint32_t(a))) return false;
    ipv4 = uint32_t(a);
    return true;
}

bool text_ipv4(const std::string& text, uint32_t& ipv4) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1 || !usable(a.s_addr)) return false;
    ipv4 = a.s_addr;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- names

mdns_name_set mdns_names(const std::string& hostname) {
    // Names are lowercased here because mdns_query_matches lowercases the query before comparing.
    // For "Cam-1" the label stays "Cam-1", the host is "cam-1.local" and the HTTP instance
    // "cam-1._http._tcp.local".
    mdns_name_set n;
    n.label = mdns_label(hostname);
    n.host = lower(n.label + ".local");
    n.services = "_services._dns-sd._udp.local";
    n.http = "_http._tcp.local";
    n.https = "_https._tcp.local";
    n.http_instance = lower(n.label + "._http._tcp.local");
    n.https_instance = lower(n.label + "._https._tcp.local");
    return n;
}

mdns_name_set mdns_names() { return mdns_names(g_sys.hostname); }

// An https value of 0 or less leaves the HTTPS records out of replies and its names out of
// matching.
mdns_ports mdns_current_ports() {
    mdns_ports p;
    p.http = web_http_port();
    p.https = web_https_port();
    return p;
}

// ---------------------------------------------------------------- packets

bool encode_dns_name(const std::string& name, std::vector<uint8_t>& out) {
    // Encoded into a scratch buffer so that a bad label leaves out untouched. "cam.local" becomes
    // 3, "cam", 5, "local", 0.
    std::vector<uint8_t> enc;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        size_t n = end - start;
        // Empty labels are refused, which covers an empty name, "a..b" and a trailing dot. Lengths
        // above 63 would collide with the bits that mark a compression pointer.
        if (n == 0 || n > 63) return false;
        enc.push_back(uint8_t(n));
        enc.insert(enc.end(), name.begin() + long(start), name.begin() + long(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    enc.push_back(0);
    out.insert(out.end(), enc.begin(), enc.end());
    return true;
}

std::vector<uint8_t> build_mdns_response(uint16_t id, const mdns_name_set& n, uint32_t ipv4, const mdns_ports& ports) {
    const bool https = ports.https > 0;
    std::vector<uint8_t> out;
    put16(out, id);
    put16(out, 0x8400);  // response, authoritative
    put16(out, 0);
    // Must equal the number of records appended below: two PTR, SRV, TXT and A make 5, and HTTPS
    // adds two PTR, SRV and TXT for 9.
    put16(out, https ? 9 : 5);
    put16(out, 0);
    put16(out, 0);
    // A TXT record needs at least one string, so an empty one is a single zero length byte.
    const std::vector<uint8_t> empty_txt(1, 0);
    std::vector<uint8_t> a(4);
    // The address is already in network order, so its bytes are copied unchanged.
    memcpy(a.data(), &ipv4, 4);
    bool ok = put_record(out, n.services, k_type_ptr, k_class_in, name_data(n.http));
    if (https) ok = ok && put_record(out, n.services, k_type_ptr, k_class_in, name_data(n.https));
    ok = ok && put_record(out, n.http, k_type_ptr, k_class_in, name_data(n.http_instance));
    if (https) ok = ok && put_record(out, n.https, k_type_ptr, k_class_in, name_data(n.https_instance));
    ok = ok && put_record(out, n.http_instance, k_type_srv, k_class_in_flush, srv_data(ports.http, n.host));
    ok = ok && put_record(out, n.http_instance, k_type_txt, k_class_in_flush, empty_txt);
    if (https) {
        ok = ok && put_record(out, n.https_instance, k_type_srv, k_class_in_flush, srv_data(ports.https, n.host));
        ok = ok && put_record(out, n.https_instance, k_type_txt, k_class_in_flush, empty_txt);
    }
    ok = ok && put_record(out, n.host, k_type_a, k_class_in_flush, a);
    // One failed record voids the packet, since the answer count would no longer match; send()
    // skips an empty packet.
    return ok ? out : std::vector<uint8_t>();
}

std::vector<uint8_t> build_mdns_response(uint16_t id) {
    uint32_t ipv4 = 0;
    if (!mdns_pick_ipv4(ipv4)) return {};
    return build_mdns_response(id, mdns_names(), ipv4, mdns_current_ports());
}

// Reads a possibly compressed name, following pointers by recursion. name and consumed are set
// only on success, and consumed covers just the bytes at offset, not those behind a pointer. The
// root name yields an empty text and consumed 1.
bool mdns_read_name(const uint8_t* p, size_t len, size_t offset, int depth, std::string& name, size_t& consumed) {
    // The depth limit ends pointer cycles: at most 16 jumps are followed from a call at depth 0.
    if (depth > 16 || offset >= len) return false;
    std::string out;
    size_t pos = offset;
    for (;;) {
        if (pos >= len) return false;
        const uint8_t b = p[pos];
        if (b == 0) {
            consumed = pos + 1 - offset;
            break;
        }
        if (b < 64) {
            if (pos + 1 + b > len) return false;
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(p + pos + 1), b);
            pos += 1 + size_t(b);
            continue;
        }
        // Values 64 to 191 are neither a label length nor a pointer, and a pointer needs its
        // second byte inside the packet.
        if (b < 192 || pos + 1 >= len) return false;
        // The lower 14 bits are an offset from the packet start: C0 0C points to 12, just after
        // the header.
        const size_t target = size_t(b & 0x3F) << 8 | p[pos + 1];
        if (target >= len) return false;
        std::string rest;
        size_t ignored;
        if (!mdns_read_name(p, len, target, depth + 1, rest, ignored)) return false;
        if (!rest.empty()) {
            if (!out.empty()) out += '.';
            out += rest;
        }
        // A pointer ends the name, so only its two bytes are added to the labels already read.
        consumed = pos + 2 - offset;
        break;
    }
    name = out;
    return true;
}

bool mdns_query_matches(const uint8_t* data, size_t len, const mdns_name_set& n, bool https, uint16_t& id) {
    // A header takes 12 bytes. The top bit of byte 2 marks a response, which must not be answered,
    // or responders would react to one another.
    if (data == nullptr || len < 12 || (data[2] & 0x80) != 0) return false;
    const unsigned questions = unsigned(data[4]) << 8 | data[5];
    size_t pos = 12;
    // The first matching question is enough, because a reply always holds the full record set. A
    // malformed question ends the search, as the start of the next one is then unknown.
    for (unsigned q = 0; q < questions; ++q) {
        std::string name;
        size_t used = 0;
        if (!mdns_read_name(data, len, pos, 0, name, used)) return false;
        pos += used;
        if (pos + 4 > len) return false;
        const uint16_t type = uint16_t(data[pos] << 8 | data[pos + 1]);
        pos += 4;  // type and class (its unicast-response bit is ignored)
        name = lower(name);
        const bool any = type == k_type_any;
        bool match = false;
        if (name == n.host) match = type == k_type_a || any;
        else if (name == n.services || name == n.http || (https && name == n.https)) match = type == k_type_ptr || any;
        else if (name == n.http_instance || (https && name == n.https_instance))
            match = type == k_type_srv || type == k_type_txt || any;
        if (match) {
            id = uint16_t(data[0] << 8 | data[1]);
            return true;
        }
    }
    return false;
}

// Prefers the first LAN's live interface address, then its configured one; the second LAN is tried
// the same way only when its device exists. The result is in network byte order.
bool mdns_pick_ipv4(uint32_t& ipv4) {
    if (interface_ipv4(g_sys.lan[0].ifname, ipv4)) return true;
    if (text_ipv4(g_sys.lan[0].ip, ipv4)) return true;
    if (!g_sys.lan[1].dev_exist) return false;
    return interface_ipv4(g_sys.lan[1].ifname, ipv4) || text_ipv4(g_sys.lan[1].ip, ipv4);
}

// ---------------------------------------------------------------- pacing

bool mdns_pacer::may_send(int64_t now_ms) const { return !sent_once_ || now_ms - last_ms_ >= interval_ms; }

// Must follow each send, as may_send and wait_ms measure from this moment.
void mdns_pacer::sent(int64_t now_ms) {
    sent_once_ = true;
    last_ms_ = now_ms;
}

// True means reply now, after which the caller calls sent(). Otherwise the reply is held, and
// further queries join it under the first one's id, so a burst costs one packet.
bool mdns_pacer::query(int64_t now_ms, uint16_t id) {
    if (may_send(now_ms) && !held_) return true;
    if (!held_) held_id_ = id;
    held_ = true;
    return false;
}

// Gives -1 when nothing is held, 0 when the held reply is due. With the last send at 5000 and now
// at 5300, interval_ms - 300 remains.
int64_t mdns_pacer::wait_ms(int64_t now_ms) const {
    if (!held_) return -1;
    const int64_t left = last_ms_ + interval_ms - now_ms;
    return left > 0 ? left : 0;
}

// Releases the held reply once the interval has passed; id is written only when this returns true.
bool mdns_pacer::take_due(int64_t now_ms, uint16_t& id) {
    if (!held_ || !may_send(now_ms)) return false;
    held_ = false;
    id = held_id_;
    return true;
}

// ---------------------------------------------------------------- runtime

mdns_runtime& mdns_runtime_instance() {
    static mdns_runtime instance;
    return instance;
}

// At process exit a running responder is stopped like any other time.
mdns_runtime::~mdns_runtime() { stop_responder(); }

void mdns_runtime::send(int fd, uint16_t id) {
    uint32_t ipv4 = 0;
    // Without a usable address nothing is sent; the address is picked again at the next send.
    if (!mdns_pick_ipv4(ipv4)) return;
    std::vector<uint8_t> packet = build_mdns_response(id, mdns_names(), ipv4, mdns_current_ports());
    if (packet.empty()) return;
    in_addr from;
    from.s_addr = ipv4;
    // Sends through the interface that owns the announced address instead of the one the routing
    // table would choose.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(k_port);
    inet_pton(AF_INET, k_group, &to.sin_addr);
    if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        log_debug_c(__FILE__, "mdns sendto failed: %s", strerror(errno));
}

void mdns_runtime::loop(int fd) {
    // A steady clock keeps the pacing and announcements unaffected by changes to the system time.
    auto now_ms = [] {
        return int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    mdns_pacer pacer;
    // Id 0 marks an unsolicited announcement; replies repeat the query's id.
    send(fd, 0);
    pacer.sent(now_ms());
    int64_t next = now_ms() + k_announce_s * 1000;
    while (!stop.load() && sock.load() >= 0) {
        const int64_t held = pacer.wait_ms(now_ms());
        pollfd p{fd, POLLIN, 0};
        // Waits one second at most, so the stop flag and the announcement time are checked even
        // without traffic; a held reply due sooner shortens the wait.
        int r = poll(&p, 1, held >= 0 && held < 1000 ? int(held) : 1000);
        // An interrupted poll is no failure: the pass continues with the timed work below.
        if (r < 0 && errno != EINTR) break;
        uint16_t id = 0;
        if (r > 0 && (p.revents & POLLIN) && !stop.load()) {
            uint8_t buf[1500];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // The match must come first because it fills in id, which the pacer stores if the
            // reply has to wait.
            if (n > 0 && mdns_query_matches(buf, size_t(n), mdns_names(), mdns_current_ports().https > 0, id) &&
                pacer.query(now_ms(), id)) {
                send(fd, id);
                pacer.sent(now_ms());
            }
        }
        if (pacer.take_due(now_ms(), id)) {
            send(fd, id);
            pacer.sent(now_ms());
        }
        // An announcement falling within the pacing interval is skipped, as the same records were
        // just sent, and the next one is set 30 seconds ahead either way.
        if (now_ms() >= next) {
            if (pacer.may_send(now_ms())) {
                send(fd, 0);
                pacer.sent(now_ms());
            }
            next = now_ms() + k_announce_s * 1000;
        }
    }
}

bool mdns_responder_running() {
    mdns_runtime& rt = mdns_runtime_instance();
    // The flag is set by a successful start and cleared by a stop, both under this mutex.
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.running;
}

void mdns_runtime::start_responder() {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) return;
    static std::atomic<bool> logged{false};
    if (!lan_guard_open(__FILE__, "mdns responder", logged)) return;
    // Close-on-exec keeps programs started by this process from inheriting the socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error_c(__FILE__, "mdns socket failed: %s", strerror(errno));
        return;
    }
    int one = 1;
    // Both options must be set before bind; they let another mDNS program on the device share port
    // 5353.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(k_port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        log_error_c(__FILE__, "mdns bind failed: %s", strerror(errno));
        // No member holds the descriptor yet, so each failure path from here on closes it itself.
        close(fd);
        return;
    }
    ip_mreq m;
    memset(&m, 0, sizeof m);
    inet_pton(AF_INET, k_group, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        log_error_c(__FILE__, "mdns join multicast failed: %s", strerror(errno));
        close(fd);
        return;
    }
    // mDNS packets are sent with TTL 255, and turning multicast loopback off keeps the device's
    // own packets from coming back to it.
    unsigned char ttl = 255, own_copies = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &own_copies, sizeof own_copies);
    // Set before the thread starts, because the loop tests both stop and sock and would otherwise
    // end at once.
    sock = fd;
    stop = 0;
    running = true;
    // The thread gets its own copy of the descriptor, since stop_responder sets sock to -1 while
    // the loop may still be using it.
    thread = std::thread([this, fd] { loop(fd); });
    log_info_c(__FILE__, "mdns responder started");
}

// Takes the thread and descriptor out under the lock but joins after releasing it, so other
// callers are not held up while the loop finishes. Does nothing when not running.
void mdns_runtime::stop_responder() {
    std::thread old;
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) return;
        stop = 1;
        fd = sock.exchange(-1);
        // Woken now, closed only once the thread has ended: its descriptor
        // number cannot be handed to another file meanwhile.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        // Leaves the member thread empty, so a later start can assign to it; assigning over a
        // joinable thread would terminate the process.
        old.swap(thread);
        running = false;
    }
    if (old.joinable()) old.join();
    if (fd >= 0) close(fd);
    log_info_c(__FILE__, "mdns responder stopped");
}

void mdns_responder_start() { mdns_runtime_instance().start_responder(); }

void mdns_responder_stop() { mdns_runtime_instance().stop_responder(); }

// Names and ports are read for each packet anyway; the restart reopens the socket, rejoins the
// group and announces at once. When nothing was running it is a plain start.
void mdns_responder_reload() {
    mdns_responder_stop();
    mdns_responder_start();
}
