#pragma once
// A UDP socket bound to an IPv6 address (dual stack) or an IPv4 one,
// close-on-exec.
#include <string>

struct simple_udp {
    int sock = -1;
    bool ipv6 = false;

    simple_udp() = default;
    simple_udp(const simple_udp&) = delete;
    simple_udp& operator=(const simple_udp&) = delete;
    ~simple_udp();

    bool bind_v6(const char* host, int port, bool reuse);
    // An IPv4 socket on a dotted address ("0.0.0.0" for any); failures are
    // not logged (callers retry quietly).
    bool bind_v4(const char* address, int port, bool reuse);
    void close();
    // IPv6 destinations only once bound by bind_v6 (IPv4 in mapped form).
    int send_v6(const void* data, int len, const std::string& host, int port);
};
