/*
 * Turns a stream's encoder settings into platform channel attributes and drives an encoder channel
 * through creation, start, live change and stop. ssxxx_comm_venc_start calls
 * ssxxx_comm_venc_create, which first builds the attributes, creates the channel and then tunes it
 * step by step before pictures are let in. No state is kept here: the tuning functions read the
 * current record from the driver, change some fields and write it back, so they need an existing
 * channel. Failures up to creation and start are returned, while failures in the tuning steps are
 * logged and the stream still runs.
 */
#include "ssxxx_comm_venc.h"

#include <algorithm>
#include <cstring>

#include "log.h"
#include "ssxxx_venc.h"

// The tables are indexed by the configured mode, so their order is part of the settings format;
// modes 1 and 2 both select AVBR. H.264 and H.265 refuse 7 and above with 0, which callers treat
// as "not supported". MJPEG refuses nothing: 0 is CBR, 4 is FIXQP and any other number becomes
// VBR.
int ssxxx_venc_rc_mode(int payload, uint32_t m) {
    static const int h264[7] = {OT_VENC_RC_MODE_H264_CBR,  OT_VENC_RC_MODE_H264_AVBR, OT_VENC_RC_MODE_H264_AVBR,
                                OT_VENC_RC_MODE_H264_QVBR, OT_VENC_RC_MODE_H264_FIXQP, OT_VENC_RC_MODE_H264_CVBR,
                                OT_VENC_RC_MODE_H264_QPMAP};
    static const int h265[7] = {OT_VENC_RC_MODE_H265_CBR,  OT_VENC_RC_MODE_H265_AVBR, OT_VENC_RC_MODE_H265_AVBR,
                                OT_VENC_RC_MODE_H265_QVBR, OT_VENC_RC_MODE_H265_FIXQP, OT_VENC_RC_MODE_H265_CVBR,
                                OT_VENC_RC_MODE_H265_QPMAP};
    if (payload == OT_PT_H264) return m < 7 ? h264[m] : 0;
    if (payload == OT_PT_H265) return m < 7 ? h265[m] : 0;
    if (payload == OT_PT_MJPEG) {
        if (m == 0) return OT_VENC_RC_MODE_MJPEG_CBR;
        if (m == 4) return OT_VENC_RC_MODE_MJPEG_FIXQP;
        return OT_VENC_RC_MODE_MJPEG_VBR;
    }
    return 0;
}

// MJPEG gets four bytes per pixel on dimensions rounded up to 16: 1920x1080 counts as 1920x1088
// and gives 8355840. Other codecs get three quarters of a byte per pixel, rounded up to 64 bytes:
// 400x300 gives 90000, which becomes 90048.
uint32_t ssxxx_venc_buf_size(int payload, uint32_t w, uint32_t h) {
    if (payload == OT_PT_MJPEG) return ((w + 15) & ~15u) * ((h + 15) & ~15u) * 4;
    return (w * h * 3 / 4 + 63) & ~63u;
}

// Takes three bytes per pixel, divides by four once that exceeds 8195, and returns the smaller of
// this and the configured size. At 1920x1080, 6220800 becomes 1555200, so a smaller setting wins;
// at 64x32 the 6144 stays undivided and caps any larger setting.
uint32_t ssxxx_venc_slice_size(uint32_t w, uint32_t h, uint32_t slice_split_size) {
    uint32_t b = w * h * 3;
    if (b > 8195) b /= 4;
    return b < slice_split_size ? b : slice_split_size;
}

namespace {

bool full_rate_dei(int pipe) { return get_dei_full_framerate_status(pipe); }

// A full-rate deinterlacer makes one frame out of each field, so the encoder sees twice the
// capture rate: 25 becomes 50.
uint32_t source_rate(int pipe, const vi_par& vi) {
    uint32_t r = vi.vi_cap_framerate;
    return full_rate_dei(pipe) ? r * 2 : r;
}

} // namespace

