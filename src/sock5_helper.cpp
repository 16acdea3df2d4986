/*
 * Speaks the client side of SOCKS5 over one TCP socket. The steps run in the order
 * connect_to_proxy_timeout, socks5_auth, connect_target and release_socket; they share sock, and
 * each successful step has read its reply to the last byte, so the next one starts on a message
 * boundary. The free functions build or size messages, while send_all and recv_exact move them
 * whole. A failed connect closes the socket itself, but a failed negotiation leaves it open until
 * close_socket or the destructor runs.
 */
#include "sock5_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

std::string socks5_greeting(bool with_credentials) {
    // The lengths are explicit because the messages contain zero bytes; a plain C string would end
    // at the first one and lose the rest.
    return with_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

std::string socks5_password_request(const std::string& user, const std::string& password) {
    std::string r(1, '\x01');
    // Each length has to fit one byte: a size of 256 would be written as 0.
    // authenticate_with_password checks the limit before calling.
    r += static_cast<char>(user.size());
    r += user;
    r += static_cast<char>(password.size());
    r += password;
    return r;
}

bool socks5_connect_request(const std::string& host, int port, std::string& out) {
    // Assigning drops whatever out held. When false is returned out still holds these three bytes,
    // so it must not be sent.
    out.assign("\x05\x01\x00", 3);
    struct in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        out += '\x01';
        out.append(reinterpret_cast<const char*>(&a), 4);
    } else {
        // A name goes to the proxy unresolved, behind a one-byte length, hence the limit of 255.
        if (host.size() > 255) return false;
        out += '\x03';
        out += static_cast<char>(host.size());
        out += host;
    }
    // The port goes high byte first: 443 is 0x01bb and is sent as 01 bb.
    out += static_cast<char>((port >> 8) & 0xff);
    out += static_cast<char>(port & 0xff);
    return true;
}

int socks5_reply_address_bytes(uint8_t atyp) {
    if (atyp == 1) return 4 + 2;
    if (atyp == 4) return 16 + 2;
    return -1;
}

socks5_helper::~socks5_helper() { close_socket(); }

int socks5_helper::release_socket() {
    // The callback hears -1 before the caller gets the socket, so another thread stops using the
    // number before its new owner can close it.
    if (sock >= 0 && on_socket) on_socket(-1);
    int s = sock;
    sock = -1;
    return s;
}

void socks5_helper::close_socket() {
    if (sock >= 0) {
        // This must precede the close: the system may hand the same number to a new descriptor at
        // once, and a late shutdown from another thread would hit that one.
        if (on_socket) on_socket(-1);
        close(sock);
    }
    sock = -1;
}

