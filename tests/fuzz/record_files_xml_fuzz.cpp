// Record file names come from whatever storage is plugged in: the record
// list over any names (NUL separates them here) is well-formed XML of its
// fixed shape, every name it shows reads back exactly, in order, and every
// URL decodes back to its name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diskfiles.h"

namespace {

// Consumes `text` at `pos`.
bool take(const std::string& xml, size_t& pos, const std::string& text) {
    if (xml.compare(pos, text.size(), text) != 0) return false;
    pos += text.size();
    return true;
}

// Character data up to the next "<": no raw "<" or ">", "&" only in the five
// entities, every character one XML allows in unchanged form.
bool element_text(const std::string& xml, size_t& pos, std::string& out) {
    size_t end = xml.find('<', pos);
    if (end == std::string::npos) return false;
    out.clear();
    for (size_t i = pos; i < end; i++) {
        unsigned char c = xml[i];
        if (c < 0x20 || c == 0x7f || c == '>') return false;
        if (c != '&') {
            out += (char)c;
            continue;
        }
        static const char* const entities[][2] = {
            {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}};
        bool known = false;
        for (auto& e : entities) {
            std::string name = e[0];
            if (xml.compare(i, name.size(), name) == 0) {
                out += e[1];
                i += name.size() - 1;
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    pos = end;
    return true;
}

bool url_decodes_to(const std::string& url, const std::string& name) {
    if (url.compare(0, 6, "/disk/") != 0) return false;
    std::string out;
    for (size_t i = 6; i < url.size(); i++) {
        unsigned char c = url[i];
        if (c == '%') {
            if (i + 2 >= url.size()) return false;
            out += (char)std::stoi(url.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else if (isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            return false;
        }
    }
    return out == name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::vector<record_file> files;
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        files.push_back(record_file{all.substr(start, end - start), end - start, (time_t)(end * 86400)});
        start = end + 1;
    }
    const std::string xml = record_files_xml(files);
    size_t pos = 0;
    if (!take(xml, pos, "<record_files>\r\n")) abort();
    size_t next = 0; // the shown names are the given ones in order, some left out
    std::string name, size_text, time_text, url;
    while (take(xml, pos, "<file>\r\n")) {
        if (!take(xml, pos, "<name>") || !element_text(xml, pos, name) || !take(xml, pos, "</name>\r\n") ||
            !take(xml, pos, "<size>") || !element_text(xml, pos, size_text) || !take(xml, pos, "</size>\r\n") ||
            !take(xml, pos, "<time>") || !element_text(xml, pos, time_text) || !take(xml, pos, "</time>\r\n") ||
            !take(xml, pos, "<url>") || !element_text(xml, pos, url) || !take(xml, pos, "</url>\r\n") ||
            !take(xml, pos, "</file>\r\n"))
            abort();
        while (next < files.size() && files[next].name != name) next++;
        if (next == files.size()) abort();
        if (size_text != std::to_string(files[next].size) || !is_safe_record_filename(name)) abort();
        if (!url_decodes_to(url, name)) abort();
        next++;
    }
    if (!take(xml, pos, "</record_files>\r\n") || pos != xml.size()) abort();
    return 0;
}