// Pure translation from settings to attributes; the driver is not called, so a refused mode or
// codec is found before any channel exists. On a non-zero return attr is only partly filled and
// must not be used.
int ssxxx_venc_chn_attr(int pipe, int stream, const vi_par& vi, const venc_par& venc, const sys_par& sys,
                        ot_venc_chn_attr& attr) {
    // Clears the whole record so that fields not assigned below, including those of other
    // rate-control modes, reach the driver as zero.
    memset(&attr, 0, sizeof attr);
    int payload = (int)venc.venc_codec;
    uint32_t w = venc.venc_width, h = venc.venc_height;
    ot_venc_attr& a = attr.venc_attr;
    a.type = payload;
    // The maximum size equals the current size, so the channel is created with no headroom for a
    // larger picture.
    a.max_pic_width = a.pic_width = w;
    a.max_pic_height = a.pic_height = h;
    a.buf_size = ssxxx_venc_buf_size(payload, w, h);
    a.profile = payload == OT_PT_MJPEG ? 0 : (uint32_t)venc.venc_profile;
    a.is_by_frame = TD_TRUE;
    if (payload == OT_PT_H264 || payload == OT_PT_H265) {
        a.h264_attr.rcn_ref_share_buf_en = TD_FALSE;
        a.h264_attr.frame_buf_ratio = 100;
    }
    uint32_t src = source_rate(pipe, vi);
    // The encoder can drop frames but not invent them, so the target rate is capped at the source
    // rate: a source of 50 with 60 configured encodes at 50.
    uint32_t dst = std::min<uint32_t>(src, venc.venc_framerate);
    uint32_t gop = venc.venc_gop, kbps = venc.venc_bitrate, m = venc.venc_rc_mode;
    if (payload == OT_PT_H264 || payload == OT_PT_H265) {
        log_info_c(__FILE__, "group:%d, stream:%d, vi_framerate:%d, venc_framerate:%d", pipe, stream, (int)src,
                   (int)dst);
        int mode = ssxxx_venc_rc_mode(payload, m);
        // Returning here also guards the switch below: m is 0 to 6 from this point on, so exactly
        // one case fills the rate-control member.
        if (mode == 0) {
            bool h264 = payload == OT_PT_H264;
            log_error_c(__FILE__, "%s,%d,rc_mode(%d) not support",
                        h264 ? "ssxxx_comm_venc_h264_param_init" : "ssxxx_comm_venc_h265_param_init",
                        h264 ? 936 : 1062, (int)m);
            log_error_c(__FILE__, "venc_channel_param_init failed!");
            return -1;
        }
        ot_venc_rc_attr& rc = attr.rc_attr;
        rc.rc_mode = (ot_venc_rc_mode)mode;
        // The H.264 and H.265 members of each mode share one layout.
        switch (m) {
        case 0: rc.h264_cbr = {gop, 1, src, dst, kbps}; break;
        case 1:
        case 2: rc.h264_avbr = {gop, 1, src, dst, kbps}; break;
        case 3: rc.h264_qvbr = {gop, 1, src, dst, kbps}; break;
        // Fixed QP takes no bit rate; its QP values come from the device-wide settings instead of
        // the stream's, and p_qp fills both the second and the third QP field.
        case 4: rc.h264_fixqp = {gop, src, dst, sys.i_qp, sys.p_qp, sys.p_qp}; break;
        // The last two fields bound the rate by the full bit rate and a third of it, in integer
        // division: 4000 gives 4000 and 1333.
        case 5: rc.h264_cvbr = {gop, 1, src, dst, kbps, 1, 1, kbps, kbps / 3}; break;
        case 6: rc.h264_qpmap = {gop, 1, src, dst}; break;
        }
        attr.gop_attr.gop_mode = OT_VENC_GOP_MODE_NORMAL_P;
        attr.gop_attr.normal_p.ip_qp_delta = 2;
        return 0;
    }
    if (payload == OT_PT_MJPEG) {
        ot_venc_rc_attr& rc = attr.rc_attr;
        rc.rc_mode = (ot_venc_rc_mode)ssxxx_venc_rc_mode(payload, m);
        // These branches must choose the same member as ssxxx_venc_rc_mode does for MJPEG, with
        // everything except 0 and 4 falling to VBR. The first value of the CBR and VBR records is
        // fixed at 1, and no GOP is set because every MJPEG picture stands alone.
        if (m == 0)
            rc.mjpeg_cbr = {1, src, dst, kbps};
        else if (m == 4)
            rc.mjpeg_fixqp = {src, dst, (uint32_t)venc.venc_mjpeg_qfactor};
        else
            rc.mjpeg_vbr = {1, src, dst, kbps};
        return 0;
    }
    log_error_c(__FILE__, "can't support this type (%d) in this version!", payload);
    log_error_c(__FILE__, "venc_channel_param_init failed!");
    return OT_ERR_VENC_NOT_SUPPORT;
}

