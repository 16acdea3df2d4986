#pragma once
// Helpers of the overlay text tests: a fonts directory in the test root and
// reference glyphs rendered straight from a font file with our own FreeType
// library, to tell which face the renderer drew a character from.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>

#include "box_process.h"
#include "current_dir.h"
#include "osd_font.h"

inline std::string test_fonts_dir() { return runtime_dir() + "fonts/"; }

struct ref_glyph {
    int width = -1, rows = -1, left = 0, top = 0, advance = 0;
    std::string bitmap;
};

// Renders character c (or glyph index `glyph` when c is 0) of face `index` of
// `path` at `font_size` points, 96 dpi, the way the renderer does.
inline ref_glyph render_ref(const std::string& path, int index, int font_size, unsigned long c,
                            unsigned glyph = 0) {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    ref_glyph r;
    FT_Face face = nullptr;
    if (FT_New_Face(lib, path.c_str(), index, &face) != 0) return r;
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    FT_Set_Char_Size(face, 0, font_size * 64, 96, 96);
    int err = c ? FT_Load_Char(face, c, FT_LOAD_DEFAULT) : FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT);
    if (err == 0 && FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = face->glyph->bitmap;
        r.width = bm.width;
        r.rows = bm.rows;
        r.left = face->glyph->bitmap_left;
        r.top = face->glyph->bitmap_top;
        r.advance = face->glyph->advance.x >> 6;
        for (unsigned y = 0; y < bm.rows; ++y)
            r.bitmap.append(reinterpret_cast<const char*>(bm.buffer + y * bm.pitch), bm.width);
    }
    FT_Done_Face(face);
    return r;
}

inline std::string glyph_bytes(const osd_glyph& g) {
    return g.bitmap.length() ? std::string(reinterpret_cast<const char*>(g.bitmap.data()), g.bitmap.length())
                             : std::string();
}

inline bool same_glyph(const osd_glyph& g, const ref_glyph& r) {
    return g.width == r.width && g.rows == r.rows && g.left == r.left && g.top == r.top &&
           g.advance == r.advance && glyph_bytes(g) == r.bitmap;
}

inline bool same_glyph(const osd_glyph& a, const osd_glyph& b) {
    return a.width == b.width && a.rows == b.rows && a.left == b.left && a.top == b.top &&
           a.advance == b.advance && glyph_bytes(a) == glyph_bytes(b);
}
