#include "diskfiles.h"

#include <unistd.h>

#include <cstring>

#include "disk_enumerator.h"

bool file_exist(const char* path) { return path && access(path, F_OK) == 0; }

namespace {

// Consumes exactly `n` digits at p.
bool digits(const char*& p, int n) {
    for (int i = 0; i < n; i++, p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// One or two digits.
bool short_number(const char*& p) {
    if (*p < '0' || *p > '9') return false;
    p++;
    if (*p >= '0' && *p <= '9') p++;
    return true;
}

bool ends_with(const char* name, const char* suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

} // namespace

bool is_snapshot_file(const char* name) {
    if (!name) return false;
    const char* p = name;
    if (!digits(p, 8) || *p++ != '_' || !digits(p, 6) || *p++ != '_' || !short_number(p)) return false;
    if (strcmp(p, ".jpg") == 0) return true;
    if (*p++ != '_' || !short_number(p)) return false;
    return strcmp(p, ".jpg") == 0;
}

bool is_record_file(const char* name) {
    if (!name) return false;
    if (ends_with(name, ".ts") || ends_with(name, ".mp4") || ends_with(name, ".m4s")) return true;
    return is_snapshot_file(name);
}

bool is_safe_record_filename(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return is_record_file(name.c_str());
}

uint32_t disk_totalspace() { return 0; }

uint32_t disk_freespace() { return 0; }

std::string record_files_xml() { return "<record_files>\r\n</record_files>\r\n"; }

void cached_files_xml(std::stringstream& out) { out << "<hls_mp4_cache>\r\n</hls_mp4_cache>\r\n"; }

void disks_xml(std::stringstream& out) {
    out << "<disk_list>\r\n" << g_storage_enumerator().to_xml(false) << "</disk_list>\r\n";
}