// Reads the channel's attributes to learn which rate control it really runs, then adjusts only
// that mode's parameters. Starting from the driver's current record keeps the fields not assigned
// here. Modes without a case, such as FIXQP or QVBR, have their parameters written back unchanged.
int ssxxx_comm_venc_set_rc_param(int chn, const venc_par& venc, const sys_par& sys) {
    ot_venc_chn_attr attr;
    if (ss_mpi_venc_get_chn_attr(chn, &attr) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_get_chn_attr failed!");
        return -1;
    }
    ot_venc_rc_param p;
    if (ss_mpi_venc_get_rc_param(chn, &p) != OT_SUCCESS) {
        log_error_c(__FILE__, "GetRcParam failed!");
        return -1;
    }
    // The device-wide minimum QP is floored at 5, so a setting of 0 acts as 5. These limits apply
    // to the CBR cases only; AVBR uses the stream's own pair.
    uint32_t qmin = std::max<uint32_t>(sys.min_qp, 5);
    uint32_t qmax = sys.max_qp;
    bool muxrate = venc.venc_ts_muxrate != 0;
    // With a mux rate set, the ceiling is raised to 51, the top of the usual QP range, so rate
    // control can compress hard enough to stay inside the fixed rate. The CBR case also loosens
    // the row QP swing and limits the I-picture proportion for this.
    if (muxrate && qmax < 51) qmax = 51;
    switch (attr.rc_attr.rc_mode) {
    case OT_VENC_RC_MODE_H264_CBR:
    case OT_VENC_RC_MODE_H265_CBR: {
        bool h264 = attr.rc_attr.rc_mode == OT_VENC_RC_MODE_H264_CBR;
        ot_venc_param_cbr& c = h264 ? p.h264_cbr : p.h265_cbr;
        c.max_qp = c.max_i_qp = qmax;
        c.min_qp = c.min_i_qp = qmin;
        if (h264) c.max_reencode_times = 3;
        c.max_row_qp_delta = 5;
        if (muxrate) {
            c.max_row_qp_delta = 10;
            c.max_i_proportion = 10;
            c.min_i_proportion = h264 ? 2 : 3;
        }
        break;
    }
    case OT_VENC_RC_MODE_H264_AVBR:
    case OT_VENC_RC_MODE_H265_AVBR: {
        bool h264 = attr.rc_attr.rc_mode == OT_VENC_RC_MODE_H264_AVBR;
        ot_venc_param_vbr& v = h264 ? p.h264_avbr : p.h265_avbr;
        uint32_t vmax = venc.venc_max_qp;
        v.min_still_percent = 50;
        // Only lowered, never raised: the still-picture QP must not lie above the maximum QP
        // assigned next, while a smaller driver value is kept.
        if (v.max_still_qp > vmax) v.max_still_qp = vmax;
        v.max_qp = v.max_i_qp = vmax;
        v.min_qp = v.min_i_qp = venc.venc_min_qp;
        v.min_qp_delta = 2;
        v.max_row_qp_delta = 2;
        if (h264) v.save_bits_en = 1;
        break;
    }
    case OT_VENC_RC_MODE_MJPEG_CBR:
    case OT_VENC_RC_MODE_MJPEG_VBR: {
        ot_venc_param_mjpeg& j =
            attr.rc_attr.rc_mode == OT_VENC_RC_MODE_MJPEG_CBR ? p.mjpeg_cbr : p.mjpeg_vbr;
        j.max_qfactor = 99;
        // A higher quality factor means a better picture, so the configured factor is the lower
        // bound and the rate control may move between it and 99.
        j.min_qfactor = venc.venc_mjpeg_qfactor;
        break;
    }
    default: break;
    }
    if (ss_mpi_venc_set_rc_param(chn, &p) != OT_SUCCESS) {
        log_error_c(__FILE__, "SetRcParam failed!");
        return -1;
    }
    return 0;
}

