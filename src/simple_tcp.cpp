/*
 * Wraps one TCP socket that either listens or connects, and moves data in plain form or, when tls
 * is set, through that TLS session. listen(), listen_v6() and connect() resolve the name first and
 * only then call clear() and open a new socket, so a failed lookup leaves the old connection in
 * place, while a later failure ends with sock at -1. clear() returns the shared state (sock, tls,
 * ipv6) to empty.
 */
#include "simple_tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "current_dir.h"
#include "log.h"

namespace {

bool valid(int fd) { return fd > 0; }

void close_fd(int& fd) {
    if (valid(fd)) ::close(fd);
    fd = -1;
}

// Waits for `events` on fd for up to ms milliseconds, repeating after signals.
bool wait_fd(int fd, short events, int ms) {
    // A signal restarts poll() with the time that is left: 1200 ms into a wait of 5000 it goes on
    // with 3800.
    uint64_t end = monotonic_millisecond() + static_cast<uint64_t>(ms);
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = ::poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
        uint64_t now = monotonic_millisecond();
        if (now >= end) return false;
        ms = static_cast<int>(end - now);
    }
}

} // namespace

simple_tcp::simple_tcp() {
    static std::once_flag once;
    // This applies to the whole process. Plain sends pass MSG_NOSIGNAL, but tls_write() is given
    // no such flag, and the default SIGPIPE on a closed connection would end the program.
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

bool simple_tcp::listen(const char* host, int port) {
    if (host == nullptr) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    struct sockaddr_in addr;
    memcpy(&addr, res->ai_addr, sizeof(addr));
    freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    clear();
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!valid(sock)) {
        sock = -1;
        return false;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT; it
    // must be set before bind().
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(sock, 128) != 0) {
        close_fd(sock);
        return false;
    }
    ipv6 = false;
    return true;
}

bool resolve_ipv6(const char* host, int port, struct sockaddr_in6& addr) {
    struct addrinfo* res = nullptr;
    // Without hints the list can hold IPv4 entries too, so the loop takes the first IPv6 one. Only
    // the port is overwritten later, so a scope given in the host text stays.
    int err = getaddrinfo(host, nullptr, nullptr, &res);
    if (err != 0) {
        LOGE("getaddrinfo call failed!%d", err);
        return false;
    }
    bool found = false;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6) {
            memcpy(&addr, ai->ai_addr, sizeof(addr));
            found = true;
            break;
        }
    }
    freeaddrinfo(res);
    if (!found) {
        LOGE("%s(%d): not found AF_INET6 addr", __func__, __LINE__);
        return false;
    }
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    return true;
}

bool simple_tcp::listen_v6(const char* host, int port) {
    struct sockaddr_in6 addr;
    if (!host || !resolve_ipv6(host, port, addr)) return false;

    clear();
    sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!valid(sock)) {
        sock = -1;
        LOGE("%s(%d): create AF_INET6 socket failed!", __func__, __LINE__);
        return false;
    }
    // The IPv6-only option stays at the system default: "::" takes IPv4 clients too.
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        LOGE("%s(%d): socket bind(%d) failed!%d", __func__, __LINE__, port, errno);
        close_fd(sock);
        return false;
    }
    if (::listen(sock, 128) != 0) {
        LOGE("%s(%d): socket listen(%d) failed!%d", __func__, __LINE__, port, errno);
        close_fd(sock);
        return false;
    }
    ipv6 = true;
    return true;
}

int simple_tcp::accept() {
    if (!valid(sock)) return -1;
    // The listener's close-on-exec flag is not inherited, so it is asked for again. The new
    // descriptor is not kept in this object: closing it is up to the caller.
    int fd = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : -1;
}

bool simple_tcp::connect(const char* host, int port) {
    if (host == nullptr) return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int err = getaddrinfo(host, nullptr, &hints, &res);
    if (err != 0) {
        LOGE("getaddrinfo(%s) failed: %s", host, gai_strerror(err));
        return false;
    }
    struct sockaddr_in addr;
    bool found = false;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            memcpy(&addr, ai->ai_addr, sizeof(addr));
            found = true;
            break;
        }
    }
    freeaddrinfo(res);
    if (!found) return false;
    addr.sin_port = htons(static_cast<uint16_t>(port));

    clear();
    // Non-blocking only while connecting, so that the wait can be limited to 5 s; a blocking
    // connect() could last as long as the system keeps retrying.
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!valid(sock)) {
        sock = -1;
        return false;
    }
    if (::connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS) {
            close_fd(sock);
            return false;
        }
        if (!wait_fd(sock, POLLOUT, 5000)) {
            close_fd(sock);
            errno = ETIMEDOUT;
            return false;
        }
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        // poll() reports a refused connection as ready too, so readiness only means that the
        // attempt has ended; SO_ERROR tells how.
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            close_fd(sock);
            return false;
        }
    }
    int flags = fcntl(sock, F_GETFL, 0);
    // send() and recv() count on a blocking socket: with O_NONBLOCK left on, a full send buffer
    // would look like a failure.
    fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    ipv6 = false;
    return true;
}

