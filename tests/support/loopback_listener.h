#pragma once
// A TCP listener on 127.0.0.1 at a port the kernel picks, closed with the
// object: a server for reachability and proxy tests.
struct loopback_listener {
    explicit loopback_listener(int backlog = 16);
    ~loopback_listener();
    loopback_listener(const loopback_listener&) = delete;
    loopback_listener& operator=(const loopback_listener&) = delete;

    // Accepts and closes the connections waiting (each wait up to wait_ms);
    // how many there were.
    int accept_pending(int wait_ms = 50);

    int fd = -1;
    int port = 0;
};
