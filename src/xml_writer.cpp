#include "xml_writer.h"

#include <cstdio>

std::string xml_replace(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // One pass gives the same result as replacing "&" first and the others
    // after it: entities made here are never escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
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
