/*
 * Takes a buffered HTTP request apart; apart from a CRC table, nothing is kept between calls.
 * body_complete is asked as bytes arrive until headers and body are there, and request_line_assign
 * turns such a request into method, path and decoded arguments, which the get_arg overloads look
 * up. header_field serves the single headers, and the Authorization helpers split its Basic or
 * Digest value into parts for the login check. Further helpers mask URLs for the log, test texts,
 * read XML elements and checksum a file.
 */
#include "separate_url.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base64.h"
#include "config.h"
#include "log.h"
#include "redact.h"

namespace {

const char* const k_blank = "\r\n\r\n";

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c >= 0x80;
}

// An XML document or a SOAP envelope under any prefix (or none), after any
// white space: clients write "<s:", "<soap:", "<SOAP-ENV:", "<soapenv:"...
bool soap_body(const std::string& body) {
    size_t p = body.find_first_not_of(" \t\r\n");
    if (p == std::string::npos || body[p] != '<') return false;
    if (body.compare(p, 5, "<?xml") == 0) return true;
    // For "<s:Envelope>" the scan stops at the colon and name moves past it; without a prefix,
    // name stays right after the "<". A leading colon is no prefix.
    size_t name = ++p;
    while (p < body.size() && name_byte((unsigned char)body[p])) ++p;
    if (p < body.size() && body[p] == ':' && p > name) name = ++p;
    if (body.compare(name, 8, "Envelope") != 0) return false;
    p = name + 8;
    // The name must end here, so "<EnvelopeX>" is refused. The zero test is needed because strchr
    // also finds the terminator of its list.
    return p < body.size() && body[p] != 0 && strchr(" \t\r\n/>", body[p]) != nullptr;
}

// Steps 1 and 2 of the request line: the method only for a known version.
bool split_request_line(const std::string& request, std::string& method, std::string& url) {
    // Nothing is parsed before the blank line has arrived, and both outputs are written only after
    // the version has passed. With "GET /a b HTTP/1.1" the version would read "b HTTP/1.1", so an
    // unescaped space in the URL is refused.
    size_t blank = request.find(k_blank);
    if (blank == std::string::npos) return false;
    size_t eol = request.find("\r\n");
    if (eol > blank) return false;
    size_t sp1 = request.find(' ');
    if (sp1 == std::string::npos || sp1 >= eol) return false;
    size_t sp2 = request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 >= eol) return false;
    std::string version = request.substr(sp2 + 1, eol - sp2 - 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
    method = request.substr(0, sp1);
    url = request.substr(sp1 + 1, sp2 - sp1 - 1);
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void remove_all(std::string& s, char c) {
    std::string out;
    out.reserve(s.size());
    for (char x : s)
        if (x != c) out += x;
    s.swap(out);
}

} // namespace

bool header_field(const std::string& request, const std::string& name, std::string& value) {
    size_t hend = request.find(k_blank);
    // The block ends after the blank line, which keeps body text from being read as a header;
    // without a blank line the whole text counts as headers.
    hend = hend == std::string::npos ? request.size() : hend + 4;
    // Header names are case-insensitive: a length read in one spelling only
    // would let the rest of a body run as a request of its own.
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos && pos < hend &&
           !(request.size() > pos + 2 + name.size() && request[pos + 2 + name.size()] == ':' &&
             strncasecmp(request.c_str() + pos + 2, name.c_str(), name.size()) == 0))
        pos = request.find("\r\n", pos + 2);
    if (pos == std::string::npos || pos >= hend) return false;
    size_t v = pos + 2 + name.size() + 1;
    if (v < hend && v < request.size() && request[v] == ' ') v++;
    size_t e = request.find("\r\n", v);
    if (e == std::string::npos || e > hend) return false;
    value = request.substr(v, e - v);
    return true;
}

std::string authorization_field(const std::string& request) {
    std::string v;
    if (!header_field(request, "Authorization", v)) return "";
    return v;
}

bool is_edge(const std::string& request) {
    std::string ua;
    return header_field(request, "User-Agent", ua) && ua.find("Edge") != std::string::npos;
}

bool content_type_assign(const std::string& request, std::string& type, std::string& boundary) {
    if (!header_field(request, "Content-Type", type)) return false;
    const std::string marker = "; boundary=";
    size_t p = type.find(marker);
    if (p != std::string::npos) {
        boundary = type.substr(p + marker.size());
        type.erase(p);
    }
    return true;
}

