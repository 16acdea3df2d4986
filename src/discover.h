#pragma once
// The WS-Discovery responder: UDP port 3702, joined to 239.255.255.250,
// answering the Probes of ONVIF clients while the built-in ONVIF responder
// serves the device (onvif_mode 0). One ProbeMatch goes back for every
// address under which the device can be reached: the first wired port, each
// per-group virtual address, the second wired port and the Wi-Fi station;
// each is sent three times, after a random delay of up to 500 ms. No Hello
// and no Bye.
//
// The classification of a datagram, the reply texts and the probe rate limit
// are pure functions, shared with the ONVIF library glue's discovery.
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "simple_udp.h"

// ---- texts ----

// The ProbeMatches template (printf): MessageID, RelatesTo, endpoint address,
// location scope, device service URL; every argument already XML-escaped.
extern const char* const respond_format;

// Endpoint address of a MAC: "urn:uuid:99e68065-39b6-cd88-b8ea-" + the MAC
// without ":" in lower case.
std::string uuid(const std::string& mac);
// The Wi-Fi endpoint: "...-b89a-" + the first wired port's MAC, alike.
std::string wifi_uuid();

// "http://<address>[:port]/onvif/device_service", IPv6 in brackets, the port
// left out when it is 80.
std::string wsd_device_service_url(const std::string& address, int port);
// One ProbeMatches message; the texts are escaped here.
std::string wsd_probe_match(const std::string& message_id, const std::string& relates_to,
                            const std::string& endpoint, const std::string& location, const std::string& xaddrs);

// ---- what a datagram is ----

// A MessageID we echo: "uuid:" or "urn:uuid:" first, at most 128 characters
// of [0-9A-Za-z.:-].
bool wsd_valid_message_id(const std::string& id);
// True for a Probe this device answers: a Probe element in the Body, its
// Types absent, empty or naming only NetworkVideoTransmitter or Device (any
// prefix), a valid MessageID (returned as sent, blanks around it dropped).
// Anything else (Hello, Resolve, ProbeMatches, a DTD, text cut short) is
// false.
bool wsd_classify_probe(const std::string& datagram, std::string& message_id);
// "::ffff:a.b.c.d" -> "a.b.c.d"; other texts unchanged.
std::string wsd_unmapped(const std::string& address);
// The source is one of `own` (either form of a mapped address).
bool wsd_is_own_source(const std::string& source, const std::vector<std::string>& own);

// At most `per_second` probes of one source are answered per second (whole
// seconds of the caller's clock). Remembers a bounded number of sources.
class wsd_rate_limit {
public:
    explicit wsd_rate_limit(int per_second = 10) : per_second_(per_second) {}
    bool allow(const std::string& source, int64_t now_ms);

private:
    struct seen {
        int64_t second;
        int count;
    };
    int per_second_;
    std::unordered_map<std::string, seen> seen_;
};

// ---- the replies of one probe ----

// The addresses a probe is answered for, read from the settings.
struct wsd_sources {
    std::string ip;                 // first wired port (get_ip)
    std::string mac;                // its MAC
    bool virtual_addresses = false; // onvif_virtual_address_enable on a static first port
    std::string pool_ip[4], pool_mac[4];
    bool phy1 = false;              // second wired port enabled and present
    std::string ip1;
    std::string wifi_ip;            // "0.0.0.0" while off
    std::string location;           // onvif_location_scope
    int http_port = 80;
};
wsd_sources wsd_current_sources();

struct wsd_reply {
    std::string text;
    // Empty: sent from the receiving socket. Otherwise from a temporary
    // socket bound to "::ffff:<bind_address>" port bind_port.
    std::string bind_address;
    int bind_port = 0;
};
// In order: first port, virtual entries (skipped when empty, equal to the
// first port's address or with its MAC), second port, Wi-Fi. Each reply has a
// fresh MessageID; a reply without an address is left out.
std::vector<wsd_reply> wsd_replies(const std::string& relates_to, const wsd_sources& sources,
                                   const std::string& endpoint, const std::string& wifi_endpoint);
// Every address this device answers from: its interfaces' and the settings'.
std::vector<std::string> wsd_own_addresses(const wsd_sources& sources);

// ---- the responder ----

// One responder socket with the replies waiting for their time.
struct discover_socket {
    simple_udp udp;
    wsd_rate_limit limit;
    struct batch {
        std::chrono::steady_clock::time_point due;
        std::string to;
        int port;
        std::vector<wsd_reply> replies;
    };
    std::deque<batch> pending;
    std::mt19937 random{std::random_device{}()};
};

class discover {
public:
    static discover& get();

    // Register as "discover", then forever: a fresh socket every time a
    // restart is asked or a receive fails (1 s apart).
    void respond_thread_loop();
    void respond_phy1_loop();
    // Serves at most one datagram (waiting up to 1 s) and sends the replies
    // that are due. False only when a receive fails.
    bool respond(discover_socket& s, const std::string& endpoint, const std::string& wifi_endpoint);

    // Every responder thread re-creates its socket after its current wait.
    void restart() { ++generation_; }
    unsigned generation() const { return generation_.load(); }
    // Sockets opened so far (all threads).
    unsigned sockets_opened() const { return opened_.load(); }

    void start();
    // Tests: ends the responder threads after their current wait (the
    // running system never stops them).
    void stop();

private:
    discover() = default;
    // Buffer sizes, multicast TTL and the group on a fresh socket.
    void prepare(simple_udp& udp);
    // Register as "discover"; a socket made by `open` 1 s after the last.
    void run(bool (*open)(simple_udp& udp));
    // Answers on the socket until a restart is asked or a receive fails.
    void serve_socket(discover_socket& s, const std::string& endpoint, const std::string& wifi_endpoint);
    // One received datagram: a probe we answer queues its replies.
    void serve(discover_socket& s, const std::string& datagram, const std::string& source, int port,
               const std::string& endpoint, const std::string& wifi_endpoint);
    void send_due(discover_socket& s);

    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> generation_{0};
    std::atomic<unsigned> opened_{0};
    std::shared_ptr<boost::thread> thread_;
};

// Start-up (onvif_mode 0): the main responder thread and, when the second
// wired port is enabled and present, a detached one on its address. Nothing
// starts while the LAN guard refuses (logged once).
void start_discover_respond();
// After an address change: every responder binds and joins again (answers
// again within about 2 s).
void restart_discover_respond();
