/*
 * Binds a UDP socket to loopback with port 0, letting the kernel pick a free port that getsockname
 * then reports. Reading polls before each receive, so the timeout measures silence, not total
 * time.
 */
#include "udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

udp_receiver::udp_receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    // Room for a burst of a whole stream so nothing is dropped before it is read.
    int big = 16 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
}

udp_receiver::~udp_receiver() {
    if (fd >= 0) close(fd);
}

std::vector<std::string> udp_receiver::read(size_t n, int ms) {
    std::vector<std::string> out;
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut short.
    std::vector<char> buf(70000);
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh for each datagram: read(3, 2000) may take nearly 6 s.
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r < 0) break;
        out.emplace_back(buf.data(), static_cast<size_t>(r));
    }
    return out;
}