// Fetches the current VUI, overwrites aspect ratio, timing and colour, and stores it. One record
// type serves both codecs, and only the driver calls and the timing fields differ. A failed read
// leaves the stream's VUI untouched.
void ssxxx_comm_venc_set_vui(int chn, int payload, uint32_t fps, const sys_par& sys) {
    bool h264 = payload == OT_PT_H264;
    ot_venc_h264_vui vui;
    td_s32 ret = h264 ? ss_mpi_venc_get_h264_vui(chn, &vui) : ss_mpi_venc_get_h265_vui(chn, &vui);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, h264 ? "ss_mpi_venc_get_h264_vui err 0x%x" : "ss_mpi_venc_get_h265_vui err 0x%x",
                    (unsigned)ret);
        return;
    }
    vui.vui_aspect_ratio.aspect_ratio_info_present_flag = 1;
    vui.vui_aspect_ratio.aspect_ratio_idc = 1;
    vui.vui_aspect_ratio.sar_width = 1;
    vui.vui_aspect_ratio.sar_height = 1;
    // Index 1 means square pixels and is the default. Index 255 tells the decoder to read the
    // explicit ratio, so it is used only when both parts are non-zero and not 1:1; 16:11 yields
    // 255 with 16 and 11.
    if (sys.sar_present && sys.sar_width && sys.sar_height && !(sys.sar_width == 1 && sys.sar_height == 1)) {
        vui.vui_aspect_ratio.aspect_ratio_idc = 255;
        vui.vui_aspect_ratio.sar_width = (td_u16)sys.sar_width;
        vui.vui_aspect_ratio.sar_height = (td_u16)sys.sar_height;
    }
    vui.vui_time_info.timing_info_present_flag = 1;
    vui.vui_time_info.fixed_frame_rate_flag = 1;
    vui.vui_time_info.num_units_in_tick = 1;
    // H.264 counts two ticks per frame, one for each field, while H.265 counts one per picture: 25
    // fps gives a time scale of 50 or 25. Using the wrong one makes players run at half or double
    // speed.
    vui.vui_time_info.time_scale = h264 ? 2 * fps : fps;
    if (!h264) vui.vui_time_info.num_ticks_poc_diff_one_minus1 = 1;
    vui.vui_video_signal.video_signal_type_present_flag = 1;
    vui.vui_video_signal.colour_description_present_flag = 1;
    // Code 1 is BT.709 and 5 is the 625-line standard-definition set; any gamut setting other than
    // 1 selects the latter. The transfer code stays 1 for both, since the two curves are
    // practically the same.
    bool bt709 = sys.color_gamut == 1;
    vui.vui_video_signal.colour_primaries = bt709 ? 1 : 5;
    vui.vui_video_signal.transfer_characteristics = 1;
    vui.vui_video_signal.matrix_coefficients = bt709 ? 1 : 5;
    // Zero in pc_tv signals full-range samples; every other value signals limited range.
    vui.vui_video_signal.video_full_range_flag = sys.pc_tv == 0 ? 1 : 0;
    ret = h264 ? ss_mpi_venc_set_h264_vui(chn, &vui) : ss_mpi_venc_set_h265_vui(chn, &vui);
    if (ret != OT_SUCCESS)
        log_error_c(__FILE__, h264 ? "ss_mpi_venc_set_h264_vui err 0x%x" : "ss_mpi_venc_set_h265_vui err 0x%x",
                    (unsigned)ret);
}

namespace {

// In CBR with the option on, oversized frames are encoded again, with thresholds derived from the
// average frame size. Otherwise the re-encode count in the current rate-control parameters is
// cleared, for the modes listed below.
void set_super_frame(int chn, const venc_par& venc, const sys_par& sys) {
    if (venc.venc_rc_mode == 0 && sys.auto_super_frame_reencode) {
        ot_venc_super_frame_cfg cfg;
        td_s32 ret = ss_mpi_venc_get_super_frame_strategy(chn, &cfg);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_venc_get_super_frame_strategy [%d] faild with %#x!", chn, (unsigned)ret);
            return;
        }
        uint32_t fps = venc.venc_framerate;
        // The average frame in bits, with zero fps guarded against division: 4000 kbit/s at 25 fps
        // gives 160000. An I-picture may take 70 percent of a whole GOP's budget, so with a GOP of
        // 50 its threshold is 5600000 bits.
        uint32_t b = fps ? (uint32_t)(venc.venc_bitrate * 1000u / fps) : 0;
        cfg.super_frame_mode = OT_VENC_SUPER_FRAME_REENCODE;
        cfg.super_i_frame_bits_threshold = (uint32_t)(b * venc.venc_gop * 0.7);
        cfg.super_p_frame_bits_threshold = b;
        cfg.super_b_frame_bits_threshold = b;
        cfg.rc_priority = OT_VENC_RC_PRIORITY_FRAME_BITS_FIRST;
        ret = ss_mpi_venc_set_super_frame_strategy(chn, &cfg);
        if (ret != OT_SUCCESS)
            log_error_c(__FILE__, "ss_mpi_venc_set_super_frame_strategy [%d] faild with %#x!", chn, (unsigned)ret);
        return;
    }
    ot_venc_chn_attr attr;
    if (ss_mpi_venc_get_chn_attr(chn, &attr) != OT_SUCCESS) {
        log_error_c(__FILE__, "GetChnAttr failed!");
        return;
    }
    ot_venc_rc_param p;
    if (ss_mpi_venc_get_rc_param(chn, &p) != OT_SUCCESS) {
        log_error_c(__FILE__, "GetRcParam failed!");
        return;
    }
    switch (attr.rc_attr.rc_mode) {
    case OT_VENC_RC_MODE_H264_CBR: p.h264_cbr.max_reencode_times = 0; break;
    case OT_VENC_RC_MODE_H265_CBR: p.h265_cbr.max_reencode_times = 0; break;
    case OT_VENC_RC_MODE_H264_VBR: p.h264_vbr.max_reencode_times = 0; break;
    case OT_VENC_RC_MODE_H264_AVBR: p.h264_avbr.max_reencode_times = 0; break;
    case OT_VENC_RC_MODE_H265_VBR: p.h265_vbr.max_reencode_times = 0; break;
    case OT_VENC_RC_MODE_H265_AVBR: p.h265_avbr.max_reencode_times = 0; break;
    // The remaining modes leave without writing anything back.
    default: return;
    }
    if (ss_mpi_venc_set_rc_param(chn, &p) != OT_SUCCESS) log_error_c(__FILE__, "SetRcParam failed!");
}

