/*
 * Turns an uploaded picture into a stored overlay logo. store_uploaded_logo() tests the name, runs
 * the external converter, checks the resulting bitmap and the free space, and only then moves
 * bitmap and source into the configuration directory. Moves are renames where possible; across
 * file systems copy_file_replace() writes a temporary file and renames that. Old sources in other
 * formats go last, so a failed upload leaves them in place.
 */
#include "logo_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bmp_read.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log.h"
#include "shell.h"
#include "ssxxx_comm_sys.h"

namespace {

// Free bytes the configuration directory keeps beyond what a logo needs.
constexpr uint64_t k_space_reserve = 102400;
// The converter's answer is only searched for "success" and logged.
constexpr size_t k_converter_output_limit = 4096;

// What differs between the three source formats: the name test, where the
// converter writes, and the words of the log lines.
struct logo_kind {
    const char* word;       // "png" in "png logo saved ..."
    const char* converted;  // "PNG converted BMP" in "... format error"
    bool (*name_test)(const std::string&);
};

const logo_kind k_png = {"png", "PNG converted BMP", is_osd_logo_png_filename};
const logo_kind k_bmp = {"bmp", "BMP converted", is_osd_logo_bmp_filename};
const logo_kind k_jpg = {"jpg", "JPG converted BMP", is_osd_logo_jpg_filename};

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The suffix test is case-sensitive: "a.PNG" has no kind, and the upload ends with -6. ".jpeg"
// shares the entry of ".jpg".
const logo_kind* kind_of(const std::string& path) {
    if (ends_with(path, ".png")) return &k_png;
    if (ends_with(path, ".bmp")) return &k_bmp;
    if (ends_with(path, ".jpg") || ends_with(path, ".jpeg")) return &k_jpg;
    return nullptr;
}

// Where the converter writes: a BMP source must not be overwritten by its own
// conversion, so it gets a name of its own.
std::string converted_path(const logo_kind& kind, const std::string& path) {
    // Kinds are compared by address, which works because kind_of() returns pointers to the three
    // constants above.
    if (&kind == &k_bmp) return path + ".cvt";
    return osd_logo_cache_osd_filename(path);
}

// Bytes a move into `dir` must copy: the file's size when it lies on
// another file system, else nothing (a rename).
uint64_t bytes_to_copy(const std::string& path, const struct stat& dir) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev == dir.st_dev) return 0;
    return (uint64_t)st.st_size;
}

bool enough_space(const std::string& source, const std::string& converted) {
    struct stat dir;
    if (stat(config_dir().c_str(), &dir) != 0) return false;
    const uint64_t needed = bytes_to_copy(source, dir) + bytes_to_copy(converted, dir);
    const uint64_t free_bytes = dir_freespace_byte(config_dir().c_str());
    // The reserve is tested first because the unsigned subtraction would wrap below it. With
    // 150000 bytes free, 150000 - 102400 = 47600 may be used.
    return free_bytes >= k_space_reserve && free_bytes - k_space_reserve >= needed;
}

// The temporary copy is written, flushed and closed; false on any fault.
bool copy_into(FILE* in, int out_fd) {
    std::vector<char> block(65536);
    size_t n;
    while ((n = fread(block.data(), 1, block.size(), in)) > 0) {
        size_t done = 0;
        // write() may take only part of the block or be interrupted by a signal, so the loop
        // carries on from `done`.
        while (done < n) {
            ssize_t w = write(out_fd, block.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += (size_t)w;
        }
    }
    // fread() returns 0 at the end of the file and on a read error alike; ferror() tells them
    // apart. fsync() puts the data on storage before the caller renames the file into place.
    return !ferror(in) && fsync(out_fd) == 0;
}

} // namespace

