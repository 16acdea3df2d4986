#pragma once
// A scripted SOCKS5 proxy on 127.0.0.1 for one connection: each step reads
// exactly `read` bytes, then writes `reply` (byte by byte with a pause when
// `trickle` is set). After the script it records what else arrives until the
// client closes. Every byte received is kept for the test to compare.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

struct socks5_step {
    size_t read = 0;
    std::string reply;
    bool close_after = false; // close right after this step's reply
};

class socks5_fake {
public:
    explicit socks5_fake(std::vector<socks5_step> script, bool trickle = false);
    ~socks5_fake();
    int port() const { return server_.port; }
    // Waits for the connection to end; the bytes the client sent.
    std::string received(int wait_ms = 5000);

private:
    void serve();
    loopback_listener server_;
    std::vector<socks5_step> script_;
    bool trickle_;
    std::mutex lock_;
    std::string received_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