bool simple_tcp::send(const void* data, int len) {
    if (len == 0) return true;
    if (data == nullptr || len < 0 || !valid(sock)) return false;
    const char* p = static_cast<const char*>(data);
    if (tls == nullptr) {
        while (len > 0) {
            // One call may take only part of the data. After a false return some bytes may already
            // be out, so sending the same buffer again would repeat them.
            ssize_t r = ::send(sock, p, static_cast<size_t>(len), MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            len -= static_cast<int>(r);
        }
        return true;
    }
    while (len > 0) {
        // The 5 s start anew after each accepted part, so a long buffer can take longer in total.
        // The clock is read before a wait of up to 1 s, so a stalled write may last about 6 s.
        uint64_t deadline = monotonic_millisecond() + 5000;
        int n = 0;
        tls_result r;
        for (;;) {
            r = tls_write(tls, p, len, &n);
            if (r == TLS_OK) break;
            if ((r != TLS_WANT_READ && r != TLS_WANT_WRITE) || monotonic_millisecond() >= deadline) {
                log_tls_failure(tls, "tls_write", r);
                return false;
            }
            wait_tls_io(r, 1);
        }
        p += n;
        len -= n;
    }
    return true;
}

int simple_tcp::recv(void* buf, int len) {
    if (!valid(sock) || buf == nullptr || len <= 0) return -1;
    // Has no time limit of its own: it blocks until data comes unless the caller set SO_RCVTIMEO,
    // as shoutcast_muxer::login() does.
    if (tls == nullptr) return static_cast<int>(::recv(sock, buf, static_cast<size_t>(len), 0));
    uint64_t deadline = monotonic_millisecond() + 5000;
    for (;;) {
        int n = 0;
        // Reads before it waits, since the TLS layer may already hold bytes that poll() on the
        // socket cannot see.
        tls_result r = tls_read(tls, buf, len, &n);
        if (r == TLS_OK) return n;
        if (r == TLS_CLOSED) {
            tls_clear_error();
            return 0;
        }
        if ((r != TLS_WANT_READ && r != TLS_WANT_WRITE) || monotonic_millisecond() >= deadline) {
            log_tls_failure(tls, "tls_read", r);
            return -1;
        }
        wait_tls_io(r, 1);
    }
}

bool simple_tcp::wait_tls_io(tls_result result, int seconds) {
    if (!valid(sock)) return false;
    short events;
    // The direction follows the TLS result, not the calling method: a TLS read may need the socket
    // writable, and a write may need it readable.
    if (result == TLS_WANT_READ)
        events = POLLIN;
    else if (result == TLS_WANT_WRITE)
        events = POLLOUT;
    else
        return false;
    return wait_fd(sock, events, seconds * 1000);
}

int simple_tcp::clear() {
    if (tls != nullptr) {
        uint64_t deadline = monotonic_millisecond() + 2000;
        // The TLS closing message needs the socket, so this comes before the close. A peer that
        // does not answer can hold it up for 2 to 3 s.
        tls_result r = tls_shutdown(tls);
        while ((r == TLS_WANT_READ || r == TLS_WANT_WRITE) && monotonic_millisecond() < deadline) {
            wait_tls_io(r, 1);
            r = tls_shutdown(tls);
        }
        tls_free(tls);
        tls = nullptr;
        tls_clear_error();
    }
    if (valid(sock)) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        LOGI("closesocket %d", sock);
    }
    sock = -1;
    ipv6 = false;
    return -1;
}

void simple_tcp::log_tls_failure(tls_conn* conn, const char* operation, tls_result result) {
    char text[256];
    tls_error_string(conn, text, sizeof(text));
    if (text[0] == '\0') snprintf(text, sizeof(text), "no detail");
    // Text and code are both read before tls_clear_error() runs. A negative code is logged without
    // its sign: -26 shows as 0x1a.
    int code = tls_last_error(conn);
    log_error_c(__FILE__, "https %s failed(result=%d tls_err=%#x %s)", operation, static_cast<int>(result),
                static_cast<unsigned>(code < 0 ? -code : code), text);
    tls_clear_error();
}
