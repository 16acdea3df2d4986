/*
 * Ships log lines to a Loki server over one kept-open HTTP connection. The logger calls
 * loki_sink(), and send_log() stamps the line and puts it into a bounded queue on the logging
 * thread. The worker in run() then connects, takes one line at a time, redacts it, wraps it in
 * JSON and posts it. queue_mutex_ guards the queue and its count, while the socket belongs to the
 * worker until it is joined. Diagnostics go through print_message(), because a normal log call
 * would come back here as a new line to ship.
 */
#include "loki_client.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "check_route.h"
#include "config.h"
#include "redact.h"
#include "text_convert.h"

namespace {

// Device settings as the shipper reads them at each use (without a lock).
// The labels are read only by the worker, not on every log call.
loki_settings loki_read_device_settings(bool with_labels) {
    // send_log() asks without labels and run() with them; without them the three label fields keep
    // their initial values.
    loki_settings s;
    s.enable = static_cast<int>(g_sys.loki_enable);
    s.server_addr = g_sys.loki_server_addr.get();
    s.server_port = g_sys.loki_server_port;
    if (with_labels) {
        s.device_ip = get_ip();
        s.hostname = g_sys.hostname.get();
        s.dev_type = g_sys.dev_type.get();
    }
    return s;
}

bool url_scheme_char(unsigned char c) { return isalnum(c) || c == '+' || c == '-' || c == '.'; }
bool name_char(unsigned char c) { return isalnum(c) || c == '_' || c == '-'; }

// One word of a line: a URL loses user information and query; the value of
// "secret_name=value" or "secret_name:value" is masked. A name that ends the
// word ("password:") masks the next word.
std::string redact_word(const std::string& word, bool& mask_next) {
    size_t sep = word.find("://");
    if (sep != std::string::npos) {
        size_t start = sep;
        while (start > 0 && url_scheme_char(static_cast<unsigned char>(word[start - 1]))) --start;
        if (start == sep) return word;
        return word.substr(0, start) + redact_url(word.substr(start));
    }
    size_t eq = word.find_first_of("=:");
    if (eq == std::string::npos) return word;
    // Takes only the name that touches the separator: "(token=x" gives "token", which is then
    // looked up as a key.
    size_t name_start = eq;
    while (name_start > 0 && name_char(static_cast<unsigned char>(word[name_start - 1]))) --name_start;
    if (name_start == eq || !is_secret_key(word.substr(name_start, eq - name_start))) return word;
    // The separator ends the word, so the value is expected in the next one; the flag tells
    // loki_redact_line() to mask that.
    if (eq + 1 == word.size()) {
        mask_next = true;
        return word;
    }
    return word.substr(0, eq + 1) + redact_secret(word.substr(eq + 1));
}

} // namespace

// Copies white space unchanged and passes the words between it through redact_word(). mask_next
// lives outside the loop because a name and its value may be separate words.
std::string loki_redact_line(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    bool mask_next = false;
    size_t i = 0;
    while (i < line.size()) {
        if (isspace(static_cast<unsigned char>(line[i]))) {
            out += line[i++];
            continue;
        }
        size_t end = i;
        while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) ++end;
        std::string word = line.substr(i, end - i);
        i = end;
        if (mask_next) {
            mask_next = false;
            out += redact_secret(word);
            continue;
        }
        // A URL is handled whole, since its query may contain the '&' and ';' at which the loop
        // below would cut it.
        if (word.find("://") != std::string::npos) {
            out += redact_word(word, mask_next);
            continue;
        }
        // Settings lists ("a=1&pass=x", "a=1,key=y") are redacted part by part.
        size_t p = 0;
        // For "a=1&pass=x" the parts are [0,3) and [4,10), with the '&' copied between them. After
        // the last part p is 11, one past the size of 10, which ends the loop.
        while (p <= word.size()) {
            size_t q = word.find_first_of("&;,", p);
            if (q == std::string::npos) q = word.size();
            out += redact_word(word.substr(p, q - p), mask_next);
            if (q < word.size()) out += word[q];
            p = q + 1;
        }
    }
    return out;
}

std::string loki_json_escape(const std::string& text) { return json_escape(text); }

const char* loki_level_label(int level) {
    switch (level) {
    case 0: return "error";
    case 1: return "warn";
    case 2: return "info";
    case 3: return "debug";
    default: return "unknown";
    }
}

