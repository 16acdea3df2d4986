/*
 * Measures the record storage, keeps the last figures for other threads and derives g_sys.full
 * from them; when space runs short and overwriting is allowed, it unlinks old recordings and
 * measures again. Deletions run between storage_write_hold and storage_write_release. One
 * directory listing, sorted oldest first, feeds both that deletion and the XML lists. The name
 * rules form layers: is_record_file is the widest, is_recorder_file narrows it to names that may
 * be deleted in bulk, and is_safe_record_filename guards names handed in by a caller.
 */
#include "diskfiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk.h"
#include "disk_enumerator.h"
#include "disk_writer.h"
#include "log.h"
#include "redact.h"
#include "shell.h"
#include "xml_writer.h"

namespace {

// Two independent atomics, so a reader that comes between the two stores of update_space can pair
// a new size with the previous free figure.
std::atomic<uint32_t> g_totalspace{0};
std::atomic<uint32_t> g_freespace{0};

bool measure(const char* path, struct statvfs& st) {
    return path && device::block().statvfs(appliance_path(path), st) == 0;
}

// statvfs counts blocks in units of f_frsize; where that is 0, f_bsize stands in.
uint64_t fragment(const struct statvfs& st) { return st.f_frsize ? st.f_frsize : st.f_bsize; }

// Consumes exactly `n` digits at p.
bool digits(const char*& p, int n) {
    // The terminating NUL is no digit, so a short string ends the loop before p can run past it.
    for (int i = 0; i < n; i++, p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// One or two digits.
bool short_number(const char*& p) {
    if (*p < '0' || *p > '9') return false;
    p++;
    // Takes two digits at most: of "123" the "3" stays at p, and the caller's next comparison
    // refuses it.
    if (*p >= '0' && *p <= '9') p++;
    return true;
}

bool ends_with(const char* name, const char* suffix) {
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

// Well-formed UTF-8 without control characters, surrogates, U+FFFE and
// U+FFFF: text an XML reader gives back unchanged.
bool xml_text(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) return false;
            p++;
            continue;
        }
        // Gives the number of continuation bytes, or -1 for a byte that cannot start a character.
        // For C3 A9, more is 1, the mask 0x1F leaves 3, and (3 << 6) | 0x29 gives U+00E9. The
        // length test refuses a sequence cut off by the end of the text before p[i] is read.
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        if (more < 0 || c > 0xF4 || end - p <= more) return false;
        uint32_t cp = c & (0x3F >> more);
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point that needs each length, which refuses overlong forms: C0 AF
        // would decode to 0x2F, below the 0x80 that two bytes require.
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        p += more + 1;
    }
    return true;
}

void store_free(uint32_t free_mib) { g_freespace.store(free_mib); }

// Deletes old recordings when allowed, then tells whether the free space
// measured afterwards is enough.
bool overwrite_for_space() {
    if (!g_sys.disk_overwrite_oldest) return false;
    // The result is ignored on purpose of the rule below: an unlinked file that is still open
    // keeps its blocks until the last close, so only a new measurement shows what was gained.
    free_record_files(record_free_target_bytes);
    const uint32_t free_mib = dir_freespace(disk_dir().c_str());
    store_free(free_mib);
    return free_mib >= record_space_enough_mib;
}

} // namespace

bool file_exist(const char* path) { return path && access(path, F_OK) == 0; }

namespace {
std::atomic<int> g_downloads{0};
} // namespace

std::shared_ptr<FILE> open_record_download(const std::string& path, uint64_t& size) {
    // The storage may be a share where anyone can plant a link or a pipe.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f = fdopen(fd, "rb");
    if (!f) {
        // Without a FILE the descriptor still belongs to this function; after a successful fdopen,
        // fclose closes it.
        close(fd);
        return nullptr;
    }
    // The size at the moment of opening; on failure the caller's variable stays untouched.
    size = uint64_t(st.st_size);
    ++g_downloads;
    // The deleter runs when the last copy of the handle goes, and also if building the shared_ptr
    // throws, so the count raised above is always taken back.
    return std::shared_ptr<FILE>(f, [](FILE* open_file) {
        fclose(open_file);
        --g_downloads;
    });
}

int record_downloads() { return g_downloads.load(); }

bool file_has_content(const char* path, unsigned long min_bytes) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts. With min_bytes 0 an empty
    // regular file passes.
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size >= min_bytes;
}

uint64_t dir_freespace_byte(const char* path) {
    struct statvfs st;
    if (!measure(path, st)) return 0;
    return (uint64_t)st.f_bavail * fragment(st);
}

// The shift rounds down: one byte less than 300 MiB reads as 299 and so falls below
// record_space_enough_mib.
uint32_t dir_freespace(const char* path) { return (uint32_t)(dir_freespace_byte(path) >> 20); }

uint32_t dir_totalspace(const char* path) {
    struct statvfs st;
    if (!measure(path, st)) return 0;
    return (uint32_t)(((uint64_t)st.f_blocks * fragment(st)) >> 20);
}

