#pragma once
// Overlay text to a 32-bit bitmap: shaped glyphs laid out, anti-aliased and
// coloured. Result in out's data: width x height pixels, rows top first,
// bytes blue, green, red, alpha; meta[5] = width, meta[6] = height (always
// even; the width is the text width rounded up to 32, at least min_width).
#include "shared_buffer.h"

// Background colour value meaning "no background": only the text is opaque.
constexpr unsigned osd_transparent_bcolor = 0xF1F1F1;
// Largest bitmap produced, in bytes.
constexpr unsigned long long osd_text_max_bytes = 64ull * 1024 * 1024;

// Colours are 0xRRGGBB. 0 when a bitmap was produced, -1 otherwise (no
// glyphs, no fonts, over the size limit, out of memory).
int txt_to_argb32(int font_size, const wchar_t* text, axis::shared_buffer& out, unsigned color, unsigned bcolor,
                  unsigned min_width);
// The same for a text in character set `charset` (e.g. "utf-8"); -1 when the
// text cannot be converted. Characters outside the basic plane arrive as two
// UTF-16 surrogate units.
int txt_to_argb32(int font_size, const char* text, axis::shared_buffer& out, unsigned color, unsigned bcolor,
                  unsigned min_width, const char* charset);
