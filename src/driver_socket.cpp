/*
 * Creates bound Unix datagram sockets for both ends and receives on the monitor's end. Both ends
 * share one setup routine, and only the listening end asks for sender credentials. The receiver
 * relies on them: it compares process id and sender address before it hands out a length.
 */
#include "driver_socket.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "current_dir.h"
#include "log.h"

bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path completely is refused too, as the terminating NUL needs the last
    // byte.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

namespace {

// A datagram socket bound at `path`: the descriptor, -1 or -2.
int bound_socket(const std::string& path, bool credentials) {
    sockaddr_un addr;
    socklen_t len = 0;
    if (!unix_address(path, addr, len)) {
        errno = ENAMETOOLONG;
        return -2;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Enabled before bind, so no datagram can reach the address while credentials are still off.
    if (credentials && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    make_dirs(path.substr(0, path.rfind('/') + 1));
    // bind fails with EADDRINUSE when the path exists, even if no process uses the socket any
    // more.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        // close may overwrite errno, and the caller is to see the reason bind failed.
        int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    return fd;
}

} // namespace

int driver_listen(const std::string& path) { return bound_socket(path, true); }

int driver_bind(const std::string& path) {
    int fd = bound_socket(path, false);
    return fd < 0 ? -1 : fd;
}

int driver_receive(int fd, const std::string& driver_path, unsigned char* buf, size_t size) {
    sockaddr_un from;
    memset(&from, 0, sizeof from);
    iovec iov{buf, size};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    // A cut datagram would otherwise pass for a complete, shorter message.
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        log_debug_c(__FILE__, "datagram over %zu bytes dropped", size);
        return 0;
    }
    const ucred* cred = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
            cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    // The kernel's length may include the terminating NUL, so strnlen finds the real end within
    // it. An unbound sender yields length 0 and an empty name.
    size_t name_len = msg.msg_namelen > offsetof(sockaddr_un, sun_path)
                          ? strnlen(from.sun_path, msg.msg_namelen - offsetof(sockaddr_un, sun_path))
                          : 0;
    if (cred == nullptr || cred->pid != getpid() || std::string(from.sun_path, name_len) != driver_path) {
        log_debug_c(__FILE__, "datagram from a sender other than %s dropped", driver_path.c_str());
        return 0;
    }
    return static_cast<int>(n);
}
