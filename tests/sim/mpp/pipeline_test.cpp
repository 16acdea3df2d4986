// Capture, scaling, regions, the user picture, input control files, audio
// and the system bookkeeping of the simulated platform.
#include <sys/select.h>

#include <cmath>

#include "mpp_harness.h"
#include "mpp/mpp_core.h"
#include "mpp/sim_input.h"

using namespace harness;

namespace {

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_input(0, "width=320\nheight=180\nfps=30\n");
        start_system();
    }
    void TearDown() override { stop_system(); }

    // Capture -> group grp (optional crop) -> encoder channel chn (320x180 H.264).
    void chain(int grp, int chn, const ot_rect* crop = nullptr) {
        start_vpss(grp, 320, 180, {{320, 180}}, crop);
        venc_setup s;
        s.kbps = 2000;
        start_venc(chn, venc_attr(s));
        bind(OT_ID_VI, dev0, chn0, OT_ID_VPSS, grp, 0);
        bind(OT_ID_VPSS, grp, 0, OT_ID_VENC, 0, chn);
    }

    // A picture of channel chn decoded from a fresh IDR on (I420, 320x180).
    std::vector<uint8_t> picture(int chn, const std::string& name) {
        frame_data f;
        while (read_frame(chn, f)) {
        }
        EXPECT_EQ(ss_mpi_venc_request_idr(chn, 1), 0);
        auto frames = collect(chn, 4);
        EXPECT_EQ(frames.size(), 4u);
        std::string path = write_stream(name, frames);
        return decode_last(path, 320, 180);
    }
};

// The test card's right-most eighth is a black bar, its left-most a white one.
constexpr int bar_x = 288, bar_y = 40, bar_w = 28, bar_h = 60;

}  // namespace

TEST_F(PipelineTest, CropAndScale) {
    ot_rect left_quarter = {0, 0, 80, 180};
    start_capture(dev0, chn0, 320, 180);
    chain(grp0, 0);
    chain(grp0 + 1, 1, &left_quarter);
    auto whole = picture(0, "whole.h264");
    auto cropped = picture(1, "cropped.h264");
    ASSERT_FALSE(whole.empty());
    ASSERT_FALSE(cropped.empty());
    EXPECT_LT(mean_y(whole, 320, bar_x, bar_y, bar_w, bar_h), 40);   // black bar
    EXPECT_GT(mean_y(cropped, 320, bar_x, bar_y, bar_w, bar_h), 130); // yellow of the left quarter, stretched
    EXPECT_GT(mean_y(cropped, 320, 0, bar_y, bar_w, bar_h), 160);     // white
}

