/*
 * Three independent text helpers that share no state: a conversion through iconv, which can fail,
 * and two that return an edited copy of whatever they are given.
 */
#include "text_convert.h"

#include <errno.h>
#include <iconv.h>

#include <vector>

int string_to_wstring(const std::string& text, std::wstring& out, const char* charset) {
    if (!charset) return -1;
    // Big-endian explicitly: glibc's plain "UTF-16" writes little-endian
    // units after a byte-order mark.
    iconv_t cd = iconv_open("UTF-16BE", charset);
    if (cd == (iconv_t)-1) return -1;
    // Four output bytes per input byte plus 28 spare, so 3 bytes get 40; output beyond that makes
    // iconv fail.
    std::vector<char> buf((text.size() + 7) * 4, 0);
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* dst = buf.data();
    size_t out_left = buf.size();
    size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    // Null input flushes what a stateful character set still holds back.
    if (rc != (size_t)-1) rc = iconv(cd, nullptr, nullptr, &dst, &out_left);
    iconv_close(cd);
    if (rc == (size_t)-1 || in_left != 0) return -1;
    size_t produced = buf.size() - out_left;
    std::wstring units;
    for (size_t i = 0; i + 1 < produced; i += 2) {
        wchar_t unit = (wchar_t)(((unsigned char)buf[i] << 8) | (unsigned char)buf[i + 1]);
        // A zero unit ends the result, still with success.
        if (unit == 0) break;
        units += unit;
    }
    out += units;
    return 0;
}

std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // Unsigned, so that bytes from 0x80 up pass the 0x20 test where char is signed.
    for (unsigned char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 0x20) out += static_cast<char>(c);
        }
    }
    return out;
}

std::string trim_space(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t b = text.find_first_not_of(blanks);
    // Without this, substr would throw on an empty or all-blank text.
    if (b == std::string::npos) return "";
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}
