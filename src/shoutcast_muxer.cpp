/*
 * Streams queued MP3 frames to a SHOUTcast server from one control thread. open() starts that
 * thread; thread_loop() calls login() until it is connected, then sends what write() queued, and
 * after a failed send it drops the socket, waits up to a second and logs in again. The stream pump
 * meets this thread at the queue and the atomic flags, while sock_lock_ covers the socket changes
 * that close() must see. close() has to wake the waits and join the thread before it frees the
 * socket.
 */
#include "shoutcast_muxer.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "config.h"
#include "log.h"
#include "redact.h"
#include "separate_url.h"

namespace {

constexpr int auth_reply_timeout_s = 5;

// Bytes are tested as unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative, fall
// below 0x20 and be refused.
bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

} // namespace

std::string shoutcast_password_line(const std::string& auth, const shoutcast_params& params) {
    auto sid = params.find("sid");
    return (sid == params.end() ? auth : auth + ":#" + sid->second) + "\r\n";
}

std::string shoutcast_announcement(const shoutcast_params& params, uint32_t bitrate_bps) {
    std::string a;
    for (const auto& p : params)
        if (p.first != "sid") a += p.first + ":" + p.second + "\r\n";
    // Rounds to the nearest kbit/s: 128000 gives 128500 / 1000 = 128, while 300 gives 800 / 1000 =
    // 0 and is sent as 1.
    uint32_t kbps = (bitrate_bps + 500) / 1000;
    a += "icy-br:" + std::to_string(kbps ? kbps : 1) + "\r\n";
    a += "Content-Type:audio/mpeg\r\n\r\n";
    return a;
}

bool shoutcast_muxer::parse_url(const std::string& url, std::string& auth, std::string& host, int& port,
                                shoutcast_params& params) {
    auth.clear();
    host.clear();
    port = 8000;
    params.clear();
    size_t scheme = url.find("://");
    if (url.empty() || scheme == std::string::npos) return false;
    std::string rest = url.substr(scheme + 3);
    // The authority ends at the path or the parameters: an "@" or "/" in a
    // parameter value (icy-url=http://...) belongs to that value.
    size_t authority_end = rest.find_first_of("/?");
    // The first "@" ahead of the path or parameters ends the password, so an "@", "/" or "?"
    // inside a password must come encoded. Cutting the password off moves the positions, hence the
    // second search for the end.
    size_t at = rest.find('@');
    if (at != std::string::npos && at < authority_end) {
        auth = url_decode(rest.substr(0, at));
        rest.erase(0, at + 1);
        authority_end = rest.find_first_of("/?");
    }
    std::string hostport = rest.substr(0, authority_end);
    size_t colon = hostport.find(':');
    if (colon != std::string::npos) {
        host = hostport.substr(0, colon);
        std::string p = hostport.substr(colon + 1);
        errno = 0;
        char* end = nullptr;
        long v = strtol(p.c_str(), &end, 10);
        if (end != p.c_str() && errno == 0 && v >= INT_MIN && v <= INT_MAX) port = static_cast<int>(v);
    } else {
        host = hostport;
    }
    size_t q = rest.find('?');
    if (q != std::string::npos) {
        std::string list = rest.substr(q + 1);
        size_t pos = 0;
        // After the last piece pos is one past the end, which stops the loop: "a=1&b" has pieces
        // at 0 and 4, then pos is 6 against a size of 5. Empty pieces are skipped, and a repeated
        // name keeps its last value.
        while (pos <= list.size()) {
            size_t amp = list.find('&', pos);
            if (amp == std::string::npos) amp = list.size();
            std::string piece = list.substr(pos, amp - pos);
            pos = amp + 1;
            size_t eq = piece.find('=');
            std::string name = url_decode(piece.substr(0, eq));
            std::string value = eq == std::string::npos ? std::string() : url_decode(piece.substr(eq + 1));
            if (name.empty()) continue;
            // Checked after decoding, since an encoded CR LF becomes a real line break only there
            // and would add a line to the announcement.
            if (has_control(name) || name.find_first_of(" :") != std::string::npos || has_control(value)) {
                LOGE("shoutcast url parse: parameter refused (control character, space or colon)");
                return false;
            }
            params[name] = value;
        }
    }
    if (has_control(auth)) {
        LOGE("shoutcast url parse: password refused (control character)");
        return false;
    }
    LOGI("shoutcast url parse: host=%s, port=%d, auth=%s", host.c_str(), port, redact_secret(auth).c_str());
    // A parameter that is no plain option may carry a token: only that it is set shows.
    for (const auto& p : params)
        LOGI("shoutcast url parse: %s=%s", p.first.c_str(),
             (is_plain_url_parameter(p.first) ? p.second : redact_secret(p.second)).c_str());
    return !host.empty();
}

shoutcast_muxer::~shoutcast_muxer() { close(); }

int shoutcast_muxer::open(int channel, const std::string& url) {
    if (tcp_) return 0;
    channel_ = channel;
    url_ = url;
    status_ = -1;
    if (url.empty()) {
        LOGE("url is empty");
        return -1;
    }
    tcp_ = std::make_shared<simple_tcp>();
    running_ = true;
    thread_ = std::thread([this] { thread_loop(); });
    LOGI("shoutcast open(%d): %s", channel, redact_url(url).c_str());
    return 0;
}

