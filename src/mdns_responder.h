#pragma once
// The mDNS responder: UDP 5353, group 224.0.0.251. It announces the host
// name under ".local" with its IPv4 address and the web services
// "_http._tcp.local" and, while HTTPS is on, "_https._tcp.local" (both listed
// under "_services._dns-sd._udp.local"), unsolicited every 30 s and in answer
// to any query for one of its names, always by multicast, TTL 120, and at
// most once a second (mdns_pacer).
//
// Packet building and query reading are pure functions over bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The names the responder serves, from a host-name setting.
struct mdns_name_set {
    std::string label;           // mdns_label (case kept)
    std::string host;            // label + ".local", lower case
    std::string services;        // "_services._dns-sd._udp.local"
    std::string http, https;     // "_http._tcp.local", "_https._tcp.local"
    std::string http_instance;   // host label + "._http._tcp.local", lower case
    std::string https_instance;  // alike
};
mdns_name_set mdns_names(const std::string& hostname);
mdns_name_set mdns_names();  // from the current `hostname` setting

// Ports of the SRV records: the enabled web ports (http_port1, else
// http_port2, else 80; https_port1, else https_port2). https 0: HTTPS is off
// and its records are not sent.
struct mdns_ports {
    int http = 80;
    int https = 0;
};
mdns_ports mdns_current_ports();

// Appends the name as length-prefixed labels and a zero byte; false (out
// unchanged) when a label is empty or longer than 63 bytes.
bool encode_dns_name(const std::string& name, std::vector<uint8_t>& out);
// The whole answer: header (id, flags 0x8400, 0 questions) and the records;
// `ipv4` in network byte order.
std::vector<uint8_t> build_mdns_response(uint16_t id, const mdns_name_set& names, uint32_t ipv4,
                                         const mdns_ports& ports);
// From the current settings; empty when there is no usable address.
std::vector<uint8_t> build_mdns_response(uint16_t id);

// Reads the name at `offset` (compression pointers followed up to 16 deep):
// `name` gets the dotted labels, `consumed` the bytes taken at `offset`.
bool mdns_read_name(const uint8_t* packet, size_t len, size_t offset, int depth, std::string& name,
                    size_t& consumed);
// True when the datagram is a query (at least 12 bytes, response bit clear)
// whose questions, read in order, reach one asking for our names with a
// type we answer; `id` gets the query's transaction id.
bool mdns_query_matches(const uint8_t* data, size_t len, const mdns_name_set& names, bool https, uint16_t& id);

// The announced address (network byte order): the first port's interface
// address, else its configured ip, else (second port present) the second
// port's interface address or ip1; 0.0.0.0, 255.255.255.255 and 127/8 are not
// usable. False when there is none.
bool mdns_pick_ipv4(uint32_t& ipv4);

// Every packet carries the whole record set, so no name may go out by
// multicast twice within a second: a query answered sooner after the last
// packet waits until that second is up, and one packet then answers every
// query that came meanwhile (with the first one's id). An announcement due
// within the second is left out, the records having just gone out. Times are
// milliseconds of a steady clock.
class mdns_pacer {
public:
    static constexpr int64_t interval_ms = 1000;
    // A matching query: true when it may be answered now; otherwise it is
    // held.
    bool query(int64_t now_ms, uint16_t id);
    // True once when the held answer is due; `id` gets its id.
    bool take_due(int64_t now_ms, uint16_t& id);
    // Milliseconds until the held answer is due (0 when due), -1 when none.
    int64_t wait_ms(int64_t now_ms) const;
    // True when the record set may go out now.
    bool may_send(int64_t now_ms) const;
    // The record set went out.
    void sent(int64_t now_ms);

private:
    bool sent_once_ = false;
    int64_t last_ms_ = 0;
    bool held_ = false;
    uint16_t held_id_ = 0;
};

class mdns_runtime {
public:
    ~mdns_runtime();
    // Stopped -> running: socket, bind, group, thread; failures logged.
    void start_responder();
    // Running -> stopped: the thread is joined outside the mutex.
    void stop_responder();
    void loop(int sock);
    // Sends one packet with this id by multicast from the announced address.
    void send(int sock, uint16_t id);

    std::atomic<int> sock{-1};
    std::atomic<int> stop{0};
    std::thread thread;
    std::mutex mutex;
    bool running = false;
};
mdns_runtime& mdns_runtime_instance();

// Under the runtime's mutex; nothing starts while the LAN guard refuses
// (logged once).
void mdns_responder_start();
void mdns_responder_stop();
void mdns_responder_reload();
bool mdns_responder_running();
