#include "redact.h"

#include <algorithm>
#include <cctype>

static const char mask[] = "***";

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

// RTMP carries the publishing key in the path after the application name
// ("/live/<key>", "/live/<key>/", "/app/<instance>/<key>"): all of it goes.
std::string mask_rtmp_path(const std::string& path, const std::string& mask) {
    const size_t app_end = path.find('/', 1);
    if (path.empty() || path[0] != '/' || app_end == std::string::npos ||
        path.find_first_not_of('/', app_end) == std::string::npos)
        return path;
    return path.substr(0, app_end + 1) + mask;
}

// The query's values, each masked unless its parameter is a plain option;
// an item without a value is masked whole.
std::string mask_query(const std::string& query, const std::string& mask) {
    std::string out;
    for (size_t from = 0; from <= query.size();) {
        size_t amp = query.find('&', from);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(from, amp - from);
        const size_t eq = pair.find('=');
        if (from > 0) out += '&';
        if (eq == std::string::npos)
            out += pair.empty() ? pair : mask;
        else if (eq + 1 < pair.size() && !is_plain_url_parameter(pair.substr(0, eq)))
            out += pair.substr(0, eq + 1) + mask;
        else
            out += pair;
        from = amp + 1;
    }
    return out;
}

} // namespace

bool is_plain_url_parameter(const std::string& name) {
    static const char* const plain[] = {
        "mode",       "latency",  "pbkeylen",     "maxbw",      "rcvbuf",     "sndbuf",     "ipttl",   "conntimeo",
        "transtype",  "pkt_size", "payload_size", "tlpktdrop",  "nakreport",  "oheadbw",    "inputbw", "peerlatency",
        "rcvlatency", "iptos",    "linger",       "lossmaxttl", "messageapi", "congestion", "timeout", "sid"};
    const std::string n = lower(name);
    for (const char* p : plain)
        if (n == p) return true;
    return false;
}

std::string mask_url(const std::string& url, const std::string& mask, url_view view) {
    // A scheme stands before any "/", "?" or "#".
    size_t scheme = url.find("://");
    if (scheme != std::string::npos && url.find_first_of("/?#") < scheme) scheme = std::string::npos;
    if (scheme == std::string::npos && view == url_view::page) return url;
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", authority);
    if (end == std::string::npos) end = url.size();
    std::string out = url.substr(0, authority);
    // The last '@' of the authority ends the user information (a password
    // may itself hold an '@').
    const size_t at = end == authority ? std::string::npos : url.rfind('@', end - 1);
    if (at != std::string::npos && at >= authority) {
        const size_t colon = url.find(':', authority);
        if (view == url_view::log || colon == std::string::npos || colon > at)
            out += mask;
        else
            out += url.substr(authority, colon + 1 - authority) + mask;
        out += url.substr(at, end - at);
    } else {
        out += url.substr(authority, end - authority);
    }
    // The query runs from the first "?" after the authority to the end: a
    // "#" after it is query text too (an SRT stream id begins with "#!::"
    // and its reader takes it whole); a fragment before it stays.
    const size_t query = std::min(url.find('?', end), url.size());
    const size_t path_end = std::min(url.find('#', end), query);
    const std::string path = url.substr(end, path_end - end);
    out += lower(url.substr(0, scheme == std::string::npos ? 0 : scheme)).compare(0, 4, "rtmp") == 0
               ? mask_rtmp_path(path, mask)
               : path;
    out += url.substr(path_end, query - path_end);
    if (query == url.size()) return out;
    if (view == url_view::log) return out + "?" + mask;
    return out + "?" + mask_query(url.substr(query + 1), mask);
}

std::string redact_url(const std::string& url) { return mask_url(url, mask, url_view::log); }

std::string redact_secret(const std::string& value) { return value.empty() ? std::string() : std::string(mask); }

bool is_secret_key(const std::string& key) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    static const char* const words[] = {"password", "passwd", "pass", "pwd",    "psk", "token",
                                        "secret",   "passphrase", "key", "appkey", "sig", "usersig"};
    for (const char* w : words) {
        std::string word(w);
        size_t p = 0;
        // Whole words of the setting name only: "stream_key" and "g4_password"
        // count, "keyframe_interval" and "monkey" do not.
        while ((p = k.find(word, p)) != std::string::npos) {
            bool left = p == 0 || !std::isalpha((unsigned char)k[p - 1]);
            size_t e = p + word.size();
            bool right = e == k.size() || !std::isalpha((unsigned char)k[e]);
            if (left && right) return true;
            p = e;
        }
    }
    return false;
}

bool is_secret_argument(const std::string& name) {
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    static const char* const parts[] = {"pass", "pwd", "key", "token", "secret", "sig", "auth"};
    for (const char* p : parts)
        if (n.find(p) != std::string::npos) return true;
    return false;
}

std::string redact_setting(const std::string& key, const std::string& value) {
    if (is_secret_key(key)) return redact_secret(value);
    if (value.find("://") != std::string::npos || value.find('@') != std::string::npos) return redact_url(value);
    return value;
}

std::string printable(const std::string& text, size_t max) {
    std::string out = text.substr(0, max);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}