void shoutcast_muxer::close() {
    if (channel_ == -1) return;
    // The flag goes down before the wake-ups. Taking each wait's lock after that means a waiter
    // has either seen the flag or is already asleep, so the notify cannot fall between its test
    // and its sleep.
    running_ = false;
    { std::lock_guard<std::mutex> g(wait_lock_); }
    wake_.notify_all();
    {
        std::lock_guard<std::recursive_mutex> g(queue_.lock);
        queued_.notify_all();
    }
    {
        // shutdown() ends a blocked send or receive but keeps the descriptor number taken; closing
        // here could let another open reuse the number while the thread still works with it. The
        // close follows the join.
        std::lock_guard<std::mutex> g(sock_lock_);
        if (tcp_ && tcp_->is_open()) ::shutdown(tcp_->sock, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> g(sock_lock_);
        connected_ = false;
        if (tcp_) tcp_->clear();
    }
    queue_.clear();
    tcp_.reset();
    LOGI("shoutcast close %d", channel_);
    url_.clear();
    channel_ = -1;
    status_ = -1;
}

int shoutcast_muxer::write(const unsigned char* data, size_t len) {
    if (!connected_ || data == nullptr) return -1;
    std::lock_guard<std::recursive_mutex> g(queue_.lock);
    if (queue_.count >= shoutcast_queue_limit) return 0;
    axis::shared_buffer b;
    if (!b.assign(data, len)) return 0;
    queue_.push_back(b);
    queued_.notify_one();
    return 0;
}

bool shoutcast_muxer::pause(int ms) {
    std::unique_lock<std::mutex> l(wait_lock_);
    wake_.wait_for(l, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
    return running_;
}

// Leaves the queue alone: frames still in it go out after the next login.
void shoutcast_muxer::drop_connection() {
    std::lock_guard<std::mutex> g(sock_lock_);
    connected_ = false;
    tcp_->clear();
}

bool shoutcast_muxer::login() {
    std::string auth, host;
    int port = 8000;
    shoutcast_params params;
    if (!parse_url(url_, auth, host, port, params)) {
        LOGE("parse url failed: %s", redact_url(url_).c_str());
        return false;
    }
    int source_port = port + 1;
    drop_connection();
    simple_tcp fresh;
    // connect() keeps only the low 16 bits of a port, so 65536, from a URL port of 65535, is
    // refused here instead of becoming port 0.
    if (source_port < 1 || source_port > 65535 || !fresh.connect(host.c_str(), source_port)) {
        LOGE("connect to %s:%d failed", host.c_str(), source_port);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(sock_lock_);
        // The connection is made on a local object without holding sock_lock_, then its descriptor
        // moves over; without the -1 both objects would hold the same number.
        tcp_->sock = fresh.sock;
        fresh.sock = -1;
        connected_ = true;
    }
    // close() may have looked for a socket before this one was stored and shut nothing down. This
    // test catches that case; a later close() finds the stored socket.
    if (!running_) return false;
    std::string line = shoutcast_password_line(auth, params);
    if (!tcp_->send(line.data(), static_cast<int>(line.size()))) {
        LOGE("send auth failed");
        drop_connection();
        return false;
    }
    // A server that never answers must not hold the thread.
    struct timeval tv = {auth_reply_timeout_s, 0};
    setsockopt(tcp_->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char reply[1024];
    int n = tcp_->recv(reply, sizeof(reply) - 1);
    if (n <= 0 || std::string(reply, static_cast<size_t>(n)).find("OK") == std::string::npos) {
        LOGE("recv auth response failed");
        drop_connection();
        return false;
    }
    // Four channels share a group: channel 6 gives 6 / 4 = 1, and the mask keeps the index within
    // 0 to 3.
    std::string info = shoutcast_announcement(params, g_group[(channel_ / 4) & 3].aenc_bitrate);
    if (!tcp_->send(info.data(), static_cast<int>(info.size()))) {
        LOGE("send stream info failed");
        drop_connection();
        return false;
    }
    status_ = 0;
    LOGI("shoutcast connected(%d): %s", channel_, redact_url(url_).c_str());
    return true;
}

void shoutcast_muxer::thread_loop() {
    while (running_) {
        if (connected_) {
            axis::shared_buffer e;
            bool found = false;
            {
                std::unique_lock<std::recursive_mutex> l(queue_.lock);
                queued_.wait_for(l, std::chrono::milliseconds(10),
                                 [this] { return queue_.count > 0 || !running_.load(); });
                if (queue_.count > 0) {
                    // The entry is taken out by hand, so items and count must change together
                    // under the lock. The send waits until the lock is released, so a slow server
                    // does not hold up write().
                    e = std::move(queue_.items.front());
                    queue_.items.pop_front();
                    --queue_.count;
                    found = true;
                }
            }
            if (!found) continue;
            if (!tcp_->send(e.data(), static_cast<int>(e.length()))) {
                if (!running_) break; // close() shut the socket down under the send
                LOGE("send shoutcast data failed");
                drop_connection();
                pause(1000);
                continue;
            }
            status_ = 1;
            continue;
        }
        status_ = -1;
        if (!login()) pause(1000);
    }
}
