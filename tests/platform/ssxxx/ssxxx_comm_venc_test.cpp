// Encoder channel settings derived from the stream settings: rate-control
// modes, buffer sizes, frame rates and slice sizes.
#include "ssxxx_comm_venc.h"

#include <gtest/gtest.h>

#include "config.h"

namespace {

TEST(EncoderChannel, RateControlModeTable) {
    // The 0 for rc 7 marks a mode that H.264 and H.265 lack; the attribute test below sees it as a
    // result of -1. MJPEG takes 7 as it takes 1.
    const struct {
        uint32_t rc;
        int h264, h265, mjpeg;
    } rows[] = {
        {0, 1, 11, 8}, {1, 3, 13, 9}, {2, 3, 13, 9},   {3, 4, 14, 9},
        {4, 6, 16, 10}, {5, 5, 15, 9}, {6, 7, 17, 9},   {7, 0, 0, 9},
    };
    for (auto& r : rows) {
        EXPECT_EQ(ssxxx_venc_rc_mode(OT_PT_H264, r.rc), r.h264) << r.rc;
        EXPECT_EQ(ssxxx_venc_rc_mode(OT_PT_H265, r.rc), r.h265) << r.rc;
        EXPECT_EQ(ssxxx_venc_rc_mode(OT_PT_MJPEG, r.rc), r.mjpeg) << r.rc;
    }
}

TEST(EncoderChannel, BufferSizes) {
    EXPECT_EQ(ssxxx_venc_buf_size(OT_PT_H264, 1920, 1080), 1555200u);
    EXPECT_EQ(ssxxx_venc_buf_size(OT_PT_H265, 1920, 1080), 1555200u);
    // 8355840 is 1920 * 1088 * 4, so the height has gone up from 1080 to 1088. The other two
    // codecs get width * height * 3 / 4.
    EXPECT_EQ(ssxxx_venc_buf_size(OT_PT_MJPEG, 1920, 1080), 8355840u);
    // 330 * 250 * 3 / 4 is 61875, which rounds up to the next multiple of 64, 61888.
    EXPECT_EQ(ssxxx_venc_buf_size(OT_PT_H264, 330, 250), (330u * 250 * 3 / 4 + 63) / 64 * 64);
}

TEST(EncoderChannel, SliceSizeIsPerChannelAndLeavesTheSettingAlone) {
    sys_par sys;
    sys.slice_split_size = 2000000;
    // A quarter of width * height * 3 is 1555200 here, below the setting, so it stands. For
    // 3840x2160 it would be 6220800, and the setting caps it.
    EXPECT_EQ(ssxxx_venc_slice_size(1920, 1080, sys.slice_split_size), 1555200u);
    // A later, larger channel still sees the device-wide value.
    EXPECT_EQ(ssxxx_venc_slice_size(3840, 2160, sys.slice_split_size), 2000000u);
    EXPECT_EQ(sys.slice_split_size, 2000000u);
    EXPECT_EQ(ssxxx_venc_slice_size(40, 40, 100000), 4800u);  // not above 8195: whole
    EXPECT_EQ(ssxxx_venc_slice_size(64, 64, 100000), 3072u);  // 12288 / 4
}

struct attr_case {
    const char* name;
    uint32_t codec, rc, cap_fps, venc_fps;
    int result;
    // The mode and the two rates are compared only when result is 0.
    int mode;
    uint32_t src, dst;
};

TEST(EncoderChannel, AttributesFromStreamSettings) {
    const attr_case cases[] = {
        {"60 fps stream on 30 fps capture", OT_PT_H264, 0, 30, 60, 0, OT_VENC_RC_MODE_H264_CBR, 30, 30},
        {"rc 2 is AVBR", OT_PT_H265, 2, 30, 25, 0, OT_VENC_RC_MODE_H265_AVBR, 30, 25},
        {"rc 7 refused for H.264", OT_PT_H264, 7, 30, 30, -1, 0, 0, 0},
        {"rc 7 is VBR for MJPEG", OT_PT_MJPEG, 7, 30, 10, 0, OT_VENC_RC_MODE_MJPEG_VBR, 30, 10},
        {"unknown codec", 97, 0, 30, 30, (int)0xa008800c, 0, 0, 0},
    };
    for (const attr_case& c : cases) {
        // This is a reference into the global table, so the capture rate outlives the test; each
        // row sets it again.
        group_par& g = g_group[0];
        g.vi_cap_framerate = c.cap_fps;
        venc_par v;
        v.venc_codec = c.codec;
        v.venc_rc_mode = c.rc;
        // A stream rate above the capture rate is cut to it: 60 on a 30 fps capture is expected as
        // 30 to 30.
        v.venc_framerate = c.venc_fps;
        v.venc_width = 640;
        v.venc_height = 360;
        v.venc_gop = 30;
        v.venc_bitrate = 2000;
        sys_par sys;
        ot_venc_chn_attr attr;
        ASSERT_EQ(ssxxx_venc_chn_attr(3, 0, g, v, sys, attr), c.result) << c.name;
        if (c.result != 0) continue;
        EXPECT_EQ((int)attr.rc_attr.rc_mode, c.mode) << c.name;
        if (c.codec == OT_PT_MJPEG) {
            EXPECT_EQ(attr.rc_attr.mjpeg_vbr.src_frame_rate, c.src) << c.name;
            EXPECT_EQ(attr.rc_attr.mjpeg_vbr.dst_frame_rate, c.dst) << c.name;
            EXPECT_EQ(attr.rc_attr.mjpeg_vbr.max_bit_rate, 2000u) << c.name;
        } else {
            // The H.265 AVBR row is read through h264_cbr as well, so these checks count on both
            // modes keeping gop, frame rates and bit rate at the same places.
            EXPECT_EQ(attr.rc_attr.h264_cbr.gop, 30u) << c.name;
            EXPECT_EQ(attr.rc_attr.h264_cbr.src_frame_rate, c.src) << c.name;
            EXPECT_EQ(attr.rc_attr.h264_cbr.dst_frame_rate, c.dst) << c.name;
            EXPECT_EQ(attr.rc_attr.h264_cbr.bit_rate, 2000u) << c.name;
            EXPECT_EQ(attr.gop_attr.normal_p.ip_qp_delta, 2) << c.name;
        }
    }
}

} // namespace
