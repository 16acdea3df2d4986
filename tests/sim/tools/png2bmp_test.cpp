// The png2bmp converter: PNG, JPEG and BMP pictures made by ffmpeg become
// 32-bit BMP files that ffmpeg and the overlays' own BMP reader read back
// pixel for pixel (JPEG within the rounding of its colour conversion).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_read.h"
#include "box_process.h"

namespace {

// BOX_BUILD_DIR comes from the build, so the tests run the converter built alongside them and not
// one found on the PATH.
const std::string tool = std::string(BOX_BUILD_DIR) + "/png2bmp";

// Gives each test a directory of its own, removed afterwards. Sources, converted files and raw
// dumps all go there, so no test can pass on a file left by another.
class Png2Bmp : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("png2bmp"); }
    void TearDown() override { remove_tree(dir); }

    // A 33 x 17 test picture (odd width: BMP rows without padding at 32 bits).
    std::string make_png(const std::string& name, const std::string& filters) {
        std::string path = dir + "/" + name;
        // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns
        // a value. If ffmpeg fails, the path is still returned and the caller fails at its next
        // step.
        EXPECT_EQ(run_client("ffmpeg -v error -y -f lavfi -i testsrc=s=33x17 -vf '" + filters + "' -frames:v 1 '" + path + "'"),
                  0);
        return path;
    }
    std::string raw(const std::string& path, const char* pix_fmt) {
        // The pixel format becomes part of the name, so a bgra and a bgr24 dump of the same
        // picture do not overwrite each other. The dump has no header: 33 x 17 in bgra is 2244
        // bytes.
        std::string out = path + "." + pix_fmt;
        EXPECT_EQ(run_client("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt " + pix_fmt + " '" + out + "'"), 0);
        return read_text_file(out);
    }
    std::string dir;
};

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

} // namespace

TEST_F(Png2Bmp, ConvertsColourAndAlpha) {
    // One picture without an alpha channel and one with its alpha halved, so an alpha that is
    // dropped or forced to opaque shows up in the bgra comparison.
    struct {
        const char* name;
        const char* filters;
    } cases[] = {
        {"opaque.png", "format=rgb24"},
        {"alpha.png", "format=rgba,colorchannelmixer=aa=0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string png = make_png(c.name, c.filters), bmp = png + ".bmp";
        std::string said;
        ASSERT_EQ(run_client("'" + tool + "' '" + png + "' '" + bmp + "' 5", &said), 0) << said;
        long w = 0, h = 0, bits = 0;
        // Has to succeed before going on, as the width and height it fills in size the pixel
        // buffer below.
        ASSERT_TRUE(check_bmp(w, h, bits, bmp.c_str()));
        EXPECT_EQ(w, 33);
        EXPECT_EQ(h, 17);
        EXPECT_EQ(bits, 32);
        // The overlays' reader: every pixel as ffmpeg decodes the PNG (B, G, R, A).
        std::vector<uint8_t> px(size_t(w * h * 4));
        ASSERT_EQ(bmp32_read(px.data(), int(w), int(h), bmp.c_str()), 0);
        std::string want = raw(png, "bgra");
        // Equal sizes are a precondition of the memcmp below, which would otherwise read past the
        // shorter buffer.
        ASSERT_EQ(want.size(), px.size());
        EXPECT_EQ(memcmp(px.data(), want.data(), px.size()), 0);
        // A real reader sees the same colours.
        EXPECT_EQ(raw(bmp, "bgr24"), raw(png, "bgr24"));
    }
}

TEST_F(Png2Bmp, ReadsJpegAndBmpByTheirBytes) {
    struct {
        const char* name;
        const char* filters;
        const char* format;  // the picture's own format, whatever its name says
        int tolerance;       // per byte, against ffmpeg's own decoding
    } cases[] = {
        {"photo.jpg", "format=yuvj420p", "mjpeg", 3},
        {"photo444.jpeg", "format=yuvj444p", "mjpeg", 3},
        {"plain.bmp", "format=bgr24", "bmp", 0},
        {"alpha.bmp", "format=bgra,colorchannelmixer=aa=0.25", "bmp", 0},
        {"misnamed.png", "format=bgr24", "bmp", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir + "/" + c.name;
        // The explicit muxer and codec stop ffmpeg from choosing by file extension. That is how
        // misnamed.png comes to hold BMP bytes, which the converter can read only by looking at
        // the content.
        ASSERT_EQ(run_client("ffmpeg -v error -y -f lavfi -i testsrc=s=33x17 -vf '" + std::string(c.filters) +
                             "' -frames:v 1 -f image2 -c:v " + c.format + " '" + in + "'"),
                  0);
        // The added suffix keeps the output apart from the input, which for plain.bmp already ends
        // in .bmp.
        std::string bmp = in + ".out.bmp", said;
        ASSERT_EQ(run_client("'" + tool + "' '" + in + "' '" + bmp + "' 5", &said), 0) << said;
        EXPECT_EQ(said, "png2bmp: success\n");
        long w = 0, h = 0, bits = 0;
        ASSERT_TRUE(check_bmp(w, h, bits, bmp.c_str()));
        ASSERT_EQ(w, 33);
        ASSERT_EQ(h, 17);
        std::vector<uint8_t> px(size_t(w * h * 4));
        ASSERT_EQ(bmp32_read(px.data(), int(w), int(h), bmp.c_str()), 0);
        std::string want = raw(in, "bgra");
        ASSERT_EQ(want.size(), px.size());
        int worst = 0;
        // The dump is a string of char, which may be signed, hence the cast to uint8_t first. With
        // 250 against the byte 0xFC the difference is 2; read as a signed -4 it would be 254.
        for (size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(int(px[i]) - int(uint8_t(want[i]))));
        // For the BMP rows the tolerance is 0, so there this demands equality in all bytes, alpha
        // included.
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST_F(Png2Bmp, RefusesBadInputWithoutWriting) {
    write_text_file(dir + "/bad.png", "not a png at all");
    // Begins with the JPEG start-of-image and APP0 markers and goes on as plain text, so a look at
    // the first bytes alone would take it for a JPEG.
    write_text_file(dir + "/cut.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "truncated");
    write_text_file(dir + "/empty.bmp", "");
    struct {
        const char* args;
    } cases[] = {{"bad.png out.bmp 5"}, {"cut.jpg out.bmp 5"}, {"empty.bmp out.bmp 5"}, {"missing.png out.bmp"},
                 {"only-one-argument"}};
    for (const auto& c : cases) {
        std::string said;
        // The arguments are relative names, so the command changes into the test directory first;
        // the output would land there, where the checks below look for it.
        EXPECT_NE(run_client("cd '" + dir + "' && '" + tool + "' " + c.args, &said), 0) << c.args;
        EXPECT_NE(said.find("png2bmp: "), std::string::npos) << said;
        // The rows that name an output share out.bmp, so a file left by one of them would fail the
        // later rows too.
        EXPECT_FALSE(exists(dir + "/out.bmp")) << c.args;
        EXPECT_FALSE(exists(dir + "/out.bmp.part")) << c.args;
    }
}
