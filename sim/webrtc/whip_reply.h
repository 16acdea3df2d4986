#pragma once
// The WHIP endpoint's reply to the offer, checked without sockets: status
// 201, an SDP answer of at most 64 KiB and the session's resource URL from
// the Location header (resolved against the endpoint URL).
#include <string>

constexpr size_t k_whip_answer_max = 64 * 1024;

struct whip_reply {
    int status = 0;
    std::string location;     // Location header, empty when absent
    std::string content_type; // Content-Type header, empty when absent
    std::string body;
};

struct whip_session_info {
    std::string resource_url; // for the DELETE that ends the session
    std::string answer;
};

// 0 with `info` filled; else WEBRTC_ERR_HTTP (refused, not a WHIP reply) or
// WEBRTC_ERR_SDP (unusable answer) with a reason in `error`.
int check_whip_reply(const std::string& endpoint, const whip_reply& reply, whip_session_info& info, std::string& error);

// Location resolved against the endpoint URL: absolute http(s) URLs as they
// are, "//host/..." with the endpoint's scheme, "/path" on the endpoint's
// origin, anything else relative to the endpoint's directory. Empty for
// text with control characters or spaces, another scheme, or an endpoint
// that is not an http(s) URL.
std::string resolve_whip_location(const std::string& endpoint, const std::string& location);

// Whether an http(s) or ws(s) URL names a host on the loopback network
// (127.0.0.0/8, ::1, localhost).
bool url_host_is_loopback(const std::string& url);
