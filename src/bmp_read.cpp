/*
 * Checks logo file names and loads bitmap files into 32-bit pixel buffers for the overlay.
 * load_logo ties the parts together: it reduces a name to its base, looks for a matching .osd and
 * then a .bmp file in the configuration directory, lets check_bmp validate the header, sizes the
 * buffer and calls the reader for 24 or 32 bits. The readers open the file again and rely on the
 * dimensions that check_bmp accepted. Their output has its top row first, whichever way the file
 * stores its rows.
 */
#include "bmp_read.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "current_dir.h"
#include "log.h"
#include "shell.h"
#include "ssxxx_comm_sys.h"

namespace {

constexpr unsigned long bmp_header_size = 54;
// Decoded size above which a header is refused: a few bytes of header must
// not make the reader reserve and clear gigabytes.
constexpr uint64_t bmp_max_pixels_bytes = 64ull * 1024 * 1024;

bool ends_with(const std::string& s, const char* suffix) {
    // The length test must come first, since the subtraction would wrap for a name shorter than
    // the suffix.
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

const char* const logo_extensions[] = {".png", ".bmp", ".jpg", ".jpeg"};

int32_t le32(const unsigned char* p) {
    // The bytes are joined as unsigned values, so shifting the top one into the sign bit is well
    // defined; the cast then restores negative heights.
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Opens the file and reads its header; null when either fails.
FILE* open_bmp(const char* path, unsigned char* header) {
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    // On success the file stands at byte 54, from where both readers take the first pixel row.
    if (fread(header, 1, bmp_header_size, f) != bmp_header_size) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// Buffer row for file row r: BMP rows run bottom up unless the height is negative.
int target_row(int r, int height, bool bottom_up) { return bottom_up ? height - 1 - r : r; }

} // namespace

bool is_osd_logo_filename(const std::string& name) {
    // The shortest name that can pass is "logo" plus a four-character extension, such as
    // "logo.png". Prefix and extension are case-sensitive.
    if (name.size() < 8 || name.size() > 128) return false;
    if (name.compare(0, 4, "logo") != 0) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok) return false;  // also refuses '/' and '\'
    }
    for (const char* ext : logo_extensions)
        if (ends_with(name, ext)) return true;
    return false;
}

bool is_osd_logo_png_filename(const std::string& name) {
    return is_osd_logo_filename(name) && ends_with(name, ".png");
}

bool is_osd_logo_bmp_filename(const std::string& name) {
    return is_osd_logo_filename(name) && ends_with(name, ".bmp");
}

bool is_osd_logo_jpg_filename(const std::string& name) {
    return is_osd_logo_filename(name) && (ends_with(name, ".jpg") || ends_with(name, ".jpeg"));
}

// Drops the directory, with either kind of slash, and one known extension: "/x/logo1.osd" gives
// "logo1". The list includes .osd, which logo_extensions does not, so a cached file maps to the
// same base as its source.
std::string osd_logo_base_name(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const char* ext : {".jpeg", ".png", ".bmp", ".jpg", ".osd"}) {
        if (ends_with(base, ext)) return base.substr(0, base.size() - strlen(ext));
    }
    return base;
}

// "logo1.jpeg" becomes "logo1.osd". A directory in front is kept, and a name without a logo
// extension comes back unchanged.
std::string osd_logo_cache_osd_filename(const std::string& name) {
    for (const char* ext : logo_extensions) {
        if (ends_with(name, ext)) return name.substr(0, name.size() - strlen(ext)) + ".osd";
    }
    return name;
}

// Only `b` has to be a valid logo name; `a` may be a path or a cached file, so "/x/logo1.osd"
// matches "logo1.png".
bool osd_logo_same_asset(const std::string& a, const std::string& b) {
    if (a.empty() || !is_osd_logo_filename(b)) return false;
    return osd_logo_base_name(a) == osd_logo_base_name(b);
}

std::string png2bmp_command(const std::string& in, const std::string& out) {
    // The directory and program name are joined without a separator, so current_dir() has to end
    // in one.
    return current_dir() + "png2bmp " + shell_quote(in) + " " + shell_quote(out) + " 5";
}

// Returns the whole file, or an empty buffer on failure. An empty file looks the same, so callers
// test the length.
axis::shared_buffer file2share_buffer(const char* path) {
    axis::shared_buffer out;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) return out;
    platform_capabilities caps;
    GetPlatformCapabilities(caps);
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    // The size is checked before any memory is reserved; a file of exactly the limit is already
    // refused.
    if (size < 0 || size >= caps.file_buffer_limit || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return out;
    }
    axis::shared_buffer data;
    // A short read counts as failure, so a partly filled buffer is never returned.
    if (!data.resize(static_cast<uint64_t>(size)) ||
        (size > 0 && fread(data.data(), 1, static_cast<size_t>(size), f) != static_cast<size_t>(size))) {
        fclose(f);
        return out;
    }
    fclose(f);
    return data;
}

