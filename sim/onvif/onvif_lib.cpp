// The ONVIF library stand-in: onvif_start copies the record and serves SOAP
// over HTTP on the service port (one thread, every connection polled) and
// runs WS-Discovery on UDP 3702 (a second thread). Mode 1 announces the
// device with Hello and Bye besides answering Probes; mode 2 only answers
// Probes. Discovery multicast happens only where the LAN guard allows it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discover.h"
#include "onvif/onvif_api.h"
#include "onvif/onvif_service.h"
#include "shell.h"
#include "uuid.h"
#include "xml_writer.h"

namespace {

// A connection beyond this number is accepted and closed at once.
const size_t k_max_clients = 32;
// Counted from the last bytes received, not from the last reply.
const int k_idle_ms = 30000;
const int k_discovery_port = 3702;
const char* const k_discovery_group = "239.255.255.250";

void log_line(int level, const std::string& text) { onvif_host_log(level, text.c_str()); }

// Steady clock, so setting the date through ONVIF cannot shift the idle times or the probe limit.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An IPv4 peer on the dual-stack socket has an IPv6-mapped address, hence the pass through
// wsd_unmapped. Another address family gives it an empty text.
std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    else if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    return wsd_unmapped(text);
}

// Every address inside a namespace of the test's own; outside one (a unit
// test on the host) loopback only, so no real interface listens.
bool every_address() { return lan_traffic_allowed(); }

