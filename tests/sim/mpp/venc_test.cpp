// Encoder channels of the simulated platform, checked with real readers.
#include <algorithm>
#include <atomic>

#include "mpp_harness.h"

using namespace harness;

namespace {

bool is_idr(const frame_data& f, int payload) {
    for (const auto& p : f)
        if (payload == OT_PT_H264 ? p.type == 5 : (p.type == 19 || p.type == 20)) return true;
    return false;
}

size_t bytes_of(const std::vector<frame_data>& frames) {
    size_t n = 0;
    for (const auto& f : frames)
        for (const auto& p : f) n += p.bytes.size();
    return n;
}

// One input at 320x180, one scaler group, one encoder channel 0.
void start_chain(const venc_setup& s, const vui_spec* vui, const ot_venc_slice_split* slice = nullptr) {
    start_system();
    start_capture(dev0, chn0, 320, 180);
    start_vpss(grp0, 320, 180, {{s.width, s.height}});
    start_venc(0, venc_attr(s));
    if (vui) set_vui(0, s.payload, s.dst_fps, *vui);
    if (slice) {
        ASSERT_EQ(ss_mpi_venc_set_slice_split(0, slice), 0);
    }
    bind(OT_ID_VI, dev0, chn0, OT_ID_VPSS, grp0, 0);
    bind(OT_ID_VPSS, grp0, 0, OT_ID_VENC, 0, 0);
}

class VencTest : public ::testing::Test {
protected:
    void SetUp() override { set_input(0, "width=320\nheight=180\nfps=30\n"); }
    void TearDown() override { stop_system(); }
};

struct attr_case {
    const char* name;
    venc_setup setup;
    vui_spec vui;
    const char* codec;
    const char* profile;
    std::map<std::string, long> syntax;  // trace_headers element -> value
};

}  // namespace

// Each attribute of the channel shows in the stream as a reader sees it.
TEST_F(VencTest, AttributesShowInTheStream) {
    auto h264 = [](uint32_t profile, uint32_t gop) {
        venc_setup s;
        s.profile = profile;
        s.gop = gop;
        return s;
    };
    venc_setup small_high = h264(2, 5);
    small_high.width = 256;
    small_high.height = 144;
    small_high.dst_fps = 15;
    venc_setup hevc = h264(0, 8);
    hevc.payload = OT_PT_H265;
    hevc.cbr = false;
    venc_setup fixqp = h264(0, 10);
    fixqp.i_qp = 30;
    fixqp.p_qp = 40;
    venc_setup mjpeg;
    mjpeg.payload = OT_PT_MJPEG;
    mjpeg.kbps = 2000;

    const attr_case cases[] = {
        {"baseline, square pixels, BT.601 full range", h264(0, 10), vui_spec(), "h264", "Constrained Baseline",
         {{"profile_idc", 66}, {"time_scale", 60}, {"num_units_in_tick", 1}, {"fixed_frame_rate_flag", 1},
          {"aspect_ratio_idc", 1}, {"colour_primaries", 5}, {"transfer_characteristics", 1}, {"matrix_coefficients", 5},
          {"video_full_range_flag", 1}, {"pic_order_cnt_type", 2}, {"max_num_reorder_frames", 0}}},
        {"high at 15 of 30 fps, 7:5 pixels, BT.709 limited range", small_high, vui_spec{255, 7, 5, 1, 1, 1, false}, "h264",
         "High",
         {{"profile_idc", 100}, {"time_scale", 30}, {"aspect_ratio_idc", 255}, {"sar_width", 7}, {"sar_height", 5},
          {"colour_primaries", 1}, {"matrix_coefficients", 1}, {"video_full_range_flag", 0}}},
        {"main", h264(1, 15), vui_spec(), "h264", "Main", {{"profile_idc", 77}}},
        // Fixed QP: the picture parameter set carries the P QP, the I slice its offset.
        {"fixed qp 30/40", fixqp, vui_spec(), "h264", "", {{"pic_init_qp_minus26", 14}, {"slice_qp_delta", -10}}},
        {"hevc", hevc, vui_spec(), "hevc", "Main",
         {{"vui_time_scale", 30}, {"vui_num_units_in_tick", 1}, {"aspect_ratio_idc", 1}, {"colour_primaries", 5},
          {"matrix_coefficients", 5}, {"video_full_range_flag", 1}}},
        {"mjpeg", mjpeg, vui_spec(), "mjpeg", "", {}},
    };
    for (const attr_case& c : cases) {
        SCOPED_TRACE(c.name);
        start_chain(c.setup, c.setup.payload == OT_PT_MJPEG ? nullptr : &c.vui);
        const size_t n = c.setup.payload == OT_PT_MJPEG ? 4 : 2 * c.setup.gop + 1;
        auto frames = collect(0, n);
        stop_system();
        ASSERT_EQ(frames.size(), n);
        std::string path = write_stream(std::string("attr.") + c.codec, frames);
        EXPECT_EQ(probe(path, "codec_name"), c.codec);
        EXPECT_EQ(probe(path, "width"), std::to_string(c.setup.width));
        EXPECT_EQ(probe(path, "height"), std::to_string(c.setup.height));
        if (*c.profile) {
            EXPECT_EQ(probe(path, "profile"), c.profile);
        }
        auto syntax = trace_headers(path);
        for (const auto& kv : c.syntax) {
            ASSERT_TRUE(syntax.count(kv.first)) << kv.first;
            EXPECT_EQ(syntax[kv.first], kv.second) << kv.first;
        }
        if (c.setup.payload == OT_PT_MJPEG) continue;
        // Exact GOP, parameter sets in front of every IDR, source timestamps
        // one output frame period apart.
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(is_idr(frames[i], c.setup.payload), i % c.setup.gop == 0) << "frame " << i;
            if (is_idr(frames[i], c.setup.payload)) {
                std::vector<int> head;
                for (size_t k = 0; k < frames[i].size() && head.size() < 3; ++k) head.push_back(frames[i][k].type);
                if (c.setup.payload == OT_PT_H264) EXPECT_EQ(std::vector<int>(head.begin(), head.begin() + 2), (std::vector<int>{7, 8}));
                else EXPECT_EQ(head, (std::vector<int>{32, 33, 34}));
            }
            for (const auto& p : frames[i]) {
                EXPECT_EQ(p.pts, frames[i][0].pts);
                ASSERT_GE(p.bytes.size(), 5u);
                EXPECT_TRUE(p.bytes[0] == 0 && p.bytes[1] == 0 && p.bytes[2] == 0 && p.bytes[3] == 1);
            }
        }
        std::vector<uint64_t> gaps;
        for (size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i][0].pts - frames[i - 1][0].pts);
        std::sort(gaps.begin(), gaps.end());
        double period = 1e6 / c.setup.dst_fps;
        EXPECT_NEAR(double(gaps[gaps.size() / 2]), period, period * 0.25);
    }
}

