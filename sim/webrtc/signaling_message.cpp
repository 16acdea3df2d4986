/*
 * Turns the bytes of one signalling message into a signaling_message, and builds flat JSON objects
 * as text for the other direction. Parsing is a single forward pass: parse_signaling_message walks
 * the top-level members and hands each value to a reader, which moves a cursor over the caller's
 * buffer and decodes a string, decodes an integer or skips the value. Reader methods return false
 * on failure and leave the reason in a shared error text, so callers just stop and pass the false
 * up. The writer keeps its object open while members are added and closes it in the copy that
 * str() returns.
 */
#include "webrtc/signaling_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text_convert.h"

namespace {

// Bounds the recursion of skip_value, and so the stack that one message can use.
constexpr int k_max_depth = 8;

// Cursor over the half-open range from p to end. The buffer needs no terminating zero, so p is
// compared with end before each read. The bytes are not copied and must outlive the reader.
struct reader {
    const char* p;
    const char* end;
    std::string error;

    void skip_space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
    }
    // Keeps the first reason, which is the most specific one: a bad hex digit in a low surrogate
    // stays "bad unicode escape" although string() then reports "lone surrogate". Returning false
    // lets callers write return fail(...).
    bool fail(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    bool expect(char c) {
        skip_space();
        if (p >= end || *p != c) return fail("unexpected character");
        ++p;
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned& v) {
        if (end - p < 4) return fail("short unicode escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p[i]);
            if (h < 0) return fail("bad unicode escape");
            v = v * 16 + static_cast<unsigned>(h);
        }
        // The cursor moves after all four digits have proved valid.
        p += 4;
        return true;
    }
    // Encodes one code point as one to four UTF-8 bytes. For example 0xE9 takes the two-byte
    // branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9. Surrogates must be combined or refused
    // before the call, since they are not checked here.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Appends the decoded text to out without clearing it, so a caller that reuses a string must
    // empty it first. On failure out keeps what was decoded so far.
    bool string(std::string& out) {
        if (!expect('"')) return false;
        while (p < end && *p != '"') {
            // Read as unsigned so that UTF-8 bytes from 0x80 up cannot turn negative and be
            // refused as control characters; they are copied through unchanged.
            unsigned char c = static_cast<unsigned char>(*p++);
            if (c < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p >= end) return fail("unterminated escape");
            char e = *p++;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp;
                if (!hex4(cp)) return false;
                // Code points above 0xFFFF arrive as two escapes, a high surrogate and then a low
                // one, and each half is refused without the other.
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned lo;
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail("lone surrogate");
                    p += 2;
                    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail("lone surrogate");
                    // Each half carries ten bits. For D83D followed by DE00 this is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail("lone surrogate");
                }
                put_utf8(out, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
        if (p >= end) return fail("unterminated string");
        ++p;
        return true;
    }
    // An integer in int range (a fraction or exponent is refused).
    bool integer(int& out) {
        skip_space();
        const char* s = p;
        if (p < end && *p == '-') ++p;
        if (p >= end || *p < '0' || *p > '9') return fail("bad number");
        long long v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked per digit so that v cannot overflow on a long run of digits. The limit is
            // one above the int maximum because the sign is not applied yet: 2147483648 must pass
            // here to allow -2147483648, and the check after the negation refuses it when
            // positive.
            if (v > 2147483647LL + 1) return fail("number out of range");
        }
        if (*s == '-') v = -v;
        if (v > 2147483647LL || v < -2147483647LL - 1) return fail("number out of range");
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return fail("number is not an integer");
        out = static_cast<int>(v);
        return true;
    }
    // Expects the cursor to be on the word already, as it does not skip space.
    bool literal(const char* word) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return fail("bad literal");
        p += n;
        return true;
    }
    // Any JSON value, discarded.
    bool skip_value(int depth) {
        // A member's value starts at depth 1, so a scalar inside seven nested arrays sits at depth
        // 8 and passes, while one inside eight arrays is refused.
        if (depth > k_max_depth) return fail("nested too deep");
        skip_space();
        if (p >= end) return fail("missing value");
        char c = *p;
        if (c == '"') {
            std::string ignored;
            return string(ignored);
        }
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++p;
            skip_space();
            if (p < end && *p == close) {
                ++p;
                return true;
            }
            // Each turn reads one member or element. After a comma another one is required, so a
            // trailing comma fails: in an object on the missing quote, in an array as "bad value".
            for (;;) {
                if (c == '{') {
                    std::string ignored;
                    if (!string(ignored) || !expect(':')) return false;
                }
                if (!skip_value(depth + 1)) return false;
                skip_space();
                if (p < end && *p == ',') {
                    ++p;
                    skip_space();
                    continue;
                }
                return expect(close);
            }
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            ++p;
            while (p < end &&
                   ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-'))
                ++p;
            return true;
        }
        return fail("bad value");
    }
};

} // namespace

