// SOCKS5 reply handling over arbitrary proxy answers. The first byte picks
// the client's set-up (credentials, target by address or by name); the rest
// is everything the proxy sends, written into one end of a socket pair that
// is then shut for writing, so every read ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "log.h"
#include "sock5_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        set_log_level(-1); // every refusal logs; keep the run quiet
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 4096) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const uint8_t mode = data[0];
    if (size > 1 && write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) abort();
    shutdown(fds[1], SHUT_WR);

    socks5_helper h;
    h.sock = fds[0];
    if (mode & 1) {
        h.user = "user";
        h.password = (mode & 2) ? "pass" : "";
    }
    std::string target = (mode & 4) ? "192.0.2.7" : std::string((mode >> 3) + 1, 'h');
    bool ok = h.socks5_auth() && h.connect_target(target, 1935);
    // Success needs at least a method reply and a whole CONNECT reply.
    if (ok && size - 1 < 2 + 4 + 2) abort();
    // The proxy's side saw only well-formed requests: greeting first.
    uint8_t head[4] = {0};
    ssize_t n = read(fds[1], head, sizeof head);
    if (n < 3 || head[0] != 5) abort();
    close(fds[1]);
    return 0; // the helper closes its end
}
