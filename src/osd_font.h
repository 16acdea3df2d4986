#pragma once
// Overlay text shaping: a wide text becomes a list of rendered glyphs in
// visual order. Latin and CJK runs are rendered per character through a
// chain of fallback faces, the complex scripts are shaped with HarfBuzz.
// Fonts come from runtime_dir() + "fonts/" and are opened once per process.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared_buffer.h"

struct osd_glyph {
    int32_t width = 0;    // coverage bitmap width in pixels
    int32_t rows = 0;     // coverage bitmap height in pixels
    int32_t left = 0;     // pen to the bitmap's left column
    int32_t top = 0;      // baseline up to the bitmap's top row
    int32_t advance = 0;  // pen movement in whole pixels
    axis::shared_buffer bitmap;  // rows * width bytes of coverage, top row first
};

// Script classes of the text splitter.
enum osd_script_class {
    osd_script_neutral = 0,
    osd_script_latin = 1,
    osd_script_cjk = 2,
    osd_script_arabic = 3,
    osd_script_hebrew = 4,
    // 5..16: Devanagari, Bengali, Gurmukhi, Gujarati, Tamil, Telugu, Kannada,
    // Malayalam, Thai, Lao, Myanmar, Khmer.
    osd_script_last = 16,
};

// CJK collection variants.
enum osd_cjk_variant { osd_cjk_sc = 0, osd_cjk_tc = 1, osd_cjk_jp = 2, osd_cjk_kr = 3 };

// The process-wide font cache. Every member and every FreeType/HarfBuzz call
// is guarded by the font lock that osd_shape_text holds.
struct osd_font_cache {
    static osd_font_cache& get();

    FT_Library library = nullptr;               // null when FreeType failed to start
    FT_Face cjk_faces[4] = {nullptr, nullptr, nullptr, nullptr};
    std::map<std::string, FT_Face> faces;       // by font file name; null = failed
    std::map<std::string, hb_font_t*> hb_fonts; // by font file name; null = failed
    int cjk_face_index[4] = {0, 1, 2, 3};
    bool cjk_face_index_scanned = false;

private:
    osd_font_cache();
};

// Clears `glyphs` and fills it with the glyphs of `text` (at most its first
// 1024 characters) in visual order. 0 on success (also for a null or empty
// text), -1 when FreeType is unavailable. `font_size` is in points at 96 dpi.
int osd_shape_text(int font_size, const wchar_t* text, std::vector<osd_glyph>& glyphs);

// Script class of one character (0 neutral .. 16).
int osd_script_class_of(wchar_t c);
// Font file of a class (1..16), e.g. "latin.otf"; null for other values.
const char* osd_font_file_of_class(int script_class);
// CJK variant preferred for the device language setting (g_sys.language).
int osd_cjk_variant_for_language(const std::string& language);

// fonts dir + file when readable, else fonts dir + the file's fallback name
// when that is readable, else fonts dir + file.
std::string osd_font_path(const char* file);

// The rest is called with the font lock held (inside osd_shape_text).
// Sets font_size points at 96 dpi; returns the face's pixels per em.
int osd_font_set_size(FT_Face face, int font_size);
// Copies the slot's rendered bitmap into a new glyph (top row first).
void osd_append_glyph(std::vector<osd_glyph>& glyphs, FT_GlyphSlot slot, int advance, int x_offset,
                      int y_offset);
// Renders count characters from text[start] one by one, class 1 or 2.
void osd_shape_run_by_char(int font_size, int script_class, const wchar_t* text, size_t start, size_t count,
                           std::vector<osd_glyph>& glyphs);
