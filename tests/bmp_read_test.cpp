/*
 * Builds small BMP files byte by byte in the test directory and checks how the logo code names,
 * validates, decodes and loads them. Hand-made headers go to check_bmp in its memory and file
 * forms, and known pixel rows go through the 24-bit and 32-bit readers. Both readers deliver
 * top-down rows without padding, four bytes per pixel in the order blue, green, red, alpha.
 * load_logo then joins the naming and reading rules, choosing between a cached .osd and a .bmp of
 * the same base name.
 */
#include "bmp_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"

namespace {

// Writes the low byte first whatever the host's byte order, as BMP requires: 54 becomes 36 00 00
// 00 in hex. The caller must leave four bytes from at onwards.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A BMP file: header fields as given, then `pixels` as the raw row bytes.
std::vector<uint8_t> make_bmp(int32_t width, int32_t height, uint16_t bits, const std::vector<uint8_t>& pixels,
                              uint32_t compression = 0) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header. Fields not set below stay
    // zero.
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(54 + pixels.size()));
    // Offset 10 holds where the pixels start, and offset 14 holds the info header's own size.
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, uint32_t(width));
    // A negative height marks a top-down file. The cast keeps its two's complement bits, so -2 is
    // stored as FE FF FF FF.
    put32(b, 22, uint32_t(height));
    b[26] = 1;
    b[28] = uint8_t(bits);
    b[29] = uint8_t(bits >> 8);
    put32(b, 30, compression);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// Takes the vector by value, so the caller's bytes stay whole.
