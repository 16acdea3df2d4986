// The deinterlace path (frames taken from capture, sent through scaler
// groups by the caller's own thread) and the platform under the program's
// threads at once: pump, web, supervision and group restarts.
#include <atomic>

#include "mpp_harness.h"

using namespace harness;

namespace {

class ThreadsTest : public ::testing::Test {
protected:
    void TearDown() override { stop_system(); }
};

}  // namespace

// An interlaced input: the caller takes woven frames (field kind 3) from the
// capture channel, passes them through the deinterlace group and feeds the
// result into the stream's own group, which encodes it.
TEST_F(ThreadsTest, DeinterlacePath) {
    set_input(0, "width=320\nheight=180\nfps=25\ninterlaced=1\n");
    start_system();
    start_capture(dev0, chn0, 320, 180, 2);
    ot_vi_chn_attr ca;
    ASSERT_EQ(ss_mpi_vi_get_chn_attr(chn0, &ca), 0);
    ca.scan_mode = OT_VI_SCAN_INTERLACED;
    ASSERT_EQ(ss_mpi_vi_set_chn_attr(chn0, &ca), 0);
    const int dei = 16 + 3, own = 12;
    start_vpss(dei, 320, 180, {{320, 180}});
    ot_vpss_grp_attr ga;
    ASSERT_EQ(ss_mpi_vpss_get_grp_attr(dei, &ga), 0);
    ga.dei_mode = OT_VPSS_DEI_MODE_ON;
    ASSERT_EQ(ss_mpi_vpss_set_grp_attr(dei, &ga), 0);
    ot_vpss_chn_attr oa;
    ASSERT_EQ(ss_mpi_vpss_get_chn_attr(dei, 0, &oa), 0);
    oa.depth = 1;
    ASSERT_EQ(ss_mpi_vpss_set_chn_attr(dei, 0, &oa), 0);
    start_vpss(own, 320, 180, {{160, 90}});
    venc_setup s;
    s.width = 160;
    s.height = 90;
    s.src_fps = s.dst_fps = 50;
    start_venc(0, venc_attr(s));
    bind(OT_ID_VPSS, own, 0, OT_ID_VENC, 0, 0);

    std::atomic<bool> run{true};
    std::atomic<int> woven{0};
    std::thread dei_thread([&] {
        uint32_t time_ref = 0;
        while (run) {
            ot_video_frame_info in;
            if (ss_mpi_vi_get_chn_frame(chn0, &in, 0) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                continue;
            }
            if (in.video_frame.field == OT_VIDEO_FIELD_INTERLACED) ++woven;
            ot_video_frame_info out;
            if (ss_mpi_vpss_send_frame(dei, &in, 0) == 0 && ss_mpi_vpss_get_chn_frame(dei, 0, &out, 0) == 0) {
                EXPECT_EQ(out.video_frame.field, OT_VIDEO_FIELD_FRAME);
                // Full-frame-rate: each picture twice, half a frame apart.
                for (int k = 0; k < 2; ++k) {
                    ot_video_frame_info copy = out;
                    copy.video_frame.time_ref = time_ref;
                    copy.video_frame.pts += uint64_t(k) * 1000000 / 50;
                    time_ref += 2;
                    EXPECT_EQ(ss_mpi_vpss_send_frame(own, &copy, 0), 0);
                }
                EXPECT_EQ(ss_mpi_vpss_release_chn_frame(dei, 0, &out), 0);
            }
            EXPECT_EQ(ss_mpi_vi_release_chn_frame(chn0, &in), 0);
        }
    });
    auto frames = collect(0, 20);
    run = false;
    dei_thread.join();
    ASSERT_EQ(frames.size(), 20u);
    EXPECT_GT(woven.load(), 5);
    // Pairs share the source picture; their timestamps are 20 ms apart.
    int pairs = 0;
    for (size_t i = 1; i < frames.size(); ++i) pairs += frames[i][0].pts - frames[i - 1][0].pts == 20000;
    EXPECT_GE(pairs, 5);
    std::string path = write_stream("dei.h264", frames);
    EXPECT_EQ(probe(path, "width"), "160");
    // A frame that was never handed out cannot be released.
    ot_video_frame_info bogus;
    memset(&bogus, 0, sizeof bogus);
    EXPECT_NE(ss_mpi_vi_release_chn_frame(chn0, &bogus), 0);
}

