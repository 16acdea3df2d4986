#pragma once
// Ships every written log line to a Loki server, one POST per line over one
// kept-alive connection, from a short queue drained by one worker thread.
// Best effort: lines are dropped when the queue is full, a send fails or
// shipping is off. All diagnostics go through print_message, never through
// the logger, so the shipper never feeds itself.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "log.h"

struct loki_item {
    uint64_t time_ns = 0;   // real-time clock at hand-over
    int level = LOG_INFO;
    std::string component;  // empty when the line has none
    std::string line;       // the whole line as written to standard output
};

// What the shipper reads from the device settings at each use.
struct loki_settings {
    int enable = 0;
    std::string server_addr;
    unsigned int server_port = 0;  // low 16 bits used
    std::string device_ip;
    std::string hostname;
    std::string dev_type;
    bool usable() const { return enable != 0 && !server_addr.empty() && (server_port & 0xFFFF) != 0; }
};

// Wire format, kept apart from the socket work.
std::string loki_json_escape(const std::string& text);
const char* loki_level_label(int level);
std::string loki_body(const loki_item& item, const loki_settings& settings);
std::string loki_request(const std::string& host, uint16_t port, const std::string& body);
// A shipped line never carries a URL's user information or query, nor the
// value of a secret setting ("password=...", "stream_key: ...").
std::string loki_redact_line(const std::string& line);

class loki_client {
public:
    static constexpr size_t queue_limit = 50;

    // The process's shipper, reading the device settings; created (and its
    // worker started) on first use.
    static loki_client& instance();

    // Tests make their own with a settings source and a shorter back-off.
    // `read_settings(with_labels)`: the labels are needed only to send.
    explicit loki_client(loki_settings (*read_settings)(bool with_labels), time_t retry_after_s = 60);
    ~loki_client();
    loki_client(const loki_client&) = delete;
    loki_client& operator=(const loki_client&) = delete;

    // Queues one line unless shipping is off; never blocks on the network.
    void send_log(int level, const char* component, const char* line);
    size_t queued();

private:
    void run();
    bool ensure_connected(const loki_settings& s);
    bool connect_to(const loki_settings& s, bool quiet);
    bool send_one(const loki_item& item, const loki_settings& s);
    void close_socket();
    bool pop_front(loki_item& out);
    void pause(int ms);

    loki_settings (*read_settings_)(bool);
    time_t retry_after_s_;

    std::mutex queue_mutex_;
    std::list<loki_item> queue_;
    size_t count_ = 0;

    // Worker-only connection state.
    int sock_ = -1;
    std::string host_;
    uint16_t port_ = 0;
    time_t last_fail_ = 0;

    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread worker_;
};

// The logger's hand-off (see set_log_sink in log.h).
void loki_send_log(log_level level, const char* line);
void loki_send_log_with_component(log_level level, const char* component, const char* line);
// Installs the hand-off as the logger's sink; called once at start-up.
void loki_install();
