#pragma once
// SHOUTcast source push (version 1 source protocol) of one stream's MP3
// audio, so the stream shows up as an internet radio station. A control
// thread of its own connects to the server's source port (listener port
// + 1), logs in with the password, announces the stream and sends the
// queued MP3 frames as raw bytes; the stream pump only queues (500 frames at
// most, then drops). Plain TCP only. The password never reaches a log line.
//
// URI: scheme "://" [password "@"] host [":" port] [path] ["?" name=value
// ("&" name=value)...]. "sid" selects the stream on a multi-stream server;
// every other parameter becomes a line of the announcement (icy-name...).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared_buffer.h"
#include "simple_tcp.h"

using shoutcast_params = std::map<std::string, std::string>; // ordered by name, byte order

class shoutcast_muxer {
public:
    shoutcast_muxer() = default;
    ~shoutcast_muxer();
    shoutcast_muxer(const shoutcast_muxer&) = delete;
    shoutcast_muxer& operator=(const shoutcast_muxer&) = delete;

    // Starts the control thread for `url`; 0, or -1 for an empty URL. Does
    // nothing (0) while open.
    int open(int channel, const std::string& url);
    // Stops the thread (a blocked send, receive or connect ends within 5 s)
    // and forgets the queue.
    void close();
    // Queues a copy of one MP3 frame while the socket is connected: 0 (also
    // when the full queue drops it), -1 while not connected.
    int write(const unsigned char* data, size_t len);
    // -1 not connected, 0 logged in and announced, 1 audio being sent.
    int get_status() const { return status_.load(); }

    // Splits a URI; false without "://", with an empty host, or when a
    // decoded password, name or value holds a control character (a name
    // also a space or ":"), which would reach the protocol lines. Port 8000
    // unless a number follows the host.
    static bool parse_url(const std::string& url, std::string& auth, std::string& host, int& port,
                          shoutcast_params& params);

private:
    void thread_loop();
    bool login();
    void drop_connection();
    // Sleeps up to ms; false once the muxer is closing.
    bool pause(int ms);

    int channel_ = -1;
    std::string url_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::shared_ptr<simple_tcp> tcp_;
    // Guards the socket number against close()'s shutdown from another thread.
    std::mutex sock_lock_;
    // The socket is connected: what write() reads on the stream pump.
    std::atomic<bool> connected_{false};
    axis::sync_list<axis::shared_buffer> queue_;
    std::condition_variable_any queued_;
    std::mutex wait_lock_;
    std::condition_variable wake_;
    std::atomic<int> status_{-1};
};

constexpr size_t shoutcast_queue_limit = 500;

// Protocol lines (pure). The password line: the password, ":#" and the
// stream id when "sid" is given, CR LF.
std::string shoutcast_password_line(const std::string& auth, const shoutcast_params& params);
// The announcement: one "name:value" line per parameter but "sid", the bit
// rate in kbit/s (1 at least), the content type, a blank line.
std::string shoutcast_announcement(const shoutcast_params& params, uint32_t bitrate_bps);
