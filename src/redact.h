#pragma once
// Secret-free forms of values that reach log lines: URLs lose their user
// information and query, secret settings become a fixed mask.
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
// The value as it may be logged under `key`: masked for a secret key, with
// URLs redacted otherwise.
std::string redact_setting(const std::string& key, const std::string& value);
// Outside text as it may be logged: every control byte (CR and LF included)
// shown as "?", so the text can never add or break a log line.
std::string loggable_text(const std::string& text);