TEST_F(PipelineTest, RegionsAreBlended) {
    start_capture(dev0, chn0, 320, 180);
    chain(grp0, 0);
    // Two white overlays on the black bar: opaque, and at half global alpha;
    // a third whose pixels are transparent.
    std::vector<uint8_t> white(32 * 32 * 4, 255), clear(32 * 32 * 4, 0);
    struct {
        ot_rgn_handle h;
        int y;
        uint32_t alpha;
        std::vector<uint8_t>* px;
    } regions[] = {{48, 14, 255, &white}, {49, 50, 128, &white}, {50, 86, 255, &clear}};
    ot_mpp_chn out = {OT_ID_VPSS, grp0, 0};
    for (auto& r : regions) {
        ot_rgn_attr a;
        memset(&a, 0, sizeof a);
        a.type = OT_RGN_OVERLAY;
        a.attr.overlay.pixel_format = OT_PIXEL_FORMAT_ARGB_8888;
        a.attr.overlay.size = {32, 32};
        a.attr.overlay.canvas_num = 2;
        ASSERT_EQ(ss_mpi_rgn_create(r.h, &a), 0);
        ot_rgn_chn_attr c;
        memset(&c, 0, sizeof c);
        c.is_show = 1;
        c.type = OT_RGN_OVERLAY;
        c.attr.overlay_chn.point = {284, r.y};
        c.attr.overlay_chn.fg_alpha = r.alpha;
        c.attr.overlay_chn.bg_alpha = 255;
        ASSERT_EQ(ss_mpi_rgn_attach_to_chn(r.h, &out, &c), 0);
        ot_bmp b = {OT_PIXEL_FORMAT_ARGB_8888, 32, 32, r.px->data()};
        ASSERT_EQ(ss_mpi_rgn_set_bmp(r.h, &b), 0);
    }
    // A mosaic with 32-pixel blocks over the cyan/green edge at x = 120.
    ot_rgn_attr m;
    memset(&m, 0, sizeof m);
    m.type = OT_RGN_MOSAIC;
    ASSERT_EQ(ss_mpi_rgn_create(52, &m), 0);
    ot_rgn_chn_attr mc;
    memset(&mc, 0, sizeof mc);
    mc.is_show = 1;
    mc.type = OT_RGN_MOSAIC;
    mc.attr.mosaic_chn.rect = {96, 40, 64, 64};
    mc.attr.mosaic_chn.blk_size = 2;
    ASSERT_EQ(ss_mpi_rgn_attach_to_chn(52, &out, &mc), 0);
    auto px = picture(0, "overlay.h264");
    ASSERT_FALSE(px.empty());
    EXPECT_NEAR(mean_y(px, 320, 100, 48, 8, 8), mean_y(px, 320, 118, 48, 8, 8), 4);  // one block
    EXPECT_GT(std::abs(mean_y(px, 320, 110, 108, 8, 8) - mean_y(px, 320, 122, 108, 8, 8)), 10);  // below it
    EXPECT_GT(mean_y(px, 320, 290, 20, 20, 20), 200);
    double half = mean_y(px, 320, 290, 56, 20, 20);
    EXPECT_GT(half, 100);
    EXPECT_LT(half, 150);
    EXPECT_LT(mean_y(px, 320, 290, 92, 20, 20), 40);
    // A region that does not exist answers the platform's "unexist" code.
    ot_rgn_attr a;
    EXPECT_EQ(ss_mpi_rgn_get_attr(99, &a), (td_s32)0xa0038009);
    ot_rgn_attr zero;
    memset(&zero, 0, sizeof zero);
    zero.type = OT_RGN_OVERLAY;
    zero.attr.overlay.pixel_format = OT_PIXEL_FORMAT_ARGB_8888;
    EXPECT_NE(ss_mpi_rgn_create(51, &zero), 0);  // an empty bitmap makes no region
    EXPECT_EQ(ss_mpi_rgn_detach_from_chn(48, &out), 0);
    EXPECT_EQ(ss_mpi_rgn_destroy(48), 0);
}