// Builds a push document with one stream and one entry: the labels belong to the stream, time and
// text to the entry. Loki expects the time as a string of nanoseconds, hence the quotes around the
// number.
std::string loki_body(const loki_item& item, const loki_settings& s) {
    std::string text = item.line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string body = "{\"streams\":[{\"stream\":{\"job\":\"box\",\"level\":\"";
    body += loki_json_escape(loki_level_label(item.level));
    body += "\",\"device_ip\":\"" + loki_json_escape(s.device_ip);
    body += "\",\"hostname\":\"" + loki_json_escape(s.hostname);
    body += "\",\"device_type\":\"" + loki_json_escape(s.dev_type) + "\"";
    // A line without a component gets no such label, rather than an empty one.
    if (!item.component.empty()) body += ",\"component\":\"" + loki_json_escape(item.component) + "\"";
    char when[32];
    snprintf(when, sizeof(when), "%lld", static_cast<long long>(item.time_ns));
    body += "},\"values\":[[\"";
    body += loki_json_escape(when);
    body += "\",\"" + loki_json_escape(text) + "\"]]}]}";
    return body;
}

// Content-Length is the body's size in bytes, which tells the server where the request ends on a
// connection that stays open for the next line.
std::string loki_request(const std::string& host, uint16_t port, const std::string& body) {
    char head[64];
    std::string req = "POST /loki/api/v1/push HTTP/1.1\r\nHost: " + host + ":";
    snprintf(head, sizeof(head), "%hu", port);
    req += head;
    req += "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: ";
    snprintf(head, sizeof(head), "%zu", body.size());
    req += head;
    req += "\r\n\r\n";
    req += body;
    return req;
}

namespace {
// Set by instance() and compared in the destructor, so that destroying any other client leaves the
// process's log sink alone.
std::atomic<loki_client*> g_process_client{nullptr};
} // namespace

loki_client& loki_client::instance() {
    // Built at the first call, which also starts the worker. C++ makes this initialization
    // thread-safe, which matters because several threads may log first at once.
    static loki_client client(loki_read_device_settings);
    g_process_client.store(&client);
    return client;
}

loki_client::loki_client(loki_settings (*read_settings)(bool), time_t retry_after_s)
    : read_settings_(read_settings), retry_after_s_(retry_after_s) {
    // Started in the body, when all members exist, because run() uses them at once.
    worker_ = std::thread([this] { run(); });
}

loki_client::~loki_client() {
    // Lines logged by later exit-time destructors must not reach a destroyed
    // shipper.
    if (g_process_client.load() == this) set_log_sink(nullptr);
    stop_.store(true);
    {
        // Notifying under the mutex closes a gap: a worker that has just found stop_ false still
        // holds the mutex until it sleeps, so it cannot miss the signal.
        std::lock_guard<std::mutex> g(wake_mutex_);
        wake_.notify_all();
    }
    // The worker must be gone before the socket is closed here. Lines still queued at this point
    // are not sent.
    if (worker_.joinable()) worker_.join();
    close_socket();
}

// Runs on the logging thread, so it does no network work. The time is taken here and not at
// sending, so a line that waits in the queue keeps the moment it was logged.
void loki_client::send_log(int level, const char* component, const char* line) {
    if (line == nullptr) return;
    if (!read_settings_(false).usable()) return;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return;
    loki_item item;
    item.time_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    item.level = level;
    if (component) item.component = component;
    item.line = line;

    std::lock_guard<std::mutex> g(queue_mutex_);
    // A full queue gives up its oldest line for the new one. count_ must change together with
    // queue_, under the same lock.
    if (count_ >= queue_limit) {
        queue_.pop_front();
        --count_;
    }
    queue_.push_back(std::move(item));
    ++count_;
}

size_t loki_client::queued() {
    std::lock_guard<std::mutex> g(queue_mutex_);
    return count_;
}

