/*
 * Parses SIP messages, digest challenges and SDP offers from text, and builds the digest answer.
 * The message parser checks size, start line, headers, body length and mandatory fields in that
 * order, so later steps can rely on what earlier ones proved. Header lookup treats compact and
 * long names as equal, and the other helpers take the header values it returns. The parsers report
 * failure by returning false, most with an error text, and share no state between calls.
 */
#include "gb28181/sip_message.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>

#include "md5.h"

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("-.!%*_+`'~").find(static_cast<char>(c)) != std::string::npos;
}

// An empty string is not a token, so this also rejects header lines that start with the colon.
bool is_token(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!token_char(c)) return false;
    return true;
}

// Refuses control characters except tab, so a stray CR or NUL cannot get into stored values. Bytes
// from 0x80 up pass, which lets UTF-8 text through.
bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t') return false;
    return true;
}

// Takes digits only: no sign, no spaces, no empty string. The digit limit bounds the input before
// conversion, but callers still have to check the range. `out` is left unchanged on failure.
bool decimal(const std::string& s, size_t max_digits, unsigned long& out) {
    if (s.empty() || s.size() > max_digits) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = strtoul(s.c_str(), nullptr, 10);
    return true;
}

const char* const k_compact[][2] = {{"i", "Call-ID"}, {"f", "From"},   {"t", "To"},  {"v", "Via"},
                                    {"m", "Contact"}, {"l", "Content-Length"}, {"c", "Content-Type"}};

// Maps "f" as well as "FROM" to "From". Names outside the table come back as given, so comparing
// two results must still ignore case.
std::string full_name(const std::string& name) {
    for (auto& c : k_compact)
        if (strcasecmp(name.c_str(), c[0]) == 0 || strcasecmp(name.c_str(), c[1]) == 0) return c[1];
    return name;
}

