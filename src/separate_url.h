#pragma once
// Taking HTTP-style requests apart: the request line and its arguments,
// single header lines, Authorization values, the completeness of a buffered
// request, the web login check, path tests, XML element texts, URL decoding.
// Byte texts throughout, compared case-sensitively; no state, no locks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Name/value pairs in the order found (query first, then body), duplicates
// kept; lookups take the first match.
using http_args = std::vector<std::pair<std::string, std::string>>;

// Parses the request line (HTTP/1.0 or HTTP/1.1 only) and the arguments of
// the query and, for a POST, of the body: a body that begins (after white
// space) as XML or as a SOAP envelope of any prefix becomes one pair ("xml",
// body), one that begins with "v=0" one pair
// ("sdp", body), a multipart body is left alone, any other is read as
// name=value pairs.
bool request_line_assign(const std::string& request, std::string& method, std::string& path, http_args& args);
// Logs a GET or POST request's URL ("get:%s", "post:%s") with every secret
// argument value masked; the path of a request refused for its login is
// masked too.
void log_request_line(const std::string& method, const std::string& url, bool refused);

// Called with the whole receive buffer each time bytes arrive. Fills the
// header length (through the blank line), the body length, the content type,
// the multipart boundary and the upload session id (query argument "id" of a
// non-GET request) as they become known; true once headers and body are all
// buffered. The body of a GET is waited for like any other.
bool body_complete(const std::string& buffer, uint64_t& header_len, uint64_t& body_len, std::string& content_type,
                   std::string& boundary, std::string& session_id);

// Value of the first header `name` (in any case) within the header block:
// one space after the colon is skipped, everything else is kept.
bool header_field(const std::string& request, const std::string& name, std::string& value);
// "Authorization" value, empty when absent.
std::string authorization_field(const std::string& request);
// "Content-Type", split at "; boundary=".
bool content_type_assign(const std::string& request, std::string& type, std::string& boundary);
// "Content-Length" as an unsigned decimal (leading blanks skipped, stops at the
// first non-digit, saturates instead of wrapping). length is 0 when absent.
bool content_length_assign(const std::string& request, uint64_t& length);

bool is_basic_authorization(const std::string& value);
// Decodes the credentials after the first six characters ("Basic ").
bool basic_authorization_field_assign(const std::string& value, std::string& user, std::string& password);
// Splits the Digest parameters; absent ones become empty. Always true.
bool http_digest_authorization_field_assign(const std::string& value, std::string& username, std::string& uri,
                                            std::string& nc, std::string& cnonce, std::string& qop,
                                            std::string& response);
// One Digest parameter: found after a space or a comma, up to the next comma,
// with spaces, double quotes and the first "=" removed.
std::string find_line(const std::string& value, const std::string& key);

// The web login: true when http_no_auth is set, else a non-empty user equal to
// html_username with a password equal to html_password.
bool check_pass(const std::string& user, const std::string& password);
// The same comparison, ignoring http_no_auth (downloads that need a real login).
bool check_pass_strict(const std::string& user, const std::string& password);

// Keeps only the body (up to its first NUL); false without a blank line.
bool strip_header(std::string& text);

bool get_arg(const http_args& args, const std::string& name, std::string& out);
// strtol/strtoul base 10 of the value; true whenever the name is present.
bool get_arg(const http_args& args, const std::string& name, int& out);
bool get_arg(const http_args& args, const std::string& name, unsigned& out);
// False (out unchanged) unless the whole, non-empty value is a number.
bool get_arg(const http_args& args, const std::string& name, double& out);

// name=value pairs joined by "&" from `start`; pairs with an empty name or
// value are skipped; both parts are URL-decoded.
void parse_args(const std::string& text, size_t start, http_args& args);
// The pairs after the first "?", if any.
void parse_query_args(const std::string& text, http_args& args);
// Decodes `length` bytes in place ("+" is a space, "%hh" a byte), writes a
// NUL after the result (the buffer needs length + 1 bytes); the new length.
int php_url_decode(char* buffer, int length);
std::string url_decode(const std::string& text);
// Only "%hh" decoded ("+" stays a plus): paths, a URL's user information.
std::string percent_decode(const std::string& text);

bool end_with(const std::string& text, const std::string& suffix);
// `part` occurs in `text` and "../" does not.
bool sub_with(const std::string& text, const std::string& part);
// The User-Agent contains "Edge".
bool is_edge(const std::string& request);
// Text between the first "</key>" and the nearest ">" before it.
bool find_xml_key(const std::string& xml, const std::string& key, std::string& value);
// CRC-16/ARC of a file as decimal text.
bool crc_16_file(const std::string& path, std::string& value);

// The URL as it may be logged: values of secret arguments ("pass",
// "html_password", "old_password", keys, tokens...) masked.
std::string redact_request_url(const std::string& url);
