#pragma once
// A load client for the TCP servers: many loopback connections in one
// process, one epoll thread reading everything and counting bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class tcp_load_client {
public:
    ~tcp_load_client() { stop(); }

    // Opens n connections to 127.0.0.1:port and sends `hello` on each
    // (an HTTP request, say); false when one cannot connect. The connections
    // come from eight loopback addresses in turn: a server lets one address
    // hold only a share of the connections still waiting for their first
    // request, and hundreds of viewers appear at once here.
    bool start(int port, int n, const std::string& hello = "") {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        bytes_.reset(new std::atomic<uint64_t>[n]);
        for (int i = 0; i < n; ++i) {
            bytes_[i] = 0;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i % 8));
            if (fd >= 0) bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                if (fd >= 0) close(fd);
                return false;
            }
            if (!hello.empty() && send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) return false;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
            fds_.push_back(fd);
        }
        running_ = true;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) close(fd);
        fds_.clear();
        if (ep_ >= 0) close(ep_);
        ep_ = -1;
    }

    size_t connections() const { return fds_.size(); }
    uint64_t bytes(size_t i) const { return bytes_[i]; }
    uint64_t total_bytes() const {
        uint64_t t = 0;
        for (size_t i = 0; i < fds_.size(); ++i) t += bytes_[i];
        return t;
    }
    uint64_t min_bytes() const {
        uint64_t m = UINT64_MAX;
        for (size_t i = 0; i < fds_.size(); ++i) m = std::min<uint64_t>(m, bytes_[i]);
        return fds_.empty() ? 0 : m;
    }
    int closed() const { return closed_; }
    // CPU seconds spent by the reading thread (to tell it apart from the server's).
    double cpu_seconds() const { return cpu_ns_ / 1e9; }

private:
    void loop() {
        std::vector<char> buf(1 << 16);
        epoll_event evs[64];
        while (running_) {
            int n = epoll_wait(ep_, evs, 64, 20);
            for (int k = 0; k < n; ++k) {
                uint32_t i = evs[k].data.u32;
                for (;;) {
                    ssize_t r = recv(fds_[i], buf.data(), buf.size(), 0);
                    if (r > 0) {
                        bytes_[i] += static_cast<uint64_t>(r);
                        continue;
                    }
                    if (r == 0) {
                        ++closed_;
                        epoll_ctl(ep_, EPOLL_CTL_DEL, fds_[i], nullptr);
                    }
                    break;
                }
            }
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpu_ns_ = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        }
    }

    int ep_ = -1;
    std::vector<int> fds_;
    std::unique_ptr<std::atomic<uint64_t>[]> bytes_;
    std::atomic<bool> running_{false};
    std::atomic<int> closed_{0};
    std::atomic<uint64_t> cpu_ns_{0};
    std::thread thread_;
};
