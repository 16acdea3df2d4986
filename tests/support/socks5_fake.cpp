/*
 * Plays the proxy's side of one connection on its own thread: it accepts a client, walks through
 * the script, then drains the rest. Bytes are appended to received_ under lock_, and done_ is set
 * once no more will be added, which is what received() waits for.
 */
#include "socks5_fake.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

socks5_fake::socks5_fake(std::vector<socks5_step> script, bool trickle)
    : script_(std::move(script)), trickle_(trickle) {
    thread_ = std::thread([this] { serve(); });
}

socks5_fake::~socks5_fake() {
    // On Linux this wakes a thread still waiting for a client, so the join need not last the full
    // 5 s.
    shutdown(server_.fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
}

void socks5_fake::serve() {
    pollfd p{server_.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) {
        done_ = true;
        return;
    }
    int fd = accept(server_.fd, nullptr, nullptr);
    if (fd < 0) {
        done_ = true;
        return;
    }
    auto read_some = [&](size_t max, int wait_ms) -> long {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, wait_ms) <= 0) return -1;
        char buf[4096];
        long r = recv(fd, buf, max < sizeof buf ? max : sizeof buf, 0);
        if (r > 0) {
            std::lock_guard<std::mutex> g(lock_);
            received_.append(buf, static_cast<size_t>(r));
        }
        return r;
    };
    bool closed = false;
    for (const socks5_step& s : script_) {
        size_t got = 0;
        while (got < s.read) {
            // Asks only for what the step still lacks, so bytes sent ahead by the client stay
            // queued for the next step.
            long r = read_some(s.read - got, 3000);
            if (r <= 0) {
                closed = true;
                break;
            }
            got += static_cast<size_t>(r);
        }
        if (closed) break;
        if (trickle_) {
            for (char c : s.reply) {
                send(fd, &c, 1, MSG_NOSIGNAL);
                // A 10-byte reply takes about 200 ms, giving the client partial replies to put
                // together.
                usleep(20000);
            }
        } else if (!s.reply.empty()) {
            send(fd, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
        }
        if (s.close_after) {
            closed = true;
            break;
        }
    }
    // Ends when the client closes, on an error or after 3 s of silence.
    while (!closed && read_some(4096, 3000) > 0) {}
    close(fd);
    done_ = true;
}

std::string socks5_fake::received(int wait_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!done_ && std::chrono::steady_clock::now() < end) usleep(5000);
    // After a timeout this is only what has arrived so far.
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}
