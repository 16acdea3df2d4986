// The scaler group's crop rectangle in the rotated and mirrored picture.
#include "ssxxx_comm_vpss.h"

#include <gtest/gtest.h>

namespace {

// In the rows below, flip_mirror 1 mirrors left to right, 2 top to bottom and 3 both, while 7 acts
// like 0. rotate counts clockwise quarter turns, so 1 and 3 swap width and height in the expected
// rectangle.
struct crop_case {
    uint32_t flip_mirror, rotate;
    uint32_t x0, y0, w0, h0;
    ssxxx_crop_rect expected;
};

TEST(ScalerCrop, RectangleByMirrorAndRotation) {
    // 1920x1080 input; crop 100,50 642x362 (w4/h4 640x360) unless said.
    const crop_case cases[] = {
        {0, 0, 100, 50, 642, 362, {100, 50, 640, 360}},
        {0, 1, 100, 50, 640, 360, {670, 100, 360, 640}},
        {0, 2, 100, 50, 642, 362, {1178, 668, 640, 360}},
        {0, 3, 100, 50, 642, 362, {50, 1178, 360, 640}},
        {1, 0, 100, 50, 642, 362, {1178, 50, 640, 360}},
        {2, 0, 100, 50, 642, 362, {100, 668, 640, 360}},
        {3, 0, 100, 50, 642, 362, {1178, 668, 640, 360}},
        {1, 1, 100, 50, 642, 362, {670, 1180, 360, 640}},
        {1, 2, 100, 51, 642, 362, {100, 668, 640, 360}},
        {1, 3, 100, 50, 642, 362, {50, 100, 360, 640}},
        {2, 1, 101, 51, 642, 362, {50, 100, 360, 640}},
        {2, 2, 100, 50, 642, 362, {1180, 50, 640, 360}},
        {2, 3, 100, 50, 642, 362, {670, 1180, 360, 640}},
        {3, 1, 100, 50, 642, 362, {50, 1178, 360, 640}},
        {3, 3, 100, 50, 642, 362, {670, 100, 360, 640}},
        {3, 2, 100, 50, 642, 362, {100, 50, 640, 360}},
        {7, 0, 100, 50, 642, 362, {100, 50, 640, 360}},
        // width 0: to the right edge; x beyond the frame: 0
        {0, 0, 100, 50, 0, 362, {100, 50, 1820, 360}},
        {0, 0, 2000, 50, 640, 360, {0, 50, 640, 360}},
        // larger than the frame: capped
        {0, 0, 0, 0, 4000, 4000, {0, 0, 1920, 1080}},
    };
    for (const crop_case& c : cases) {
        vi_par vi;
        vi.vi_cap_width = 1920;
        vi.vi_cap_height = 1080;
        vi.vi_flip_mirror = c.flip_mirror;
        vi.vi_rotate = c.rotate;
        vi.vi_crop_x = c.x0;
        vi.vi_crop_y = c.y0;
        vi.vi_crop_width = c.w0;
        vi.vi_crop_height = c.h0;
        ssxxx_crop_rect r = ssxxx_vpss_crop(vi);
        std::string what = "F" + std::to_string(c.flip_mirror) + " R" + std::to_string(c.rotate) + " x0 " +
                           std::to_string(c.x0) + " w0 " + std::to_string(c.w0);
        EXPECT_EQ(r.x, c.expected.x) << what;
        EXPECT_EQ(r.y, c.expected.y) << what;
        EXPECT_EQ(r.width, c.expected.width) << what;
        EXPECT_EQ(r.height, c.expected.height) << what;
    }
}

TEST(ScalerCrop, OutputAttributesCoverCaptureAndEveryStream) {
    vi_par vi;
    vi.vi_cap_width = 1280;
    vi.vi_cap_height = 720;
    ot_size sizes[4] = {{1920, 1080}, {640, 360}, {0, 0}, {2000, 100}};
    ssxxx_venc_vpss_chn_attr a;
    // With a count of 2 the 2000 wide fourth entry is ignored, and 1920x1080 wins over the
    // 1280x720 capture.
    config_vpss_chn_attr(vi, sizes, 2, a);
    EXPECT_EQ(a.max_width, 1920u);
    EXPECT_EQ(a.max_height, 1080u);
    EXPECT_EQ(a.enable[1], TD_TRUE);
    EXPECT_EQ(a.enable[2], TD_FALSE);
    // Width and height are maximised separately, so a 2000x100 stream raises the width although it
    // is the lowest picture in use.
    config_vpss_chn_attr(vi, sizes, 4, a);
    EXPECT_EQ(a.max_width, 2000u);
    EXPECT_EQ(a.enable[3], TD_TRUE);
}

} // namespace
