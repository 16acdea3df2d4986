#pragma once
// Secret-free forms of values that reach log lines: URLs lose their user
// information and query, secret settings become a fixed mask. The names that
// mark a secret serve the pages' masks too (config_xml.h).
#include <string>

// "https://user:pw@host/path?key=1" -> "https://***@host/path?***"; RTMP
// URLs also lose their publishing key ("rtmp://host/live/***"). Texts without
// any of these come back unchanged.
std::string redact_url(const std::string& url);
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
// True for URL query parameter names that carry a secret: the setting-name
// words of is_secret_key, any name that contains pass, pwd, token, secret,
// auth or sig, or ends in "key" ("passphrase", "streamkey", "txSecret",
// "auth_key"); not "pbkeylen".
bool is_secret_url_parameter(const std::string& name);
// The value as it may be logged under `key`: masked for a secret key, with
// URLs redacted otherwise.
std::string redact_setting(const std::string& key, const std::string& value);
// A text from outside (a lease, a tool's output, a setting) fit for one log
// line: at most `max` bytes, control characters shown as '?'.
std::string printable(const std::string& text, size_t max = 64);
