/*
 * Resolves appliance paths below an optional root taken from the environment, probes the board
 * variant, and provides clocks, file reading and writing, and small text helpers. The root is read
 * once, on first use, and the directory functions cache what they build from it, so changing
 * BOX_ROOT later has no effect. The file functions use a path exactly as given, so callers map it
 * through box_path or a directory function first. Failures show as a return value, an empty result
 * or a log line.
 */
#include "current_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log.h"

// Stripping trailing slashes keeps joined paths at one separator: "/srv/sim//" becomes "/srv/sim".
// A BOX_ROOT of "/" becomes empty, which means the same as unset.
const std::string& box_root() {
    static const std::string root = [] {
        const char* env = getenv("BOX_ROOT");
        std::string r = env ? env : "";
        while (!r.empty() && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

// Plain prefixing, so apply it once: with root "/r", "/box/a" gives "/r/box/a", and a second pass
// would give "/r/r/box/a".
std::string box_path(const std::string& path) {
    if (path.empty() || path[0] != '/' || box_root().empty()) return path;
    return box_root() + path;
}

// The root must match as whole path components: with root "/r", "/r/box" gives "/box", while
// "/r2/box" and "/r" itself come back unchanged.
std::string appliance_path(const std::string& path) {
    const std::string& root = box_root();
    if (root.empty() || path.compare(0, root.size(), root) != 0 || path.size() == root.size() ||
        path[root.size()] != '/')
        return path;
    return path.substr(root.size());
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

#ifdef BOX_SIMULATED_BOARD
// No board of the appliance's platform is a VGA board; the simulated board
// says it is one by a board fact, so that the VGA paths can be driven.
bool is_vga() { return exists("/sim/board/vga"); }
#else
bool is_vga() { return false; }
#endif
bool is_sdi() { return exists("/dev/gs2971a"); }
bool is_fpga() { return exists("/box/fpga_version_flag"); }
bool is_cvbs() { return exists("/dev/tvp5150"); }
bool is_gsv2011() { return exists("/dev/gsv2011"); }

// Wall-clock time, which jumps when the system time is set; use monotonic_millisecond to measure
// intervals.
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

// Reads chunks of up to 1024 bytes and shortens the last request to respect the limit: a limit of
// 1500 asks for 1024, then 476. A read error ends the loop like the end of the file, and what was
// read so far is returned.
std::string file2string(const char* path, size_t limit) {
    std::string out;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) return out;
    char chunk[1024];
    size_t n;
    while (out.size() < limit && (n = fread(chunk, 1, std::min(sizeof(chunk), limit - out.size()), f)) > 0)
        out.append(chunk, n);
    fclose(f);
    return out;
}

// The file is truncated on opening, so a concurrent reader may see it empty or partly written;
// string2file_atomic avoids that.
void string2file(const char* path, const std::string& text) {
    FILE* f = path ? fopen(path, "wb") : nullptr;
    if (!f) {
        log_error_c(__FILE__, "open file %s failed", path ? path : "");
        return;
    }
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())
        log_error_c(__FILE__, "write file %s failed", path);
    fclose(f);
}

int string2file_atomic(const std::string& path, const std::string& text, mode_t mode) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary file sits beside the target because rename cannot cross file systems:
    // "/box/a.ini" is written as "/box/.a.ini.XXXXXX".
    std::string tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        log_error_c(__FILE__, "open file %s failed: %s", tmp.c_str(), strerror(errno));
        return -1;
    }
    // The mode is set before any content is written, and fchmod, unlike the mode given to open, is
    // not reduced by the umask.
    bool ok = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += (size_t)n;
    }
    // The data must reach the disk before the rename; otherwise a power loss could leave the final
    // name on incomplete content.
    if (ok && fsync(fd) != 0) ok = false;
    // Saved for the log message, because close may overwrite errno.
    int err = errno;
    if (close(fd) != 0) ok = false;
    if (ok && rename(name.data(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        log_error_c(__FILE__, "write file %s failed: %s", path.c_str(), strerror(err));
        unlink(name.data());
        return -1;
    }
    // Make the rename itself durable.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new content is already in place, so a failure here does not turn the result
    // into an error.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// A missing file reads as empty, so writing an empty text to it creates nothing.
void write_if_necessary(const std::string& path, const std::string& text) {
    std::string present = file2string(path.c_str());
    if (strcmp(present.c_str(), text.c_str()) != 0)
        string2file(path.c_str(), text);
    else
        log_info_c(__FILE__, "%s has the same content.", path.c_str());
}

std::vector<std::string> split_text(const std::string& text, char sep) {
    // Starting with one piece makes an empty text give one empty piece; "a//b" split at '/' gives
    // "a", "" and "b".
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == sep)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// A last line without LF is still added, while a text that ends in LF adds no empty line after it:
// "a\r\nb" and "a\nb\n" both give "a" and "b".
void get_lines(const char* text, unsigned int len, std::vector<std::string>& lines) {
    if (!text || len == 0) return;
    unsigned int start = 0;
    for (unsigned int i = 0; i < len; i++) {
        if (text[i] != '\n') continue;
        unsigned int end = i;
        // The test against start keeps an empty line from looking at the character before it,
        // which for the first line lies outside the text.
        if (end > start && text[end - 1] == '\r') end--;
        lines.emplace_back(text + start, end - start);
        start = i + 1;
    }
    if (start < len) {
        unsigned int end = len;
        if (text[end - 1] == '\r') end--;
        lines.emplace_back(text + start, end - start);
    }
}

// Empty pieces are skipped, so the trailing comma of vector2string adds no byte. Values keep their
// low 8 bits: "1,,300," gives 1 and 44.
void string2vector(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) {
            std::string piece = text.substr(start, comma - start);
            bytes.push_back((uint8_t)(strtoul(piece.c_str(), nullptr, 10) & 0xFF));
        }
        start = comma + 1;
    }
}

std::string vector2string(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        out += std::to_string(b);
        out += ',';
    }
    return out;
}

std::string get_exe_path() {
    char buf[1024];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as a
    // failure.
    if (n <= 0 || n >= (ssize_t)sizeof(buf)) return "";
    std::string path(buf, (size_t)n);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Only a successful lookup is cached; after a failure the next call tries again.
std::string current_dir() {
    static std::mutex m;
    static std::string cached;
    {
        std::lock_guard<std::mutex> lock(m);
        if (cached.empty()) cached = get_exe_path();
        if (!cached.empty()) return cached;
    }
    log_error_c(__FILE__, "get_exe_path err");
    char buf[512];
    if (!getcwd(buf, sizeof(buf))) return "";
    return buf;
}

// Creates one prefix per slash, then the whole path: "/a/b" makes "/a", then "/a/b". Starting at 1
// skips the leading slash, and accepting EEXIST lets repeated or concurrent calls succeed.
int make_dirs(const std::string& dir) {
    if (dir.empty()) return -1;
    for (size_t p = 1; p <= dir.size(); ++p) {
        if (p != dir.size() && dir[p] != '/') continue;
        std::string part = dir.substr(0, p);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}