// Writes the three results only when every check has passed. The height comes back positive; the
// readers take the row direction from the header again.
bool check_bmp(const unsigned char* data, unsigned long length, long& width, long& height, long& bits) {
    if (!data || length < bmp_header_size || le16(data) != 0x4D42) {
        LOGE("not bitmap file");
        return false;
    }
    int b = le16(data + 28);
    if (b != 24 && b != 32) {
        LOGE("bitmap format(%d) not supported!", b);
        return false;
    }
    if (le32(data + 30) != 0) {
        LOGE("not support compressed bitmap file!");
        return false;
    }
    int64_t w = le32(data + 18);
    int64_t h = le32(data + 22);
    if (h == 0 || w < 1) {
        LOGE("bitmap size %lld x %lld not supported", static_cast<long long>(w), static_cast<long long>(h));
        return false;
    }
    if (h < 0) h = -h;  // 64-bit: INT32_MIN stays representable
    // Counts four bytes per pixel for 24-bit files too, because they are expanded to 32 bits. 4096
    // x 4096 gives exactly 64 MiB and passes, 4097 x 4096 does not. The largest header values
    // still fit the unsigned 64-bit product.
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 > bmp_max_pixels_bytes) {
        LOGE("bitmap size %lld x %lld too large", static_cast<long long>(w), static_cast<long long>(h));
        return false;
    }
    width = static_cast<long>(w);
    height = static_cast<long>(h);
    bits = b;
    LOGI("bitmap %ld x %ld", width, height);
    return true;
}

bool check_bmp(long& width, long& height, long& bits, const char* path) {
    axis::shared_buffer file = file2share_buffer(path);
    if (file.length() == 0) {
        LOGE("check_bmp fopen %s error", path ? path : "");
        return false;
    }
    LOGD("bmp fopen %s ok", path);
    return check_bmp(file.data(), file.length(), width, height, bits);
}

// `data` must have room for width * height * 4 bytes, and the width must be that of the file,
// since the row length is derived from it. Returns -1 only when the header cannot be read; missing
// pixels are not reported.
int bmp24_read_by32(unsigned char* data, int width, int height, const char* path) {
    unsigned char header[bmp_header_size];
    FILE* f = path ? open_bmp(path, header) : nullptr;
    if (!f) return -1;
    if (!data || width < 1 || height < 1) {
        fclose(f);
        return 0;
    }
    const bool bottom_up = le32(header + 22) > 0;
    // File rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    const size_t row_bytes = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
    memset(data, 0, static_cast<size_t>(width) * height * 4);
    std::vector<unsigned char> row(row_bytes);
    for (int r = 0; r < height; ++r) {
        size_t got = fread(row.data(), 1, row_bytes, f);
        unsigned char* dst = data + static_cast<size_t>(target_row(r, height, bottom_up)) * width * 4;
        // Counts whole pixels only. The clamp keeps padding out: at width 3 a row has 12 bytes,
        // which would otherwise pass for a fourth pixel and write beyond the row.
        size_t pixels = std::min(got / 3, static_cast<size_t>(width));
        for (size_t x = 0; x < pixels; ++x) {
            dst[x * 4 + 0] = row[x * 3 + 0];
            dst[x * 4 + 1] = row[x * 3 + 1];
            dst[x * 4 + 2] = row[x * 3 + 2];
            dst[x * 4 + 3] = 255;
        }
        if (got < row_bytes) break;  // short file: the rest stays transparent
    }
    fclose(f);
    return 0;
}

// Same contract as the 24-bit reader. Rows of four-byte pixels need no padding, so they are read
// straight into their place in the buffer.
int bmp32_read(unsigned char* data, int width, int height, const char* path) {
    unsigned char header[bmp_header_size];
    FILE* f = path ? open_bmp(path, header) : nullptr;
    if (!f) return -1;
    if (!data || width < 1 || height < 1) {
        fclose(f);
        return 0;
    }
    const bool bottom_up = le32(header + 22) > 0;
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    memset(data, 0, row_bytes * height);
    // Alpha is judged over the pixels the file provided: a file whose alpha
    // is all zero was written without alpha and is opaque.
    std::vector<std::pair<unsigned char*, size_t>> read_spans;
    bool any_alpha = false;
    for (int r = 0; r < height; ++r) {
        unsigned char* dst = data + static_cast<size_t>(target_row(r, height, bottom_up)) * row_bytes;
        size_t got = fread(dst, 1, row_bytes, f);
        size_t pixels = got / 4;
        memset(dst + pixels * 4, 0, row_bytes - pixels * 4);  // no half pixels
        read_spans.emplace_back(dst, pixels);
        // One nonzero alpha anywhere is enough to keep the alpha values of the whole file; the
        // scan stops at the first.
        for (size_t x = 0; x < pixels && !any_alpha; ++x) any_alpha = dst[x * 4 + 3] != 0;
        if (got < row_bytes) break;
    }
    fclose(f);
    // Only pixels that were read become opaque, so the rows missing from a short file stay
    // transparent.
    if (!any_alpha) {
        for (auto& span : read_spans)
            for (size_t x = 0; x < span.second; ++x) span.first[x * 4 + 3] = 255;
    }
    return 0;
}

void load_logo(axis::shared_buffer& out, const char* name) {
    // Cleared first, so a caller that finds no usable file sees a size of 0 x 0 and not that of an
    // earlier logo.
    out.meta[5] = 0;
    out.meta[6] = 0;
    const std::string base = osd_logo_base_name(name ? name : "");
    std::string path = config_dir() + base + ".osd";
    long width = 0, height = 0, bits = 0;
    // The .osd file goes through the same bitmap check, and one that is missing or refused falls
    // back to the .bmp of the same base name.
    if (!check_bmp(width, height, bits, path.c_str())) {
        path = config_dir() + base + ".bmp";
        if (!check_bmp(width, height, bits, path.c_str())) return;
    }
    out.meta[5] = static_cast<int32_t>(width);
    out.meta[6] = static_cast<int32_t>(height);
    if (out.resize(static_cast<uint64_t>(width) * height * 4)) {
        // check_bmp lets through only 24 and 32 bits, so the other branch means 32.
        if (bits == 24)
            bmp24_read_by32(out.data(), width, height, path.c_str());
        else
            bmp32_read(out.data(), width, height, path.c_str());
    }
    LOGI("bmp %s:%ld x %ld", path.c_str(), width, height);
}