// Splits the next line (CRLF or LF ended) off text at `at`; false at the end.
bool next_line(const std::string& text, size_t& at, std::string& line) {
    // Text that ends in a line break gives no extra empty line, while an empty line in the middle
    // is returned as an empty string with true.
    if (at >= text.size()) return false;
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) {
        line = text.substr(at);
        at = text.size();
    } else {
        line = text.substr(at, lf - at);
        at = lf + 1;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

// Returns the first match, or null if there is none. The pointer leads into `headers`, so it is
// valid only until that list changes.
const std::string* sip_message::header(const std::string& name) const {
    std::string want = full_name(name);
    for (auto& h : headers)
        if (strcasecmp(full_name(h.first).c_str(), want.c_str()) == 0) return &h.second;
    return nullptr;
}

std::string sip_long_header_name(const std::string& name) { return full_name(name); }

// `out` is cleared first and filled along the way, so after a false return it may hold part of a
// message and should not be used.
bool parse_sip_message(const char* data, size_t len, sip_message& out, std::string& error) {
    out = sip_message();
    // The comma expression sets the error text and then returns false; the same form is used for
    // the failures below.
    if (!data || len == 0) return error = "empty message", false;
    if (len > k_sip_max_message) return error = "message too large", false;
    std::string text(data, len);
    // A CRLF blank line is looked for first, and bare LF only if there is none. The offset of the
    // body depends on which was found: 4 or 2 bytes further.
    size_t head_end = text.find("\r\n\r\n");
    size_t body_at;
    if (head_end != std::string::npos) {
        body_at = head_end + 4;
    } else if ((head_end = text.find("\n\n")) != std::string::npos) {
        body_at = head_end + 2;
    } else {
        return error = "no end of headers", false;
    }
    std::string head = text.substr(0, head_end);
    size_t at = 0;
    std::string line;
    if (!next_line(head, at, line) || line.size() > k_sip_max_line) return error = "bad start line", false;
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return error = "bad start line", false;
    // Only the first two spaces split the line, so the third part keeps its own. "SIP/2.0 404 Not
    // Found" gives "SIP/2.0", "404" and "Not Found".
    std::string a = line.substr(0, sp1), b = line.substr(sp1 + 1, sp2 - sp1 - 1), c = line.substr(sp2 + 1);
    if (a == "SIP/2.0") {
        unsigned long code = 0;
        if (b.size() != 3 || !decimal(b, 3, code) || code < 100 || !printable(c))
            return error = "bad status line", false;
        out.status = static_cast<int>(code);
        out.reason = c;
    } else {
        // A space inside the URI would end up in the third part, which then no longer equals
        // "SIP/2.0".
        if (!is_token(a) || c != "SIP/2.0" || b.empty() || !printable(b) || b.find(' ') != std::string::npos)
            return error = "bad request line", false;
        out.request = true;
        out.method = a;
        out.uri = b;
    }
    while (next_line(head, at, line)) {
        if (line.size() > k_sip_max_line) return error = "header line too long", false;
        // A continuation line is an error rather than being joined to the header before it, so one
        // line is exactly one header.
        if (line.empty() || line[0] == ' ' || line[0] == '\t') return error = "folded or empty header line", false;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return error = "header without colon", false;
        std::string name = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (!is_token(name) || !printable(value)) return error = "bad header", false;
        if (out.headers.size() >= k_sip_max_headers) return error = "too many headers", false;
        // The name is stored as received, compact or not; `header` evens out the difference at
        // lookup.
        out.headers.emplace_back(name, value);
    }
    size_t present = len - body_at;
    // Without Content-Length the body is all that follows the blank line. With 20 bytes present
    // and a length of 15, the last 5 are dropped; a length of 21 is an error.
    size_t body_len = present;
    if (const std::string* cl = out.header("Content-Length")) {
        unsigned long n = 0;
        if (!decimal(*cl, 6, n)) return error = "bad Content-Length", false;
        if (n > present) return error = "body shorter than Content-Length", false;
        body_len = n;
    }
    if (body_len > k_sip_max_body) return error = "body too large", false;
    out.body = text.substr(body_at, body_len);
    for (const char* must : {"Call-ID", "CSeq", "From", "To", "Via"})
        if (!out.header(must)) return error = std::string("no ") + must, false;
    uint32_t n;
    std::string m;
    // The loop above has proved that CSeq is there, so the pointer can be dereferenced without a
    // check.
    if (!parse_sip_cseq(*out.header("CSeq"), n, m)) return error = "bad CSeq", false;
    // A response has no method of its own to compare with, so only requests are tested.
    if (out.request && m != out.method) return error = "CSeq method differs", false;
    return true;
}

// Takes what lies between the first colon and the '@': "sip:1000@host:5060" gives "1000". A URI
// without a user part, such as "sip:host:5060", gives an empty string.
std::string sip_uri_user(const std::string& uri) {
    size_t colon = uri.find(':');
    size_t at = uri.find('@');
    if (colon == std::string::npos || at == std::string::npos || at < colon) return std::string();
    return uri.substr(colon + 1, at - colon - 1);
}

std::string sip_header_param(const std::string& value, const std::string& name) {
    // Parameters follow the closing '>' of a name-addr, or the value itself.
    size_t gt = value.find('>');
    // Starting at '>' skips parameters of the URI itself: in "<sip:1000@host;lr>;tag=abc" only
    // `tag` is seen. A missing parameter and one without a value both give an empty string.
    size_t at = gt == std::string::npos ? 0 : gt;
    while ((at = value.find(';', at)) != std::string::npos) {
        ++at;
        size_t end = value.find(';', at);
        std::string p = trim(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
        size_t eq = p.find('=');
        std::string key = trim(p.substr(0, eq));
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return eq == std::string::npos ? std::string() : trim(p.substr(eq + 1));
    }
    return std::string();
}

bool parse_sip_cseq(const std::string& value, uint32_t& number, std::string& method) {
    size_t sp = value.find(' ');
    if (sp == std::string::npos) return false;
    unsigned long n = 0;
    // Ten digits are allowed because the limit, 2147483647, has ten; larger ten-digit numbers fail
    // the second test. Both outputs are written only once the whole value is accepted.
    if (!decimal(value.substr(0, sp), 10, n) || n > 0x7fffffffUL) return false;
    std::string m = trim(value.substr(sp + 1));
    if (!is_token(m)) return false;
    number = static_cast<uint32_t>(n);
    method = m;
    return true;
}

// Walks the key=value list once, ignoring keys it does not know, and judges the algorithm and
// nonce only at the end, since the parameters may come in any order.
bool parse_digest_challenge(const std::string& value, sip_digest_challenge& out, std::string& error) {
    out = sip_digest_challenge();
    if (value.size() < 7 || strncasecmp(value.c_str(), "Digest ", 7) != 0) return error = "not a Digest challenge", false;
    size_t at = 7;
    // Stays true when no algorithm is named, because MD5 is the default for Digest.
    bool md5_ok = true;
    while (at < value.size()) {
        while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
        if (at >= value.size()) break;
        size_t eq = value.find('=', at);
        if (eq == std::string::npos) return error = "parameter without value", false;
        std::string key = trim(value.substr(at, eq - at));
        std::string v;
        at = eq + 1;
        // A quoted value runs to its closing quote, so commas inside it do not end the parameter.
        // That is what keeps qop="auth,auth-int" in one piece for the split below.
        if (at < value.size() && value[at] == '"') {
            size_t close = value.find('"', at + 1);
            if (close == std::string::npos) return error = "unterminated quoted value", false;
            v = value.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            size_t comma = value.find(',', at);
            v = trim(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            at = comma == std::string::npos ? value.size() : comma;
        }
        if (strcasecmp(key.c_str(), "realm") == 0) {
            out.realm = v;
        } else if (strcasecmp(key.c_str(), "nonce") == 0) {
            out.nonce = v;
        } else if (strcasecmp(key.c_str(), "opaque") == 0) {
            out.opaque = v;
        } else if (strcasecmp(key.c_str(), "algorithm") == 0) {
            md5_ok = strcasecmp(v.c_str(), "MD5") == 0;
        } else if (strcasecmp(key.c_str(), "qop") == 0) {
            size_t start = 0;
            // Looks for "auth" among the offered values; others are passed over. If it is not
            // offered, the answer uses the older form without a client nonce.
            while (start <= v.size()) {
                size_t comma = v.find(',', start);
                std::string q = trim(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (q == "auth") out.qop_auth = true;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    if (!md5_ok) return error = "algorithm other than MD5", false;
    if (out.nonce.empty()) return error = "no nonce", false;
    // The values are quoted again in the answer.
    for (const std::string* s : {&out.realm, &out.nonce, &out.opaque})
        if (s->find('"') != std::string::npos || s->find('\\') != std::string::npos)
            return error = "quote in a value", false;
    return true;
}

// `method` and `uri` must be those of the request that will carry this header, because the server
// hashes them again from its side. `cnonce` is used only when the challenge offered qop "auth".
std::string digest_authorization(const sip_digest_challenge& c, const std::string& user, const std::string& password,
                                 const std::string& method, const std::string& uri, const std::string& cnonce) {
    std::string ha1 = md5(user + ":" + c.realm + ":" + password);
    std::string ha2 = md5(method + ":" + uri);
    std::string out = "Digest username=\"" + user + "\", realm=\"" + c.realm + "\", nonce=\"" + c.nonce +
                      "\", uri=\"" + uri + "\", ";
    if (c.qop_auth) {
        // The count and client nonce in this hash must match the nc and cnonce fields written
        // below, or the server computes a different response.
        std::string response = md5(ha1 + ":" + c.nonce + ":00000001:" + cnonce + ":auth:" + ha2);
        out += "response=\"" + response + "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"";
    } else {
        out += "response=\"" + md5(ha1 + ":" + c.nonce + ":" + ha2) + "\", algorithm=MD5";
    }
    if (!c.opaque.empty()) out += ", opaque=\"" + c.opaque + "\"";
    return out;
}

// Takes the first video section of the offer and the address, SSRC and session name that go with
// it. Unknown line types are skipped, but a malformed line of a type it uses fails the whole
// offer.
bool parse_sdp_offer(const std::string& sdp, sdp_offer& out, std::string& error) {
    out = sdp_offer();
    std::string session_address, media_address;
    bool in_video = false, have_video = false;
    size_t at = 0;
    std::string line;
    while (next_line(sdp, at, line)) {
        if (line.size() < 2 || line[1] != '=') continue;
        std::string v = line.substr(2);
        char kind = line[0];
        if (kind == 'm') {
            // A new m= line ends the video section, so a later c= line cannot overwrite the video
            // address. Further video sections are passed over.
            in_video = false;
            if (have_video || v.compare(0, 6, "video ") != 0) continue;
            size_t sp1 = v.find(' ', 6);
            if (sp1 == std::string::npos) return error = "bad m= line", false;
            unsigned long port = 0;
            // From "video 6000 RTP/AVP 96" this takes 6000. Port 0 is refused, as it marks a
            // declined stream in SDP, and so is a port with a "/count" suffix, because only digits
            // pass.
            if (!decimal(v.substr(6, sp1 - 6), 5, port) || port == 0 || port > 65535)
                return error = "bad media port", false;
            size_t sp2 = v.find(' ', sp1 + 1);
            out.port = static_cast<int>(port);
            out.transport = v.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
            in_video = have_video = true;
        } else if (kind == 'c') {
            if (v.compare(0, 7, "IN IP4 ") != 0) return error = "connection is not IPv4", false;
            std::string addr = trim(v.substr(7));
            // Cuts off a "/ttl" suffix, which inet_pton would not accept.
            size_t slash = addr.find('/');
            if (slash != std::string::npos) addr.resize(slash);
            in_addr a;
            if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return error = "bad connection address", false;
            (in_video ? media_address : session_address) = addr;
        } else if (kind == 'y') {
            unsigned long n = 0;
            // The value is read as decimal even with leading zeros: "0100000001" is 100000001. Ten
            // digits can exceed 32 bits, hence the range test before the cast.
            if (!decimal(trim(v), 10, n) || n > 0xffffffffUL) return error = "bad y= line", false;
            out.has_ssrc = true;
            out.ssrc = static_cast<uint32_t>(n);
        } else if (kind == 's' && !have_video) {
            out.session = trim(v);
        }
    }
    if (!have_video) return error = "no video media", false;
    // An address given inside the video section takes precedence over one from outside it.
    out.address = media_address.empty() ? session_address : media_address;
    if (out.address.empty()) return error = "no connection address", false;
    return true;
}
