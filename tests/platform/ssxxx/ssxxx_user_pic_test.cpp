// The no-signal picture: the I420 card's conversion, a short card, the card
// made on the simulated board, and the alternating colours on a capture
// channel of the simulated platform.
#include "ssxxx_user_pic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "ssxxx_venc.h"

namespace {

// Checks the no-signal picture from the card file to the captured frames: the plane conversion on
// small in-memory files, loading a short card and a generated one, and the brightness that capture
// delivers. LoadUserPic looks for nosig.yuv in the working directory, so a test may change
// directory and the fixture goes back afterwards. The fixture also frees the card and stops the
// system after each test, even one that started neither.
std::vector<std::string> g_lines;

class UserPicTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        char buf[4096];
        old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
        g_lines.clear();
        set_log_sink([](int, const char*, const char* line) { g_lines.push_back(line); });
    }
    void TearDown() override {
        set_log_sink(nullptr);
        FreeUserPic();
        StopSys();
        (void)!chdir(old_cwd_.c_str());
    }
    bool logged(const std::string& text) {
        for (auto& l : g_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string old_cwd_;
};

TEST_F(UserPicTest, I420BecomesNv21WithStrides) {
    // 4x2: Y 1..8, U 20 21, V 30 31.
    std::vector<uint8_t> file = {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 30, 31};
    FILE* f = fmemopen(file.data(), file.size(), "rb");
    // A stride of 6 leaves two padding bytes per row, which must stay 0. Two luma rows share one
    // chroma row, hence 6 bytes, with V before U in each pair.
    std::vector<uint8_t> y(6 * 2, 0), c(6, 0);
    ASSERT_EQ(vi_read_frame_i420_to_nv21(f, y.data(), c.data(), 4, 2, 6, 6), 0);
    fclose(f);
    EXPECT_EQ(y, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0}));
    EXPECT_EQ(c, (std::vector<uint8_t>{30, 20, 31, 21, 0, 0}));

    // 11 bytes hold all of Y (8) and U (2) but one byte of V. The log names the plane's full size,
    // 2, not the bytes read.
    f = fmemopen(file.data(), file.size() - 1, "rb");
    EXPECT_EQ(vi_read_frame_i420_to_nv21(f, y.data(), c.data(), 4, 2, 6, 6), -1);
    fclose(f);
    EXPECT_TRUE(logged("read V plane failed size=2"));
    // The odd width is refused before the file is used, so a null file will do.
    EXPECT_EQ(vi_read_frame_i420_to_nv21(nullptr, y.data(), c.data(), 3, 2, 6, 6), -1);
    EXPECT_TRUE(logged("invalid i420 size width=3 height=2"));
}

TEST_F(UserPicTest, ShortCardFailsAndSimulatedBoardMakesTheCard) {
    ASSERT_EQ(StartSys(), 0);
    std::string dir = make_temp_dir("nosig");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // One byte less than 1280 * 720 * 3 / 2 = 1382400: Y and U are complete and V lacks the last
    // of its 640 * 360 = 230400 bytes.
    write_text_file(dir + "/nosig.yuv", std::string(1382399, '\x80'));
    EXPECT_EQ(LoadUserPic(), -1);
    EXPECT_TRUE(logged("read V plane failed size=230400"));
    FreeUserPic();
    remove_tree(dir);

    // In BOX_ROOT without the card: it is made, then loaded.
    ASSERT_EQ(chdir(test_box_root().c_str()), 0);
    unlink("nosig.yuv");
    EXPECT_EQ(LoadUserPic(), 0);
    struct stat st;
    ASSERT_EQ(stat("nosig.yuv", &st), 0);
    EXPECT_EQ(st.st_size, 1382400);
    int handle = LoadUserPic();  // loaded: the handle, no second read
    EXPECT_GT(handle, 0);
    EXPECT_EQ(LoadUserPic(), handle);
}

// Mean luma of the next capture frame of group 3 (pipe 0, channel 0).
int next_luma() {
    ot_video_frame_info frame;
    int mean = -1;
    for (int i = 0; i < 3; ++i) {  // skip frames captured before the switch
        if (ss_mpi_vi_get_chn_frame(0, &frame, 1000) != OT_SUCCESS) return -1;
        const uint8_t* y = static_cast<const uint8_t*>(frame.video_frame.virt_addr[0]);
        long sum = 0;
        // The first row is enough for a picture of one colour. It is summed before the release
        // below gives the buffer back.
        for (uint32_t k = 0; k < frame.video_frame.width; ++k) sum += y[k];
        mean = (int)(sum / frame.video_frame.width);
        ss_mpi_vi_release_chn_frame(0, &frame);
    }
    return mean;
}

TEST_F(UserPicTest, ColourModeAlternatesBetweenTheTwoColours) {
    default_config();
    g_sys.no_sig_type = 2;
    g_sys.no_sig_color1 = 0xFFFFFF;
    g_sys.no_sig_color2 = 0x000000;
    group_par& g = g_group[3];
    g.vi_cap_width = 320;
    g.vi_cap_height = 240;
    g.vi_cap_framerate = 30;
    for (auto& s : g.stream) s.venc_width = 320, s.venc_height = 240;
    ASSERT_EQ(StartSys(), 0);
    ASSERT_EQ(StartVi(3, g, g.stream, g_sys, false), 0);
    ot_vi_chn_attr a;
    ASSERT_EQ(ss_mpi_vi_get_chn_attr(0, &a), 0);
    // The channel has to keep frames for next_luma to fetch.
    a.depth = 2;
    ASSERT_EQ(ss_mpi_vi_set_chn_attr(0, &a), 0);

    // Each call switches to the other colour, so three calls give white, black, white.
    EnableUserPic(3);
    int first = next_luma();
    EnableUserPic(3);
    int second = next_luma();
    EnableUserPic(3);
    int third = next_luma();
    EXPECT_GT(first, 200);
    EXPECT_LT(second, 40);
    EXPECT_GT(third, 200);

    g_sys.no_sig_type = 0;  // nothing to enable; switching off still works
    DisableUserPic(3);
    EnableUserPic(3);
    int live = next_luma();
    // next_luma answers -1 when no frame comes, so this also shows that capture still runs.
    EXPECT_GT(live, 0);
    EXPECT_EQ(SetUserPic(3, 0x123456), 0);
    StopVi(3, g, false);
}

} // namespace