std::vector<uint8_t> truncated(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

std::string write_fixture(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = test_box_root() + "/" + name;
    // Building the string from a range keeps zero bytes, where a conversion from a C string would
    // stop at the first one.
    write_text_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// Packs the four bytes as 0xAARRGGBB, so blue 1, green 0x20, red 0x30 and alpha 255 read as
// 0xFF302001. x and y count from the top left, and width is in pixels because output rows carry no
// padding.
uint32_t pixel(const std::vector<uint8_t>& argb, int width, int x, int y) {
    const uint8_t* p = &argb[(size_t(y) * width + x) * 4];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

TEST(LogoNames, FileNameRules) {
    // The three kind flags split the accepted names by extension, with .jpg and .jpeg sharing one
    // kind. The refused rows cover upper case, a space, a prefix before "logo", both path
    // separators, unlisted extensions, a non-ASCII letter and the empty name.
    struct {
        const char* name;
        bool logo, png, bmp, jpg;
    } cases[] = {
        {"logo.png", true, true, false, false},
        {"logo.bmp", true, false, true, false},
        {"logo.jpg", true, false, false, true},
        {"logo_a-1.jpeg", true, false, false, true},
        {"logo.jp", false, false, false, false},
        {"logo1.PNG", false, false, false, false},
        {"Logo1.png", false, false, false, false},
        {"logo 1.png", false, false, false, false},
        {"mylogo.png", false, false, false, false},
        {"logo/a.png", false, false, false, false},
        {"logo\\a.png", false, false, false, false},
        {"logo.gif", false, false, false, false},
        {"logo\xc3\xa9.png", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_osd_logo_filename(c.name), c.logo);
        EXPECT_EQ(is_osd_logo_png_filename(c.name), c.png);
        EXPECT_EQ(is_osd_logo_bmp_filename(c.name), c.bmp);
        EXPECT_EQ(is_osd_logo_jpg_filename(c.name), c.jpg);
    }
    // Length limits: 128 characters is a logo name, 129 is not.
    EXPECT_TRUE(is_osd_logo_filename("logo" + std::string(120, 'x') + ".png"));
    // The prefix and the extension take 4 characters each, so 120 filler characters give 128 and
    // 121 give 129.
    EXPECT_FALSE(is_osd_logo_filename("logo" + std::string(121, 'x') + ".png"));
}

TEST(LogoNames, BaseCacheAndSameAsset) {
    // The base name drops the directory, after either kind of slash, and one known extension;
    // "logo3.bmp.png" therefore keeps its ".bmp". The cache name keeps the directory and swaps the
    // extension for .osd. An unknown extension such as .gif leaves both untouched.
    struct {
        const char* in;
        const char* base;
        const char* cache;
    } cases[] = {
        {"/box/logo_a.jpeg", "logo_a", "/box/logo_a.osd"},
        {"logo_a.osd", "logo_a", "logo_a.osd"},
        {"logo_a.gif", "logo_a.gif", "logo_a.gif"},
        {"dir\\logo_b.png", "logo_b", "dir\\logo_b.osd"},
        {"logo2.jpg", "logo2", "logo2.osd"},
        {"logo3.bmp.png", "logo3.bmp", "logo3.bmp.osd"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(osd_logo_base_name(c.in), c.base);
        EXPECT_EQ(osd_logo_cache_osd_filename(c.in), c.cache);
    }
    EXPECT_TRUE(osd_logo_same_asset("/box/logo3.osd", "logo3.png"));
    // "logo3.gif" keeps its extension in the base name, so it does not match "logo3".
    EXPECT_FALSE(osd_logo_same_asset("/box/logo3.osd", "logo3.gif"));
    EXPECT_FALSE(osd_logo_same_asset("", "logo3.png"));
    EXPECT_FALSE(osd_logo_same_asset("logo4.png", "logo3.png"));
}

TEST(BmpRead, HeaderChecks) {
    // 64 bytes are fewer than the 4 x 10, 32-bit case needs (160), yet that header is accepted.
    // Missing rows alone do not make a file invalid, whereas the 100000 x 100000 case is refused.
    const std::vector<uint8_t> px(64, 0);
    struct {
        const char* what;
        std::vector<uint8_t> file;
        bool ok;
        long w, h, bits;
    } cases[] = {
        {"24-bit bottom-up", make_bmp(3, 2, 24, px), true, 3, 2, 24},
        {"32-bit top-down", make_bmp(4, -10, 32, px), true, 4, 10, 32},
        {"bit fields", make_bmp(4, 4, 32, px, 3), false, 0, 0, 0},
        {"16-bit", make_bmp(4, 4, 16, px), false, 0, 0, 0},
        {"8-bit", make_bmp(4, 4, 8, px), false, 0, 0, 0},
        {"zero height", make_bmp(4, 0, 24, px), false, 0, 0, 0},
        {"zero width", make_bmp(0, 4, 24, px), false, 0, 0, 0},
        {"negative width", make_bmp(-4, 4, 24, px), false, 0, 0, 0},
        {"most negative height", make_bmp(1, INT32_MIN, 24, px), false, 0, 0, 0},
        {"huge size in a tiny file", make_bmp(100000, 100000, 32, px), false, 0, 0, 0},
        {"no signature", std::vector<uint8_t>(60, 0), false, 0, 0, 0},
        {"short header", truncated(make_bmp(3, 2, 24, px), 53), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // INT32_MIN in the table matters because it has no positive 32-bit counterpart, so a plain
        // negation to get the row count would overflow.
        long w = 0, h = 0, bits = 0;
        EXPECT_EQ(check_bmp(c.file.data(), c.file.size(), w, h, bits), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(bits, c.bits);
        }
        // The file form agrees with the memory form.
        std::string path = write_fixture("hdr.bmp", c.file);
        long fw = 0, fh = 0, fb = 0;
        EXPECT_EQ(check_bmp(fw, fh, fb, path.c_str()), c.ok);
    }
}

TEST(BmpRead, FileSizeLimit) {
    // The limit is 5 x 1024 x 1024 bytes and is itself refused; a file one byte smaller passes.
    const size_t limit = 5242880;
    std::vector<uint8_t> big = make_bmp(1, 1, 24, std::vector<uint8_t>(limit - 54, 0));
    ASSERT_EQ(big.size(), limit);
    std::string path = write_fixture("big.bmp", big);
    long w, h, b;
    EXPECT_FALSE(check_bmp(w, h, b, path.c_str()));
    EXPECT_EQ(file2share_buffer(path.c_str()).length(), 0u);
    // The size field in the header still says 5242880 after this, one more than the file now
    // holds, and the file is accepted all the same.
    big.pop_back();
    path = write_fixture("big.bmp", big);
    EXPECT_TRUE(check_bmp(w, h, b, path.c_str()));
    EXPECT_EQ(file2share_buffer(path.c_str()).length(), big.size());
    EXPECT_EQ(file2share_buffer((test_box_root() + "/none.bmp").c_str()).length(), 0u);
}

TEST(BmpRead, TwentyFourBitRowsPaddingAndOrder) {
    // Width 3: 9 pixel bytes and 3 padding bytes per row. File row 0 holds
    // blue values 1..3, row 1 holds 4..6; padding bytes are 0xEE.
    std::vector<uint8_t> rows;
    for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < 3; ++x) rows.insert(rows.end(), {uint8_t(r * 3 + x + 1), 0x20, 0x30});
        rows.insert(rows.end(), {0xEE, 0xEE, 0xEE});
    }
    // The same row bytes are read with both signs of the height, so only the vertical order of the
    // output may differ.
    for (int32_t h : {2, -2}) {
        SCOPED_TRACE(h);
        std::string path = write_fixture("rows24.bmp", make_bmp(3, h, 24, rows));
        // The 0xAB fill makes a byte the reader failed to write show up in the comparison.
        std::vector<uint8_t> out(3 * 2 * 4, 0xAB);
        ASSERT_EQ(bmp24_read_by32(out.data(), 3, 2, path.c_str()), 0);
        int first_file_row = h > 0 ? 1 : 0;  // bottom-up files start at the bottom
        for (int x = 0; x < 3; ++x) {
            // The file has no alpha, so the expected 0xFF at the top is supplied by the reader.
            EXPECT_EQ(pixel(out, 3, x, first_file_row), 0xFF302000u | uint32_t(x + 1));
            EXPECT_EQ(pixel(out, 3, x, 1 - first_file_row), 0xFF302000u | uint32_t(x + 4));
        }
    }
}

TEST(BmpRead, ThirtyTwoBitAlpha) {
    struct {
        const char* what;
        uint8_t alpha[4];
        // The choice is made for the picture as a whole: a single 7 among the four alphas leaves
        // the three zeros transparent, while four zeros are taken as "no alpha given".
        uint8_t expect[4];
    } cases[] = {
        {"all zero alpha is opaque", {0, 0, 0, 0}, {255, 255, 255, 255}},
        {"one alpha keeps all", {0, 0, 7, 0}, {0, 0, 7, 0}},
        {"mixed alpha", {10, 200, 0, 255}, {10, 200, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> px;
        for (int i = 0; i < 4; ++i) px.insert(px.end(), {uint8_t(i), uint8_t(i + 10), uint8_t(i + 20), c.alpha[i]});
        // The negative height makes the output order equal the file order, so the checks below
        // need no row flip.
        std::string path = write_fixture("a32.bmp", make_bmp(2, -2, 32, px));
        std::vector<uint8_t> out(16, 0xAB);
        ASSERT_EQ(bmp32_read(out.data(), 2, 2, path.c_str()), 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i * 4 + 0], i);
            EXPECT_EQ(out[i * 4 + 2], i + 20);
            EXPECT_EQ(out[i * 4 + 3], c.expect[i]);
        }
    }
}

TEST(BmpRead, ShortFileLeavesTransparentPixelsAndBadFilesFail) {
    // Bottom-up 2 x 3, 32 bits, only the first file row present: it lands
    // on the bottom row; the rows above stay transparent, not opaque.
    std::vector<uint8_t> px = {1, 2, 3, 0, 4, 5, 6, 0};
    std::string path = write_fixture("short.bmp", make_bmp(2, 3, 32, px));
    std::vector<uint8_t> out(2 * 3 * 4, 0xAB);
    ASSERT_EQ(bmp32_read(out.data(), 2, 3, path.c_str()), 0);
    // The file's alpha is 0 here, and the row still comes out opaque by the all-zero rule. Rows 0
    // and 1 must be cleared to 0 rather than keep the 0xAB fill, and must not be made opaque along
    // with it.
    EXPECT_EQ(pixel(out, 2, 0, 2), 0xFF030201u);
    EXPECT_EQ(pixel(out, 2, 1, 2), 0xFF060504u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(pixel(out, 2, x, y), 0u);

    // 40 bytes cannot hold the 54-byte header, so the reader fails before it gets to pixels.
    std::string shorter = write_fixture("hdr_only.bmp", std::vector<uint8_t>(40, 'B'));
    EXPECT_EQ(bmp24_read_by32(out.data(), 2, 3, shorter.c_str()), -1);
    EXPECT_EQ(bmp32_read(out.data(), 2, 3, (test_box_root() + "/missing.bmp").c_str()), -1);
    EXPECT_EQ(bmp32_read(nullptr, 2, 3, path.c_str()), 0);  // header check only
}

// ffmpeg writes BMP files as an independent writer; our reader must see the
// same pixels ffmpeg's raw BGRA output holds.
TEST(BmpRead, ReadsFilesWrittenByFfmpeg) {
    const std::string dir = make_temp_dir("bmpff");
    // Both commands render the same single test frame. The odd width matters: 7 pixels of 3 bytes
    // make 21, padded to 24 in a BMP row but not in the raw output.
    const std::string src = "-f lavfi -i testsrc=size=7x5:rate=1 -frames:v 1";
    for (const char* fmt : {"bgr24", "bgra"}) {
        SCOPED_TRACE(fmt);
        const std::string bmp = dir + "/f.bmp", raw = dir + "/f.raw";
        std::string log;
        ASSERT_EQ(run_client("ffmpeg -y -v error " + src + " -pix_fmt " + fmt + " " + bmp, &log), 0) << log;
        ASSERT_EQ(run_client("ffmpeg -y -v error " + src + " -pix_fmt bgra -f rawvideo " + raw, &log), 0) << log;
        long w = 0, h = 0, bits = 0;
        ASSERT_TRUE(check_bmp(w, h, bits, bmp.c_str()));
        ASSERT_EQ(w, 7);
        ASSERT_EQ(h, 5);
        std::vector<uint8_t> out(w * h * 4);
        // The depth found in the file's header picks the reader, not the pixel format asked of
        // ffmpeg.
        ASSERT_EQ(bits == 24 ? bmp24_read_by32(out.data(), w, h, bmp.c_str())
                             : bmp32_read(out.data(), w, h, bmp.c_str()),
                  0);
        std::string expect = read_text_file(raw);
        ASSERT_EQ(expect.size(), out.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), expect);
    }
    remove_tree(dir);
}

TEST(BmpRead, LoadLogoPrefersCachedBitmap) {
    const std::vector<uint8_t> red = {0, 0, 255, 0, 0, 255};           // 2 x 1, 24-bit, padded to 8
    const std::vector<uint8_t> blue = {255, 0, 0, 0, 255, 0, 0, 0};
    auto padded = [](std::vector<uint8_t> v) {
        v.resize(8, 0);
        return v;
    };
    // write_fixture places files under the test root, so the "box/" names below reach load_logo
    // only if the configuration directory is that same folder.
    ASSERT_EQ(config_dir(), test_box_root() + "/box/");
    write_fixture("box/logo9.bmp", make_bmp(2, 1, 24, padded(red)));

    axis::shared_buffer out;
    // meta[5] and meta[6] carry the width and height. The 77 shows whether load_logo really sets
    // them.
    out.meta[5] = out.meta[6] = 77;
    load_logo(out, "logo9.png");  // no .osd yet: the .bmp is used
    ASSERT_EQ(out.meta[5], 2);
    ASSERT_EQ(out.meta[6], 1);
    ASSERT_EQ(out.length(), 8u);
    // Byte 2 is red and byte 3 the alpha, which the 24-bit file does not have.
    EXPECT_EQ(out.data()[2], 255);
    EXPECT_EQ(out.data()[3], 255);

    write_fixture("box/logo9.osd", make_bmp(2, 1, 32, blue));
    load_logo(out, "logo9.png");
    ASSERT_EQ(out.meta[5], 2);
    EXPECT_EQ(out.data()[0], 255);  // blue, opaque: the converted bitmap wins
    EXPECT_EQ(out.data()[2], 0);
    EXPECT_EQ(out.data()[3], 255);

    // An unusable .osd falls back to the .bmp; nothing at all gives 0 x 0.
    write_fixture("box/logo9.osd", make_bmp(2, 1, 16, blue));
    // The directory and the .jpeg extension do not matter here; the base name logo9 leads to the
    // files in the configuration directory. The 16-bit .osd is refused, so red returns.
    load_logo(out, "/somewhere/logo9.jpeg");
    EXPECT_EQ(out.meta[5], 2);
    EXPECT_EQ(out.data()[2], 255);
    load_logo(out, "logo_none.png");
    EXPECT_EQ(out.meta[5], 0);
    EXPECT_EQ(out.meta[6], 0);
    // A null name counts as no logo and also resets the size.
    load_logo(out, nullptr);
    EXPECT_EQ(out.meta[5], 0);
}
