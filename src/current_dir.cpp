#include "current_dir.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

const std::string& box_root() {
    static const std::string root = [] {
        const char* env = getenv("BOX_ROOT");
        std::string r = env ? env : "";
        while (!r.empty() && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

std::string box_path(const std::string& path) {
    if (path.empty() || path[0] != '/' || box_root().empty()) return path;
    return box_root() + path;
}

const std::string& config_dir() {
    static const std::string d = box_path("/box/");
    return d;
}
const std::string& runtime_dir() {
    static const std::string d = box_path("/tmp/");
    return d;
}
const std::string& tmp_dir() {
    static const std::string d = box_path("/tmp/");
    return d;
}
const std::string& fmp4_dir() {
    static const std::string d = tmp_dir() + "fmp4/";
    return d;
}
const std::string& disk_dir() {
    static const std::string d = tmp_dir() + "disk/";
    return d;
}
const std::string& public_key_file() {
    static const std::string f = config_dir() + "public.crt";
    return f;
}
const std::string& private_key_file() {
    static const std::string f = config_dir() + "private.key";
    return f;
}

static bool exists(const char* path) { return access(box_path(path).c_str(), F_OK) == 0; }

bool is_vga() { return false; }
bool is_sdi() { return exists("/dev/gs2971a"); }
bool is_fpga() { return exists("/box/fpga_version_flag"); }
bool is_cvbs() { return exists("/dev/tvp5150"); }
bool is_gsv2011() { return exists("/dev/gsv2011"); }

uint64_t millisecond() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

uint64_t monotonic_millisecond() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return millisecond();
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint64_t microsecond() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}
