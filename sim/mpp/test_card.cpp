/*
 * Builds each frame by constructing a picture from a cached background of bars and painting over
 * it in a fixed order: grey band, moving block, grain, text box, text. Later layers overwrite
 * earlier ones, so the box has to come before its text. The backgrounds, kept per size behind a
 * mutex, are the one piece of shared state; block position, grain and text follow from the
 * arguments alone, so equal arguments give equal frames. The drawing helpers clip to the picture,
 * so callers may pass rectangles or text that run over an edge.
 */
#include "mpp/test_card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace mpp {

namespace {

// 5 x 7 glyphs, one byte a row, bit 4 leftmost.
struct glyph {
    char c;
    uint8_t rows[7];
};
// Reading a row: 0x11 is 10001 in binary, so it lights the first and last of the five columns.
const glyph font[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}}, {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}}, {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}},
};

// Returns null for a character without a glyph, the space among them; draw_text then leaves a gap
// of normal width.
const uint8_t* find_glyph(char c) {
    for (const auto& g : font)
        if (g.c == c) return g.rows;
    return nullptr;
}

// 75% colour bars: white, yellow, cyan, green, magenta, red, blue, black.
const uint32_t bars[8] = {0xbfbfbf, 0xbfbf00, 0x00bfbf, 0x00bf00, 0xbf00bf, 0xbf0000, 0x0000bf, 0x000000};

// Bars depend only on the size: drawn once per size and copied.
std::mutex g_bg_mutex;
std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<const picture>> g_backgrounds;

// The lock is held while drawing, so two threads asking for a new size don't both draw it.
std::shared_ptr<const picture> background(uint32_t w, uint32_t h) {
    std::mutex& m = g_bg_mutex;
    auto& cache = g_backgrounds;
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find({w, h});
    if (it != cache.end()) return it->second;
    // Emptying the map keeps it at nine sizes at most. Pictures still in use survive through their
    // shared pointers.
    if (cache.size() > 8) cache.clear();
    auto p = make_picture(w, h);
    for (uint32_t x = 0; x < w; x += 2) {
        // For a width of 1920, x = 238 gives 1904 / 1920 = bar 0 and x = 240 gives bar 1. The
        // 64-bit product can't overflow.
        int bar = int(uint64_t(x) * 8 / w);
        uint8_t y, u, v;
        rgb_to_yuv(bars[bar], y, u, v);
        for (uint32_t r = 0; r < h; ++r) {
            p->y()[size_t(r) * w + x] = y;
            p->y()[size_t(r) * w + x + 1] = y;
        }
        // Chroma has half the rows but the same stride, with V before U in each pair.
        for (uint32_t r = 0; r < h / 2; ++r) {
            p->vu()[size_t(r) * w + x] = v;
            p->vu()[size_t(r) * w + x + 1] = u;
        }
    }
    cache[{w, h}] = p;
    return p;
}

void fill_rect(picture& p, int x, int y, int w, int h, uint8_t luma, uint8_t u, uint8_t v) {
    // All edges are rounded down to even, as one chroma pair covers 2 x 2 pixels: x = 5, w = 10
    // fills columns 4 to 13.
    int x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    int x1 = std::min<int>(int(p.width), x + w) & ~1, y1 = std::min<int>(int(p.height), y + h) & ~1;
    for (int r = y0; r < y1; ++r) memset(p.y() + size_t(r) * p.width + x0, luma, size_t(std::max(0, x1 - x0)));
    for (int r = y0 / 2; r < y1 / 2; ++r)
        for (int c = x0; c < x1; c += 2) {
            p.vu()[size_t(r) * p.width + c] = v;
            p.vu()[size_t(r) * p.width + c + 1] = u;
        }
}

// Luma noise of +-12 around mid grey over a rectangle (the chroma of the bars
// below stays), from a seed.
void grain(picture& p, int x, int y, int w, int h, uint32_t seed) {
    int x0 = std::max(0, x) & ~1, y0 = std::max(0, y) & ~1;
    int x1 = std::min<int>(int(p.width), x + w) & ~1, y1 = std::min<int>(int(p.height), y + h) & ~1;
    // A xorshift generator stays at zero once it is zero, so the seed is made odd.
    uint32_t r = seed | 1;
    for (int row = y0; row < y1; ++row) {
        uint8_t* line = p.y() + size_t(row) * p.width;
        for (int c = x0; c < x1; ++c) {
            r ^= r << 13;
            r ^= r >> 17;
            r ^= r << 5;
            // 116 plus 0 to 24 gives 116 to 140, centred on 128.
            line[c] = uint8_t(116 + (r >> 24) % 25);
        }
    }
}

}  // namespace

void draw_text(picture& p, int x, int y, int scale, const std::string& text) {
    int cx = x;
    for (char c : text) {
        const uint8_t* rows = find_glyph(c);
        if (rows) {
            for (int r = 0; r < 7; ++r)
                for (int col = 0; col < 5; ++col) {
                    if (!(rows[r] & (0x10 >> col))) continue;
                    for (int dy = 0; dy < scale; ++dy) {
                        int py = y + r * scale + dy;
                        if (py < 0 || py >= int(p.height)) continue;
                        for (int dx = 0; dx < scale; ++dx) {
                            int px = cx + col * scale + dx;
                            if (px >= 0 && px < int(p.width)) p.y()[size_t(py) * p.width + px] = 235;
                        }
                    }
                }
        }
        // Five columns and one blank, advanced for unknown characters too.
        cx += 6 * scale;
    }
}

std::string card_text(int input, uint64_t count, uint64_t us) {
    uint64_t ms = us / 1000;
    // The hours wrap at 24: 3723004000 us is 3723004 ms and prints as 01:02:03.004.
    char buf[96];
    snprintf(buf, sizeof buf, "G%d F%llu %02u:%02u:%02u.%03u", input, (unsigned long long)count,
             unsigned(ms / 3600000 % 24), unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    return buf;
}

std::shared_ptr<picture> draw_test_card(uint32_t w, uint32_t h, int input, uint64_t count, uint64_t us) {
    auto bg = background(w, h);
    auto p = std::make_shared<picture>(*bg);
    // A white block sweeping along a grey band in the lower third.
    int band_y = int(h * 2 / 3) & ~1, band_h = std::max(8, int(h / 8)) & ~1;
    fill_rect(*p, 0, band_y, int(w), band_h, 126, 128, 128);
    int block = band_h;
    // At least 1, because it divides below. At 1920 x 1080 the block is 134 wide, the travel 1786
    // and the step 12, so a sweep takes about 149 frames.
    int travel = std::max(1, int(w) - block);
    int bx = int((count * std::max<uint32_t>(2, w / 160)) % uint64_t(travel));
    fill_rect(*p, bx, band_y, block, band_h, 235, 128, 128);
    // Grain that changes every frame in the lower right: detail an encoder
    // spends bits on, so that a rate limit shows in the stream's rate.
    grain(*p, int(w * 3 / 4), int(h * 13 / 16), int(w / 4), int(h / 8),
          uint32_t(count * 2654435761u) ^ uint32_t(input + 1));
    // Text on a black box at the top.
    int scale = std::max(1, int(h / 180));
    std::string text = card_text(input, count, us);
    // Six font pixels a character plus the side margins; nine rows are the seven of a glyph with
    // one above and one below. The 2 added below makes up for fill_rect rounding down.
    int tw = int(text.size()) * 6 * scale + 2 * scale, th = 9 * scale;
    fill_rect(*p, 0, 0, tw + 2, th + 2, 16, 128, 128);
    draw_text(*p, 2 * scale, scale, scale, text);
    return p;
}

}  // namespace mpp
