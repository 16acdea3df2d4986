/*
 * Draws text rows into a one-bit image and leaves both texts and image as files under the
 * simulated root. The font is decompressed and parsed on first use, then shared for the life of
 * the process. oled_panel_show writes the texts and request counts, then asks oled_frame for the
 * picture, which maps a character through the font's code point table to a glyph and copies its
 * bytes. A missing font gives a dark frame instead of a failure.
 */
#include "board/oled_panel.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "current_dir.h"
#include "log.h"

const char* const oled_font_path = "/usr/share/consolefonts/Unifont-APL8x16.psf.gz";

namespace {

const unsigned panel_width = 128;
// Tested before a chunk is appended, so the result may pass 1 MiB by less than one 8192-byte
// buffer.
const size_t font_file_max = 1 << 20;

std::string read_gz(const std::string& path) {
    std::string out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[8192];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0 && out.size() < font_file_max) out.append(buf, size_t(n));
    gzclose(f);
    return out;
}

// Little-endian read that starts at the highest byte; the caller must ensure that at + 3 is inside
// d.
uint32_t le32(const std::string& d, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | uint8_t(d[at + k]);
    return v;
}

// Decodes one UTF-8 sequence at `at` (PSF2 tables); 0xFFFFFFFF when broken.
uint32_t utf8_at(const std::string& d, size_t& at) {
    const uint8_t c = uint8_t(d[at++]);
    // The lead byte's top bits give the number of continuation bytes; a stray continuation byte
    // gives -1.
    int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (more < 0) return 0xFFFFFFFF;
    // The shift leaves the lead byte's payload bits. For E2 82 AC, more is 2, the mask is 0x0F,
    // and the value grows 0x2, 0x82, 0x20AC.
    uint32_t v = more == 0 ? c : c & (0x3F >> more);
    for (int k = 0; k < more; ++k) {
        if (at >= d.size() || (uint8_t(d[at]) >> 6) != 2) return 0xFFFFFFFF;
        v = v << 6 | (uint8_t(d[at++]) & 0x3F);
    }
    return v;
}

} // namespace

bool console_font_load(const std::string& path, console_font& font) {
    const std::string d = read_gz(path);
    // Glyphs and mappings of an earlier load must not mix with the new ones.
    font = console_font();
    unsigned count = 0;
    size_t at = 0;
    bool psf2 = false, table = false;
    if (d.size() >= 4 && uint8_t(d[0]) == 0x36 && uint8_t(d[1]) == 0x04) {
        const uint8_t mode = uint8_t(d[2]);
        font.height = uint8_t(d[3]);
        count = (mode & 1) ? 512 : 256;
        table = (mode & 6) != 0;
        at = 4;
    } else if (d.size() >= 32 && le32(d, 0) == 0x864ab572) {
        const uint32_t header = le32(d, 8), flags = le32(d, 12), bytes = le32(d, 20), height = le32(d, 24),
                       width = le32(d, 28);
        count = le32(d, 16);
        // One byte per glyph line is assumed everywhere below, hence width 8 and as many bytes as
        // lines.
        if (width != 8 || bytes != height || header > d.size()) return false;
        font.height = height;
        table = (flags & 1) != 0;
        psf2 = true;
        at = header;
    } else {
        return false;
    }
    // The whole bitmap must be present before it is copied: 256 glyphs of 16 lines need 4096 bytes
    // after the header.
    if (font.height == 0 || font.height > 32 || count > 65536 || d.size() < at + size_t(count) * font.height) return false;
    font.glyphs.assign(d.begin() + long(at), d.begin() + long(at + size_t(count) * font.height));
    at += size_t(count) * font.height;
    if (!table) {
        // Without a table the glyph number is the code point, for the first 256 glyphs.
        for (unsigned g = 0; g < count && g < 256; ++g) font.unicode[g] = g;
        return true;
    }
    // Per glyph: its code points, then (in PSF1) 0xFFFE and sequences we do
    // not need, up to the terminator 0xFFFF (PSF1) or 0xFF (PSF2).
    for (unsigned g = 0; g < count && at < d.size(); ++g) {
        bool sequences = false;
        while (at < d.size()) {
            uint32_t cp;
            if (psf2) {
                if (uint8_t(d[at]) == 0xFF) { ++at; break; }
                if (uint8_t(d[at]) == 0xFE) { ++at; sequences = true; continue; }
                cp = utf8_at(d, at);
            } else {
                // A lone last byte cannot form a 16-bit entry and ends the table.
                if (at + 1 >= d.size()) { at = d.size(); break; }
                cp = uint8_t(d[at]) | uint32_t(uint8_t(d[at + 1])) << 8;
                at += 2;
                if (cp == 0xFFFF) break;
                if (cp == 0xFFFE) { sequences = true; continue; }
            }
            // emplace keeps the first glyph listed for a code point; later duplicates change
            // nothing.
            if (!sequences && cp != 0xFFFFFFFF) font.unicode.emplace(cp, g);
        }
    }
    return true;
}

const console_font* oled_font() {
    static console_font font;
    // The initializer runs once even with concurrent callers, so a failed load is logged once and
    // not retried.
    static const bool loaded = [] {
        if (console_font_load(oled_font_path, font)) return true;
        log_error_c(__FILE__, "oled: cannot read the font %s", oled_font_path);
        return false;
    }();
    return loaded ? &font : nullptr;
}

std::string oled_frame(const std::vector<std::string>& rows, const console_font* font) {
    const unsigned cell = 16, columns = panel_width / 8;
    const unsigned height = unsigned(rows.size()) * cell;
    // Eight pixels fill one byte, so a glyph line is one byte: four rows take 64 * 16 = 1024
    // bytes.
    std::string pixels(size_t(height) * columns, '\0');
    for (size_t r = 0; r < rows.size() && font; ++r) {
        for (unsigned c = 0; c < columns && c < rows[r].size(); ++c) {
            auto it = font->unicode.find(uint8_t(rows[r][c]));
            if (it == font->unicode.end()) it = font->unicode.find('?');
            if (it == font->unicode.end()) continue;
            // A taller font is cut to the cell; a shorter one leaves the lower lines dark.
            const unsigned lines = std::min(font->height, cell);
            for (unsigned y = 0; y < lines; ++y)
                pixels[(r * cell + y) * columns + c] = char(font->glyphs[size_t(it->second) * font->height + y]);
        }
    }
    return "P4\n" + std::to_string(panel_width) + " " + std::to_string(height) + "\n" + pixels;
}

void oled_panel_show(const std::string& name, const std::vector<std::string>& rows,
                     const std::vector<unsigned>& writes) {
    if (box_root().empty()) return;
    const std::string dir = box_path("/sim/board/");
    make_dirs(dir);
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) text += "row" + std::to_string(i) + "=" + rows[i] + "\n";
    text += "writes=";
    for (size_t i = 0; i < writes.size(); ++i) text += (i ? "," : "") + std::to_string(writes[i]);
    text += "\n";
    string2file_atomic(dir + name + ".rows", text, 0644);
    string2file_atomic(dir + name + ".pbm", oled_frame(rows, oled_font()), 0644);
}