// On success error is left untouched. On failure out may already hold the members read before the
// fault, so its contents count only when the result is true.
bool parse_signaling_message(const char* data, size_t len, signaling_message& out, std::string& error) {
    out = signaling_message{};
    if (!data || len == 0) {
        error = "empty message";
        return false;
    }
    if (len > k_signaling_message_max) {
        error = "message too long";
        return false;
    }
    reader r{data, data + len, {}};
    bool have_type = false;
    bool ok = r.expect('{');
    r.skip_space();
    // An empty object is accepted as JSON here and then refused below for having no type.
    if (ok && r.p < r.end && *r.p == '}') {
        ++r.p;
    } else {
        while (ok) {
            std::string name;
            if (!r.string(name) || !r.expect(':')) {
                ok = false;
                break;
            }
            r.skip_space();
            std::string* text = nullptr;
            int* number = nullptr;
            if (name == "type")
                text = &out.type, have_type = true;
            else if (name == "viewer_id")
                text = &out.viewer_id;
            else if (name == "sdp")
                text = &out.sdp;
            else if (name == "candidate")
                text = &out.candidate;
            else if (name == "message" || name == "reason")
                text = &out.message;
            else if (name == "sdp_mline_index")
                number = &out.sdp_mline_index;
            else if (name == "code")
                number = &out.code;
            // At most one of text and number is set, and it selects how the value is read; with
            // neither, the member is unknown and its value is skipped. A known member given as
            // null is refused, not treated as absent.
            if (text) {
                if (r.p >= r.end || *r.p != '"')
                    ok = r.fail("member must be a string");
                else {
                    // string() appends, so without this a repeated member would be joined to the
                    // earlier value. The last one wins, also between "message" and "reason", which
                    // share a field.
                    text->clear();
                    ok = r.string(*text);
                }
            } else if (number) {
                ok = r.integer(*number);
            } else {
                ok = r.skip_value(1);
            }
            if (!ok) break;
            r.skip_space();
            if (r.p < r.end && *r.p == ',') {
                ++r.p;
                continue;
            }
            ok = r.expect('}');
            break;
        }
    }
    if (ok) {
        r.skip_space();
        // Any byte left after the closing brace is refused, including a terminating zero counted
        // in len.
        if (r.p != r.end) ok = r.fail("text after the object");
    }
    if (ok && (!have_type || out.type.empty())) ok = r.fail("no type");
    if (!ok) {
        error = r.error.empty() ? "malformed message" : r.error;
        return false;
    }
    return true;
}

// text_ starts as a lone opening brace, so a size above 1 means that a member is already present
// and a comma is due. Both add() overloads call this first and then append the value.
void json_object_writer::key(const char* name) {
    if (text_.size() > 1) text_ += ',';
    text_ += '"';
    text_ += json_escape(name);
    text_ += "\":";
}

json_object_writer& json_object_writer::add(const char* name, const std::string& value) {
    key(name);
    text_ += '"';
    text_ += json_escape(value);
    text_ += '"';
    return *this;
}

// The number is written without quotes, the form that integer() accepts when the message is read
// back.
json_object_writer& json_object_writer::add(const char* name, int value) {
    key(name);
    text_ += std::to_string(value);
    return *this;
}