bool content_length_assign(const std::string& request, uint64_t& length) {
    length = 0;
    std::string v;
    if (!header_field(request, "Content-Length", v)) return false;
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == '\f' ||
                            v[i] == '\v'))
        i++;
    uint64_t n = 0;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The test against (max - d) / 10 asks whether n * 10 + d still fits without computing it;
    // once at max, n stays there for further digits.
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
        unsigned d = (unsigned)(v[i] - '0');
        n = n > (max - d) / 10 ? max : n * 10 + d; // an absurd length must not wrap to a small one
    }
    length = n;
    return true;
}

int php_url_decode(char* buffer, int length) {
    int out = 0;
    // The result never grows, so out cannot pass i and decoding in place does not overwrite unread
    // bytes. "a%20b+c" goes from 7 bytes to "a b c", 5 bytes; an incomplete or non-hex escape such
    // as "%4" or "%zz" is copied as it is.
    for (int i = 0; i < length; i++) {
        char c = buffer[i];
        if (c == '+') {
            buffer[out++] = ' ';
        } else if (c == '%' && i + 2 < length && hex_value(buffer[i + 1]) >= 0 &&
                   hex_value(buffer[i + 2]) >= 0) {
            buffer[out++] = (char)(hex_value(buffer[i + 1]) * 16 + hex_value(buffer[i + 2]));
            i += 2;
        } else {
            buffer[out++] = c;
        }
    }
    buffer[out] = 0;
    return out;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += (char)(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string url_decode(const std::string& text) {
    std::string s = text;
    // std::string keeps room for the terminator at size().
    int n = php_url_decode(&s[0], (int)s.size());
    s.resize((size_t)n);
    return s;
}

void parse_args(const std::string& text, size_t start, http_args& args) {
    size_t seg = start;
    while (seg < text.size()) {
        size_t amp = text.find('&', seg);
        size_t end = amp == std::string::npos ? text.size() : amp;
        size_t eq = text.find('=', seg);
        // Splitting comes before decoding, so "%26" and "%3D" inside a value do not separate
        // anything. The first "=" divides the pair: "a=b=c" is a with "b=c", while "a=" and "=b"
        // are skipped.
        if (eq != std::string::npos && eq < end && eq > seg && eq + 1 < end)
            args.emplace_back(url_decode(text.substr(seg, eq - seg)), url_decode(text.substr(eq + 1, end - eq - 1)));
        if (amp == std::string::npos) break;
        seg = amp + 1;
    }
}

void parse_query_args(const std::string& text, http_args& args) {
    size_t q = text.find('?');
    if (q != std::string::npos) parse_args(text, q + 1, args);
}

bool strip_header(std::string& text) {
    size_t p = text.find(k_blank);
    if (p == std::string::npos) return false;
    std::string body = text.substr(p + 4);
    size_t nul = body.find('\0');
    if (nul != std::string::npos) body.erase(nul);
    text.swap(body);
    return true;
}

std::string redact_request_url(const std::string& url) {
    size_t q = url.find('?');
    // An absolute-form target may carry user info.
    if (q == std::string::npos) return redact_url(url);
    std::string out = redact_url(url.substr(0, q)) + "?";
    // Each part is copied from its raw bytes, separators included, and changed only when masked,
    // so the rest of the logged query reads as it was sent.
    size_t seg = q + 1;
    while (seg <= url.size()) {
        size_t amp = url.find('&', seg);
        size_t end = amp == std::string::npos ? url.size() : amp;
        std::string part = url.substr(seg, end - seg);
        size_t eq = part.find('=');
        // The name is judged decoded, so "pas%73" is masked like "pass"; a
        // value that is a URL loses its user info, query and stream key.
        if (eq != std::string::npos) {
            std::string name = url_decode(part.substr(0, eq));
            std::string value = url_decode(part.substr(eq + 1));
            if (is_secret_argument(name))
                part = part.substr(0, eq + 1) + redact_secret(value);
            else if (redact_setting(name, value) != value)
                part = part.substr(0, eq + 1) + redact_setting(name, value);
        }
        out += part;
        if (amp == std::string::npos) break;
        out += '&';
        seg = amp + 1;
    }
    return out;
}

void log_request_line(const std::string& method, const std::string& url, bool refused) {
    if (method != "GET" && method != "POST") return;
    std::string shown = redact_request_url(url);
    if (refused) {
        // A refused request may carry a secret in its path (a password typed
        // where a page name belongs): only its masked arguments are shown.
        size_t q = shown.find('?');
        shown = "***" + (q == std::string::npos ? std::string() : shown.substr(q));
    }
    log_info_c(__FILE__, "%s:%s", method == "GET" ? "get" : "post", printable(shown, 1024).c_str());
}

bool request_line_assign(const std::string& request, std::string& method, std::string& path, http_args& args) {
    std::string m, url;
    // The return value can be ignored: on failure url stays empty and the next test refuses it.
    // The caller's variables stay untouched until the path is known to be non-empty.
    split_request_line(request, m, url);
    if (url.empty()) return false;
    std::string p = url.substr(0, url.find('?'));
    if (p.empty()) return false;
    method = m;
    path = p;
    if (m == "GET" || m == "HEAD") {
        parse_query_args(url, args);
        return true;
    }
    if (m == "POST") {
        parse_query_args(url, args);
        std::string type;
        if (header_field(request, "Content-Type", type) && type.find("multipart/form-data") != std::string::npos)
            return true;
        std::string body = request;
        strip_header(body);
        if (soap_body(body))
            args.emplace_back("xml", body);
        else if (starts_with(body, "v=0"))
            args.emplace_back("sdp", body);
        else
            parse_args(body, 0, args);
        return true;
    }
    // Other methods succeed with method and path set but no arguments, leaving it to the caller to
    // accept or refuse them.
    return true;
}

bool body_complete(const std::string& buffer, uint64_t& header_len, uint64_t& body_len, std::string& content_type,
                   std::string& boundary, std::string& session_id) {
    // Subtracting only after the size check avoids the overflow that h + b could hit with a
    // saturated Content-Length.
    auto have = [&](uint64_t h, uint64_t b) { return buffer.size() >= h && buffer.size() - h >= b; };
    // Once both lengths are known, later calls compare sizes and skip the parsing, so the caller
    // has to reset both to 0 for each new request.
    if (header_len != 0 && body_len != 0) return have(header_len, body_len);
    size_t blank = buffer.find(k_blank);
    if (blank == std::string::npos) return false;
    header_len = blank + 4;
    std::string method, url;
    // A request line that cannot be read is refused with its headers. A
    // GET's body is read too (and dropped): left in the buffer it would be
    // taken for the next request.
    if (!split_request_line(buffer, method, url)) return true;
    if (method[0] != 'G') {
        http_args q;
        parse_query_args(url, q);
        if (get_arg(q, "id", session_id)) log_debug_c(__FILE__, "session id:%s", printable(session_id).c_str());
    }
    uint64_t len = 0;
    // No Content-Length means no body: the request is complete at its blank line.
    if (!content_length_assign(buffer, len)) return true;
    body_len = len;
    content_type_assign(buffer, content_type, boundary);
    return have(header_len, body_len);
}

bool is_basic_authorization(const std::string& value) { return value.find("Basic ") != std::string::npos; }

bool basic_authorization_field_assign(const std::string& value, std::string& user, std::string& password) {
    // Six is the length of "Basic "; a value no longer than that gives empty credentials, which
    // are refused below.
    std::string creds = value.size() > 6 ? value.substr(6) : std::string();
    if (creds.size() >= 4096) return false;
    // Base64 yields at most 3 bytes for 4 characters, so fewer than 4096 characters fit well
    // within 8192. len carries the capacity in and the decoded size out.
    std::vector<unsigned char> out(8192);
    int len = (int)out.size();
    if (base64_decode(creds.data(), (int)creds.size(), out.data(), &len) != 0) return false;
    std::string text(reinterpret_cast<char*>(out.data()), (size_t)len);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // The first colon divides, so a password may contain colons: "u:a:b" gives user "u" and
    // password "a:b". An empty user or password passes this step.
    size_t colon = text.find(':');
    if (text.empty() || colon == std::string::npos) return false;
    user = text.substr(0, colon);
    password = text.substr(colon + 1);
    return true;
}

std::string find_line(const std::string& value, const std::string& key) {
    // The blank or comma in front keeps a key from matching inside a longer name: "nc" is not
    // found in "cnonce".
    size_t p = value.find(" " + key);
    if (p == std::string::npos) p = value.find("," + key);
    if (p == std::string::npos) return "";
    size_t start = p + 1 + key.size();
    size_t end = value.find(',', start);
    std::string raw = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    remove_all(raw, ' ');
    remove_all(raw, '"');
    // Only the first "=" goes, so padding survives: from cnonce="abc==" the text =abc== is left
    // here and becomes abc==.
    size_t eq = raw.find('=');
    if (eq != std::string::npos) raw.erase(eq, 1);
    return raw;
}

bool http_digest_authorization_field_assign(const std::string& value, std::string& username, std::string& uri,
                                            std::string& nc, std::string& cnonce, std::string& qop,
                                            std::string& response) {
    username = find_line(value, "username");
    uri = find_line(value, "uri");
    nc = find_line(value, "nc");
    cnonce = find_line(value, "cnonce");
    qop = find_line(value, "qop");
    response = find_line(value, "response");
    return true;
}

bool check_pass_strict(const std::string& user, const std::string& password) {
    // An empty user is refused even when the configured name is empty too.
    return !user.empty() && user == g_sys.html_username.get() && password == g_sys.html_password.get();
}

bool check_pass(const std::string& user, const std::string& password) {
    if (__atomic_load_n(&g_sys.http_no_auth, __ATOMIC_SEQ_CST)) return true;
    return check_pass_strict(user, password);
}

bool get_arg(const http_args& args, const std::string& name, std::string& out) {
    for (const auto& a : args)
        if (a.first == name) {
            out = a.second;
            return true;
        }
    return false;
}

bool get_arg(const http_args& args, const std::string& name, int& out) {
    std::string v;
    if (!get_arg(args, name, v)) return false;
    // Text that is not a number gives 0 and still counts as present, so this overload does not
    // tell "abc" from "0".
    out = (int)strtol(v.c_str(), nullptr, 10);
    return true;
}

bool get_arg(const http_args& args, const std::string& name, unsigned& out) {
    std::string v;
    if (!get_arg(args, name, v)) return false;
    out = (unsigned)strtoul(v.c_str(), nullptr, 10);
    return true;
}

bool get_arg(const http_args& args, const std::string& name, double& out) {
    std::string v;
    if (!get_arg(args, name, v) || v.empty()) return false;
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    // end equal to the start means no number was read; end short of the full size means trailing
    // text, as in "1.5x", or an embedded NUL.
    if (end == v.c_str() || end != v.c_str() + v.size()) return false;
    out = d;
    return true;
}

bool end_with(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) return true;
    if (suffix.size() > text.size()) return false;
    // A match at the end is necessarily the last one, so rfind finds it if it exists; the size
    // check above keeps the subtraction from wrapping.
    return text.rfind(suffix) == text.size() - suffix.size();
}

bool sub_with(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos && text.find("../") == std::string::npos;
}

bool find_xml_key(const std::string& xml, const std::string& key, std::string& value) {
    if (xml.empty() || key.empty()) return false;
    size_t close = xml.find("</" + key + ">");
    if (close == std::string::npos) return false;
    // Searching back from the closing tag copes with attributes in the opening one: "<a
    // x='1'>cam</a>" gives "cam". For an element with children, the value is the text after its
    // last child, possibly empty.
    size_t gt = xml.rfind('>', close);
    if (gt == std::string::npos) return false;
    value = xml.substr(gt + 1, close - gt - 1);
    return true;
}

bool crc_16_file(const std::string& path, std::string& value) {
    // Built once, at the first call; C++ runs the initialisation of a local static a single time
    // even with concurrent callers. Each entry is one byte value taken through eight shift steps:
    // entry 1 is 0xC0C1.
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(256);
        for (unsigned i = 0; i < 256; i++) {
            uint16_t c = (uint16_t)i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<unsigned char> block(204800);
    uint16_t crc = 0;
    for (;;) {
        size_t n = fread(block.data(), 1, block.size(), f);
        for (size_t i = 0; i < n; i++) crc = (uint16_t)((crc >> 8) ^ table[(crc ^ block[i]) & 0xFF]);
        // A short block ends the file; when the size is an exact multiple of 204800, one more read
        // returning 0 ends the loop. An empty file gives "0".
        if (n < block.size()) break;
    }
    fclose(f);
    value = std::to_string((int)crc);
    return true;
}
