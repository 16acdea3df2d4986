/*
 * Answers WS-Discovery probes over UDP. A responder thread opens a socket, sets it up in prepare
 * and then repeats respond, which waits for a datagram, passes it to serve and sends what is due.
 * serve filters the datagram, builds the replies and queues them under a random delay; send_due
 * takes batches from the front, so it depends on serve keeping the queue sorted by due time.
 * Limiter, queue and random generator belong to the socket and are used by one thread, while stop
 * and restart reach the threads through atomics. A changed generation ends the inner loop, and run
 * then opens a new socket.
 */
#include "discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "check_route.h"
#include "config.h"
#include "local_addr.h"
#include "log.h"
#include "network_utils.h"
#include "onvif.h"
#include "route_manager.h"
#include "shell.h"
#include "thread_registry.h"
#include "uuid.h"
#include "xml_writer.h"

// The five %s are filled by position from the args array of wsd_probe_match, so adding or moving
// one here needs the same change there. A literal percent sign would have to be doubled.
const char* const respond_format =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<SOAP-ENV:Envelope"
    " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<SOAP-ENV:Header>"
    "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
    "<wsa:MessageID>%s</wsa:MessageID>"
    "<wsa:RelatesTo>%s</wsa:RelatesTo>"
    "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
    "</SOAP-ENV:Header>"
    "<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>"
    "<wsa:EndpointReference><wsa:Address>%s</wsa:Address></wsa:EndpointReference>"
    "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
    "<wsdd:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/audio_encoder "
    "onvif://www.onvif.org/location/%s onvif://www.onvif.org/hardware/Varnix onvif://www.onvif.org/name/Varnix"
    "</wsdd:Scopes>"
    "<wsdd:XAddrs>%s</wsdd:XAddrs>"
    "<wsdd:MetadataVersion>10</wsdd:MetadataVersion>"
    "</wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>";

