#pragma once
// What the simulated board's OLED text panels show, as files a test reads:
// $BOX_ROOT/sim/board/<panel>.rows (lines "row0=" ... with the current texts
// and "writes=a,b,..." counting the requests per row) and the frame
// $BOX_ROOT/sim/board/<panel>.pbm (binary PBM, 128 pixels wide, 16 pixel rows
// per text row, 1 = lit), drawn with the 8x16 console font of psf-unifont.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A PSF (version 1 or 2) console font of 8-pixel-wide glyphs.
struct console_font {
    unsigned height = 0;
    std::vector<uint8_t> glyphs;          // `height` bytes per glyph
    std::map<uint32_t, unsigned> unicode; // code point -> glyph
};
// Reads a gzip-compressed (or plain) PSF file; false when it is not one.
bool console_font_load(const std::string& path, console_font& font);
// The panels' font, loaded once; null when it cannot be read.
const console_font* oled_font();
extern const char* const oled_font_path;

// The P4 frame of `rows` (16 characters each, the bytes read as code
// points, "?" for a character the font lacks).
std::string oled_frame(const std::vector<std::string>& rows, const console_font* font);

// Writes both files of panel `name` ("oled12864").
void oled_panel_show(const std::string& name, const std::vector<std::string>& rows,
                     const std::vector<unsigned>& writes);