// Applies the settings that exist only for H.264 and H.265. The steps are independent, so a
// failure in one is logged and the next still runs.
void set_h26x_extras(int chn, int payload, uint32_t fps, const sys_par& sys) {
    ot_venc_debreath_effect d;
    if (ss_mpi_venc_get_debreath_effect(chn, &d) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_get_debreath_effect failed!");
    } else {
        d.enable = sys.debreath_enable ? TD_TRUE : TD_FALSE;
        if (ss_mpi_venc_set_debreath_effect(chn, &d) != OT_SUCCESS)
            log_error_c(__FILE__, "ss_mpi_venc_set_debreath_effect failed!");
    }
    ssxxx_comm_venc_set_vui(chn, payload, fps, sys);
    if (payload == OT_PT_H264) {
        ot_venc_h264_poc poc;
        td_s32 ret = ss_mpi_venc_get_h264_poc(chn, &poc);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_venc_get_h264_poc err 0x%x", (unsigned)ret);
        } else {
            // Type 2 derives the display order from the decoding order, which suits the P-only GOP
            // set in ssxxx_venc_chn_attr; B-pictures would not work with it.
            poc.pic_order_cnt_type = 2;
            ret = ss_mpi_venc_set_h264_poc(chn, &poc);
            if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_venc_set_h264_poc err 0x%x", (unsigned)ret);
        }
    }
}

void set_slice_split(int chn, const venc_par& venc, const sys_par& sys) {
    ot_venc_slice_split s;
    td_s32 ret = ss_mpi_venc_get_slice_split(chn, &s);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_get_slice_split err 0x%x", (unsigned)ret);
        return;
    }
    s.split_enable = sys.slice_split_enable ? TD_TRUE : TD_FALSE;
    s.split_mode = 0;
    // The limit is computed for each channel, so a small substream can get a lower slice size than
    // the main stream from the same device-wide setting.
    s.split_size = ssxxx_venc_slice_size(venc.venc_width, venc.venc_height, sys.slice_split_size);
    ret = ss_mpi_venc_set_slice_split(chn, &s);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_venc_set_slice_split err 0x%x", (unsigned)ret);
}

} // namespace

int ssxxx_comm_venc_create(int chn, const vi_par& vi, const venc_par& venc, const sys_par& sys) {
    ot_venc_chn_attr attr;
    // Channels are numbered four to a pipe, so channel 9 is pipe 2, stream 1.
    int ret = ssxxx_venc_chn_attr(chn / 4, chn % 4, vi, venc, sys, attr);
    if (ret != 0) return ret;
    ret = ss_mpi_venc_create_chn(chn, &attr);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_create_chn [%d] failed with %#x! ===", chn, (unsigned)ret);
        return ret;
    }
    // From here on the channel exists and its tuning can no longer fail the call.
    // ssxxx_comm_venc_set_rc_param comes second and reads the parameters back, so it works on top
    // of what set_super_frame stored and has the last word on fields both assign.
    set_super_frame(chn, venc, sys);
    ssxxx_comm_venc_set_rc_param(chn, venc, sys);
    int payload = (int)venc.venc_codec;
    if (payload == OT_PT_H264 || payload == OT_PT_H265) set_h26x_extras(chn, payload, venc.venc_framerate, sys);
    set_slice_split(chn, venc, sys);
    return 0;
}

