#pragma once
// Secret-free forms of values that reach log lines: URLs lose their user
// information and query, secret settings become a fixed mask. The names that
// mark a secret serve the pages' masks too (config_xml.h).
#include <string>

// Who reads a URL whose secrets are masked.
enum class url_view {
    // A log line: the user information whole, the query whole.
    log,
    // A settings or status page: the password of the user information (a
    // user part without ":" whole), every query value but those of plain
    // options (is_plain_url_parameter) and every query item without a value.
    // Texts without "://" stay as they are.
    page,
};
// The URL with its secrets replaced by `mask`. The query runs from the first
// "?" after the host to the end, a "#" in it included. Either view also masks
// an RTMP URL's publishing key: its whole path after the application name
// ("rtmp://host/live/KEY/" -> "rtmp://host/live/***").
std::string mask_url(const std::string& url, const std::string& mask, url_view view);
// The log form with "***": "https://user:pw@host/path?key=1" ->
// "https://***@host/path?***". Texts without any secret come back unchanged.
std::string redact_url(const std::string& url);
// True for the query parameters of publish URLs that are transport options
// and carry no secret ("latency", "mode", "pbkeylen"...). Any other name may
// carry a token, however short ("?a=..."), and a page masks its value.
bool is_plain_url_parameter(const std::string& name);
// The fixed mask for a non-empty secret; empty stays empty (an unset secret
// is not a secret).
std::string redact_secret(const std::string& value);
// True for setting names that carry secrets (password, psk, token, key,
// passphrase, secret, pass).
bool is_secret_key(const std::string& key);
// True for request argument names that may carry a secret: any name that
// contains pass, pwd, key, token, secret, sig (sign), or auth. Broader than
// is_secret_key, since a client may name its arguments as it likes.
bool is_secret_argument(const std::string& name);
// The value as it may be logged under `key`: masked for a secret key, with
// URLs redacted otherwise.
std::string redact_setting(const std::string& key, const std::string& value);
// A text from outside (a lease, a tool's output, a setting) fit for one log
// line: at most `max` bytes, control characters shown as '?'.
std::string printable(const std::string& text, size_t max = 64);