TEST_F(PipelineTest, UserPicture) {
    start_capture(dev0, chn0, 320, 180);
    chain(grp0, 0);
    // Colour mode: red everywhere.
    ot_vi_user_pic_attr pic;
    memset(&pic, 0, sizeof pic);
    pic.pub_attr = 1;
    pic.pic_mode = OT_VI_USER_PIC_MODE_BG;
    pic.pic.bg_color = 0xFF0000;
    ASSERT_EQ(ss_mpi_vi_set_user_pic(chn0, &pic), 0);
    ASSERT_EQ(ss_mpi_vi_enable_user_pic(chn0), 0);
    collect(0, 3);  // pictures already on their way
    auto red = picture(0, "red.h264");
    ASSERT_FALSE(red.empty());
    EXPECT_GT(mean_v(red, 320, 180, bar_x, bar_y, bar_w, bar_h), 200);
    // It survives a restart of the channel.
    ASSERT_EQ(ss_mpi_vi_disable_chn(chn0), 0);
    ASSERT_EQ(ss_mpi_vi_enable_chn(chn0), 0);
    auto again = picture(0, "red_again.h264");
    ASSERT_FALSE(again.empty());
    EXPECT_GT(mean_v(again, 320, 180, 0, 40, 60, 60), 200);
    // Picture mode: an NV21 picture in a buffer block, dark left, bright right.
    const uint32_t w = 1280, h = 720, n = w * h * 3 / 2;
    ot_vb_blk blk = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, n, nullptr);
    ASSERT_NE(blk, OT_VB_INVALID_HANDLE);
    td_phys_addr_t phys = ss_mpi_vb_handle_to_phys_addr(blk);
    ASSERT_NE(phys, 0u);
    auto* mem = static_cast<uint8_t*>(ss_mpi_sys_mmap(phys, n));
    ASSERT_NE(mem, nullptr);
    for (uint32_t r = 0; r < h; ++r) memset(mem + r * w, 16, w / 2), memset(mem + r * w + w / 2, 235, w / 2);
    memset(mem + w * h, 128, w * h / 2);
    ASSERT_EQ(ss_mpi_sys_munmap(mem, n), 0);
    memset(&pic, 0, sizeof pic);
    pic.pub_attr = 1;
    pic.pic_mode = OT_VI_USER_PIC_MODE_PIC;
    ot_video_frame& vf = pic.pic.frame.video_frame;
    vf.width = w;
    vf.height = h;
    vf.field = OT_VIDEO_FIELD_FRAME;
    vf.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    vf.stride[0] = vf.stride[1] = w;
    vf.phys_addr[0] = phys;
    vf.phys_addr[1] = phys + w * h;
    pic.pic.frame.pool_id = ss_mpi_vb_handle_to_pool_id(blk);
    pic.pic.frame.mod_id = OT_ID_VI;
    ASSERT_EQ(ss_mpi_vi_set_user_pic(chn0, &pic), 0);
    collect(0, 3);
    auto halves = picture(0, "halves.h264");
    ASSERT_FALSE(halves.empty());
    EXPECT_LT(mean_y(halves, 320, 20, 40, 100, 100), 40);
    EXPECT_GT(mean_y(halves, 320, 200, 40, 100, 100), 200);
    ASSERT_EQ(ss_mpi_vb_release_blk(blk), 0);
    // Switched off, the test card is back.
    ASSERT_EQ(ss_mpi_vi_disable_user_pic(chn0), 0);
    collect(0, 3);
    auto card = picture(0, "card.h264");
    ASSERT_FALSE(card.empty());
    EXPECT_LT(mean_y(card, 320, bar_x, bar_y, bar_w, bar_h), 40);
}

// Interrupt counts follow the input's signal, never the user picture: they
// go on while the user picture replaces a present input.
TEST_F(PipelineTest, InputControlFile) {
    start_capture(dev0, chn0, 320, 180);
    chain(grp0, 0);
    auto count = [] {
        ot_vi_chn_status st;
        EXPECT_EQ(ss_mpi_vi_query_chn_status(chn0, &st), 0);
        return st;
    };
    // The rate is counted over the last second of wall time: on a busy machine
    // the capture thread may lag for a while, so wait for it to settle.
    auto rate_settles_near = [&](uint32_t want, uint32_t slack) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        uint32_t seen = 0;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            seen = count().frame_rate;
            if (seen + slack >= want && seen <= want + slack) return true;
        } while (std::chrono::steady_clock::now() < end);
        ADD_FAILURE() << "frame rate stays at " << seen << ", not near " << want;
        return false;
    };
    rate_settles_near(30, 6);
    ot_vi_chn_status st = count();
    EXPECT_EQ(st.width, 320);
    // The status files the debug page shows.
    EXPECT_NE(read_text_file(root() + "/proc/umap/vi").find("    6   24"), std::string::npos);
    EXPECT_NE(read_text_file(root() + "/proc/umap/h264e").find("   0    96    320     180"), std::string::npos);
    set_input(0, "width=320\nheight=180\nfps=15\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    rate_settles_near(15, 4);
    for (const char* off : {"present=0\n", "stall=1\n"}) {
        SCOPED_TRACE(off);
        set_input(0, std::string("width=320\nheight=180\n") + off);
        uint32_t before = count().int_cnt;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(count().int_cnt, before);
        frame_data f;
        while (read_frame(0, f)) {
        }
        EXPECT_FALSE(fd_readable(ss_mpi_venc_get_fd(0), 200));
        // The user picture keeps the encoder fed without counting as signal.
        ot_vi_user_pic_attr pic;
        memset(&pic, 0, sizeof pic);
        pic.pic_mode = OT_VI_USER_PIC_MODE_BG;
        ASSERT_EQ(ss_mpi_vi_set_user_pic(chn0, &pic), 0);
        ASSERT_EQ(ss_mpi_vi_enable_user_pic(chn0), 0);
        EXPECT_EQ(collect(0, 3, 2000).size(), 3u);
        EXPECT_EQ(count().int_cnt, before);
        ASSERT_EQ(ss_mpi_vi_disable_user_pic(chn0), 0);
    }
    set_input(0, "width=320\nheight=180\n");
    uint32_t before = count().int_cnt;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(count().int_cnt, before);
    // The signal back while the no-signal picture is still shown.
    ASSERT_EQ(ss_mpi_vi_enable_user_pic(chn0), 0);
    before = count().int_cnt;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(count().int_cnt, before);
    ASSERT_EQ(ss_mpi_vi_disable_user_pic(chn0), 0);
}