bool copy_file_replace(const std::string& source, const std::string& target) {
    FILE* in = fopen(source.c_str(), "rb");
    if (!in) {
        log_error_c(__FILE__, "copy_file_replace open src %s fail", source.c_str());
        return false;
    }
    // Lying beside the target keeps the final rename() within one file system, where it replaces
    // the old file in one step. mkstemp() writes the chosen name into this string, which the later
    // steps use.
    std::string tmp = target + ".tmp.XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        log_error_c(__FILE__, "copy_file_replace create tmp for %s fail, errno=%d", target.c_str(), errno);
        fclose(in);
        return false;
    }
    // The copy keeps the source's permissions, as a rename would.
    struct stat st;
    if (fstat(fileno(in), &st) == 0) fchmod(fd, st.st_mode & 07777);
    bool ok = copy_into(in, fd);
    fclose(in);
    // close() stands first so that the descriptor is closed even after a failed copy; an error it
    // reports spoils the copy too.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        log_error_c(__FILE__, "copy_file_replace write tmp %s fail", tmp.c_str());
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), target.c_str()) != 0) {
        log_error_c(__FILE__, "copy_file_replace rename %s to %s fail, errno=%d", tmp.c_str(), target.c_str(),
                    errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool move_file(const std::string& source, const std::string& target) {
    if (rename(source.c_str(), target.c_str()) == 0) return true;
    // EXDEV means that the paths lie on different file systems, the one rename failure a copy can
    // get round. errno is read before another call can change it.
    if (errno != EXDEV) {
        log_error_c(__FILE__, "move %s to %s fail, errno=%d", source.c_str(), target.c_str(), errno);
        return false;
    }
    if (!copy_file_replace(source, target)) return false;
    // The target is complete by now, so a source that cannot be deleted is logged and the move
    // still counts as done.
    if (unlink(source.c_str()) != 0)
        log_error_c(__FILE__, "unlink moved src %s fail, errno=%d", source.c_str(), errno);
    return true;
}

void delete_stale_logo_sources(const std::string& name) {
    const std::string base = osd_logo_base_name(name);
    for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp"}) {
        const std::string file = base + ext;
        // The file just stored can be one of the four candidates and must stay.
        if (file == name) continue;
        const std::string path = config_dir() + file;
        if (unlink(path.c_str()) == 0)
            log_info_c(__FILE__, "delete stale source logo %s", path.c_str());
        else if (errno != ENOENT)
            log_error_c(__FILE__, "delete stale source logo %s fail, errno=%d", path.c_str(), errno);
    }
}

int store_uploaded_logo(const std::string& temp_path) {
    const size_t cut = temp_path.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? temp_path : temp_path.substr(cut + 1);
    const logo_kind* kind = kind_of(temp_path);
    if (!kind || !kind->name_test(name)) {
        log_error_c(__FILE__, "unsupported %s logo filename %s", kind ? kind->word : "", name.c_str());
        return -6;
    }
    const std::string converted = converted_path(*kind, temp_path);

    std::string output;
    // Success is judged by the converter's text alone, not by an exit status. Whatever it wrote is
    // removed when the word is missing.
    system_result(png2bmp_command(temp_path, converted), output, k_converter_output_limit);
    if (output.find("success") == std::string::npos) {
        log_error_c(__FILE__, "png2bmp failed for %s: %s", temp_path.c_str(), output.c_str());
        unlink(converted.c_str());
        return -1;
    }

    long width = 0, height = 0, bits = 0;
    if (!check_bmp(width, height, bits, converted.c_str())) {
        log_error_c(__FILE__, "%s format error %s", kind->converted, converted.c_str());
        unlink(converted.c_str());
        return -11;
    }
    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    // Widened before multiplying, since long may have 32 bits: 50000 x 50000 is 2500000000, more
    // than the 2147483647 such a long can hold.
    if ((uint64_t)width * (uint64_t)height > (uint64_t)caps.logo_pixel_limit) {
        log_error_c(__FILE__, "%s resolution exceeds limit %ldx%ld", kind->converted, width, height);
        unlink(converted.c_str());
        return -8;
    }

    const std::string osd = config_dir() + osd_logo_cache_osd_filename(name);
    const std::string source = config_dir() + name;
    // Checked before the first move, so a shortage is found while the stored logo is still
    // untouched.
    if (!enough_space(temp_path, converted)) {
        log_error_c(__FILE__, "storage space not enough for %s logo %s", kind->word, name.c_str());
        unlink(converted.c_str());
        return -10;
    }

    // The bitmap goes first and the source follows only when it arrived, so a new source is not
    // stored without its bitmap.
    const bool osd_ok = move_file(converted, osd);
    const bool source_ok = osd_ok && move_file(temp_path, source);
    if (!source_ok) {
        log_error_c(__FILE__, "%s logo save failed %s_ok=0 osd_ok=%d", kind->word, kind->word, osd_ok ? 1 : 0);
        // A BMP source's bitmap is not kept without its source.
        if (osd_ok && kind == &k_bmp) unlink(osd.c_str());
        return -1;
    }
    // Waits for both moves, because until then the old source may be the only one that is stored.
    delete_stale_logo_sources(name);
    log_info_c(__FILE__, "%s logo saved %s and %s", kind->word, source.c_str(), osd.c_str());
    // Has the system write out its buffers before 100 reports the logo as stored.
    box_system("sync");
    return 100;
}