uint32_t disk_totalspace() { return g_totalspace.load(); }

uint32_t disk_freespace() { return g_freespace.load(); }

int update_space() {
    const uint32_t total = dir_totalspace(disk_dir().c_str());
    const uint32_t free_mib = dir_freespace(disk_dir().c_str());
    g_totalspace.store(total);
    store_free(free_mib);
    // The size is tested first, so a storage of 800 MiB is full however much is free, and nothing
    // is deleted from it. A failed measurement gives 0 and ends here as well. With 32000 MiB in
    // total and 250 free, the last branch decides: freeing 1024 MiB brings about 1274, which is
    // enough.
    if (total < record_storage_min_mib)
        g_sys.full = 1;
    else if (free_mib >= record_space_enough_mib)
        g_sys.full = 0;
    else
        g_sys.full = overwrite_for_space() ? 0 : 1;
    return g_sys.full ? -1 : 0;
}

int update_space_schedule() {
    const uint32_t free_mib = dir_freespace(disk_dir().c_str());
    store_free(free_mib);
    // `full` stays as it is here: clearing it would undo the mark that update_space gave a storage
    // of, say, 800 MiB with 700 free.
    if (free_mib >= record_space_enough_mib) return 0;
    if (overwrite_for_space()) {
        g_sys.full = 0;
        return 0;
    }
    g_sys.full = 1;
    return -1;
}

bool free_record_files(long limit_bytes) {
    std::set<std::string> open_files;
    // Collects the full paths of the recordings being written, which the other overload then
    // passes over.
    get_active_record_files(open_files);
    return free_record_files(limit_bytes, open_files);
}

bool free_record_files(long limit_bytes, const std::set<std::string>& open_files) {
    if (!g_sys.disk_mount) return true;
    std::vector<record_file> files;
    list_dir_files(disk_dir(), files);
    long long freed = 0;
    // Each path from here on reaches the release at the end; a return added in between would leave
    // the hold in place.
    storage_write_hold();
    for (const record_file& f : files) {
        // The list shows every record file; only the recorder's own are ours to delete.
        if (!is_recorder_file(f.name.c_str())) continue;
        const std::string path = disk_dir() + f.name;
        // The comparison is textual, so the set must spell its paths exactly as disk_dir()
        // followed by the name.
        if (open_files.count(path)) {
            log_info_c(__FILE__, "skip in-progress record file %s", path.c_str());
            continue;
        }
        log_info_c(__FILE__, "rm %s size:%lld Mbyte", path.c_str(), (long long)(f.size / 1048576));
        // A file that cannot be removed adds nothing to the total, and the next oldest is tried.
        if (unlink(path.c_str()) != 0) continue;
        freed += (long long)f.size;
        // Strictly more than the limit: with files of 400 MiB and a limit of 1024 MiB, two give
        // 800 and the third gives 1200, which ends the loop. The last file can therefore overshoot
        // the limit by almost its whole size.
        if (freed > limit_bytes) break;
    }
    log_info_c(__FILE__, "rm total size:%lld Mbyte", freed / 1048576);
    storage_write_release();
    return freed > limit_bytes;
}

void rm_record_file() {
    storage_write_hold();
    int removed = 0;
    if (DIR* dir = opendir(disk_dir().c_str())) {
        while (struct dirent* e = readdir(dir)) {
            if (!is_recorder_file(e->d_name)) continue;
            const std::string path = disk_dir() + e->d_name;
            struct stat st;
            // lstat looks at the entry itself, so a symbolic link or a directory that bears a
            // recorder name is left in place.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) removed++;
        }
        closedir(dir);
    }
    log_info_c(__FILE__, "removed %d record files", removed);
    storage_write_release();
}

void rm_record_file(const std::string& name) {
    // The check refuses separators, so the joined path cannot leave the record directory.
    if (!is_safe_record_filename(name)) {
        log_error_c(__FILE__, "Invalid filename: %s", printable(name, 256).c_str());
        return;
    }
    const std::string path = disk_dir() + name;
    log_info_c(__FILE__, "Removing file: %s", path.c_str());
    storage_write_hold();
    if (unlink(path.c_str()) != 0) log_error_c(__FILE__, "Failed to remove file %s: %s", path.c_str(), strerror(errno));
    storage_write_release();
}

bool is_snapshot_file(const char* name) {
    if (!name) return false;
    const char* p = name;
    // Each step moves p only after the one before it matched. In "20240131_235959_1_02.jpg" this
    // line consumes everything through "1"; the second number and the suffix are left for the
    // lines below. When `*p++` meets the terminating NUL, the function returns before p is read
    // again.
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
    // The unsigned type matters: as signed chars, the bytes of a UTF-8 name would be negative and
    // fall under the control byte test. An embedded NUL is refused here too, so c_str() below
    // shows the whole name.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return is_record_file(name.c_str());
}