TEST(InputFile, Parsing) {
    using mpp::audio_mode;
    auto s = mpp::parse_input("# comment\nwidth=1920\nheight=1080\nfps=25\ninterlaced=1\naudio=off\nstall=1\npresent=0\n", "/x/");
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    EXPECT_EQ(s.fps, 25u);
    EXPECT_TRUE(s.interlaced);
    EXPECT_TRUE(s.stall);
    EXPECT_FALSE(s.present);
    EXPECT_EQ(s.audio, audio_mode::off);
    // Bad values leave the defaults.
    s = mpp::parse_input("width=99999\nheight=-5\nfps=0\naudio=loud\nwidth=321\npresent=2\nreplay=/missing.h264\n", "/x/");
    EXPECT_EQ(s.width, 1280u);
    EXPECT_EQ(s.height, 720u);
    EXPECT_EQ(s.fps, 30u);
    EXPECT_EQ(s.audio, audio_mode::tone);
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.clip, nullptr);
}

// 4x2 picture, luma 0..7 row by row; chroma pairs (V, U) = (10, 11), (20, 21).
TEST(Pictures, RotateAndMirror) {
    mpp::picture p(4, 2);
    for (int i = 0; i < 8; ++i) p.y()[i] = uint8_t(i);
    const uint8_t vu[4] = {10, 11, 20, 21};
    memcpy(p.vu(), vu, 4);
    auto r = mpp::rotate_picture(p, OT_ROTATION_90);
    ASSERT_EQ(r->width, 2u);
    ASSERT_EQ(r->height, 4u);
    EXPECT_EQ(std::vector<uint8_t>(r->y(), r->y() + 8), (std::vector<uint8_t>{4, 0, 5, 1, 6, 2, 7, 3}));
    EXPECT_EQ(std::vector<uint8_t>(r->vu(), r->vu() + 4), (std::vector<uint8_t>{10, 11, 20, 21}));
    auto l = mpp::rotate_picture(p, OT_ROTATION_270);
    EXPECT_EQ(std::vector<uint8_t>(l->y(), l->y() + 8), (std::vector<uint8_t>{3, 7, 2, 6, 1, 5, 0, 4}));
    EXPECT_EQ(std::vector<uint8_t>(l->vu(), l->vu() + 4), (std::vector<uint8_t>{20, 21, 10, 11}));
    mpp::mirror_flip(p, true, false);
    EXPECT_EQ(std::vector<uint8_t>(p.y(), p.y() + 8), (std::vector<uint8_t>{3, 2, 1, 0, 7, 6, 5, 4}));
    EXPECT_EQ(std::vector<uint8_t>(p.vu(), p.vu() + 4), (std::vector<uint8_t>{20, 21, 10, 11}));  // pairs kept whole
    mpp::mirror_flip(p, false, true);
    EXPECT_EQ(std::vector<uint8_t>(p.y(), p.y() + 8), (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(AccessUnits, SplitAtFirstSliceAndParameterSets) {
    // SPS, PPS, IDR slice (first_mb 0), P slice (first_mb 0), second slice of that picture.
    const uint8_t bytes[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 0x88, 0,
                             0, 1, 0x41, 0x9a, 0, 0, 1, 0x41, 0x40, 0x1c};
    auto units = mpp::split_access_units(bytes, sizeof bytes, OT_PT_H264);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].size(), 6u + 6u + 6u);   // three NAL units with 4-byte start codes
    EXPECT_EQ(units[1].size(), 6u + 7u);
}

// The board wires input n's audio to capture channels 6 - 2n (left) and
// 7 - 2n (right) of the first device, as its pictures reach the capture
// devices in pipe order; each input has its own pitch.
TEST_F(PipelineTest, AudioTones) {
    ot_aio_attr a = {48000, 1, 1, 0, 0, 30, 1024, 8, 0, 2};
    ASSERT_EQ(ss_mpi_ai_set_pub_attr(0, &a), 0);
    ASSERT_EQ(ss_mpi_ai_enable(0), 0);
    ot_aenc_chn_attr e = {OT_PT_PCM, 1024, 30, nullptr};
    for (int c = 0; c < 8; ++c) {
        ASSERT_EQ(ss_mpi_ai_enable_chn(0, c), 0);
        ASSERT_EQ(ss_mpi_aenc_create_chn(c, &e), 0);
        bind(OT_ID_AI, 0, c, OT_ID_AENC, 0, c);
    }
    // A frame due is waited for generously; draining stops at the first lull.
    auto read = [](int chn, std::vector<int16_t>& pcm, uint64_t& pts, int wait_ms = 300) {
        if (!fd_readable(ss_mpi_aenc_get_fd(chn), wait_ms)) return false;
        ot_audio_stream s;
        if (ss_mpi_aenc_get_stream(chn, &s, 0) != 0) return false;
        pcm.assign(reinterpret_cast<int16_t*>(s.stream), reinterpret_cast<int16_t*>(s.stream + s.len));
        pts = s.time_stamp;
        EXPECT_EQ(ss_mpi_aenc_release_stream(chn, &s), 0);
        return true;
    };
    // Every input sounds: left 220 Hz * 2^(2n / 12), right a semitone higher.
    for (int n = 0; n < 4; ++n) set_input(n, "width=320\nheight=180\nfps=30\n");
    std::vector<int16_t> all[8], pcm;
    uint64_t pts = 0, last[8] = {};
    for (int i = 0; i < 10; ++i)
        for (int c = 0; c < 8; ++c) { // in turn, so that no queue overflows
            ASSERT_TRUE(read(c, pcm, pts, 10000));
            ASSERT_EQ(pcm.size(), 1024u);
            if (i) {
                EXPECT_NEAR(double(pts - last[c]), 1024e6 / 48000, 1.0);
            }
            last[c] = pts;
            all[c].insert(all[c].end(), pcm.begin(), pcm.end());
        }
    for (int c = 0; c < 8; ++c) {
        const int input = 3 - c / 2;
        SCOPED_TRACE(testing::Message() << "capture channel " << c << ", input " << input);
        int crossings = 0;
        for (size_t i = 1; i < all[c].size(); ++i) crossings += (all[c][i - 1] < 0) != (all[c][i] < 0);
        double hz = crossings / 2.0 / (all[c].size() / 48000.0);
        EXPECT_NEAR(hz, 220.0 * std::pow(2.0, (2 * input + c % 2) / 12.0), 5.0);
    }
    // Input 0 alone goes silent, then off; input 3 on channel 0 sounds on.
    auto silent = [](const std::vector<int16_t>& v) {
        return std::all_of(v.begin(), v.end(), [](int16_t x) { return x == 0; });
    };
    auto drain = [&](int c) {
        while (read(c, pcm, pts, 0)) {}
    };
    set_input(0, "audio=silence\n");
    while (read(6, pcm, pts, 10000)) {
        drain(0);
        if (silent(pcm)) break;
    }
    EXPECT_TRUE(silent(pcm));
    drain(0);
    ASSERT_TRUE(read(0, pcm, pts, 10000));
    EXPECT_FALSE(silent(pcm));
    set_input(0, "audio=off\n");
    while (read(6, pcm, pts, 1000)) drain(0);
    EXPECT_FALSE(fd_readable(ss_mpi_aenc_get_fd(6), 200));
    drain(0);
    ASSERT_TRUE(read(0, pcm, pts, 10000));
    EXPECT_FALSE(silent(pcm));
}

TEST(SystemTest, InitExitAndBuffers) {
    test_box_root();
    // Exit before init, twice: both fine.
    EXPECT_EQ(ss_mpi_sys_exit(), 0);
    EXPECT_EQ(ss_mpi_vb_exit(), 0);
    EXPECT_EQ(ss_mpi_vb_exit(), 0);
    ot_vb_cfg cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.max_pool_cnt = 17;
    EXPECT_NE(ss_mpi_vb_set_conf(&cfg), 0);
    cfg.max_pool_cnt = 2;
    cfg.common_pool[0] = {1000, 2, OT_VB_REMAP_MODE_NONE, ""};
    cfg.common_pool[1] = {100000, 1, OT_VB_REMAP_MODE_NONE, ""};
    ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), 0);
    ASSERT_EQ(ss_mpi_vb_init(), 0);
    ASSERT_EQ(ss_mpi_vb_init(), 0);
    ASSERT_EQ(ss_mpi_sys_init(), 0);
    ASSERT_EQ(ss_mpi_sys_init(), 0);
    // Smallest fitting pool first, then the next one; then none is left.
    ot_vb_blk a = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 500, nullptr);
    ot_vb_blk b = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 500, nullptr);
    ot_vb_blk c = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 500, nullptr);
    ot_vb_blk d = ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 500, nullptr);
    EXPECT_EQ(ss_mpi_vb_handle_to_pool_id(a), 0u);
    EXPECT_EQ(ss_mpi_vb_handle_to_pool_id(b), 0u);
    EXPECT_EQ(ss_mpi_vb_handle_to_pool_id(c), 1u);
    EXPECT_EQ(d, OT_VB_INVALID_HANDLE);
    // Physical addresses map to the block's memory, and only within it.
    td_phys_addr_t pa = ss_mpi_vb_handle_to_phys_addr(a), pc = ss_mpi_vb_handle_to_phys_addr(c);
    auto* ma = static_cast<uint8_t*>(ss_mpi_sys_mmap(pa, 1000));
    ASSERT_NE(ma, nullptr);
    ma[999] = 7;
    EXPECT_EQ(static_cast<uint8_t*>(ss_mpi_sys_mmap(pa + 999, 1)), ma + 999);
    EXPECT_EQ(ss_mpi_sys_mmap(pa, 1001), nullptr);
    EXPECT_NE(ss_mpi_sys_mmap(pc, 100000), nullptr);
    EXPECT_EQ(ss_mpi_vb_release_blk(a), 0);
    EXPECT_NE(ss_mpi_vb_release_blk(a), 0);
    EXPECT_EQ(ss_mpi_sys_mmap(pa, 1), nullptr);
    EXPECT_NE(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 500, nullptr), OT_VB_INVALID_HANDLE);
    // Binds: one source per sink, found by the sink.
    ot_mpp_chn vi = {OT_ID_VI, 6, 24}, vpss = {OT_ID_VPSS, 12, 0}, vo = {OT_ID_VO, 3, 0}, found;
    EXPECT_EQ(ss_mpi_sys_bind(&vi, &vpss), 0);
    EXPECT_NE(ss_mpi_sys_bind(&vi, &vpss), 0);
    EXPECT_EQ(ss_mpi_sys_get_bind_by_dest(&vpss, &found), 0);
    EXPECT_EQ(found.mod_id, OT_ID_VI);
    EXPECT_EQ(found.dev_id, 6);
    EXPECT_EQ(found.chn_id, 24);
    EXPECT_NE(ss_mpi_sys_get_bind_by_dest(&vo, &found), 0);
    EXPECT_EQ(ss_mpi_sys_unbind(&vi, &vpss), 0);
    EXPECT_NE(ss_mpi_sys_get_bind_by_dest(&vpss, &found), 0);
    // Disabling what was never enabled is fine.
    EXPECT_EQ(ss_mpi_vi_disable_chn(25), 0);
    EXPECT_EQ(ss_mpi_vi_disable_dev(7), 0);
    EXPECT_EQ(ss_mpi_sys_exit(), 0);
    EXPECT_EQ(ss_mpi_vb_exit(), 0);
    EXPECT_EQ(ss_mpi_vb_get_blk(OT_VB_INVALID_POOL_ID, 500, nullptr), OT_VB_INVALID_HANDLE);
}
