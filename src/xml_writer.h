#pragma once
// Element writers of every XML reply: one flat element per line,
// "<name>value</name>\r\n", text values escaped by xml_replace. Callers write
// the declaration and the root element around them.
#include <atomic>
#include <ostream>
#include <string>
#include <type_traits>

// "&" "<" ">" "'" and the double quote as entities; an entity already in the
// text gets its ampersand escaped once more. Whatever else XML cannot carry
// (bytes that are not UTF-8, control characters other than tab, LF and CR,
// U+FFFE, U+FFFF) becomes U+FFFD, one per byte, so the reply stays well-formed
// whatever a radio, a disk or a client calls itself. Other text passes
// unchanged.
std::string xml_replace(const std::string& text);

void xml_value(std::ostream& s, const std::string& name, const std::string& value);
// A null pointer gives an empty element.
void xml_value(std::ostream& s, const std::string& name, const char* value);

namespace xml_detail {
template <typename T>
void write_number(std::ostream& s, const std::string& name, T value) {
    s << '<' << name << '>';
    if constexpr (std::is_same<T, bool>::value)
        s << (value ? '1' : '0');
    else if constexpr (std::is_enum<T>::value)
        s << static_cast<long long>(value);
    else if constexpr (std::is_integral<T>::value && sizeof(T) == 1)
        s << static_cast<int>(value); // a byte is a number here, not a character
    else
        s << value;
    s << "</" << name << ">\r\n";
}
} // namespace xml_detail

// Integers (decimal), enumerations (their value), booleans ("1"/"0") and
// doubles (the stream's default %g form); the stream's flags are not touched.
template <typename T, typename std::enable_if<std::is_arithmetic<T>::value || std::is_enum<T>::value, int>::type = 0>
void xml_value(std::ostream& s, const std::string& name, T value) {
    xml_detail::write_number(s, name, value);
}
// Atomic fields: one sequentially consistent load.
template <typename T>
void xml_value(std::ostream& s, const std::string& name, const std::atomic<T>& value) {
    xml_detail::write_number(s, name, value.load());
}

// Element names made by a printf format with one or two integer conversions
// ("edid_index%d"); the name is cut at 127 characters.
std::string xml_name(const char* format, int index);
std::string xml_name(const char* format, int index1, int index2);
void xml_value(std::ostream& s, const char* format, int index, unsigned value);
void xml_value(std::ostream& s, const char* format, int index, const std::string& value);
void xml_value(std::ostream& s, const char* format, int index1, int index2, unsigned value);