TEST_F(VencTest, SliceSplitByRows) {
    // 3 rows a slice: H.264 has 12 macroblock rows at 180 lines, H.265 6 CTU rows.
    const struct {
        int payload;
        size_t slices;
    } cases[] = {{OT_PT_H264, 4}, {OT_PT_H265, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        venc_setup s;
        s.payload = c.payload;
        ot_venc_slice_split split = {1, 1, 3};
        start_chain(s, nullptr, &split);
        auto frames = collect(0, 2);
        stop_system();
        ASSERT_EQ(frames.size(), 2u);
        size_t slices = 0;
        for (const auto& p : frames[0]) slices += is_idr(frame_data{p}, c.payload);
        EXPECT_EQ(slices, c.slices);
        std::string path = write_stream(c.payload == OT_PT_H264 ? "slices.h264" : "slices.h265", frames);
        EXPECT_EQ(probe(path, "width"), "320");
    }
}

// set_chn_attr from another thread changes the bit rate of the running channel.
TEST_F(VencTest, LiveBitRateChange) {
    venc_setup s;
    s.kbps = 3000;
    start_chain(s, nullptr);
    auto before = collect(0, 30);
    ASSERT_EQ(before.size(), 30u);
    std::thread web([] {
        ot_venc_chn_attr a;
        ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &a), 0);
        a.rc_attr.h264_cbr.bit_rate = 30;
        a.rc_attr.h264_cbr.gop = 5;
        ASSERT_EQ(ss_mpi_venc_set_chn_attr(0, &a), 0);
    });
    web.join();
    collect(0, 3);  // frames already encoded at the old rate
    auto after = collect(0, 30);
    ASSERT_EQ(after.size(), 30u);
    EXPECT_LT(bytes_of(after) * 4, bytes_of(before)) << bytes_of(before) << " -> " << bytes_of(after);
    // The new GOP holds from the first IDR after the change.
    std::vector<size_t> idr;
    for (size_t i = 0; i < after.size(); ++i)
        if (is_idr(after[i], OT_PT_H264)) idr.push_back(i);
    ASSERT_GE(idr.size(), 5u);
    for (size_t k = 1; k < idr.size(); ++k) EXPECT_EQ(idr[k] - idr[k - 1], 5u);
    ot_venc_chn_attr a;
    ASSERT_EQ(ss_mpi_venc_get_chn_attr(0, &a), 0);
    EXPECT_EQ(a.rc_attr.h264_cbr.bit_rate, 30u);
    // The stream stays decodable across the change.
    std::string path = write_stream("live.h264", after);
    EXPECT_EQ(probe(path, "codec_name"), "h264");
}