bool socks5_helper::send_all(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE, which ends the process by
        // default.
        ssize_t n = send(sock, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            LOGE("send failed: %s", strerror(errno));
            return false;
        }
        if (n == 0) {
            LOGE("send returned 0");
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Loops because TCP may deliver a reply in pieces. It never asks for more than n bytes, since
// after connect_target the following ones belong to the target. With io_timeout set, an expired
// wait makes recv fail and ends the call; the limit applies to each recv, not to the whole
// message.
bool socks5_helper::recv_exact(uint8_t* out, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = recv(sock, out + off, n - off, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            LOGE("recv failed: %s", strerror(errno));
            return false;
        }
        if (r == 0) {
            LOGE("connection closed by peer");
            return false;
        }
        off += static_cast<size_t>(r);
    }
    return true;
}

// The limit in seconds covers the wait for the TCP connect only; a host name lookup comes before
// it and takes its own time.
bool socks5_helper::connect_to_proxy_timeout(int seconds) {
    close_socket();
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LOGE("Create socket failed: %s", strerror(errno));
        return false;
    }
    if (on_socket) on_socket(sock);
    // Closing through close_socket also tells on_socket -1, which is needed because the callback
    // already knows this socket.
    auto fail = [this]() {
        close_socket();
        return false;
    };
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) {
        LOGE("Get socket flags failed: %s", strerror(errno));
        return fail();
    }
    if (fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        LOGE("Set socket non-blocking failed: %s", strerror(errno));
        return fail();
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(proxy_port));
    if (inet_pton(AF_INET, proxy_host.c_str(), &addr.sin_addr) != 1) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        int rc = getaddrinfo(proxy_host.c_str(), nullptr, &hints, &res);
        if (rc != 0) {
            LOGE("Failed to resolve hostname %s: %s", proxy_host.c_str(), gai_strerror(rc));
            LOGE("Failed to resolve proxy hostname");
            return fail();
        }
        if (res == nullptr) {
            LOGE("No address info returned");
            return fail();
        }
        if (res->ai_family != AF_INET || res->ai_addrlen < sizeof(struct sockaddr_in)) {
            freeaddrinfo(res);
            LOGE("Invalid proxy address");
            return fail();
        }
        addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // On a non-blocking socket EINPROGRESS is the normal answer. A connect that completes at once
    // skips the wait.
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS) {
            LOGE("Connect to proxy failed: %s", strerror(errno));
            return fail();
        }
        struct pollfd p = {sock, POLLOUT, 0};
        int r;
        do {
            // 5 seconds become 5000 ms, and 0 or less becomes -1, which waits without limit. A
            // signal restarts the wait with the full time.
            r = poll(&p, 1, seconds > 0 ? seconds * 1000 : -1);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            LOGE("Connect to proxy timeout");
            return fail();
        }
        if (r < 0) {
            LOGE("Select failed: %s", strerror(errno));
            return fail();
        }
        // A refused connection also wakes the poll, so being writable proves nothing; SO_ERROR
        // holds the real outcome.
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            LOGE("Connection failed after select: %s", strerror(err));
            return fail();
        }
    }
    // Blocking mode has to come back, because send_all and recv_exact treat EAGAIN as a failure.
    if (fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        LOGE("Set socket blocking failed: %s", strerror(errno));
        return fail();
    }
    // These options belong to the socket and stay in force after release_socket, so the new owner
    // inherits them.
    if (io_timeout > 0) {
        struct timeval tv = {io_timeout, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    return true;
}

bool socks5_helper::socks5_auth() {
    if (sock < 0) {
        LOGE("Invalid socket in socks5_auth");
        return false;
    }
    if (!send_all(socks5_greeting(!user.empty()))) {
        LOGE("Send auth request failed");
        return false;
    }
    uint8_t reply[2];
    if (!recv_exact(reply, 2)) {
        LOGE("Receive auth response failed");
        return false;
    }
    if (reply[0] != 5) {
        LOGE("Invalid SOCKS version in response: %d", reply[0]);
        return false;
    }
    // The proxy may choose no authentication even when credentials were offered; they are then
    // never sent.
    if (reply[1] == 0) return true;
    if (reply[1] == 2) {
        if (user.empty()) {
            LOGE("Server requires authentication but no credentials provided");
            return false;
        }
        return authenticate_with_password();
    }
    LOGE("Unsupported authentication method: %d", reply[1]);
    return false;
}

bool socks5_helper::authenticate_with_password() {
    if (sock < 0) {
        LOGE("Invalid socket in authenticate_with_password");
        return false;
    }
    if (user.empty() || password.empty()) {
        LOGE("Username or password not provided");
        return false;
    }
    if (user.size() > 255 || password.size() > 255) {
        LOGE("Username or password too long (max 255 bytes)");
        return false;
    }
    if (!send_all(socks5_password_request(user, password))) {
        LOGE("Send authentication request failed");
        return false;
    }
    uint8_t reply[2];
    if (!recv_exact(reply, 2)) {
        LOGE("Receive authentication response failed");
        return false;
    }
    // The password exchange has its own version number, 1, unlike the 5 that starts the other
    // replies.
    if (reply[0] != 1) {
        LOGE("Invalid authentication response version: %d", reply[0]);
        return false;
    }
    if (reply[1] != 0) {
        LOGE("Authentication failed with code: %d", reply[1]);
        return false;
    }
    return true;
}

bool socks5_helper::connect_target(const std::string& host, int port) {
    std::string request;
    if (!socks5_connect_request(host, port, request)) {
        LOGE("Domain name too long");
        return false;
    }
    if (sock < 0 || !send_all(request)) {
        LOGE("Send connect request failed");
        return false;
    }
    uint8_t head[4];
    if (!recv_exact(head, 4)) {
        LOGE("Receive response header failed");
        return false;
    }
    if (head[0] != 5) {
        LOGE("Invalid SOCKS version in response");
        return false;
    }
    if (head[1] != 0) {
        LOGE("Connect target failed, error code: %d", head[1]);
        return false;
    }
    // The value is -1 for a name as well as for an unknown type, so type 3 has to be tested before
    // -1 counts as an error.
    int rest = socks5_reply_address_bytes(head[3]);
    if (head[3] == 3) {
        uint8_t n;
        if (!recv_exact(&n, 1)) {
            LOGE("Receive domain length failed");
            return false;
        }
        // The name is followed by a two-byte port: a length of 11 leaves 13 bytes to read.
        rest = n + 2;
    } else if (rest < 0) {
        LOGE("Unknown address type in response: %d", head[3]);
        return false;
    }
    // The bound address is of no use here but must be drained, or its bytes would look like the
    // target's first data. The longest case is 255 + 2 = 257 bytes, read as 256 and then 1.
    uint8_t piece[256];
    while (rest > 0) {
        size_t n = rest < static_cast<int>(sizeof(piece)) ? static_cast<size_t>(rest) : sizeof(piece);
        if (!recv_exact(piece, n)) {
            LOGE("Failed to receive remaining bytes");
            return false;
        }
        rest -= static_cast<int>(n);
    }
    return true;
}