namespace {

const int k_port = 3702;
const char* const k_group = "239.255.255.250";
// Also the size of the receive buffer on the stack; a longer datagram is dropped whole, not parsed
// in part.
const size_t k_max_datagram = 4096;
// Bound on the batches waiting on one socket, so a burst of probes within the delay window cannot
// grow the queue without limit.
const size_t k_max_pending = 64;
const int k_max_delay_ms = 500;
// UDP may lose a datagram, hence the repeats. The copies carry the same text and MessageID, so a
// client can tell them from separate answers.
const int k_copies = 3;

std::string endpoint_of(const char* stem, const std::string& mac) {
    std::string out = stem;
    // The cast matters because tolower is undefined for a negative char. "AA:BB:CC:00:11:22" adds
    // "aabbcc001122", the 12 digits of the last UUID group.
    for (char c : mac)
        if (c != ':') out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The four white space characters of XML, independent of the locale, unlike isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
    // For a text of blanks alone b reaches e, the second loop does not run and the result is
    // empty.
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Types is a list of qualified names; each must be one this device is.
bool types_match(const std::string& types) {
    // Walks the list token by token and fails on the first foreign name; a list without tokens
    // therefore matches.
    size_t i = 0;
    while (i < types.size()) {
        while (i < types.size() && is_blank(types[i])) ++i;
        size_t j = i;
        while (j < types.size() && !is_blank(types[j])) ++j;
        // i equals j here only at the end of the text, after trailing blanks.
        if (j > i) {
            std::string name = types.substr(i, j - i);
            size_t colon = name.rfind(':');
            // The prefix is cut off without looking up its namespace: "dn:NetworkVideoTransmitter"
            // is compared as "NetworkVideoTransmitter".
            if (colon != std::string::npos) name.erase(0, colon + 1);
            if (name != "NetworkVideoTransmitter" && name != "Device") return false;
        }
        i = j;
    }
    return true;
}

// Falls back to the kernel's UUID when uuid_v4 throws. An empty result means neither source
// worked, and wsd_replies then leaves that reply out.
std::string fresh_message_id() {
    try {
        return "uuid:" + uuid_v4();
    } catch (const std::exception&) {
        std::string id;
        if (read_proc_uuid(id)) return "uuid:" + id;
        return std::string();
    }
}

// Writes port only for the two IP families, so the caller presets it. Another family gives an
// empty text, which serve rejects.
std::string source_text(const sockaddr_storage& from, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (from.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    } else if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    }
    return text;
}

// Taken from the steady clock so that setting the system time cannot stretch or reset a rate-limit
// second.
int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string uuid(const std::string& mac) { return endpoint_of("urn:uuid:99e68065-39b6-cd88-b8ea-", mac); }

// The fourth group differs from the one in uuid() (b89a against b8ea), which keeps the Wi-Fi
// endpoint distinct although both may use the same MAC.
std::string wifi_uuid() { return endpoint_of("urn:uuid:99e68065-39b6-cd88-b89a-", g_sys.lan[0].mac); }

std::string wsd_device_service_url(const std::string& address, int port) {
    return url_base("http", address, port, 80) + "/onvif/device_service";
}

std::string wsd_probe_match(const std::string& message_id, const std::string& relates_to,
                            const std::string& endpoint, const std::string& location, const std::string& xaddrs) {
    // Escaped before the size is taken, because escaping can lengthen a text: "&" becomes "&amp;".
    const std::string args[5] = {xml_replace(message_id), xml_replace(relates_to), xml_replace(endpoint),
                                 xml_replace(location), xml_replace(xaddrs)};
    // Template, arguments and terminator. The five %s are counted although they vanish, so the
    // buffer has 10 bytes more than needed and nothing is cut.
    size_t size = strlen(respond_format) + 1;
    for (const std::string& a : args) size += a.size();
    std::vector<char> out(size);
    int n = snprintf(out.data(), out.size(), respond_format, args[0].c_str(), args[1].c_str(), args[2].c_str(),
                     args[3].c_str(), args[4].c_str());
    // snprintf returns the length it wanted to write, hence the cap; a negative result, an
    // encoding error, gives an empty text.
    return n > 0 ? std::string(out.data(), std::min(static_cast<size_t>(n), size - 1)) : std::string();
}

// ---------------------------------------------------------------- classification

bool wsd_valid_message_id(const std::string& id) {
    if (id.size() > 128) return false;
    // compare clips the range to the text's length, so an id shorter than the prefix is simply
    // unequal and does not throw.
    if (id.compare(0, 5, "uuid:") != 0 && id.compare(0, 9, "urn:uuid:") != 0) return false;
    for (char c : id)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '-') return false;
    return true;
}

// message_id is assigned only at the very end, so the caller's value stays untouched when the
// result is false.
bool wsd_classify_probe(const std::string& datagram, std::string& message_id) {
    // Like the ONVIF requests: searched as text, never expanded.
    if (datagram.find("<!DOCTYPE") != std::string::npos || datagram.find("<!ENTITY") != std::string::npos)
        return false;
    std::string header, body, probe, types, id;
    // Probe is looked for in the Body text and MessageID in the Header text, so an element of that
    // name in the wrong part does not count.
    if (!onvif_element_text(datagram, 0, "Header", header) || !onvif_element_text(datagram, 0, "Body", body))
        return false;
    if (!onvif_element_text(body, 0, "Probe", probe)) return false;
    // Missing Types skip the match and the probe is accepted.
    if (onvif_element_text(probe, 0, "Types", types) && !types_match(types)) return false;
    if (!onvif_element_text(header, 0, "MessageID", id)) return false;
    // Must come before the check, since blanks are not among the allowed characters.
    id = trim(id);
    if (!wsd_valid_message_id(id)) return false;
    message_id = id;
    return true;
}

std::string wsd_unmapped(const std::string& address) {
    if (address.compare(0, 7, "::ffff:") == 0 && address.find('.') != std::string::npos) return address.substr(7);
    return address;
}

// Keeps the device from answering probes sent by itself. Empty entries are skipped because unset
// virtual addresses end up in the list.
bool wsd_is_own_source(const std::string& source, const std::vector<std::string>& own) {
    const std::string s = wsd_unmapped(source);
    for (const std::string& a : own)
        if (!a.empty() && wsd_unmapped(a) == s) return true;
    return false;
}

