/*
 * Turns a text into a coloured bitmap in two passes over one buffer. The glyphs from
 * osd_shape_text are measured to get a width and a generous working height, their coverage is
 * drawn into all four bytes of each pixel, and the height is then cut or grown to what the glyphs
 * really used. The second pass reads the coverage back from the alpha byte and replaces it with
 * colour.
 */
#include "osd_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osd_font.h"
#include "text_convert.h"

namespace {

// Grows the data to n bytes, zeroing what lies beyond the old length.
bool resize_zeroed(axis::shared_buffer& b, uint64_t n) {
    // The old length has to be read before the resize, which changes it.
    const uint64_t old = b.length();
    if (!b.resize(n)) return false;
    if (n > old) memset(b.data() + old, 0, n - old);
    return true;
}

} // namespace

int txt_to_argb32(int font_size, const wchar_t* text, axis::shared_buffer& out, unsigned color, unsigned bcolor,
                  unsigned min_width) {
    std::vector<osd_glyph> glyphs;
    if (osd_shape_text(font_size, text, glyphs) != 0) return -1;

    int64_t M = 0, T = 0, W0 = 0;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const osd_glyph& g = glyphs[i];
        // A part below the baseline counts twice: 20 rows with a top of 15 give 20 + 5 = 25.
        M = std::max<int64_t>(M, int64_t(g.rows) + std::llabs(int64_t(g.rows) - g.top));
        T = i == 0 ? g.top : std::max<int64_t>(T, g.top);
        W0 += g.advance;
    }
    const int64_t m = M / 10;
    // A text 70 pixels wide gets 26 more and becomes 96; half of the padding goes to the left of
    // the text.
    const int64_t pad = W0 % 32 == 0 ? 0 : 32 - W0 % 32;
    const int64_t W = W0 + pad;
    const int64_t H0 = 2 * (M + m);
    // A negative text width compares as a huge unsigned value and is refused.
    const int64_t width = (W < 0 || W >= int64_t(min_width)) ? W : int64_t(min_width);

    out.meta[5] = static_cast<int32_t>(width);
    out.meta[6] = static_cast<int32_t>(H0);
    if (H0 == 0 || width <= 0 || uint64_t(width) * uint64_t(H0) * 4 > osd_text_max_bytes) return -1;
    const uint64_t stride = uint64_t(width) * 4;
    if (!out.resize(stride * H0)) return -1;
    memset(out.data(), 0, stride * H0);

    // Draw coverage; overlapping glyphs keep the larger value.
    int64_t pen = 0, B = 0;
    uint8_t* px = out.data();
    for (const osd_glyph& g : glyphs) {
        // The tallest glyph starts at row 2 * m and the others are lowered to share its baseline.
        const int64_t y = T - g.top + 2 * m;
        // B is the lowest glyph edge plus m, kept even so that H = B + 2 * m is even too. With M =
        // 25, m = 2, and one glyph of 20 rows and top 15, B is 22 and H is 26.
        B = std::max<int64_t>(B, g.rows + T - g.top + m);
        if (B & 1) ++B;
        // The length test keeps the row reads below inside the glyph's bitmap; a blank glyph draws
        // nothing but still moves the pen.
        if (g.bitmap.length() && g.rows > 0 && g.width > 0 &&
            g.bitmap.length() >= uint64_t(g.rows) * uint64_t(g.width)) {
            for (int64_t r = 0; r < g.rows; ++r) {
                const int64_t ty = y + r;
                if (ty < 0 || ty >= H0) continue;
                const uint8_t* src = g.bitmap.data() + r * g.width;
                for (int64_t k = 0; k < g.width; ++k) {
                    const int64_t x = pad / 2 + pen + g.left + k;
                    if (x < 0 || x >= width) continue;
                    uint8_t* p = px + ty * stride + x * 4;
                    const uint8_t c = src[k];
                    if (p[0] < c) p[0] = p[1] = p[2] = p[3] = c;
                }
            }
        }
        pen += g.advance;
    }

    const int64_t H = B + 2 * m;
    out.meta[6] = static_cast<int32_t>(H);
    if (H == 0) return -1;
    // Keep the announced height within the data when the final size is refused.
    if (uint64_t(width) * uint64_t(H) * 4 > osd_text_max_bytes || !resize_zeroed(out, stride * H)) {
        out.meta[6] = static_cast<int32_t>(H0);
        return -1;
    }

    px = out.data();
    const uint8_t tb = color & 0xFF, tg = (color >> 8) & 0xFF, tr = (color >> 16) & 0xFF;
    const unsigned bb = bcolor & 0xFF, bg = (bcolor >> 8) & 0xFF, br = (bcolor >> 16) & 0xFF;
    const bool no_background = bcolor == osd_transparent_bcolor;
    for (int64_t r = 0; r < H; ++r) {
        uint8_t* p = px + r * stride;
        for (int64_t x = 0; x < W; ++x, p += 4) {
            const unsigned a = p[3];
            if (no_background) {
                // The colour goes into every pixel, even where coverage is 0, and alpha keeps the
                // coverage, so soft edges carry the pure text colour.
                p[0] = tb;
                p[1] = tg;
                p[2] = tr;
            } else {
                // Coverage 0 gives the background and 255 the text colour; text 255 on background
                // 0 at coverage 128 gives 128.
                p[0] = static_cast<uint8_t>((bb * (255 - a) + tb * a) / 255);
                p[1] = static_cast<uint8_t>((bg * (255 - a) + tg * a) / 255);
                p[2] = static_cast<uint8_t>((br * (255 - a) + tr * a) / 255);
                p[3] = 255;
            }
        }
    }
    return 0;
}

int txt_to_argb32(int font_size, const char* text, axis::shared_buffer& out, unsigned color, unsigned bcolor,
                  unsigned min_width, const char* charset) {
    if (!text) return -1;
    std::wstring wide;
    if (string_to_wstring(std::string(text), wide, charset) != 0) return -1;
    return txt_to_argb32(font_size, wide.c_str(), out, color, bcolor, min_width);
}
