/*
 * Acts as a viewer on a plain loopback socket and times the gaps between arrivals on the steady
 * clock. Nothing is parsed, so the response headers count in the total too.
 */
#include "http_viewer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

} // namespace

long longest_pause_ms(int port, const std::string& path, int ms, size_t* total) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *total = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto start = clock_type::now(), last = start;
    long longest = 0;
    char buf[65536];
    while (ms_since(start) < ms) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop see the time limit on a silent stream: with ms = 250 a last
        // wait begun at 249 ends near 349.
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            // The delay before the first bytes is start-up time and does not count.
            if (*total > 0) longest = std::max(longest, ms_since(last));
            *total += static_cast<size_t>(n);
            last = clock_type::now();
        }
    }
    // Counts the silence at the end: a stream that stalls after 1 s of a 5 s run gives about 4000.
    if (*total > 0) longest = std::max(longest, ms_since(last));
    close(fd);
    return longest;
}