bool loki_client::pop_front(loki_item& out) {
    std::lock_guard<std::mutex> g(queue_mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    --count_;
    return true;
}

// Sleeps up to ms, waking early when the client stops.
void loki_client::pause(int ms) {
    std::unique_lock<std::mutex> lk(wake_mutex_);
    // The predicate returns at once when stop_ is already set and keeps a spurious wake-up from
    // ending the pause early.
    wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void loki_client::run() {
    while (!stop_.load()) {
        bool empty;
        {
            std::lock_guard<std::mutex> g(queue_mutex_);
            empty = queue_.empty();
        }
        if (empty) {
            // send_log() does not signal wake_, so the queue is polled: a new line is noticed
            // after about 100 ms, and ten empty looks take about a second.
            for (int i = 0; i < 10 && !stop_.load(); ++i) {
                pause(100);
                std::lock_guard<std::mutex> g(queue_mutex_);
                if (!queue_.empty()) break;
            }
            continue;
        }
        loki_settings s = read_settings_(true);
        // While shipping is unusable each pass discards one line, so lines queued earlier drain
        // away instead of being sent later.
        if (!s.usable()) {
            loki_item dropped;
            pop_front(dropped);
            close_socket();
            continue;
        }
        // Connecting comes before taking a line, so during an outage lines stay queued and only
        // those beyond the limit are lost.
        if (!ensure_connected(s)) {
            pause(1000);
            continue;
        }
        loki_item item;
        if (!pop_front(item)) continue;
        // The line has left the queue and is not put back after a failure. Closing the socket
        // makes the next pass open a new connection.
        if (!send_one(item, s)) {
            close_socket();
            pause(1000);
        }
    }
    close_socket();
}

// Makes sock_ a connection to the configured server, reusing the open one where it can. A changed
// address or port takes effect with the next line.
bool loki_client::ensure_connected(const loki_settings& s) {
    if (!s.usable()) return false;
    uint16_t port = static_cast<uint16_t>(s.server_port & 0xFFFF);
    if (sock_ >= 0) {
        if (s.server_addr != host_ || port != port_) {
            close_socket();
            return connect_to(s, false);
        }
        char b;
        // Looks for a byte without removing it or waiting; 0 means that the peer has closed its
        // side.
        ssize_t n = recv(sock_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n != 0) return true;  // bytes waiting, or would block: alive
        // The server closed: reconnect without a message.
        ::close(sock_);
        sock_ = -1;
        return connect_to(s, true);
    }
    time_t now = time(nullptr);
    // Spaces out attempts after a failure: with retry_after_s_ at 10 and a failure at second 100,
    // attempts are held back through 109 and resume at 110. Zero in last_fail_ means no failure is
    // pending.
    if (last_fail_ != 0 && now - last_fail_ < retry_after_s_) return false;
    return connect_to(s, false);
}

// Tries the resolved addresses in order and keeps the first that accepts. Callers must come with
// sock_ negative, because the test after the loop takes a socket there as success. `quiet`
// silences only the success message.
bool loki_client::connect_to(const loki_settings& s, bool quiet) {
    time_t now = time(nullptr);
    uint16_t port = static_cast<uint16_t>(s.server_port & 0xFFFF);
    char port_text[8];
    snprintf(port_text, sizeof(port_text), "%hu", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int ret = getaddrinfo(s.server_addr.c_str(), port_text, &hints, &list);
    if (ret != 0 || list == nullptr) {
        print_message("loki: getaddrinfo(%s:%hu) failed, ret=%d", s.server_addr.c_str(), port, ret);
        if (list) freeaddrinfo(list);
        last_fail_ = now;
        return false;
    }
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Two seconds bound each blocking send and receive; on Linux the send timeout also limits
        // connect().
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        // An idle connection is probed after 60 s, and two unanswered probes 5 s apart give it up
        // after about 70 s.
        int on = 1, idle = 60, interval = 5, probes = 2;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            if (!quiet) print_message("loki: connected to %s:%hu, sock=%d", s.server_addr.c_str(), port, fd);
            sock_ = fd;
            host_ = s.server_addr;
            port_ = port;
            last_fail_ = 0;
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(list);
    if (sock_ < 0) {
        last_fail_ = now;
        print_message("loki: connect to %s:%hu failed", s.server_addr.c_str(), port);
        return false;
    }
    return true;
}

// Posts one line and waits briefly for the answer. False tells run() to drop the connection.
bool loki_client::send_one(const loki_item& item, const loki_settings& s) {
    if (sock_ < 0) return false;
    // Redacted here, on the worker, so that logging threads pay only the copy.
    loki_item safe = item;
    safe.line = loki_redact_line(item.line);
    std::string req = loki_request(host_, port_, loki_body(safe, s));
    size_t off = 0;
    while (off < req.size()) {
        // send() may take only part of the request, so the loop continues from `off`. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(sock_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            print_message("loki: send failed on sock=%d", sock_);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    char reply[256];
    ssize_t n = recv(sock_, reply, sizeof(reply), 0);
    // Any bytes count as an answer; the HTTP status is not examined.
    if (n > 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // no answer within 2 s
    if (n == 0) {
        print_message("loki: connection closed by peer on sock=%d", sock_);
        return false;
    }
    print_message("loki: recv error on sock=%d, errno=%d", sock_, errno);
    return false;
}

void loki_client::close_socket() {
    // Makes a repeated call harmless, so run() and the destructor can both close without asking
    // first.
    if (sock_ < 0) return;
    print_message("loki: close socket %d", sock_);
    ::close(sock_);
    sock_ = -1;
}

void loki_send_log(log_level level, const char* line) {
    loki_client::instance().send_log(level, nullptr, line);
}

void loki_send_log_with_component(log_level level, const char* component, const char* line) {
    loki_client::instance().send_log(level, component, line);
}

namespace {
// Fits the logger's plain function pointer to the client; the component is null when the logger
// found none.
void loki_sink(int level, const char* component, const char* line) {
    if (component)
        loki_send_log_with_component(static_cast<log_level>(level), component, line);
    else
        loki_send_log(static_cast<log_level>(level), line);
}
} // namespace

// Only registers the sink. The client and its thread come into being with the first line handed
// over.
void loki_install() { set_log_sink(loki_sink); }