bool is_recorder_file(const char* name) {
    if (!name) return false;
    if (is_snapshot_file(name)) return true;
    const char* p = name;
    if (!digits(p, 8) || *p++ != '_' || !digits(p, 6)) return false;
    // Zero, one or two groups: "20240131_235959.ts" skips the loop and "20240131_235959_1_12.mp4"
    // runs it twice. A third group stays unread and fails the suffix comparison.
    for (int i = 0; i < 2 && *p == '_'; i++) {
        p++;
        if (!short_number(p)) return false;
    }
    return strcmp(p, ".ts") == 0 || strcmp(p, ".mp4") == 0;
}

bool record_file_sort(const record_file& a, const record_file& b) { return a.mtime < b.mtime; }

void list_dir_files(const std::string& dir, std::vector<record_file>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // Marks where this call's entries begin, so that the sort leaves what the caller already had
    // in `out` untouched.
    const size_t first = out.size();
    while (struct dirent* e = readdir(d)) {
        // d_type may be DT_UNKNOWN on some file systems, so it only saves a stat for known
        // directories; the S_ISDIR test below settles the rest.
        if (e->d_type == DT_DIR || !is_record_file(e->d_name)) continue;
        struct stat st;
        // A link whose target is gone, or a file deleted since readdir returned it, fails here and
        // is skipped.
        if (stat((dir + e->d_name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        out.push_back(record_file{e->d_name, (uint64_t)st.st_size, st.st_mtime});
    }
    closedir(d);
    std::sort(out.begin() + (long)first, out.end(), [](const record_file& a, const record_file& b) {
        return record_file_sort(a, b) || (!record_file_sort(b, a) && a.name < b.name);
    });
}

std::string file_local_time(long t) {
    time_t tt = (time_t)t;
    struct tm tm;
    // Fails when the year does not fit struct tm; the XML list then carries an empty time.
    if (!localtime_r(&tt, &tm)) return "";
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string percent_encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Works byte by byte: a space becomes "%20", and the two bytes C3 A9 become "%C3%A9". The
        // unsigned type keeps c >> 4 within 0..15, the range of the hex table.
        if (isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string record_files_xml(const std::vector<record_file>& files) {
    std::string out = "<record_files>\r\n";
    for (const record_file& f : files) {
        // A name no download could take, or no XML reader give back, stays out.
        if (!is_safe_record_filename(f.name) || !xml_text(f.name)) continue;
        out += "<file>\r\n";
        out += "<name>" + xml_replace(f.name) + "</name>\r\n";
        out += "<size>" + std::to_string(f.size) + "</size>\r\n";
        out += "<time>" + xml_replace(file_local_time((long)f.mtime)) + "</time>\r\n";
        out += "<url>" + xml_replace("/disk/" + percent_encode(f.name)) + "</url>\r\n";
        out += "</file>\r\n";
    }
    out += "</record_files>\r\n";
    return out;
}

std::string record_files_xml() {
    std::vector<record_file> files;
    list_dir_files(disk_dir(), files);
    return record_files_xml(files);
}

void cached_files_xml(std::stringstream& out) {
    std::vector<record_file> files;
    list_dir_files(fmp4_dir(), files);
    struct stream_cache {
        bool has_prefix = false;
        std::string prefix;
        uint64_t count = 0, bytes = 0;
    } streams[16];
    for (int k = 0; k < 16; k++) {
        // "/0.m3u8" names the files "0..."; an empty URI names none.
        std::string uri = g_group[k / 4].stream[k % 4].http_hls_fmp4_uri.get();
        if (uri.empty()) continue;
        uri.erase(0, 1);
        // Cuts the five characters of ".m3u8": "/12.m3u8" has become "12.m3u8", and erasing from
        // position 2 leaves "12". The guard keeps size() - 5 from wrapping around on a shorter
        // text.
        if (uri.size() > 4) uri.erase(uri.size() - 5);
        streams[k].has_prefix = true;
        streams[k].prefix = uri;
    }
    for (const record_file& f : files) {
        for (stream_cache& s : streams) {
            if (!s.has_prefix || f.name.compare(0, s.prefix.size(), s.prefix) != 0) continue;
            s.count++;
            s.bytes += f.size;
            // The first stream whose prefix fits takes the file, so its bytes are counted once.
            break;
        }
    }
    out << "<hls_mp4_cache>\r\n";
    // Streams without a URI are written too, with zeros, so the list has 16 entries whatever is
    // configured.
    for (int k = 0; k < 16; k++) {
        out << "<stream id='" << k << "'>\r\n";
        out << "<list_size>" << streams[k].count << "</list_size>\r\n";
        out << "<cached_size>" << streams[k].bytes << "</cached_size>\r\n";
        out << "</stream>\r\n";
    }
    out << "</hls_mp4_cache>\r\n";
}

void disks_xml(std::stringstream& out) {
    out << "<disk_list>\r\n" << g_storage_enumerator().to_xml(false) << "</disk_list>\r\n";
}
