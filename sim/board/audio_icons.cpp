/*
 * Paints three status symbols in memory and stores them as uncompressed 32-bit bitmaps.
 * sim_lay_audio_icons() draws each one on its own canvas with speaker() and line(), makes the
 * directory and then hands the canvas to write_bmp() unless a file for that symbol exists. The
 * canvas keeps its pixels in the row order of the file, so they are written without rearranging.
 */
#include "board/audio_icons.h"
#include "current_dir.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int size = 64;

struct canvas {
    std::vector<uint32_t> px = std::vector<uint32_t>(size * size, 0);  // 0xAARRGGBB, top row first
    // Points outside the canvas are dropped, so shapes may run over the edge.
    void set(int x, int y, uint32_t c) {
        if (x >= 0 && x < size && y >= 0 && y < size) px[size_t(y) * size + x] = c;
    }
    void rect(int x0, int y0, int x1, int y1, uint32_t c) {
        // The right and bottom edges are exclusive.
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) set(x, y, c);
    }
    // A thick line from (x0, y0) to (x1, y1).
    void line(double x0, double y0, double x1, double y1, double width, uint32_t c) {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                double dx = x1 - x0, dy = y1 - y0;
                // Position of the pixel's nearest point along the line, 0 to 1 after clamping,
                // which rounds the ends. The end points must differ, or this divides by zero.
                // Width 6 paints pixels up to 3 away.
                double t = ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy);
                t = t < 0 ? 0 : t > 1 ? 1 : t;
                double ex = x0 + t * dx - x, ey = y0 + t * dy - y;
                if (ex * ex + ey * ey <= width * width / 4) set(x, y, c);
            }
    }
};

// A loudspeaker on the left half: body and cone.
void speaker(canvas& c, uint32_t colour) {
    c.rect(6, 24, 18, 40, colour);
    for (int x = 18; x < 32; ++x) {
        // Grows from 8, the half height of the body, to 21 at the last column.
        int half = 8 + (x - 18);
        c.rect(x, 32 - half, x + 1, 32 + half, colour);
    }
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool write_bmp(const std::string& path, const canvas& c) {
    // 16384 bytes of pixels follow 14 + 40 bytes of headers.
    const uint32_t data = size * size * 4;
    std::vector<uint8_t> b(54 + data, 0);
    auto put32 = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, 54 + data);
    put32(10, 54);
    put32(14, 40);
    put32(18, size);
    put32(22, uint32_t(-size));  // top row first
    b[26] = 1;
    b[28] = 32;
    put32(34, data);
    for (size_t i = 0; i < c.px.size(); ++i) put32(54 + i * 4, c.px[i]);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // The file is closed even after a short write, and a failed close counts as a failed write.
    return fclose(f) == 0 && ok;
}

} // namespace

int sim_lay_audio_icons(const std::string& dir) {
    const uint32_t white = 0xFFF0F0F0, red = 0xFFE02020, yellow = 0xFFF0D000, grey = 0xFF909090;
    struct icon {
        const char* stem;
        canvas c;
    } icons[3];
    icons[0].stem = "audio_on_input";  // no audio on the input: grey speaker, struck through
    speaker(icons[0].c, grey);
    icons[0].c.line(4, 60, 60, 4, 6, red);
    icons[1].stem = "audio_mute";  // muted or silent: speaker with a cross
    speaker(icons[1].c, white);
    icons[1].c.line(38, 22, 58, 42, 6, red);
    icons[1].c.line(58, 22, 38, 42, 6, red);
    icons[2].stem = "audio_clipping";  // clipping: red speaker, loud waves
    speaker(icons[2].c, red);
    for (int i = 0; i < 3; ++i) icons[2].c.line(38 + 8 * i, 18 - 4 * i, 38 + 8 * i, 46 + 4 * i, 4, yellow);

    make_dirs(dir);  // the runtime directory may not exist yet
    int present = 0;
    for (const icon& i : icons) {
        // No separator is added, so `dir` has to end in a slash.
        std::string stem = dir + i.stem;
        if (exists(stem + ".bmp") || exists(stem + ".png") || write_bmp(stem + ".bmp", i.c)) ++present;
    }
    return present;
}