// Counts in fixed seconds, not over a sliding span: 1999 ms belongs to second 1 and 2000 ms to
// second 2, where the count starts again.
bool wsd_rate_limit::allow(const std::string& source, int64_t now_ms) {
    const int64_t second = now_ms / 1000;
    auto it = seen_.find(source);
    if (it == seen_.end()) {
        // A flood of sources: forget the ones of earlier seconds; while one
        // second alone fills the table, new sources wait for the next.
        const size_t cap = 1024;
        if (seen_.size() >= cap) {
            // erase returns the next element, so the loop advances either through it or through
            // ++e; incrementing an erased iterator would be undefined.
            for (auto e = seen_.begin(); e != seen_.end();) e = e->second.second != second ? seen_.erase(e) : ++e;
            // Sources already in the table were found above and are still served while it is full.
            if (seen_.size() >= cap) return false;
        }
        seen_.emplace(source, seen{second, 1});
        // The first probe of a second is counted by the 1 stored here; a limit of zero still
        // refuses it.
        return per_second_ > 0;
    }
    if (it->second.second != second) {
        it->second = seen{second, 1};
        return per_second_ > 0;
    }
    // Tested before counting, so the count stops at the limit. With 10, the tenth probe raises it
    // from 9 to 10 and the eleventh is refused.
    if (it->second.count >= per_second_) return false;
    ++it->second.count;
    return true;
}

// ---------------------------------------------------------------- replies

wsd_sources wsd_current_sources() {
    // Read anew for each probe that passes the limiter, so changed addresses appear in the answers
    // without a new socket.
    wsd_sources s;
    s.ip = get_ip();
    s.mac = g_sys.lan[0].mac;
    s.virtual_addresses = g_sys.onvif_virtual_address_enable && !g_sys.lan[0].dhcp_enable;
    for (int g = 0; g < 4; ++g) {
        s.pool_ip[g] = g_sys.virtual_addr[g].ip;
        s.pool_mac[g] = g_sys.virtual_addr[g].mac;
    }
    s.phy1 = g_sys.lan[1].enable && g_sys.lan[1].dev_exist;
    s.ip1 = g_sys.lan[1].ip;
    s.wifi_ip = get_wifi_ip();
    s.location = onvif_location_scope();
    s.http_port = web_http_port();
    return s;
}

std::vector<wsd_reply> wsd_replies(const std::string& relates_to, const wsd_sources& s, const std::string& endpoint,
                                   const std::string& wifi_endpoint) {
    std::vector<wsd_reply> out;
    // Drops a reply that has no address or no MessageID, so the whole result can be empty; serve
    // then queues nothing.
    auto add = [&](const std::string& ep, const std::string& address, const std::string& bind, int bind_port) {
        if (address.empty()) return;
        std::string id = fresh_message_id();
        if (id.empty()) return;
        wsd_reply r;
        r.text = wsd_probe_match(id, relates_to, ep, s.location, wsd_device_service_url(address, s.http_port));
        r.bind_address = bind;
        r.bind_port = bind_port;
        out.push_back(std::move(r));
    };
    add(endpoint, s.ip, "", 0);
    if (s.virtual_addresses) {
        for (int g = 0; g < 4; ++g) {
            const std::string& ip = s.pool_ip[g];
            const std::string& mac = s.pool_mac[g];
            // Such an entry is the first port itself and would be answered twice. MACs are
            // compared without case, since the settings may spell them differently.
            if (ip.empty() || ip == s.ip || strcasecmp(mac.c_str(), s.mac.c_str()) == 0) continue;
            // Groups 0 to 3 send from ports 3703 to 3706, apart from the main socket's 3702. The
            // endpoint comes from the group's own MAC, so each appears as a separate device.
            add(uuid(mac), ip, ip, k_port + 1 + g);
        }
    }
    // Same endpoint as the first port: one device reachable at two addresses.
    if (s.phy1) add(endpoint, s.ip1, "", 0);
    if (s.wifi_ip != "0.0.0.0") add(wifi_endpoint, s.wifi_ip, "", 0);
    return out;
}

std::vector<std::string> wsd_own_addresses(const wsd_sources& s) {
    // Must cover at least the addresses wsd_replies answers for, hence the same conditions below
    // as there.
    std::vector<std::string> own = local_addr_all();
    own.push_back(s.ip);
    if (s.virtual_addresses) own.insert(own.end(), std::begin(s.pool_ip), std::end(s.pool_ip));
    if (s.phy1) own.push_back(s.ip1);
    if (s.wifi_ip != "0.0.0.0") own.push_back(s.wifi_ip);
    return own;
}

