#pragma once
// Whether an RTMP, RTMPS, RTMPT or RTSP push may start now: the server named
// in the URL accepts a TCP connection, directly or through the configured
// SOCKS5 proxy. Nothing of the push protocol is sent. Also the IPv4
// resolution of the UDP senders.
#include <cstdint>
#include <string>

// Uses the device's uptime: every URL is refused during the first 30 s.
bool is_rmtp_url_ok(const char* url);
bool is_rmtp_url_ok(const char* url, uint32_t uptime_s);

// The first IPv4 address of host as text; empty when it does not resolve.
std::string host_to_ip(const char* host);

// Host and port a push URL names: the scheme (any case, anywhere in the
// text) gives the default port; user information before "@" is dropped; a
// bracketed IPv6 literal loses its brackets. False without a known scheme or
// with a port that is not a number from 1 to 65535.
struct push_endpoint {
    std::string host;
    int port = 0;
};
bool parse_push_url(const char* url, push_endpoint& out);
