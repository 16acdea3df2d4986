#pragma once
// In-process SRT peers on loopback for tests and benchmarks: a caller, a
// listener bound to 127.0.0.1, and a reader that drains one connected socket
// on its own thread. Sockets are the SRT library's ids (plain ints here so
// that this header does not bring the library's syslog macros along).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A live-mode caller connected to 127.0.0.1:port, sending `streamid` when
// not null; -1 when the connection fails.
int srt_connect_loopback(int port, const char* streamid = nullptr);
// A socket listening on 127.0.0.1:port; -1 on failure.
int srt_listen_loopback(int port);

// Reads every message of `socket` until destroyed (then closes the socket);
// keeps their bytes when `keep`, else only counts them.
class srt_message_reader {
public:
    explicit srt_message_reader(int socket, bool keep = true);
    ~srt_message_reader();
    srt_message_reader(const srt_message_reader&) = delete;
    srt_message_reader& operator=(const srt_message_reader&) = delete;

    std::vector<std::string> messages();
    size_t count() const { return count_; }
    int socket() const { return socket_; }

private:
    int socket_;
    bool keep_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> count_{0};
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread thread_;
};
