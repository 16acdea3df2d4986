#pragma once
// The built-in ONVIF responder (SOAP 1.2 on the web server's "/onvif/"
// paths): three dispatch tables over the request text, constant reply
// templates, the request-text extraction the Set operations use, and the
// WS-Security UsernameToken check of the web login.
//
// Requests are searched as text, never parsed as XML: operation names by
// substring, elements by their local name under any or no prefix. A body that
// declares a DTD ("<!DOCTYPE", "<!ENTITY") is answered with a sender fault.
#include <cstddef>
#include <string>

// The table a page answers from. The device pages fall back to the media
// table when the device table finds nothing.
enum class onvif_table { device, media, other };

struct onvif_path {
    const char* path;
    onvif_table table;
};
// "/onvif/services", "/onvif/device_service", "/onvif/Media",
// "/onvif/imaging", "/onvif/events", "/onvif/ptz".
extern const onvif_path k_onvif_paths[6];
// False for a path that is no ONVIF page.
bool onvif_table_of_path(const std::string& path, onvif_table& table);

// What the web server must do once the reply is on its way.
enum class onvif_after { nothing, reboot };

// Dispatchers: append EnvelopeB, the answer and EnvelopeE to `reply` (which
// holds the XML declaration), or nothing when no operation of the table
// occurs. `address` is the local address the request arrived on (the "::ffff:"
// prefix is removed in place), `port` the local port: URLs in replies point
// there.
onvif_after onvif_device_service(std::string& reply, const std::string& request, std::string& address, int port);
onvif_after onvif_media(std::string& reply, const std::string& request, std::string& address, int port);
onvif_after onvif_other(std::string& reply, const std::string& request, std::string& address, int port);
// A page's whole answer: its table, and for the device table the media
// table when the device table appended nothing; when neither answers, the
// SOAP fault ActionNotSupported.
onvif_after onvif_answer(onvif_table table, std::string& reply, const std::string& request, std::string& address,
                         int port);
// The HTTP status of an answer: 200, or for a SOAP fault 400 (the sender's)
// or 500 (the receiver's), as SOAP 1.2's HTTP binding wants.
int onvif_http_status(const std::string& reply);

// The login a page request needs, decided by the same tables as the reply:
// Set operations always, GetSystemDateAndTime never (clients read the clock
// before they sign), everything else when onvif_password_enable is set.
bool onvif_needs_login(onvif_table table, const std::string& request);
// The request runs a Set operation of the table (it changes the device).
bool onvif_changes_device(onvif_table table, const std::string& request);

// ---- WS-Security ----

struct onvif_token {
    std::string username, password, nonce, created;
};
// The UsernameToken of a request (looked for inside the first UsernameToken
// element when there is one, else in the whole text). False when the nonce
// or the creation time is missing.
bool onvif_username_token(const std::string& request, onvif_token& token);
// PasswordDigest check against html_username / html_password:
// Base64(SHA-1(decoded nonce + created + password)), compared in constant
// time. While the clock is known to be right, a creation time more than
// 5 minutes off (UTC, "Z" or "+00:00", optional fraction) is refused. Every
// token that passes is remembered for 10 minutes by its nonce and creation
// time; one seen already is refused unless `repeat_ok` (a request that only
// reads: clients that keep one nonce for a session send the same token twice
// within a millisecond).
bool onvif_digest_check(const std::string& user, const std::string& nonce, const std::string& created,
                        const std::string& password_digest, bool repeat_ok = false);
// The same check against a given login (the ONVIF library's user and
// password getters); the nonce memory is shared.
bool onvif_digest_check_login(const std::string& login_user, const std::string& login_password, const std::string& user,
                              const std::string& nonce, const std::string& created, const std::string& password_digest,
                              bool repeat_ok = false);
// onvif_username_token + onvif_digest_check; a repeat passes for a request
// that changes nothing.
bool onvif_request_login(const std::string& request);

// ---- request text ----

// Content of the first element named `local_name` (any or no prefix) that
// starts at or after `from`, up to its matching end tag; "" for an empty
// element. False when there is none or its end tag is missing.
// `end` (optional) receives the position after the end tag.
bool onvif_element_text(const std::string& text, size_t from, const std::string& local_name, std::string& value,
                        size_t* end = nullptr);
// The same for a qualified name ("tds:Name": its prefix is ignored); empty
// when not found. `found` (optional) tells an empty element from none.
std::string get_node_string(const std::string& text, size_t from, const std::string& name, bool* found = nullptr);
// The leading decimal number of the element whose start tag is `tag`
// ("<Hour>", any prefix); 0 when there is none or it holds no number.
long get_number(const std::string& text, size_t from, const std::string& tag, bool* found = nullptr);
// An element's content as a text value: predefined and numeric entities
// decoded, at most `max_bytes` bytes, no control characters and no markup.
// False (out unchanged) when refused.
bool onvif_text_value(const std::string& content, size_t max_bytes, std::string& out);
// Channel id 0..15 after the first `stem` ("QProfile", "QVEncoderToken");
// -1 when there is no stem or no such number.
int onvif_token_number(const std::string& request, const char* stem);

// ---- seams ----

// What the Set operations do to the rest of the system. Tests replace
// entries and restore onvif_default_effects() afterwards.
struct onvif_effects {
    void (*save_config)();
    void (*stop_get_stream)();
};
onvif_effects onvif_default_effects();
onvif_effects& onvif_effects_get();
