#include "redact.h"

#include <algorithm>
#include <cctype>

static const char mask[] = "***";

std::string redact_url(const std::string& url) {
    std::string out = url;
    size_t query = out.find('?');
    if (query != std::string::npos) out = out.substr(0, query + 1) + mask;
    size_t scheme = out.find("://");
    size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = out.find_first_of("/?#", authority);
    if (end == std::string::npos) end = out.size();
    // The last '@' of the authority ends the user information (a password
    // may itself hold an '@').
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
        out = out.substr(0, authority) + mask + out.substr(at);
        end = authority + sizeof(mask) - 1 + (end - at);
    }
    // RTMP carries the publishing key as the last path segment after the
    // application name ("rtmp://host/live/<key>").
    std::string scheme_name = scheme == std::string::npos ? "" : out.substr(0, scheme);
    std::transform(scheme_name.begin(), scheme_name.end(), scheme_name.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    if (scheme_name.compare(0, 4, "rtmp") == 0 && end < out.size() && out[end] == '/') {
        size_t path_end = out.find_first_of("?#", end);
        if (path_end == std::string::npos) path_end = out.size();
        size_t last = out.rfind('/', path_end - 1);
        if (last > end && last + 1 < path_end) out = out.substr(0, last + 1) + mask + out.substr(path_end);
    }
    return out;
}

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

bool is_secret_url_parameter(const std::string& name) {
    if (is_secret_key(name)) return true;
    std::string n = name;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    static const char* const parts[] = {"pass", "pwd", "token", "secret", "auth", "sig"};
    for (const char* p : parts)
        if (n.find(p) != std::string::npos) return true;
    return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;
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