// ---------------------------------------------------------------- responder

discover& discover::get() {
    static discover instance;
    return instance;
}

// Failures here do not stop the responder: without the group, for example, the socket can still
// receive probes sent straight to its address.
void discover::prepare(simple_udp& udp) {
    int size = static_cast<int>(g_sys.udp_sock_buf_size);
    setsockopt(udp.sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(udp.sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    unsigned char ttl = static_cast<unsigned char>(g_sys.udp_ttl);
    if (setsockopt(udp.sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        log_warn_c(__FILE__, "multicast ttl %u failed: %s", unsigned(ttl), strerror(errno));
    // The IPv4 group on the dual-stack socket too: IPv4 probes reach it as
    // mapped addresses.
    ip_mreq m;
    memset(&m, 0, sizeof m);
    inet_pton(AF_INET, k_group, &m.imr_multiaddr);
    // INADDR_ANY leaves the choice of interface to the kernel at the time of joining, so a later
    // address change calls for joining again.
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(udp.sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        log_warn_c(__FILE__, "join %s failed: %s", k_group, strerror(errno));
    ++opened_;
}

bool discover::respond(discover_socket& s, const std::string& endpoint, const std::string& wifi_endpoint) {
    using clock = std::chrono::steady_clock;
    int wait_ms = 1000;
    if (!s.pending.empty()) {
        // Sleep until the first batch is due, within 0 to 1000 ms: due in 300 ms waits 300,
        // overdue by 20 ms waits 0. A negative timeout would make poll wait without end, and the
        // upper bound lets serve_socket look at its flags.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.pending.front().due - clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait_ms, left.count())));
    }
    pollfd p{s.udp.sock, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) {
        char buf[k_max_datagram];
        sockaddr_storage from;
        socklen_t len = sizeof from;
        // MSG_TRUNC: the true length, so a datagram that did not fit is dropped.
        ssize_t n = recvfrom(s.udp.sock, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        // Interruptions and an empty queue are passing conditions; another error makes the caller
        // give up the socket.
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
        // n may be 5000 with only 4096 bytes stored, so this test also keeps the string below from
        // reading past buf.
        if (n > 0 && static_cast<size_t>(n) <= sizeof buf) {
            int port = 0;
            std::string source = source_text(from, port);
            serve(s, std::string(buf, static_cast<size_t>(n)), source, port, endpoint, wifi_endpoint);
        }
    }
    // Runs after a timeout as well as after a datagram, so steady traffic does not hold back
    // waiting replies.
    send_due(s);
    return true;
}

void discover::serve(discover_socket& s, const std::string& datagram, const std::string& source, int port,
                     const std::string& endpoint, const std::string& wifi_endpoint) {
    // Checked per datagram, so switching the responder off or on needs no restart; the socket
    // stays open meanwhile.
    if (!g_sys.onvif_enable || g_sys.onvif_mode != 0) return;
    std::string id;
    if (source.empty() || !wsd_classify_probe(datagram, id)) return;
    // Counted after classification, so other multicast traffic does not use up a source's share.
    // Both spellings of a mapped address count as one source.
    if (!s.limit.allow(wsd_unmapped(source), steady_ms())) return;
    wsd_sources sources = wsd_current_sources();
    if (wsd_is_own_source(source, wsd_own_addresses(sources))) return;
    if (s.pending.size() >= k_max_pending) return;
    discover_socket::batch b;
    // The delay spreads the answers of many devices to one multicast probe.
    b.due = std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, k_max_delay_ms)(s.random));
    // The source is kept as received, not unmapped, because the answer goes out in that form on
    // the same socket.
    b.to = source;
    b.port = port;
    b.replies = wsd_replies(id, sources, endpoint, wifi_endpoint);
    if (b.replies.empty()) return;
    // upper_bound places the batch behind those with the same due time: with batches due at 100
    // and 400 ms, one for 250 goes between them. send_due looks at the front alone and would send
    // late if the order broke.
    auto at = std::upper_bound(s.pending.begin(), s.pending.end(), b.due,
                               [](const std::chrono::steady_clock::time_point& t, const discover_socket::batch& x) {
                                   return t < x.due;
                               });
    s.pending.insert(at, std::move(b));
}

void discover::send_due(discover_socket& s) {
    while (!s.pending.empty() && s.pending.front().due <= std::chrono::steady_clock::now()) {
        // Moved out first, because pop_front destroys the element.
        discover_socket::batch b = std::move(s.pending.front());
        s.pending.pop_front();
        for (const wsd_reply& r : b.replies) {
            const int len = static_cast<int>(r.text.size());
            if (r.bind_address.empty()) {
                for (int c = 0; c < k_copies; ++c) s.udp.send_v6(r.text.data(), len, b.to, b.port);
                continue;
            }
            // A virtual address answers from itself; not configured on any
            // interface, it cannot be bound and gets no reply.
            simple_udp from;
            // A failed bind skips this reply alone; the rest of the batch still goes out.
            if (!from.bind_v6(("::ffff:" + r.bind_address).c_str(), r.bind_port, true)) continue;
            const std::string to = b.to.find(':') != std::string::npos ? b.to : "::ffff:" + b.to;
            for (int c = 0; c < k_copies; ++c) from.send_v6(r.text.data(), len, to, b.port);
        }
    }
}

void discover::serve_socket(discover_socket& s, const std::string& endpoint, const std::string& wifi_endpoint) {
    prepare(s.udp);
    // Comparing with a remembered number instead of clearing a flag lets one restart() reach
    // several threads.
    const unsigned generation = generation_.load();
    while (!stopping_ && generation_.load() == generation && respond(s, endpoint, wifi_endpoint)) {
    }
}

void discover::run(bool (*open)(simple_udp& udp)) {
    thread_register("discover", false);
    // Fixed for the life of the thread, unlike the addresses and virtual MACs, which are read per
    // probe.
    const std::string endpoint = uuid(g_sys.lan[0].mac);
    const std::string wifi_endpoint = wifi_uuid();
    while (!stopping_) {
        // Waiting before each attempt, the first included, keeps a failing open or receive from
        // spinning.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Created inside the loop, so a new socket starts with an empty queue and fresh rate
        // counts; replies still waiting on the old one are dropped.
        discover_socket s;
        if (!open(s.udp)) continue;
        serve_socket(s, endpoint, wifi_endpoint);
    }
    thread_unregister(false);
}

// IPv4 alone is tried when the IPv6 bind fails, for instance on a kernel without IPv6.
void discover::respond_thread_loop() {
    // Dual stack first: IPv4 senders arrive as mapped addresses.
    run([](simple_udp& udp) { return udp.bind_v6("::", k_port, true) || udp.bind_v4("0.0.0.0", k_port, true); });
}

// The address is read at each opening, so a restart picks up a new one. The lambda captures
// nothing, as it must convert to a plain function pointer.
void discover::respond_phy1_loop() {
    run([](simple_udp& udp) {
        const std::string ip1 = g_sys.lan[1].ip;
        return udp.bind_v4(ip1.c_str(), k_port, true);
    });
}

void discover::start() {
    // A second call does nothing while the thread exists. thread_ has no lock, so start and stop
    // must not overlap.
    if (thread_) return;
    thread_ = std::make_shared<boost::thread>([this] { respond_thread_loop(); });
    if (g_sys.lan[1].enable && g_sys.lan[1].dev_exist) {
        boost::thread second([this] { respond_phy1_loop(); });
        // The detached thread keeps using this, which works because the singleton lives until the
        // process exits.
        second.detach();
    }
}

void discover::stop() {
    if (!thread_) return;
    // Set before join, which would otherwise wait for a loop that does not end. Resetting thread_
    // and clearing the flag afterwards let start() work again.
    stopping_ = true;
    thread_->join();
    thread_.reset();
    stopping_ = false;
}

void start_discover_respond() {
    static std::atomic<bool> logged{false};
    if (lan_guard_open(__FILE__, "ws-discovery", logged)) discover::get().start();
}

void restart_discover_respond() { discover::get().restart(); }