// A consumer that falls behind finds a bounded queue of the newest frames;
// the descriptor is readable exactly while frames wait, and the status's
// pack count always fits the next frame even while the queue drops.
TEST_F(VencTest, SlowConsumerBoundedQueue) {
    venc_setup s;
    s.buf_size = 12000;
    start_chain(s, nullptr);
    int fd = ss_mpi_venc_get_fd(0);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ot_venc_chn_status st;
    ASSERT_EQ(ss_mpi_venc_query_status(0, &st), 0);
    EXPECT_GT(st.left_stream_frames, 0u);
    EXPECT_LE(st.left_stream_frames, 32u);
    EXPECT_LE(st.left_stream_bytes, 12000u + 12000u);  // at most one frame beyond the limit
    EXPECT_TRUE(fd_readable(fd, 0));
    // Slow reads: the queue keeps dropping between status and take.
    uint32_t first_seq = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(ss_mpi_venc_query_status(0, &st), 0);
        ASSERT_GT(st.cur_packs, 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::vector<ot_venc_pack> packs(st.cur_packs);
        ot_venc_stream str = {packs.data(), st.cur_packs, 0};
        ASSERT_EQ(ss_mpi_venc_get_stream(0, &str, 0), 0);
        EXPECT_EQ(str.pack_cnt, st.cur_packs);
        if (i == 0) first_seq = str.seq;
        ASSERT_EQ(ss_mpi_venc_release_stream(0, &str), 0);
    }
    EXPECT_GT(first_seq, 5u);  // the oldest frames were dropped, not the newest
    // Too small a pack array takes nothing.
    ASSERT_EQ(ss_mpi_venc_query_status(0, &st), 0);
    if (st.cur_packs > 1) {
        std::vector<ot_venc_pack> packs(st.cur_packs);
        ot_venc_stream str = {packs.data(), st.cur_packs - 1, 0};
        EXPECT_NE(ss_mpi_venc_get_stream(0, &str, 0), 0);
    }
    // Without new pictures the descriptor falls silent once drained.
    ASSERT_EQ(ss_mpi_vi_disable_chn(chn0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pictures still being encoded
    frame_data f;
    while (read_frame(0, f)) {
    }
    EXPECT_FALSE(fd_readable(fd, 100));
}

TEST_F(VencTest, RefusedAttributes) {
    start_system();
    venc_setup s;
    ot_venc_chn_attr a = venc_attr(s);
    a.venc_attr.type = 7;
    EXPECT_EQ(ss_mpi_venc_create_chn(1, &a), (td_s32)0xa008800c);
    a = venc_attr(s);
    a.rc_attr.rc_mode = OT_VENC_RC_MODE_H265_CBR;  // mode of another codec
    EXPECT_NE(ss_mpi_venc_create_chn(1, &a), 0);
    a = venc_attr(s);
    a.venc_attr.pic_width = 321;
    EXPECT_NE(ss_mpi_venc_create_chn(1, &a), 0);
    EXPECT_EQ(ss_mpi_venc_get_fd(1), -1);
    a = venc_attr(s);
    ASSERT_EQ(ss_mpi_venc_create_chn(1, &a), 0);
    EXPECT_NE(ss_mpi_venc_create_chn(1, &a), 0);
    a.venc_attr.pic_width = 640;  // size is fixed once created
    EXPECT_NE(ss_mpi_venc_set_chn_attr(1, &a), 0);
    EXPECT_EQ(ss_mpi_venc_destroy_chn(1), 0);
    EXPECT_NE(ss_mpi_venc_destroy_chn(1), 0);
}

// An input set to replay a clip hands its access units to channels of the
// clip's codec without encoding; channels of another codec still encode.
TEST_F(VencTest, ReplayClip) {
    std::string clip = root() + "/sim/clip.h264";
    ASSERT_EQ(run_client("ffmpeg -v error -y -f lavfi -i testsrc=size=160x96:rate=30 -frames:v 12 -c:v libx264 -g 6 -bf 0 "
                         "-f h264 '" + clip + "'"),
              0);
    set_input(0, "width=320\nheight=180\nreplay=clip.h264\n");
    start_system();
    start_capture(dev0, chn0, 320, 180);
    start_vpss(grp0, 320, 180, {{320, 180}, {320, 180}});
    venc_setup s;
    start_venc(0, venc_attr(s));
    s.payload = OT_PT_H265;
    start_venc(1, venc_attr(s));
    bind(OT_ID_VI, dev0, chn0, OT_ID_VPSS, grp0, 0);
    bind(OT_ID_VPSS, grp0, 0, OT_ID_VENC, 0, 0);
    bind(OT_ID_VPSS, grp0, 1, OT_ID_VENC, 0, 1);
    // The H.265 channel's first frames first: at its constant rate they are
    // large, and its queue keeps only the newest.
    auto hevc = collect(1, 3);
    auto frames = collect(0, 24);
    ASSERT_EQ(frames.size(), 24u);
    ASSERT_EQ(hevc.size(), 3u);
    std::string path = write_stream("replay.h264", frames);
    EXPECT_EQ(probe(path, "width"), "160");
    std::string count;
    run_client("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'",
               &count);
    EXPECT_EQ(count.substr(0, 2), "24");
    EXPECT_TRUE(is_idr(frames[0], OT_PT_H264));
    EXPECT_TRUE(is_idr(frames[12], OT_PT_H264));  // the clip loops
    EXPECT_EQ(probe(write_stream("replay_other.h265", hevc), "width"), "320");
}
