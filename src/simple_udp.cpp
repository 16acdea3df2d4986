/*
 * Opens one UDP socket, bound over IPv6 or IPv4, and sends datagrams from it. The ipv6 flag
 * records which bind succeeded, and send_v6 reads it to decide how to parse the destination text,
 * so a bind must come before a send. Either bind replaces a socket held before; once the old one
 * has been closed, a failure leaves sock at -1.
 */
#include "simple_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "log.h"
#include "simple_tcp.h"

simple_udp::~simple_udp() {
    if (sock > 0) ::close(sock);
}

bool simple_udp::bind_v6(const char* host, int port, bool reuse) {
    if (host == nullptr) {
        LOGE("%s(%d): not found AF_INET6 addr", __func__, __LINE__);
        return false;
    }
    struct sockaddr_in6 addr;
    if (!resolve_ipv6(host, port, addr)) return false;
    // The host is resolved first, so a null or unresolvable one leaves the earlier socket bound
    // and usable.
    if (sock > 0) ::close(sock);
    sock = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock <= 0) {
        sock = -1;
        LOGE("%s(%d): create AF_INET6 socket failed!%d", __func__, __LINE__, errno);
        return false;
    }
    // The option only helps when it is set before bind, which is where an address in use is
    // refused.
    if (reuse) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Logged before the close, since that call may overwrite errno.
        LOGE("%s(%d): socket bind(%d) failed!%d", __func__, __LINE__, port, errno);
        ::close(sock);
        sock = -1;
        return false;
    }
    ipv6 = true;
    return true;
}

bool simple_udp::bind_v4(const char* address, int port, bool reuse) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Checked before close() gives up the current socket. inet_pton takes numeric text only, so a
    // host name fails here.
    if (address == nullptr || inet_pton(AF_INET, address, &addr.sin_addr) != 1) return false;
    close();
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock <= 0) {
        sock = -1;
        return false;
    }
    if (reuse) {
        int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    if (::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close();
        return false;
    }
    ipv6 = false;
    return true;
}

void simple_udp::close() {
    // Resetting sock keeps a second call, or the destructor, from closing a number that may by
    // then belong to another descriptor.
    if (sock > 0) ::close(sock);
    sock = -1;
    ipv6 = false;
}

// The host must be numeric text of the bound family. On an IPv6 socket an IPv4 peer needs the
// ::ffff: prefix, as plain dotted text fails inet_pton and gives -1.
int simple_udp::send_v6(const void* data, int len, const std::string& host, int port) {
    if (sock <= 0 || data == nullptr || len < 0) return -1;
    if (ipv6) {
        struct sockaddr_in6 to;
        memset(&to, 0, sizeof(to));
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &to.sin6_addr) != 1) {
            LOGE("%s(%d): inet_pton failed!%d", __func__, __LINE__, errno);
            return -1;
        }
        int r = static_cast<int>(::sendto(sock, data, static_cast<size_t>(len), 0,
                                          reinterpret_cast<struct sockaddr*>(&to), sizeof(to)));
        if (r == 0 || r == -1) LOGE("%s(%d): sendto(%d) failed!%d", __func__, __LINE__, port, errno);
        return r;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return -1;
    return static_cast<int>(::sendto(sock, data, static_cast<size_t>(len), 0,
                                     reinterpret_cast<struct sockaddr*>(&to), sizeof(to)));
}
