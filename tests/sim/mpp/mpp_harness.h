/*
 * Sets up a video path from a simulated input to an encoder and measures what comes out. The order
 * is set_input, start_system, then the start helpers and a bind for each link, and stop_system at
 * the end. Frames are gathered by collect, joined into a file by write_stream and then examined
 * with ffprobe or ffmpeg, or decoded and averaged over a rectangle. Setup helpers check with
 * ASSERT, which leaves just the helper itself; the calling test runs on unless it looks for a
 * fatal failure.
 */
#pragma once
// Drives the simulated media platform the way the adapter does: buffer pools
// and system, capture device and channel, scaler group, encoder channel and
// the binds between them; then reads encoded frames through the channel's
// descriptor, as the stream pump does.
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "gtest/gtest.h"
#include "mpp/ss_mpi.h"

namespace harness {

// Input group 0 is pipe 3: capture device 6, channel 24, scaler group 12.
constexpr int dev0 = 6, chn0 = 24, grp0 = 12;

inline std::string root() { return test_box_root(); }

// Writes the control file of input n and waits until the platform has
// looked again (it looks at most every 250 ms).
inline void set_input(int n, const std::string& text) {
    run_client("mkdir -p '" + root() + "/sim'");
    write_text_file(root() + "/sim/input" + std::to_string(n) + ".conf", text);
    // 300 ms outlasts the 250 ms between two looks, with a little to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Pools as the adapter configures them (about 801 MB, never allocated).
inline void start_system() {
    // Clears whatever an earlier test left running; both exits also succeed when nothing was
    // started. After that the pool configuration has to come before the pool start.
    ASSERT_EQ(ss_mpi_sys_exit(), 0);
    ASSERT_EQ(ss_mpi_vb_exit(), 0);
    ot_vb_cfg cfg;
    memset(&cfg, 0, sizeof cfg);
    const uint32_t sizes[5][2] = {{3840, 2160}, {1920, 1200}, {1280, 720}, {720, 576}, {320, 240}};
    cfg.max_pool_cnt = 5;
    for (int i = 0; i < 5; ++i) {
        // Two bytes per pixel, with the width rounded up to a multiple of 16 and the height down
        // to an even number. For 3840 x 2160 that is 240 * 2160 * 32 = 16588800 bytes.
        cfg.common_pool[i].blk_size = uint64_t((sizes[i][0] + 15) / 16) * (sizes[i][1] & ~1u) * 32;
        cfg.common_pool[i].blk_cnt = 35;
    }
    ASSERT_EQ(ss_mpi_vb_set_conf(&cfg), 0);
    ASSERT_EQ(ss_mpi_vb_init(), 0);
    ASSERT_EQ(ss_mpi_sys_init(), 0);
}

inline void stop_system() {
    // EXPECT rather than ASSERT, so that the pools are shut down even if the system exit fails.
    EXPECT_EQ(ss_mpi_sys_exit(), 0);
    EXPECT_EQ(ss_mpi_vb_exit(), 0);
}

// Goes from the outside in: the device gets its attributes and is enabled, the channel is bound to
// it, and the channel is enabled last, once its size and rotation are set. The structures are
// zeroed first, so fields not named here are passed as 0.
inline void start_capture(int dev, int chn, uint32_t w, uint32_t h, uint32_t depth = 0) {
    ot_vi_dev_attr da;
    memset(&da, 0, sizeof da);
    da.intf_mode = 1;
    da.component_mask[0] = 0xFF000000;
    da.component_mask[1] = 0x00FF0000;
    ASSERT_EQ(ss_mpi_vi_set_dev_attr(dev, &da), 0);
    ASSERT_EQ(ss_mpi_vi_enable_dev(dev), 0);
    ASSERT_EQ(ss_mpi_vi_bind_chn(dev, chn), 0);
    ot_vi_chn_attr ca;
    memset(&ca, 0, sizeof ca);
    ca.capture_rect = {0, 0, w, h};
    ca.target_size = {w, h};
    ca.capture_select = OT_VI_CAPTURE_BOTH_FIELDS;
    ca.scan_mode = OT_VI_SCAN_PROGRESSIVE;
    ca.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    ca.depth = depth;
    ca.frame_rate_ctrl = {-1, -1};
    ASSERT_EQ(ss_mpi_vi_set_chn_attr(chn, &ca), 0);
    ASSERT_EQ(ss_mpi_vi_set_rotation(chn, OT_ROTATION_0), 0);
    ASSERT_EQ(ss_mpi_vi_enable_chn(chn), 0);
}

// Creates a group whose largest input is in_w x in_h and one output channel for each entry of
// outs; the position in outs becomes the channel number that a later bind must name.
inline void start_vpss(int grp, uint32_t in_w, uint32_t in_h, const std::vector<ot_size>& outs,
                       const ot_rect* crop = nullptr) {
    ot_vpss_grp_attr ga;
    memset(&ga, 0, sizeof ga);
    ga.max_width = in_w;
    ga.max_height = in_h;
    ga.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    ga.frame_rate = {-1, -1};
    ASSERT_EQ(ss_mpi_vpss_create_grp(grp, &ga), 0);
    ot_vpss_grp_param gp;
    // The get call fills gp, which is not initialised here, so it has to come before the set call
    // that hands the same values back.
    ASSERT_EQ(ss_mpi_vpss_get_grp_param(grp, &gp), 0);
    ASSERT_EQ(ss_mpi_vpss_set_grp_param(grp, &gp), 0);
    ot_vpss_crop_info ci;
    memset(&ci, 0, sizeof ci);
    ci.crop_mode = OT_COORD_ABS;
    // Without a crop the settings are still sent, with enable left at 0. The rectangle is in
    // pixels of the input picture.
    if (crop) {
        ci.enable = 1;
        ci.crop_rect = *crop;
    }
    ASSERT_EQ(ss_mpi_vpss_set_grp_crop(grp, &ci), 0);
    ASSERT_EQ(ss_mpi_vpss_start_grp(grp), 0);
    for (size_t i = 0; i < outs.size(); ++i) {
        ot_vpss_chn_attr a;
        memset(&a, 0, sizeof a);
        a.chn_mode = OT_VPSS_CHN_MODE_USER;
        a.width = outs[i].width;
        a.height = outs[i].height;
        a.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        a.frame_rate = {-1, -1};
        ASSERT_EQ(ss_mpi_vpss_set_chn_attr(grp, int(i), &a), 0);
        ASSERT_EQ(ss_mpi_vpss_enable_chn(grp, int(i)), 0);
    }
}

// The source comes first, the sink second, each as module, device and channel. A sink takes one
// source, so binding it again without an unbind fails.
inline void bind(ot_mod_id sm, int sd, int sc, ot_mod_id dm, int dd, int dc) {
    ot_mpp_chn s = {sm, sd, sc}, d = {dm, dd, dc};
    ASSERT_EQ(ss_mpi_sys_bind(&s, &d), 0);
}

// Choices for one encoder channel, turned into platform attributes by venc_attr. The defaults give
// 320 x 180 H.264 at a constant bit rate.
struct venc_setup {
    int payload = OT_PT_H264;
    uint32_t width = 320, height = 180;
    uint32_t profile = 0;
    uint32_t gop = 10;
    uint32_t src_fps = 30, dst_fps = 30;
    uint32_t kbps = 500;
    // When false, MJPEG uses VBR and the other codecs AVBR. It has no effect on H.264 and H.265
    // once i_qp is set.
    bool cbr = true;
    uint32_t buf_size = 0;  // 0: width x height x 3 / 4
    // Set both together: i_qp alone selects the fixed mode, and a p_qp left at -1 would be
    // converted to 4294967295.
    int i_qp = -1, p_qp = -1;  // fixed QP when set
};

inline ot_venc_chn_attr venc_attr(const venc_setup& s) {
    ot_venc_chn_attr a;
    memset(&a, 0, sizeof a);
    a.venc_attr.type = s.payload;
    a.venc_attr.max_pic_width = a.venc_attr.pic_width = s.width;
    a.venc_attr.max_pic_height = a.venc_attr.pic_height = s.height;
    // The default for 320 x 180 is 43200 bytes.
    a.venc_attr.buf_size = s.buf_size ? s.buf_size : s.width * s.height * 3 / 4;
    a.venc_attr.profile = s.profile;
    a.venc_attr.is_by_frame = 1;
    // MJPEG returns early because it has no group of pictures to describe. Both of its rate modes
    // fill the same mjpeg_cbr member.
    if (s.payload == OT_PT_MJPEG) {
        a.rc_attr.rc_mode = s.cbr ? OT_VENC_RC_MODE_MJPEG_CBR : OT_VENC_RC_MODE_MJPEG_VBR;
        a.rc_attr.mjpeg_cbr = {1, s.src_fps, s.dst_fps, s.kbps};
        return a;
    }
    bool h264 = s.payload == OT_PT_H264;
    a.venc_attr.h264_attr.frame_buf_ratio = 100;
    // A fixed QP wins over cbr. In all three branches H.265 fills the h264 members too, and
    // rc_mode alone tells the codecs apart.
    if (s.i_qp >= 0) {
        a.rc_attr.rc_mode = h264 ? OT_VENC_RC_MODE_H264_FIXQP : OT_VENC_RC_MODE_H265_FIXQP;
        a.rc_attr.h264_fixqp = {s.gop, s.src_fps, s.dst_fps, uint32_t(s.i_qp), uint32_t(s.p_qp), uint32_t(s.p_qp)};
    } else if (s.cbr) {
        a.rc_attr.rc_mode = h264 ? OT_VENC_RC_MODE_H264_CBR : OT_VENC_RC_MODE_H265_CBR;
        a.rc_attr.h264_cbr = {s.gop, 1, s.src_fps, s.dst_fps, s.kbps};
    } else {
        a.rc_attr.rc_mode = h264 ? OT_VENC_RC_MODE_H264_AVBR : OT_VENC_RC_MODE_H265_AVBR;
        a.rc_attr.h264_avbr = {s.gop, 1, s.src_fps, s.dst_fps, s.kbps};
    }
    a.gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
    a.gop_attr.normal_p.ip_qp_delta = 2;
    return a;
}

struct vui_spec {
    int aspect_idc = 1;
    int sar_w = 1, sar_h = 1;
    int primaries = 5, transfer = 1, matrix = 5;
    bool full_range = true;
};

inline void set_vui(int chn, int payload, uint32_t fps, const vui_spec& v) {
    ot_venc_h264_vui vui;
    // The current settings are read first, so fields not changed below keep their values. One
    // structure type serves both codecs.
    if (payload == OT_PT_H264) ASSERT_EQ(ss_mpi_venc_get_h264_vui(chn, &vui), 0);
    else ASSERT_EQ(ss_mpi_venc_get_h265_vui(chn, &vui), 0);
    vui.vui_aspect_ratio.aspect_ratio_info_present_flag = 1;
    vui.vui_aspect_ratio.aspect_ratio_idc = uint8_t(v.aspect_idc);
    vui.vui_aspect_ratio.sar_width = uint16_t(v.sar_w);
    vui.vui_aspect_ratio.sar_height = uint16_t(v.sar_h);
    vui.vui_time_info.timing_info_present_flag = 1;
    vui.vui_time_info.fixed_frame_rate_flag = 1;
    vui.vui_time_info.num_units_in_tick = 1;
    // H.264 counts two ticks per frame and H.265 one, so 30 fps needs 60 and 30.
    vui.vui_time_info.time_scale = payload == OT_PT_H264 ? 2 * fps : fps;
    vui.vui_video_signal.video_signal_type_present_flag = 1;
    vui.vui_video_signal.video_format = 5;
    vui.vui_video_signal.video_full_range_flag = v.full_range;
    vui.vui_video_signal.colour_description_present_flag = 1;
    vui.vui_video_signal.colour_primaries = uint8_t(v.primaries);
    vui.vui_video_signal.transfer_characteristics = uint8_t(v.transfer);
    vui.vui_video_signal.matrix_coefficients = uint8_t(v.matrix);
    if (payload == OT_PT_H264) ASSERT_EQ(ss_mpi_venc_set_h264_vui(chn, &vui), 0);
    else ASSERT_EQ(ss_mpi_venc_set_h265_vui(chn, &vui), 0);
}

inline void start_venc(int chn, const ot_venc_chn_attr& a) {
    ASSERT_EQ(ss_mpi_venc_create_chn(chn, &a), 0);
    ot_venc_start_param p = {-1};
    ASSERT_EQ(ss_mpi_venc_start_recv_pic(chn, &p), 0);
}

// One pack of an encoded frame, with its own copy of the bytes, so it stays valid after the stream
// is released.
struct pack_data {
    int type;
    uint64_t pts;
    std::vector<uint8_t> bytes;
};
using frame_data = std::vector<pack_data>;

// Reads one frame the way the pump does: query the pack count, take the
// stream with that many pack records, copy, release.
inline bool read_frame(int chn, frame_data& out) {
    ot_venc_chn_status st;
    // False covers both a failed query and an empty channel, so a caller can drain with a loop
    // that runs until false.
    if (ss_mpi_venc_query_status(chn, &st) != 0 || st.cur_packs == 0) return false;
    // The caller provides the pack records, so their number has to be known before the stream is
    // fetched.
    std::vector<ot_venc_pack> packs(st.cur_packs);
    ot_venc_stream s;
    memset(&s, 0, sizeof s);
    s.pack = packs.data();
    s.pack_cnt = st.cur_packs;
    if (ss_mpi_venc_get_stream(chn, &s, 1) != 0) return false;
    EXPECT_EQ(s.pack_cnt, st.cur_packs);
    out.clear();
    // len counts from addr and includes the first offset bytes, which are skipped: with len 100
    // and offset 4, 96 bytes are copied. The copy must be made before the release below, after
    // which the platform may reuse the memory.
    for (uint32_t i = 0; i < s.pack_cnt; ++i)
        out.push_back({packs[i].data_type.h264_type, packs[i].pts,
                       std::vector<uint8_t>(packs[i].addr + packs[i].offset, packs[i].addr + packs[i].len)});
    EXPECT_EQ(ss_mpi_venc_release_stream(chn, &s), 0);
    return true;
}

// False means a timeout or a failed select. The time is split into seconds and microseconds: 1500
// ms becomes 1 s and 500000 us.
inline bool fd_readable(int fd, int timeout_ms) {
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(fd + 1, &rs, nullptr, nullptr, &tv) == 1;
}

// Waits on the channel's descriptor and collects n frames (or until ms pass).
inline std::vector<frame_data> collect(int chn, size_t n, int ms = 5000) {
    std::vector<frame_data> frames;
    int fd = ss_mpi_venc_get_fd(chn);
    EXPECT_GE(fd, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (frames.size() < n && std::chrono::steady_clock::now() < end) {
        // Waiting in slices of 200 ms lets the deadline be checked even if no frame ever arrives.
        // The result may then hold fewer than n frames, so callers check its size.
        if (!fd_readable(fd, 200)) continue;
        frame_data f;
        if (read_frame(chn, f)) frames.push_back(std::move(f));
    }
    return frames;
}

// Joins the packs in order into a raw elementary stream under the test root and returns its path.
inline std::string write_stream(const std::string& name, const std::vector<frame_data>& frames) {
    std::string path = root() + "/" + name;
    std::ofstream f(path, std::ios::binary);
    for (const auto& fr : frames)
        for (const auto& p : fr) f.write(reinterpret_cast<const char*>(p.bytes.data()), std::streamsize(p.bytes.size()));
    return path;
}

// ffprobe's answer for one stream entry (e.g. "profile", "width").
inline std::string probe(const std::string& path, const std::string& entry, const std::string& format = "") {
    // Stays empty if ffprobe fails, since its error text is discarded. A format is needed where
    // ffprobe cannot tell the type of a raw stream by itself.
    std::string out;
    run_client("ffprobe -v error " + (format.empty() ? "" : "-f " + format + " ") + "-select_streams v:0 -show_entries stream=" + entry +
                   " -of default=nw=1:nk=1 '" + path + "' 2>/dev/null",
               &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Syntax element values from the trace_headers bitstream filter (first hit).
inline std::map<std::string, long> trace_headers(const std::string& path) {
    std::string out;
    // The trace is printed on stderr, hence the redirection into the captured output.
    run_client("ffmpeg -hide_banner -loglevel trace -i '" + path + "' -c:v copy -bsf:v trace_headers -f null - 2>&1", &out);
    std::map<std::string, long> values;
    // Matches a closing bracket, a bit position, a name, the bits and the value: "] 8 profile_idc
    // 01100100 = 100" stores 100 under profile_idc.
    std::regex line(R"(\]\s+\d+\s+([a-z_0-9\[\]]+)\s+[01]+ = (-?\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        std::string name = (*it)[1];
        if (!values.count(name)) values[name] = std::stol((*it)[2]);
    }
    return values;
}

// Decodes the last picture into 8-bit planes (Y, then U, then V: I420).
inline std::vector<uint8_t> decode_last(const std::string& path, int w, int h) {
    std::string raw = path + ".yuv";
    run_client("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt yuv420p '" + raw + "'");
    std::ifstream f(raw, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t n = size_t(w) * h * 3 / 2;
    // Less than one picture means decoding failed, and the empty result lets the caller notice.
    // Otherwise the last n bytes are the last picture, because raw frames follow each other
    // without headers; at 320 x 180 n is 86400. So w and h must be the size of the stream.
    if (all.size() < n) return {};
    return std::vector<uint8_t>(all.end() - std::ptrdiff_t(n), all.end());
}

// Mean luma of a rectangle of an I420 picture.
inline double mean_y(const std::vector<uint8_t>& px, int w, int x, int y, int rw, int rh) {
    // The rectangle must lie inside the picture and must not be empty, as neither is checked.
    double sum = 0;
    for (int r = y; r < y + rh; ++r)
        for (int c = x; c < x + rw; ++c) sum += px[size_t(r) * w + c];
    return sum / (rw * rh);
}

inline double mean_v(const std::vector<uint8_t>& px, int w, int h, int x, int y, int rw, int rh) {
    // V follows the luma plane and the quarter-size U plane, so it starts at 5/4 of w * h, which
    // is 72000 for 320 x 180.
    const uint8_t* v = px.data() + size_t(w) * h * 5 / 4;
    double sum = 0;
    // Chroma has half the resolution both ways, so luma coordinates are halved: x 288 with width
    // 28 covers columns 144 to 157. Use even values, so that the samples summed match the divisor.
    for (int r = y / 2; r < (y + rh) / 2; ++r)
        for (int c = x / 2; c < (x + rw) / 2; ++c) sum += v[size_t(r) * (w / 2) + c];
    return sum / ((rw / 2) * (rh / 2));
}

}  // namespace harness
