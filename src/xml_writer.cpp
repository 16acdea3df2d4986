/*
 * Writes values as one-line XML elements whose text stays well-formed whatever bytes it holds. The
 * string overload of xml_value sends its text through xml_replace, which walks the bytes once and
 * asks xml_char_length how far each character reaches. The format overloads build the element name
 * with xml_name and hand over to a plain overload. Names are written without escaping, so they
 * must already be valid XML names.
 */
#include "xml_writer.h"

#include <cstdint>
#include <cstdio>

namespace {

const char k_replacement[] = "\xEF\xBF\xBD"; // U+FFFD

// Length of the well-formed UTF-8 sequence at `p` (1 to 4) of a character
// XML 1.0 may carry, or 0.
size_t xml_char_length(const unsigned char* p, const unsigned char* end) {
    const unsigned c = p[0];
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    // Stray continuation bytes (0x80 to 0xBF) and the lead bytes 0xC0 and 0xC1, which could only
    // start overlong forms, end up as 0 and are refused below.
    const size_t more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    if (more == 0 || c > 0xF4 || size_t(end - p) <= more) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes.
    uint32_t cp = c & (0x3F >> more);
    for (size_t i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Smallest code point for each length, to refuse overlong forms: 0xE0 0x80 0x80 decodes to 0,
    // below the required 0x800.
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return more + 1;
}

} // namespace

std::string xml_replace(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    // One pass gives the same result as replacing "&" first and the others
    // after it: entities made here are never escaped again.
    while (p < end) {
        const size_t n = xml_char_length(p, end);
        if (n == 0) {
            out += k_replacement; // one per byte that cannot stand here
            // A single step, so a valid character right after a broken lead byte is still found.
            ++p;
            continue;
        }
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
    }
    return out;
}

void xml_value(std::ostream& s, const std::string& name, const std::string& value) {
    s << '<' << name << '>' << xml_replace(value) << "</" << name << ">\r\n";
}

void xml_value(std::ostream& s, const std::string& name, const char* value) {
    xml_value(s, name, std::string(value ? value : ""));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string xml_name(const char* format, int index) {
    char name[128];
    snprintf(name, sizeof(name), format, index);
    return name;
}

std::string xml_name(const char* format, int index1, int index2) {
    char name[128];
    snprintf(name, sizeof(name), format, index1, index2);
    return name;
}
#pragma GCC diagnostic pop

void xml_value(std::ostream& s, const char* format, int index, unsigned value) {
    xml_value(s, xml_name(format, index), value);
}

void xml_value(std::ostream& s, const char* format, int index, const std::string& value) {
    xml_value(s, xml_name(format, index), value);
}

void xml_value(std::ostream& s, const char* format, int index1, int index2, unsigned value) {
    xml_value(s, xml_name(format, index1, index2), value);
}