// What the capture channel delivers for each way of capturing a source.
TEST_F(ThreadsTest, CaptureModes) {
    struct capture_case {
        const char* name;
        bool interlaced;
        int scan_mode, select;
        uint32_t rect_h, target_h;
        ot_video_field field;
        uint32_t height;
        uint64_t period_us;
    } cases[] = {
        {"progressive", false, OT_VI_SCAN_PROGRESSIVE, 2, 180, 180, OT_VIDEO_FIELD_FRAME, 180, 40000},
        {"woven fields", true, OT_VI_SCAN_INTERLACED, 2, 180, 180, OT_VIDEO_FIELD_INTERLACED, 180, 40000},
        {"one field", true, OT_VI_SCAN_INTERLACED, 1, 180, 90, OT_VIDEO_FIELD_TOP, 90, 40000},
        {"other field", true, OT_VI_SCAN_INTERLACED, 0, 180, 90, OT_VIDEO_FIELD_BOTTOM, 90, 40000},
        {"fields as frames", true, OT_VI_SCAN_PROGRESSIVE, 2, 90, 90, OT_VIDEO_FIELD_FRAME, 90, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_input(0, std::string("width=320\nheight=180\nfps=25\ninterlaced=") + (c.interlaced ? "1" : "0") + "\n");
        start_system();
        start_capture(dev0, chn0, 320, 180, 2);
        ot_vi_chn_attr ca;
        ASSERT_EQ(ss_mpi_vi_get_chn_attr(chn0, &ca), 0);
        ca.scan_mode = c.scan_mode;
        ca.capture_select = c.select;
        ca.capture_rect.height = c.rect_h;
        ca.target_size.height = c.target_h;
        ASSERT_EQ(ss_mpi_vi_set_chn_attr(chn0, &ca), 0);
        ot_video_frame_info a, b;
        ASSERT_EQ(ss_mpi_vi_get_chn_frame(chn0, &a, 1000), 0);
        ASSERT_EQ(ss_mpi_vi_release_chn_frame(chn0, &a), 0);
        ASSERT_EQ(ss_mpi_vi_get_chn_frame(chn0, &a, 1000), 0);
        // The frame period is measured over ten frames: capture times follow
        // the wall clock, which jitters on a loaded machine.
        for (int i = 0; i < 9; ++i) {
            ASSERT_EQ(ss_mpi_vi_get_chn_frame(chn0, &b, 1000), 0);
            ASSERT_EQ(ss_mpi_vi_release_chn_frame(chn0, &b), 0);
        }
        ASSERT_EQ(ss_mpi_vi_get_chn_frame(chn0, &b, 1000), 0);
        EXPECT_EQ(b.video_frame.field, c.field);
        EXPECT_EQ(b.video_frame.width, 320u);
        EXPECT_EQ(b.video_frame.height, c.height);
        EXPECT_EQ(b.video_frame.pixel_format, OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420);
        // Frames count by two; a slow reader loses the oldest, never a number.
        const uint32_t steps = b.video_frame.time_ref - a.video_frame.time_ref;
        EXPECT_EQ(steps % 2, 0u);
        ASSERT_GE(steps, 20u);
        EXPECT_NEAR(double(b.video_frame.pts - a.video_frame.pts) / (steps / 2), double(c.period_us),
                    c.period_us * 0.3);
        // The picture is real: the test card's text box is dark, its first bar bright.
        const uint8_t* y = static_cast<const uint8_t*>(b.video_frame.virt_addr[0]);
        EXPECT_GT(y[size_t(c.height - 2) * b.video_frame.stride[0] + 4], 150);
        EXPECT_EQ(ss_mpi_vi_release_chn_frame(chn0, &a), 0);
        EXPECT_EQ(ss_mpi_vi_release_chn_frame(chn0, &b), 0);
        stop_system();
    }
}

// Pump, web, supervision and restart threads hammer one group for a while;
// nothing may hang or crash, and frames keep coming.
TEST_F(ThreadsTest, ConcurrentCallers) {
    set_input(0, "width=320\nheight=180\nfps=30\n");
    start_system();
    start_capture(dev0, chn0, 320, 180);
    start_vpss(grp0, 320, 180, {{320, 180}, {160, 90}});
    bind(OT_ID_VI, dev0, chn0, OT_ID_VPSS, grp0, 0);
    venc_setup small;
    small.width = 160;
    small.height = 90;
    start_venc(0, venc_attr(venc_setup()));
    start_venc(1, venc_attr(small));
    bind(OT_ID_VPSS, grp0, 0, OT_ID_VENC, 0, 0);
    bind(OT_ID_VPSS, grp0, 1, OT_ID_VENC, 0, 1);

    std::atomic<bool> run{true};
    std::atomic<int> got{0};
    std::thread pump([&] {
        while (run) {
            fd_set rs;
            FD_ZERO(&rs);
            int top = -1;
            for (int c = 0; c < 2; ++c) {
                int fd = ss_mpi_venc_get_fd(c);
                if (fd < 0) continue;
                FD_SET(fd, &rs);
                top = std::max(top, fd);
            }
            struct timeval tv = {0, 50000};
            if (top < 0 || select(top + 1, &rs, nullptr, nullptr, &tv) <= 0) continue;
            for (int c = 0; c < 2; ++c) {
                frame_data f;
                if (read_frame(c, f)) ++got;
            }
        }
    });
    std::thread web([&] {
        uint32_t rate = 100;
        while (run) {
            ot_venc_chn_attr a;
            if (ss_mpi_venc_get_chn_attr(1, &a) == 0) {
                a.rc_attr.h264_cbr.bit_rate = rate = rate == 100 ? 300 : 100;
                a.rc_attr.h264_cbr.gop = rate / 10;
                ss_mpi_venc_set_chn_attr(1, &a);
            }
            ot_venc_chn_status st;
            ss_mpi_venc_query_status(0, &st);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread supervision([&] {
        ot_vi_user_pic_attr pic;
        memset(&pic, 0, sizeof pic);
        pic.pic_mode = OT_VI_USER_PIC_MODE_BG;
        pic.pic.bg_color = 0x00ff00;
        ss_mpi_vi_set_user_pic(chn0, &pic);
        bool on = false;
        while (run) {
            ot_vi_chn_status st;
            ss_mpi_vi_query_chn_status(chn0, &st);
            on = !on;
            if (on) ss_mpi_vi_enable_user_pic(chn0);
            else ss_mpi_vi_disable_user_pic(chn0);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    // The main thread restarts channel 0 and its scaler output a few times.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ot_mpp_chn src = {OT_ID_VPSS, grp0, 0}, dst = {OT_ID_VENC, 0, 0};
        EXPECT_EQ(ss_mpi_sys_unbind(&src, &dst), 0);
        EXPECT_EQ(ss_mpi_venc_stop_recv_pic(0), 0);
        EXPECT_EQ(ss_mpi_venc_destroy_chn(0), 0);
        EXPECT_EQ(ss_mpi_vpss_disable_chn(grp0, 0), 0);
        EXPECT_EQ(ss_mpi_vpss_enable_chn(grp0, 0), 0);
        start_venc(0, venc_attr(venc_setup()));
        bind(OT_ID_VPSS, grp0, 0, OT_ID_VENC, 0, 0);
    }
    // Frames keep coming after the restarts (a loaded machine encodes slowly:
    // wait for them rather than for a fixed time).
    int before = got.load();
    for (int i = 0; i < 200 && got.load() < before + 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run = false;
    pump.join();
    web.join();
    supervision.join();
    EXPECT_GE(got.load(), before + 20);
}
