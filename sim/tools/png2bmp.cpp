// png2bmp: converts a PNG picture into an uncompressed 32-bit BMP (bytes
// blue, green, red, alpha; rows bottom first), keeping the PNG's alpha.
//
//   png2bmp <in.png> <out.bmp> [level]
//
// The optional last argument is accepted for the command line the appliance
// uses and changes nothing. Exit status 0 on success; on failure the reason
// is printed on standard output (the caller logs what it captured) and the
// output file is left untouched.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pictures above this many pixels are refused (the overlays never need more).
constexpr uint64_t max_pixels = 16ull * 1024 * 1024;

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

int fail(const std::string& why) {
    printf("png2bmp: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return fail("usage: png2bmp <in.png> <out.bmp> [level]");
    const std::string in = argv[1], out = argv[2];

    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, in.c_str())) return fail(in + ": " + image.message);
    if (image.width == 0 || image.height == 0 || uint64_t(image.width) * image.height > max_pixels) {
        png_image_free(&image);
        return fail(in + ": picture too large");
    }
    image.format = PNG_FORMAT_BGRA;
    const uint32_t w = image.width, h = image.height;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::string why = image.message;
        png_image_free(&image);
        return fail(in + ": " + why);
    }

    const uint32_t row = w * 4, data = row * h;
    std::vector<uint8_t> bmp(54 + size_t(data), 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp, 2, 54 + data);
    put32(bmp, 10, 54);
    put32(bmp, 14, 40);
    put32(bmp, 18, w);
    put32(bmp, 22, h);  // positive: bottom row first
    put16(bmp, 26, 1);
    put16(bmp, 28, 32);
    put32(bmp, 34, data);
    put32(bmp, 38, 2835);  // 72 dpi
    put32(bmp, 42, 2835);
    for (uint32_t y = 0; y < h; ++y) memcpy(&bmp[54 + size_t(h - 1 - y) * row], &pixels[size_t(y) * row], row);

    // Written beside the target and renamed, so a reader never sees half a file.
    const std::string tmp = out + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return fail(out + ": cannot be written");
    bool ok = fwrite(bmp.data(), 1, bmp.size(), f) == bmp.size();
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
        remove(tmp.c_str());
        return fail(out + ": cannot be written");
    }
    return 0;
}