// A socket of `type` bound to every IPv4 address on `port` (see
// every_address), address reuse on; -1 on failure.
int bound_ipv4(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a restart bind the port while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(every_address() ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr*)&a, sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Listening socket on every address (IPv6 with IPv4 mapped, else IPv4; see
// every_address).
int listen_on(int port) {
    // Where only loopback is allowed the IPv6 attempt is skipped, because it would bind every
    // address; bound_ipv4 then picks loopback.
    int fd = every_address() ? socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (fd >= 0) {
        int one = 1, zero = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Without this a system default of IPv6 only would shut out IPv4 clients.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons((uint16_t)port);
        if (bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 64) == 0) return fd;
        // Any failure, such as a kernel without IPv6, falls through to the plain IPv4 socket.
        close(fd);
    }
    fd = bound_ipv4(SOCK_STREAM | SOCK_NONBLOCK, port);
    if (fd >= 0 && listen(fd, 64) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Writes everything, waiting up to 5 s for room each time.
bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // The sockets do not block, so a long reply may go out in parts. MSG_NOSIGNAL turns a
        // closed peer into an error return where SIGPIPE would end the process.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// One HTTP connection, touched by the serving thread alone. `in` holds received bytes not yet
// taken as a request, and the local address and port are those the client reached. There is no
// destructor for fd: whoever drops a client closes it.
struct client {
    int fd = -1;
    std::string in;
    std::string local_address;
    int local_port = 0;
    int64_t last = 0;
};

// ---- discovery texts

std::string fresh_id() {
    // An exception leaving a library thread would end the process, so a failed id becomes an empty
    // text and the callers skip that message.
    try {
        return "uuid:" + uuid_v4();
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string endpoint_of(const std::string& address) {
    char mac[64];
    // An address without a known MAC goes on with an empty text, so the buffer is never read
    // unset.
    if (onvif_host_get_mac_by_ip(address.c_str(), mac, (int)sizeof mac) != 0) mac[0] = 0;
    return uuid(mac);
}

std::string location_scope() {
    char location[256];
    if (onvif_host_get_location(location, (int)sizeof location) != 0) location[0] = 0;
    return location;
}

// `kind` is used for both the action and the body element, so it has to be the exact WS-Discovery
// name. A Bye carries just the endpoint; the types, scopes and service URL are added for Hello.
// Returns an empty text when no message id could be made.
std::string announcement(const char* kind, const std::string& address, int port) {
    const std::string id = fresh_id();
    if (id.empty()) return std::string();
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
        " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
        " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\"><SOAP-ENV:Header>"
        "<wsa:MessageID>" +
        id +
        "</wsa:MessageID><wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" +
        kind + "</wsa:Action></SOAP-ENV:Header><SOAP-ENV:Body><wsdd:" + kind +
        "><wsa:EndpointReference><wsa:Address>" + xml_replace(endpoint_of(address)) +
        "</wsa:Address></wsa:EndpointReference>";
    if (strcmp(kind, "Hello") == 0)
        out += "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types><wsdd:Scopes>onvif://www.onvif.org/type/"
               "video_encoder onvif://www.onvif.org/location/" +
               xml_replace(location_scope()) + "</wsdd:Scopes><wsdd:XAddrs>" +
               xml_replace(wsd_device_service_url(address, port)) +
               "</wsdd:XAddrs><wsdd:MetadataVersion>1</wsdd:MetadataVersion>";
    return out + "</wsdd:" + kind + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Every IPv4 address the device answers under, from box's getters.
std::vector<std::string> device_addresses() {
    std::vector<std::string> out;
    // Two getters may report the same address; keeping it once avoids double announcements and
    // double probe answers.
    auto add = [&](const std::string& a) {
        if (a.empty() || a == "0.0.0.0") return;
        for (const std::string& have : out)
            if (have == a) return;
        out.push_back(a);
    };
    char buf[64], mac[64];
    if (onvif_host_get_ip(buf, (int)sizeof buf) == 0) add(buf);
    // Groups whose getter fails are skipped, and the loop stops at 16 whatever count box reports.
    // The MAC is fetched just because the getter fills both.
    if (onvif_host_virtual_address_enabled())
        for (int g = 0; g < onvif_host_get_max_group() && g < 16; ++g)
            if (onvif_host_get_virtual_address(g, buf, (int)sizeof buf, mac, (int)sizeof mac) == 0) add(buf);
    if (onvif_host_get_phy1_ip(buf, (int)sizeof buf) == 0) add(buf);
    if (onvif_host_get_wifi_ip(buf, (int)sizeof buf) == 0) add(buf);
    return out;
}

bool ipv4(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

// Owns the listening socket, the wake-up pipe and up to two threads. start and stop hold lock_
// throughout, while the threads never take it, which is what lets stop join them under the lock.
// config_ is written before the threads begin and only read by them; what changes while they run
// is atomic. A callback running on a library thread must not call onvif_stop, as the thread would
// be joining itself.
class library {
public:
    // A process that ends while the library runs joins its threads first.
    ~library() { stop(); }

    int start(const onvif_host_config* record) {
        std::lock_guard<std::mutex> g(lock_);
        if (running_) return ONVIF_ERR_STATE;
        std::string why;
        // The caller's record ends with the call, so the threads work from the copy in config_.
        if (!onvif_lib_copy_config(record, config_, why)) {
            log_line(0, "onvif library: " + why);
            return ONVIF_ERR_INVALID;
        }
        // Opened here and not in the thread, so that a port in use is reported to the caller as
        // ONVIF_ERR_BIND.
        listen_fd_ = listen_on(config_.service_port);
        if (listen_fd_ < 0) {
            log_line(0, "onvif library: cannot listen on port " + std::to_string(config_.service_port) + ": " +
                            strerror(errno));
            return ONVIF_ERR_BIND;
        }
        // A failed pipe reports the same code as a failed bind; the socket is closed first so that
        // a later start can open the port again.
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(listen_fd_);
            listen_fd_ = -1;
            return ONVIF_ERR_BIND;
        }
        // A previous stop leaves this true, so it is cleared before a thread can look at it.
        stopping_ = false;
        mode_ = config_.mode;
        http_ = std::thread([this] { serve(); });
        static std::atomic<bool> guard_logged{false};
        // With discovery off or refused by the guard the thread object stays empty, and stop skips
        // it through joinable().
        if (config_.discovery && lan_guard_open(__FILE__, "onvif library discovery", guard_logged))
            discovery_ = std::thread([this] { discover_loop(); });
        running_ = true;
        log_line(1, "onvif library: serving on port " + std::to_string(config_.service_port));
        return 0;
    }

    // Returns after both threads have ended. A call without a running library does nothing, so the
    // destructor can follow an explicit stop.
    void stop() {
        std::lock_guard<std::mutex> g(lock_);
        if (!running_) return;
        stopping_ = true;
        // Without the wake-up the thread still ends after its 500 ms poll.
        char b = 1;
        ssize_t woke = write(wake_[1], &b, 1);
        (void)woke;
        if (http_.joinable()) http_.join();
        if (discovery_.joinable()) discovery_.join();
        // The descriptors are closed after the joins, because the threads use them to the end;
        // closed earlier, a number could be reused by another open.
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
        listen_fd_ = wake_[0] = wake_[1] = -1;
        running_ = false;
        log_line(1, "onvif library: stopped");
    }

    // Takes no lock and may come at any time. An unknown mode keeps the old one but still causes a
    // rebind. The mode is stored before the counter moves, so a round that sees the new count also
    // sees the new mode.
    void restart_discovery(int mode) {
        if (mode == 1 || mode == 2) mode_ = mode;
        ++generation_;
    }

private:
    // ---- SOAP over HTTP

    void serve() {
        std::vector<client> clients;
        while (!stopping_) {
            std::vector<pollfd> fds;
            // Slot 0 is the wake-up pipe, slot 1 the listener, and client i sits in slot i + 2;
            // the code below relies on this order.
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            for (const client& c : clients) fds.push_back({c.fd, POLLIN, 0});
            // The timeout makes the idle check run on a quiet server too. After EINTR the revents
            // are still zero, so the pass just checks idle times.
            if (poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) break;
            if (stopping_) break;
            if (fds[1].revents & POLLIN) accept_one(clients);
            const int64_t now = now_ms();
            for (size_t i = 0; i < clients.size();) {
                // accept_one may have added a client that has no poll slot yet: with two polled
                // clients there are 4 slots, and the new one would need slot 4. It counts as
                // having no events until the next pass.
                const short ev = i + 2 < fds.size() && fds[i + 2].fd == clients[i].fd ? fds[i + 2].revents : 0;
                bool keep = true;
                // Hang-up and error also go to read_from, where recv reports the end of the
                // connection.
                if (ev & (POLLIN | POLLHUP | POLLERR))
                    keep = read_from(clients[i]);
                else if (now - clients[i].last > k_idle_ms)
                    keep = false;
                if (keep) {
                    ++i;
                    continue;
                }
                close(clients[i].fd);
                clients.erase(clients.begin() + (long)i);
                // Both lists shrink together, or the later clients would read a neighbour's
                // events. A client accepted in this pass does not get here, since its time stamp
                // is fresh.
                fds.erase(fds.begin() + (long)i + 2);
            }
        }
        for (client& c : clients) close(c.fd);
    }

    void accept_one(std::vector<client>& clients) {
        sockaddr_storage local = {};
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Accepting and then closing empties the queue; a connection left waiting would keep the
        // listener readable and poll would return at once each time.
        if (clients.size() >= k_max_clients) {
            close(fd);
            return;
        }
        socklen_t len = sizeof local;
        // The listener may be bound to every address, so only the accepted socket tells which one
        // the client used; onvif_lib_answer is given it.
        getsockname(fd, (sockaddr*)&local, &len);
        client c;
        c.fd = fd;
        c.local_address = address_text(local);
        c.local_port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
        c.last = now_ms();
        clients.push_back(std::move(c));
    }

    // False when the connection ends.
    bool read_from(client& c) {
        char buf[16384];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        // Nothing to read yet or an interrupted call keeps the connection; other errors end it.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.in.append(buf, (size_t)n);
        c.last = now_ms();
        // One read may hold several requests or part of one. Each complete request is answered in
        // turn, and an incomplete rest stays in c.in for the next read.
        for (;;) {
            onvif_http_request request;
            size_t used = 0;
            int status = 0;
            onvif_http_frame f = onvif_http_take(c.in, request, used, status);
            if (f == onvif_http_frame::need_more) return true;
            // After a framing error the start of the next request is unknown, so the connection
            // ends with the reply.
            if (f == onvif_http_frame::error) {
                onvif_lib_reply r;
                r.status = status;
                send_all(c.fd, onvif_http_response(r, false));
                return false;
            }
            c.in.erase(0, used);
            onvif_lib_reply r = onvif_lib_answer(config_, request.path, request.body, c.local_address, c.local_port);
            const bool sent = send_all(c.fd, onvif_http_response(r, request.keep_alive));
            // Runs after the reply so that the client gets its answer before a reboot or reset
            // begins; it runs even when sending failed.
            after(r.after);
            if (!sent || !request.keep_alive) return false;
        }
    }

    static void after(onvif_lib_after what) {
        switch (what) {
        case onvif_lib_after::reboot: onvif_host_reboot(); break;
        case onvif_lib_after::soft_reset: onvif_host_factory_reset(0); break;
        case onvif_lib_after::hard_reset: onvif_host_factory_reset(1); break;
        case onvif_lib_after::nothing: break;
        }
    }

    // ---- WS-Discovery

    int open_discovery(const std::vector<std::string>& addresses) {
        int fd = bound_ipv4(SOCK_DGRAM, k_discovery_port);
        if (fd < 0) return -1;
        // The group is joined once per address, since a membership holds for one interface. A
        // failed join is logged and the socket is still used for the others.
        for (const std::string& address : addresses) {
            ip_mreq m = {};
            if (!ipv4(address, m.imr_interface) || !ipv4(k_discovery_group, m.imr_multiaddr)) continue;
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
                log_line(2, "onvif library: no multicast membership on " + address + ": " + strerror(errno));
        }
        return fd;
    }

    void announce(int fd, const char* kind, const std::vector<std::string>& addresses) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(k_discovery_port);
        ipv4(k_discovery_group, to.sin_addr);
        for (const std::string& address : addresses) {
            in_addr via;
            if (!ipv4(address, via)) continue;
            // Sends each message out of the interface that owns the address it names; otherwise
            // routing would choose one interface for them all.
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
            const std::string text = announcement(kind, address, config_.service_port);
            if (!text.empty()) sendto(fd, text.data(), text.size(), 0, (sockaddr*)&to, sizeof to);
        }
    }

    void answer_probe(int fd, const std::string& datagram, const sockaddr_in& from,
                      const std::vector<std::string>& addresses) {
        std::string relates_to;
        if (!wsd_classify_probe(datagram, relates_to)) return;
        char source[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        // Counted after the probe check, so other datagrams do not use up a sender's allowance.
        if (!limit_.allow(source, now_ms())) return;
        const std::string location = location_scope();
        // One unicast answer per device address, each with its own message id, endpoint and
        // service URL.
        for (const std::string& address : addresses) {
            const std::string id = fresh_id();
            if (id.empty()) continue;
            const std::string text = wsd_probe_match(id, relates_to, endpoint_of(address), location,
                                                     wsd_device_service_url(address, config_.service_port));
            sendto(fd, text.data(), text.size(), 0, (const sockaddr*)&from, sizeof from);
        }
    }

    void discover_loop() {
        while (!stopping_) {
            // Read before the addresses: a restart requested while they are gathered then differs
            // from this value and brings another round.
            const unsigned generation = generation_;
            const std::vector<std::string> addresses = device_addresses();
            int fd = open_discovery(addresses);
            if (fd < 0) {
                log_line(0, std::string("onvif library: discovery cannot bind: ") + strerror(errno));
                // Waits about a second before the next try, in steps of 100 ms so that a stop or
                // restart is noticed early.
                for (int i = 0; i < 10 && !stopping_ && generation == generation_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // Kept for the whole round, so a Bye on stopping matches the Hello sent at its start
            // even if the mode changes meanwhile.
            const bool announcing = mode_ == 1;
            if (announcing) announce(fd, "Hello", addresses);
            while (!stopping_ && generation == generation_) {
                pollfd p = {fd, POLLIN, 0};
                // This thread does not watch the wake-up pipe; the 200 ms timeout bounds how long
                // an idle round takes to see a stop or restart.
                if (poll(&p, 1, 200) <= 0) continue;
                char buf[4096];
                sockaddr_in from = {};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &len);
                if (n > 0 && from.sin_family == AF_INET) answer_probe(fd, std::string(buf, (size_t)n), from, addresses);
            }
            // A restart sends no Bye: the next round binds again and, in mode 1, sends a new
            // Hello.
            if (announcing && stopping_) announce(fd, "Bye", addresses);
            close(fd);
        }
    }

    std::mutex lock_;
    bool running_ = false;
    onvif_lib_config config_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread http_, discovery_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> mode_{1};
    // Compared for equality alone, so wrapping around does no harm.
    std::atomic<unsigned> generation_{0};
    // Used by the discovery thread only, hence no lock; it is kept across discovery rounds.
    wsd_rate_limit limit_;
};

library& lib() {
    // Built on first use, and its destructor stops a library still running at process exit.
    static library l;
    return l;
}

} // namespace

extern "C" {

int onvif_start(const onvif_host_config* config) { return lib().start(config); }
void onvif_stop(void) { lib().stop(); }
void onvif_discovery_restart(int mode) { lib().restart_discovery(mode); }

} // extern "C"
