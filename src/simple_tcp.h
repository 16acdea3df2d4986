#pragma once
// A TCP socket with an optional TLS connection: listening sockets and
// accepted connections of the TCP service, and small clients. Every socket
// is close-on-exec, so programs started later never inherit one.
#include "tls_wrapper.h"

struct sockaddr_in6;
// The first IPv6 address of `host` with `port`; logs and answers false when
// there is none. Shared by the TCP and UDP wrappers.
bool resolve_ipv6(const char* host, int port, struct sockaddr_in6& addr);

struct simple_tcp {
    int sock = -1;            // -1 (or 0) when closed
    tls_conn* tls = nullptr;  // TLS connection when the socket carries TLS
    bool ipv6 = false;        // opened by listen_v6, or accepted on such a listener
    bool https = false;       // connections accepted here carry HTTPS

    simple_tcp();
    simple_tcp(const simple_tcp&) = delete;
    simple_tcp& operator=(const simple_tcp&) = delete;

    bool is_open() const { return sock > 0; }

    bool listen(const char* host, int port);     // IPv4
    bool listen_v6(const char* host, int port);  // IPv6, dual stack
    // The next connection of a listening socket (close-on-exec), -1 when none.
    int accept();
    bool connect(const char* host, int port);    // IPv4, 5 s limit
    bool send(const void* data, int len);        // all bytes or failure
    int recv(void* buf, int len);                // > 0 bytes, 0 peer closed, -1 failure
    // Waits up to `seconds` for the readiness a TLS call asked for.
    bool wait_tls_io(tls_result result, int seconds);
    int clear();                                 // closes TLS and socket; -1

    static void log_tls_failure(tls_conn* conn, const char* operation, tls_result result);
};
