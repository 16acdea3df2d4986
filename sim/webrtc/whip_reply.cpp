/*
 * Checks an HTTP reply and works on URLs as plain text, without touching the network.
 * check_whip_reply tests the status, content type, Location and body in that order and stops at
 * the first failure, so the error names one cause. resolve_whip_location makes the Location
 * absolute and returns an empty string for what it cannot use. url_host_is_loopback looks at the
 * host text alone and makes no DNS lookup.
 */
#include "webrtc/whip_reply.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "webrtc/webrtc_api.h"

namespace {

bool has_prefix_nocase(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

bool clean_url_text(const std::string& s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// Length of "scheme://" for http(s), 0 otherwise.
size_t http_scheme_length(const std::string& url) {
    if (has_prefix_nocase(url, "http://")) return 7;
    if (has_prefix_nocase(url, "https://")) return 8;
    return 0;
}

// Host part (brackets removed) of a URL with a "scheme://" prefix.
std::string url_host(const std::string& url) {
    size_t start = url.find("://");
    if (start == std::string::npos) return "";
    start += 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // Handled before the search for a port, because an IPv6 address is itself full of colons:
    // "[::1]:8080" gives "::1".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return close == std::string::npos ? "" : authority.substr(1, close - 1);
    }
    size_t colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

} // namespace

bool url_host_is_loopback(const std::string& url) {
    std::string host = url_host(url);
    if (strcasecmp(host.c_str(), "localhost") == 0 || host == "::1") return true;
    if (host.compare(0, 4, "127.") != 0) return false;
    // The prefix alone is not enough: "127.example.com" is an ordinary name and is refused at its
    // first letter.
    for (char c : host)
        if (!isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    return true;
}

std::string resolve_whip_location(const std::string& endpoint, const std::string& location) {
    if (location.empty() || !clean_url_text(location) || !clean_url_text(endpoint)) return "";
    size_t scheme = http_scheme_length(endpoint);
    if (scheme == 0) return "";
    if (http_scheme_length(location) != 0) return location;
    if (location.find("://") != std::string::npos) return "";
    size_t path = endpoint.find_first_of("/?#", scheme);
    std::string origin = path == std::string::npos ? endpoint : endpoint.substr(0, path);
    if (location.compare(0, 2, "//") == 0) return endpoint.substr(0, scheme - 2) + location;
    if (location[0] == '/') return origin + location;
    // Relative: against the endpoint's path without its last segment.
    std::string base = path == std::string::npos ? "/" : endpoint.substr(path);
    size_t cut = base.find_first_of("?#");
    if (cut != std::string::npos) base.erase(cut);
    if (base.empty() || base[0] != '/') base = "/" + base;
    base.erase(base.rfind('/') + 1);
    return origin + base + location;
}

int check_whip_reply(const std::string& endpoint, const whip_reply& reply, whip_session_info& info,
                     std::string& error) {
    // Clears what an earlier reply may have left in info.
    info = whip_session_info{};
    if (reply.status != 201) {
        error = "endpoint answered HTTP " + std::to_string(reply.status);
        return WEBRTC_ERR_HTTP;
    }
    // A prefix test, so parameters may follow, as in "application/sdp; charset=utf-8".
    if (!has_prefix_nocase(reply.content_type, "application/sdp")) {
        error = "answer is not application/sdp";
        return WEBRTC_ERR_HTTP;
    }
    info.resource_url = resolve_whip_location(endpoint, reply.location);
    if (info.resource_url.empty()) {
        error = "no usable Location in the reply";
        return WEBRTC_ERR_HTTP;
    }
    const std::string& sdp = reply.body;
    if (sdp.size() > k_whip_answer_max) {
        error = "answer too long";
        return WEBRTC_ERR_SDP;
    }
    // The least an answer must show: the version line first, no NUL that would cut it short as a C
    // string, and one media section at the start of a line.
    if (sdp.compare(0, 3, "v=0") != 0 || sdp.find('\0') != std::string::npos || sdp.find("\nm=") == std::string::npos) {
        error = "answer is not an SDP description";
        return WEBRTC_ERR_SDP;
    }
    info.answer = sdp;
    return 0;
}