int ssxxx_comm_venc_start(int chn, const vi_par& vi, const venc_par& venc, const sys_par& sys) {
    int ret = ssxxx_comm_venc_create(chn, vi, venc, sys);
    if (ret != 0) {
        log_error_c(__FILE__, "ssxxx_comm_venc_create failed with%#x!", (unsigned)ret);
        return -1;
    }
    // A count of -1 means no limit: the channel accepts pictures until ssxxx_comm_venc_stop.
    ot_venc_start_param start = {-1};
    ret = ss_mpi_venc_start_recv_pic(chn, &start);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_start_recv_pic failed with%#x!", (unsigned)ret);
        return -1;
    }
    int payload = (int)venc.venc_codec;
    if (payload == OT_PT_H264 || payload == OT_PT_H265) ssxxx_comm_venc_set_vui(chn, payload, venc.venc_framerate, sys);
    return 0;
}

int ssxxx_comm_venc_stop(int chn) {
    // Receiving must end before the channel can be destroyed. A failed stop is only logged and
    // destruction is still tried, so the result reflects the destruction alone.
    td_s32 ret = ss_mpi_venc_stop_recv_pic(chn);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_venc_stop_chn vechn[%d] failed with %#x!", chn, (unsigned)ret);
    ret = ss_mpi_venc_destroy_chn(chn);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_destroy_chn vechn[%d] failed with %#x!", chn, (unsigned)ret);
        return -1;
    }
    return 0;
}

// Changes a running channel without recreating it. The case is chosen by the mode the channel was
// created with, so a new venc_rc_mode, codec or picture size in the settings has no effect here
// and needs a stop and a start.
int ssxxx_comm_venc_set_chn_attr(int chn, const venc_par& venc, const sys_par& sys) {
    ot_venc_chn_attr attr;
    if (ss_mpi_venc_get_chn_attr(chn, &attr) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_get_chn_attr failed!");
        return -1;
    }
    uint32_t gop = venc.venc_gop, fps = venc.venc_framerate, kbps = venc.venc_bitrate;
    ot_venc_rc_attr& rc = attr.rc_attr;
    switch (rc.rc_mode) {
    case OT_VENC_RC_MODE_H264_CBR:
    case OT_VENC_RC_MODE_H265_CBR:
        // Written through the H.264 member for H.265 too, which depends on both sharing one
        // layout; the next case extends this to VBR and AVBR. If those records ever differ, each
        // needs its own case.
        rc.h264_cbr.gop = gop, rc.h264_cbr.dst_frame_rate = fps, rc.h264_cbr.bit_rate = kbps;
        break;
    case OT_VENC_RC_MODE_H264_VBR:
    case OT_VENC_RC_MODE_H264_AVBR:
    case OT_VENC_RC_MODE_H265_VBR:
    case OT_VENC_RC_MODE_H265_AVBR:
        rc.h264_vbr.gop = gop, rc.h264_vbr.dst_frame_rate = fps, rc.h264_vbr.max_bit_rate = kbps;
        break;
    case OT_VENC_RC_MODE_H264_QVBR:
    case OT_VENC_RC_MODE_H265_QVBR:
        rc.h264_qvbr.gop = gop, rc.h264_qvbr.dst_frame_rate = fps, rc.h264_qvbr.target_bit_rate = kbps;
        break;
    case OT_VENC_RC_MODE_MJPEG_CBR: rc.mjpeg_cbr.dst_frame_rate = fps, rc.mjpeg_cbr.bit_rate = kbps; break;
    case OT_VENC_RC_MODE_MJPEG_VBR: rc.mjpeg_vbr.dst_frame_rate = fps, rc.mjpeg_vbr.max_bit_rate = kbps; break;
    default: break;
    }
    if (ss_mpi_venc_set_chn_attr(chn, &attr) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_set_chn_attr failed!");
        return -1;
    }
    int payload = attr.venc_attr.type;
    // The VUI carries the frame rate, so it must follow the change: going from 25 to 30 fps moves
    // the H.264 time scale from 50 to 60.
    if (payload == OT_PT_H264 || payload == OT_PT_H265) ssxxx_comm_venc_set_vui(chn, payload, fps, sys);
    return 0;
}
