/*
 * Listens on a free loopback port and counts the connections that reach it. The kernel completes
 * them in the backlog, so clients can connect before accept_pending runs.
 */
#include "loopback_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

loopback_listener::loopback_listener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t n = sizeof a;
    // The bind used port 0; this reads back the port chosen.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
}

loopback_listener::~loopback_listener() {
    if (fd >= 0) close(fd);
}

int loopback_listener::accept_pending(int wait_ms) {
    int count = 0;
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh after each connection.
    while (poll(&p, 1, wait_ms) > 0) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) break;
        close(c);
        ++count;
    }
    return count;
}
