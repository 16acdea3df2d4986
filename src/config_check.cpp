// check_config: brings the whole configuration into a consistent state.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "config_keys.h"
#include "current_dir.h"
#include "log.h"
#include "network_utils.h"
#include "osd_clock.h"
#include "port_conflicts_check.h"
#include "ssxxx_comm_sys.h"
#include "trtc_muxer.h"
#include "validation.h"

// Availability of the AliRTC output; the output module provides the real
// answer, this only stands in while a build lacks it.
bool alirtc_available();
__attribute__((weak)) bool alirtc_available() { return false; }

namespace {

// Must stay in ascending order: normalize_ac3_bitrate returns the first entry that is not below
// the requested rate.
const unsigned ac3_rates[] = {32000,  40000,  48000,  56000,  64000,  80000,  96000,  112000, 128000, 160000,
                              192000, 224000, 256000, 320000, 384000, 448000, 512000, 576000, 640000};

// Valid ports are 1 to 65535. For 0 the subtraction wraps to 4294967295, so one comparison rejects
// both 0 and values above 65535; a negative int32_t cast to uint32_t is rejected as well.
bool port_invalid(uint32_t p) { return p - 1 > 65534u; }

// T is deduced from all three arguments, so the bounds must have the field's own type: plain
// literals for int32_t fields, a u suffix for uint32_t ones.
template <typename T>
void clamp(T& v, T lo, T hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
}
// Works on a local copy and stores once, so a concurrent reader sees the old value or the final
// one, never a half-clamped one.
void clamp(atomic_u32& v, uint32_t lo, uint32_t hi) {
    uint32_t x = v;
    clamp(x, lo, hi);
    v = x;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A switch holds 0 or 1; any other value becomes 0. Stored only when that
// changes it: other threads read these settings while check_config runs.
template <typename T>
void clamp_switch(T& v) {
    if (v != 0 && v != 1) v = 0;
}

// The comparison and the store lock the text separately; an equal value is not written again.
void set_if_changed(safe_text& t, const std::string& value) {
    if (t != value) t = value;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. `from` must not be empty, or the loop would keep inserting.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Copies a shipped default certificate or key into the configuration
// directory without a shell; the copy holds a secret, so it is private.
void copy_default_file(const std::string& from, const std::string& to) {
    // Without a shipped file nothing is written and the target stays missing.
    if (!file_exists(from)) return;
    string2file_atomic(to, file2string(from), 0600);
}

// Runs before the groups because check_stream reads settings that are fixed here, such as
// deinterlacing_algorithm.
void check_device(const platform_capabilities& caps) {
    sys_par& s = g_sys;
    s.simplified_mode = 0;
    if (s.storage_type > 3) s.storage_type = 0;
    // Mode "a" has only a lower bound: channel 11 becomes 36. In the other modes a channel above
    // 14 becomes 12.
    if (s.wifi_hostap_hw_mode == "a") {
        if (s.wifi_hostap_channel < 36) s.wifi_hostap_channel = 36;
    } else if (s.wifi_hostap_channel > 14) {
        s.wifi_hostap_channel = 12;
    }
    // Order 2 survives only while a 4G module has been found and 4G is switched on; otherwise it
    // drops to 1.
    if (s.route_order == 2 && (s.g4_dev_exist == 0 || s.g4_enable == 0)) s.route_order = 1;

    clamp_switch(s.https_enable);
    if (s.https_port2 == 80 || s.https_port2 == 554) s.https_port2 = 0;
    clamp_switch(s.https_port1_enable);
    clamp_switch(s.https_port2_enable);
    // Tested after clamp_switch, so a stray value such as 5 has already become 0 and copies
    // nothing. Each file is filled in only when it is missing, which keeps one that is already
    // installed.
    if (s.https_enable == 1) {
        if (!file_exists(public_key_file())) copy_default_file(runtime_dir() + "public.crt", public_key_file());
        if (!file_exists(private_key_file())) copy_default_file(runtime_dir() + "private.key", private_key_file());
    }

    if (s.socks5_proxy_enable == 1) {
        if (port_invalid(s.socks5_proxy_port)) s.socks5_proxy_port = 1080;
        // An unusable host switches the proxy off in the stored setting, so it stays off until it
        // is enabled again.
        if (!is_valid_host(s.socks5_proxy_host)) s.socks5_proxy_enable = 0;
        const std::string user = s.socks5_proxy_user, pass = s.socks5_proxy_pass;
        // SOCKS5 password login carries each length in a single byte, hence the limit of 255. User
        // and password must be both set or both empty; otherwise both are cleared and the proxy
        // stays enabled without a login.
        if (user.size() > 255 || pass.size() > 255 || user.empty() != pass.empty()) {
            s.socks5_proxy_user = "";
            s.socks5_proxy_pass = "";
        }
    } else {
        // Any value other than 1 counts as off. The port is repaired all the same, so it is valid
        // when the proxy is enabled later.
        s.socks5_proxy_enable = 0;
        if (port_invalid(s.socks5_proxy_port)) s.socks5_proxy_port = 1080;
    }

    clamp_switch(s.sadp_enable);
    if (port_invalid(s.sadp_port)) s.sadp_port = 8000;
    if (s.onvif_mode > 2) s.onvif_mode = 1;
    clamp_switch(s.broadcast_set_ip_enable);
    if (port_invalid(s.onvif_port)) s.onvif_port = 8899;
    clamp_switch(s.onvif_virtual_address_enable);
    if (s.rtsp_port2 == 80) s.rtsp_port2 = 0;
    if (s.rtsp_port2 == s.http_port2) s.rtsp_port2 = 0;
    if (port_invalid(s.rtmp_port)) s.rtmp_port = 1935;
    for (uint32_t* f : {&s.http_port1_enable, &s.http_port2_enable, &s.rtsp_port1_enable, &s.rtsp_port2_enable,
                        &s.rtmp_port_enable})
        if (*f != 1) *f = 0;
    if (s.ts_once > 128) s.ts_once = 128;
    if (s.ts_once == 0) s.ts_once = 1;

    clamp_switch(s.ite_csc_enable);
    clamp(s.ite_csc_y_scale, 10, 1000);
    clamp(s.ite_csc_y_offset, 0, 100);
    clamp(s.gsv2011_brightness, -128, 127);
    clamp(s.gsv2011_contrast, 0, 200);
    clamp(s.strong_cbr_mux_max_delay_us, 50000u, 5000000u);
    clamp(s.strong_cbr_mux_max_interleave_delta_us, 50000u, 9000000u);
    clamp(s.strong_cbr_cpb_size_90k, 9000u, 270000u);
    // With algorithm 1 check_stream no longer allows twice the capture rate for interlaced input.
    if (s.field_to_frame) s.deinterlacing_algorithm = 1;
    if (s.rtp_h264_packet_mode > 1) s.rtp_h264_packet_mode = 0;
    if (s.onvif_virtual_address_enable == 1) generate_onvif_address_pool();
    // Any nonzero value counts as on here, whereas clamp_switch would turn a 7 into 0.
    if (s.auto_super_frame_reencode) s.auto_super_frame_reencode = 1;
    // The size is bounded only while splitting is on; otherwise the stored value stays as it is.
    if (s.slice_split_enable) clamp(s.slice_split_size, 128u, 65535u);

    // The minimum is settled first because the maximum is derived from it. With min 35 and max 20
    // the maximum becomes 45. As the minimum is at most 35, the final cap of 50 still leaves the
    // maximum above it.
    if (s.min_qp < 1 || s.min_qp > 35) s.min_qp = 5;
    if (s.max_qp <= s.min_qp) s.max_qp = s.min_qp + 10;
    if (s.max_qp > 50) s.max_qp = 50;
    if (s.color_gamut >= 2) s.color_gamut = 1;

    for (uint32_t* f : {&s.vi_csc.luminance, &s.vi_csc.contrast, &s.vi_csc.hue, &s.vi_csc.satuature})
        if (*f > 100) *f = 50;
    if (s.vo_csc.enable) s.vo_csc.enable = 1;
    for (uint32_t* f : {&s.vo_csc.luminance, &s.vo_csc.contrast, &s.vo_csc.hue, &s.vo_csc.satuature})
        if (*f > 100) *f = 50;
    // Switching the input adjustment off also discards its four values: enabling it again starts
    // from 50 each.
    if (s.vi_csc.enable == 0) s.vi_csc.luminance = s.vi_csc.contrast = s.vi_csc.hue = s.vi_csc.satuature = 50;

    // Worked out in locals: other threads read these while check_config runs
    // and must only ever see the final values.
    uint32_t contrast = s.vpss_contrast, ie = s.vpss_ie_strength, sf = s.vpss_sf_strength, tf = s.vpss_tf_strength,
             cf = s.vpss_cf_strength, ctf = s.vpss_ctf_strength, cvbs = s.vpss_cvbs_strength;
    // Out-of-range values fall back to a default, not to the nearest bound: a contrast of 70
    // becomes 8, not 63.
    if (contrast > 63) contrast = 8;
    if (ie > 16) ie = 4;
    if (sf > 255) sf = 24;
    if (tf > 63) tf = 12;
    if (cf > 255) cf = 12;
    if (ctf > 32) ctf = 16;
    if (cvbs > 32) cvbs = 24;
    // the old default set is replaced by the current one
    if (contrast == 8 && ie == 0 && sf == 24 && tf == 12 && cf == 12 && ctf == 16 && cvbs == 24) {
        // Compared after the range repair, so a contrast of 99, already turned into 8, can match
        // too. All seven values must match. The result has ie at 8 and therefore does not match on
        // the next run.
        ie = 8;
        sf = tf = cf = ctf = cvbs = 0;
    }
    s.vpss_contrast = contrast;
    s.vpss_ie_strength = ie;
    s.vpss_sf_strength = sf;
    s.vpss_tf_strength = tf;
    s.vpss_cf_strength = cf;
    s.vpss_ctf_strength = ctf;
    s.vpss_cvbs_strength = cvbs;
    (void)caps;
}

// Returns what rtsp_g711_8k becomes before the GB28181 settings have their
// say (check_capture_and_gb stores it).
bool check_audio(int g, const platform_capabilities& caps) {
    group_par& grp = g_group[g];
    // Has to precede the sample rate step below, which fixes the input rate at 48000 for input 1.
    if (is_cvbs()) grp.aenc_input = 1;
    // Read before codec 7 forces rtsp_g711 on, so the returned value reflects the setting as it
    // stood on entry.
    const bool g711_8k = grp.rtsp_g711 != 0;
    if (grp.aenc_input == 1) grp.ai_samplerate = 48000;
    uint32_t samplerate = grp.aenc_samplerate;
    // The input rate wins only when it is known. With 44100 configured and the same-as-input flag
    // set, an input of 48000 gives 48000, while an input rate of 0 leaves 44100.
    if (grp.aenc_samplerate_same_as_input && grp.ai_samplerate) samplerate = grp.ai_samplerate;
    if (samplerate == 0) samplerate = 48000;
    // Bit rates are in bits per second. Codecs 0, 1 and 2 move to the nearest bound, so codec 1 at
    // 320000 becomes 128000. Codecs 4 and 6 fall back to 128000 from either side, so 16000 becomes
    // 128000 and not 32000.
    switch (grp.aenc_codec) {
        case 0: clamp(grp.aenc_bitrate, 48000u, 320000u); break;
        case 1: clamp(grp.aenc_bitrate, 32000u, 128000u); break;
        case 2: clamp(grp.aenc_bitrate, 16000u, 64000u); break;
        case 4:
        case 6:
            if (grp.aenc_bitrate < 32000 || grp.aenc_bitrate > 320000) grp.aenc_bitrate = 128000;
            break;
        case 7:
            // AC-3 allows only fixed rates, so both are rounded to a listed one: 100000 bit/s
            // becomes 112000. This codec also forces G.711 on for RTSP.
            grp.aenc_bitrate = normalize_ac3_bitrate(grp.aenc_bitrate);
            samplerate = normalize_ac3_samplerate(samplerate);
            grp.rtsp_g711 = 1;
            break;
        case 10: samplerate = 48000; break;
        default: break;
    }
    grp.aenc_samplerate = samplerate;
    if (grp.analog_vol < caps.analog_vol_min || grp.analog_vol > caps.analog_vol_max) grp.analog_vol = 10;
    // -50 is accepted as a special value outside the normal range of -12 to 12.
    if (grp.digital_vol_db != -50 && (grp.digital_vol_db < -12 || grp.digital_vol_db > 12)) grp.digital_vol_db = 0;
    if (grp.agc_enable) grp.agc_enable = 1;
    if (grp.agc_dbfs < -42 || grp.agc_dbfs > -12) grp.agc_dbfs = -18;
    if (grp.denoise_db < 6 || grp.denoise_db > 40) grp.denoise_db = 15;

    // These are device-wide settings although the function runs once per group; the later passes
    // find them already in range and change nothing.
    sys_par& s = g_sys;
    if (s.slice_split_number == 0) s.slice_split_number = 1;
    if (s.slice_split_number > 255) s.slice_split_number = 255;
    if (s.deblocking_alpha < -6 || s.deblocking_alpha > 6) s.deblocking_alpha = 0;
    if (s.deblocking_beta < -6 || s.deblocking_beta > 6) s.deblocking_beta = 0;
    return g711_8k;
}

// A free GB28181 local port for group g: the first from 5060 + g up that
// clashes with no other port, else 5060 + g. The ports tried are checked
// quietly; a scan that met clashes says so in one line.
int free_gb28181_local_port(int g) {
    // Groups start at different ports, 5060 for group 0 up to 5063 for group 3, so they do not all
    // begin by trying the same one.
    const unsigned first = 5060u + unsigned(g);
    for (unsigned p = first; p <= 65535; ++p)
        if (port_conflicts_check_quiet("gb28181_local_port", p, g) == 0) {
            if (p != first)
                log_info_c(__FILE__, "gb28181_local_port of group %d: ports %u to %u in use, taking %u", g, first,
                           p - 1, p);
            return int(p);
        }
    log_error_c(__FILE__, "port_conflicts_check failed for every gb28181_local_port of group %d from %u, taking %u", g,
                first, first);
    return int(first);
}

void check_capture_and_gb(int g, bool g711_8k) {
    group_par& grp = g_group[g];
    uint32_t x = grp.vi_cap_x, y = grp.vi_cap_y, w = grp.vi_cap_width, h = grp.vi_cap_height,
             rate = grp.vi_cap_framerate;
    // The offsets are compared with the size as reported, before it is normalised. An unknown
    // width of 0 therefore always resets x to 0, and the width then becomes 1920.
    if (x >= w) x = 0;
    if (y >= h) y = 0;
    normalize_capture_format(g, w, h, rate);
    grp.vi_cap_x = x;
    grp.vi_cap_y = y;
    grp.vi_cap_width = w;
    grp.vi_cap_height = h;
    grp.vi_cap_framerate = rate;
    if (grp.vi_cap_interlaced) grp.vi_cap_interlaced = 1;

    clamp_switch(grp.gb28181_enable);
    // The casts make a negative port such as -1 a huge number, which port_invalid rejects. Only an
    // invalid local port starts a scan; a valid one is kept without a conflict check here.
    if (port_invalid(uint32_t(grp.gb28181_local_port))) grp.gb28181_local_port = free_gb28181_local_port(g);
    if (port_invalid(uint32_t(grp.gb28181_server_port))) grp.gb28181_server_port = 5060;
    // GB28181 overrides the result of check_audio, which is why rtsp_g711_8k is stored only after
    // this step.
    if (grp.gb28181_enable == 1) {
        grp.rtsp_g711 = 1;
        g711_8k = true;
    }
    grp.rtsp_g711_8k = g711_8k ? 1 : 0;
}

// AliRTC counts only when its module is available; a stream whose sole output is AliRTC is
// otherwise unused.
bool any_output_enabled(const stream_par& st) {
    return st.http_flv_enable || st.http_hls_enable || st.http_private_enable || st.http_ts_enable ||
           st.multicast_enable || st.rtmp_enable || st.rtmp_publish_enable[0] || st.rtmp_publish_enable[1] ||
           st.rtmp_publish_enable[2] || st.rtsp_enable || st.unicast_enable || st.nvi_enable ||
           st.http_jpg_enable || st.http_mjpg_enable || st.hls_publish_enable || st.http_hls_fmp4_enable ||
           st.http_fmp4_enable || st.srt_enable || st.srt_publish_enable || st.trtc_publish_enable ||
           (st.alirtc_publish_enable && alirtc_available()) || st.agora_publish_enable ||
           st.icecast_publish_enable || st.whip_publish_enable || st.webrtc_p2p_http_enable ||
           st.webrtc_p2p_ws_enable || st.shoutcast_publish_enable;
}

void check_osd(stream_par& st, const platform_capabilities& caps) {
    // Uses the final encoded size, so check_stream must have stored width and height, rotation
    // included, before calling this. A size of 0 is treated as 1920 x 1080.
    const uint32_t W = st.venc_width ? uint32_t(st.venc_width) : 1920u;
    const uint32_t H = st.venc_height ? uint32_t(st.venc_height) : 1080u;
    const int alpha_max = caps.osd_alpha_max;
    for (osd_par& o : st.osd) {
        if (o.x < 0) o.x = 10;
        if (o.y < 0) o.y = 10;
        clamp(o.font_size, 8, 72);
        // A negative alpha means the default of 200, or the platform maximum if that is lower:
        // with a maximum of 128, -1 becomes 128.
        if (o.alpha < 0) o.alpha = alpha_max < 200 ? alpha_max : 200;
        if (o.alpha > alpha_max) o.alpha = alpha_max;
        if (o.time_format.empty()) o.time_format = OSD_DEFAULT_TIME_FORMAT;
        if (!is_supported_osd_weekday_language(o.weekday_language)) o.weekday_language = "english";
        if (o.blk_size >= 4) o.blk_size = 3;
        if (o.blk_size == 0) o.blk_size = 1;
        // A meter is limited to 512 x 1080 and also to the frame itself, so a 320 pixel wide
        // stream allows a meter of at most 320.
        const uint32_t mw = W < 512 ? W : 512, mh = H < 1080 ? H : 1080;
        if (o.meter_w > mw) o.meter_w = mw;
        if (o.meter_h > mh) o.meter_h = mh;
        if (o.w > W) o.w = W;
        if (o.h > H) o.h = H;
    }
}

// One stream of group g; returns its share of the encoder load.
uint64_t check_stream(int g, int sidx, const platform_capabilities& caps) {
    // Relies on check_audio and check_capture_and_gb having run for this group: the capture format
    // and the audio bit rate read below must already be normalised.
    group_par& grp = g_group[g];
    stream_par& st = grp.stream[sidx];
    const sys_par& s = g_sys;
    const uint32_t cap_w = grp.vi_cap_width, cap_h = grp.vi_cap_height, cap_fr = grp.vi_cap_framerate;
    // Interlaced input with algorithm 0 may be encoded at up to twice the capture rate, for
    // example 50 from 25.
    const bool deinterlaced_double = grp.vi_cap_interlaced == 1 && s.deinterlacing_algorithm == 0;

    uint32_t w = st.venc_prefer_width, h = st.venc_prefer_height, fr = st.venc_prefer_framerate;
    const uint32_t prefer_fr = st.venc_prefer_framerate;
    // Two preferred rates are markers, not real rates. 6000000 follows the full input rate;
    // 3000000, like 0, halves it when it is above 30. A 60 Hz input gives 60 and 30 respectively,
    // a 25 Hz input gives 25 for both unless the doubling applies.
    if (prefer_fr == 6000000) {
        fr = deinterlaced_double ? cap_fr * 2 : cap_fr;
    } else if (prefer_fr == 3000000 || prefer_fr == 0) {
        fr = cap_fr > 30 ? cap_fr / 2 : cap_fr;
    }

    const bool mjpeg = st.venc_codec == 1002;
    // Both switches follow the codec alone and override what was stored. They are set before
    // any_output_enabled is asked, so an MJPEG stream always counts as used.
    st.http_jpg_enable = st.http_mjpg_enable = mjpeg ? 1 : 0;
    set_if_changed(st.alirtc_publish_region,
                   st.alirtc_publish_region == "auto" || st.alirtc_publish_region == "cn" ||
                           st.alirtc_publish_region == "sg"
                       ? st.alirtc_publish_region.get()
                       : std::string("auto"));
    // Stored once: a pipeline built meanwhile on another thread must never
    // see a used stream as unused.
    const bool used = any_output_enabled(st);
    if (used) log_info_c(__FILE__, "enable venc %d", sidx);
    st.venc_no_use = used ? 0 : 1;
    // (An MJPEG stream loses its MPEG-TS output below.)
    if ((st.srt_enable || st.srt_publish_enable) && !mjpeg) st.http_ts_enable = 1;
    // One stream is enough to set this for the whole group, and nothing in check_config clears it
    // again.
    if (st.http_flv_enable || st.rtmp_enable || st.rtmp_publish_enable[0] || st.rtmp_publish_enable[1] ||
        st.rtmp_publish_enable[2])
        grp.flv_audio_needed = 1;

    if (w == 0) w = cap_w;
    if (h == 0) h = cap_h;
    // Streams 2 and 3 cannot follow the input size; they use their preferred size, or the capture
    // size where that is 0.
    if (sidx >= 2) st.venc_width_height_same_as_input = 0;
    if (st.venc_width_height_same_as_input) {
        w = cap_w;
        h = cap_h;
        // With half-height capture on the FPGA platform a height of 540 stands for a full picture
        // of 1080 lines.
        if (is_fpga() && grp.vi_half_height && h == 540) h = 1080;
    }
    // Only stream 0 may exceed 1920 x 1200. On the others a height above 1200 becomes 1080, so
    // 3840 x 2160 gives 1920 x 1080 while 1920 x 1200 is kept.
    if (sidx == 0) {
        if (fr > 150) fr = 60;
    } else {
        if (w > 1920) w = 1920;
        if (h > 1200) h = 1080;
    }
    // Set for every stream; whether a stream has a consumer is told by venc_no_use instead.
    st.venc_enable = 1;
    // The encoder rate never exceeds what the input delivers: a preferred 60 on a 30 Hz input
    // becomes 30, or stays 60 when doubling applies.
    if (deinterlaced_double) {
        if (fr > 2 * cap_fr) fr = 2 * cap_fr;
    } else if (fr > cap_fr) {
        fr = cap_fr;
    }
    if (st.venc_gop == 0) st.venc_gop = 1;

    if (st.venc_clk_ratio != 1000) st.venc_clk_ratio = 1001;
    if (st.venc_scene_change_keyframe) st.venc_scene_change_keyframe = 1;
    if (st.venc_scene_change_diff_threshold < 1.0 || st.venc_scene_change_diff_threshold > 255.0)
        st.venc_scene_change_diff_threshold = 25.0;
    if (st.venc_scene_change_block_ratio_threshold < 0.0 || st.venc_scene_change_block_ratio_threshold > 1.0)
        st.venc_scene_change_block_ratio_threshold = 0.3;

    if (st.venc_min_qp == 0 || st.venc_min_qp > 35) st.venc_min_qp = 5;
    if (st.venc_max_qp <= st.venc_min_qp) st.venc_max_qp = st.venc_min_qp + 10;
    if (st.venc_max_qp > 50) st.venc_max_qp = 50;
    clamp(st.venc_mjpeg_qfactor, 10u, 99u);

    // The profile is limited to 2 for codec 96, and for codec 265 to 1, or to 0 when the platform
    // has no profile 1.
    if (caps.profiles_unrestricted == 0) {
        if (st.venc_codec == 96 && st.venc_profile > 2) st.venc_profile = 2;
        if (st.venc_codec == 265) {
            if (caps.h265_profile1_available == 0)
                st.venc_profile = 0;
            else if (st.venc_profile > 1)
                st.venc_profile = 1;
        }
    }

    clamp(st.venc_ts_pmt_start_pid, 32u, 8186u);
    const uint32_t M = st.venc_ts_pmt_start_pid;
    // A PID equal to the PMT PID moves by an offset of its own. With a PMT PID of 256 the start
    // PID becomes 257, the audio PID 266 and the video PID 276.
    if (st.venc_ts_start_pid == M) st.venc_ts_start_pid = M + 1;
    if (st.ts_audio_track_count < 1 || st.ts_audio_track_count > 4) st.ts_audio_track_count = 1;
    if (st.ts_audio_pid == M) st.ts_audio_pid = M + 10;
    if (st.ts_video_pid == M) st.ts_video_pid = M + 20;

    uint32_t rc_mode = st.venc_rc_mode;
    if (caps.rc_mode_limited && rc_mode != 0) rc_mode = 1;
    // A fixed mux rate determines the video bit rate. venc_ts_rc_mode is the mux-to-payload ratio
    // in tenths, so 13 means 1.3. A mux rate of 13000 gives 130000000 / 13 = 10000000; less 128000
    // of audio and divided by 1000 this leaves 9872. If audio takes everything the result is 0,
    // which the clamp raises to the platform minimum. Rate control is forced to mode 0.
    if (st.venc_ts_muxrate) {
        if (st.venc_ts_rc_mode < 11 || st.venc_ts_rc_mode > 30) st.venc_ts_rc_mode = 13;
        const uint32_t v = uint32_t(st.venc_ts_muxrate * 10000u) / st.venc_ts_rc_mode;
        const uint32_t audio = grp.aenc_bitrate;
        uint32_t rate = v > audio ? (v - audio) / 1000 : 0;
        clamp(rate, uint32_t(caps.venc_bitrate_min), uint32_t(caps.venc_bitrate_max));
        st.venc_bitrate = rate;
        rc_mode = 0;
    }
    st.venc_rc_mode = rc_mode;

    // Rotation is dropped before the test below, so 4:2:2 video keeps its width and height. Odd
    // rotation values swap them, 1920 x 1080 becoming 1080 x 1920; the size limits above apply to
    // the unrotated picture.
    if (s.vi_pixel_format == 422) grp.vi_rotate = 0;
    if (grp.vi_rotate & 1) std::swap(w, h);
    st.venc_width = w;
    st.venc_height = h;
    st.venc_framerate = fr;

    // Must come before the HLS and fMP4 steps below: they act on the switches cleared here and
    // would otherwise turn HLS back on. Multicast remains only when rtp_multicast is 1.
    if (mjpeg) {
        st.venc_scene_change_keyframe = 0;
        st.http_ts_enable = st.http_hls_enable = st.http_flv_enable = st.rtmp_enable = 0;
        st.rtmp_publish_enable[0] = st.rtmp_publish_enable[1] = st.rtmp_publish_enable[2] = 0;
        st.srt_enable = st.srt_publish_enable = st.hls_publish_enable = 0;
        st.http_hls_fmp4_enable = st.http_fmp4_enable = 0;
        if (s.rtp_multicast != 1) st.multicast_enable = 0;
    }
    if (st.rtmp_mode > 1) st.rtmp_mode = 0;
    set_if_changed(st.rtmp_uri, normalize_rtmp_path(st.rtmp_uri));

    // Publishing HLS needs the local HLS output, so that is switched on too. For the upload host
    // the segment settings are changed device-wide and thus affect the HLS output of other
    // streams.
    if (st.hls_publish_enable == 1) {
        st.http_hls_enable = 1;
        if (st.hls_publish_uri.get().find(HLS_UPLOAD_HOST) != std::string::npos) {
            g_sys.hls_splitter_time = 4;
            g_sys.hls_buffer_number = 3;
        }
    }
    // HLS is fetched through its playlist and plain fMP4 as a file, so the extensions are
    // corrected in opposite directions: "/a.mp4" becomes "/a.m3u8" here, and the reverse below.
    if (st.http_hls_fmp4_enable) {
        std::string u = st.http_hls_fmp4_uri;
        replace_all(u, ".mp4", ".m3u8");
        set_if_changed(st.http_hls_fmp4_uri, u);
    }
    if (st.http_fmp4_enable) {
        std::string u = st.http_fmp4_uri;
        replace_all(u, ".m3u8", ".mp4");
        set_if_changed(st.http_fmp4_uri, u);
    }
    if (st.srt_listener_uri.empty()) {
        char buf[64];
        snprintf(buf, sizeof(buf), "srt://0.0.0.0:%u", st.srt_port);
        st.srt_listener_uri = buf;
    }
    if (grp.aenc_codec != 4) st.icecast_publish_enable = st.shoutcast_publish_enable = 0;

    // Load is pixels per second: 1920 x 1080 at 60 gives 124416000. An unused stream counts as 0.
    uint64_t load = 0;
    if (st.venc_enable == 1 && st.venc_no_use == 0)
        load = uint64_t(st.venc_width) * uint64_t(st.venc_height) * uint64_t(st.venc_framerate);
    check_osd(st, caps);
    return load;
}

void write_agora_file() {
    // The file is written only when at least one of these two files is in the runtime directory.
    // It lists results of the group pass, so it has to be written after that pass, as lines like
    // "g1_s0_venc_width:1920".
    if (!file_exists(runtime_dir() + "agora.di524") && !file_exists(runtime_dir() + "agora.za528")) return;
    std::string text;
    auto line = [&text](const std::string& name, uint32_t v) { text += name + ":" + std::to_string(v) + "\n"; };
    for (int g = 0; g < 4; ++g) {
        const group_par& grp = g_group[g];
        const std::string gp = "g" + std::to_string(g);
        line(gp + "_vi_input_exist", grp.vi_input_exist);
        line(gp + "_vi_cap_width", grp.vi_cap_width);
        line(gp + "_vi_cap_height", grp.vi_cap_height);
        line(gp + "_vi_cap_interlaced", grp.vi_cap_interlaced);
        line(gp + "_vi_cap_framerate", grp.vi_cap_framerate);
        for (int s = 0; s < 4; ++s) {
            const stream_par& st = grp.stream[s];
            const std::string sp = gp + "_s" + std::to_string(s);
            line(sp + "_venc_enable", st.venc_enable);
            line(sp + "_venc_no_use", st.venc_no_use);
            line(sp + "_venc_height", st.venc_height);
            line(sp + "_venc_width", st.venc_width);
            line(sp + "_venc_framerate", st.venc_framerate);
            line(sp + "_agora_publish_enable", st.agora_publish_enable);
        }
    }
    string2file(tmp_dir() + "agora_vi_venc.ini", text);
}

void check_schedule(record_schedule_par& r) {
    for (int n = 0; n < 3; ++n) {
        // Keeps seven bits, one per weekday. Times are minutes of the day, 0 to 1439, so 1440
        // becomes 0.
        r.weekdays[n] &= 127;
        if (r.start[n] > 1439) r.start[n] = 0;
        if (r.end[n] > 1439) r.end[n] = 0;
        if (r.seg_enable[n]) r.seg_enable[n] = 1;
    }
}

}  // namespace

std::string normalize_rtmp_path(std::string uri) {
    if (uri.empty()) return uri;
    if (uri[0] != '/') uri.insert(0, "/");
    // runs of "/" collapse to one, in one pass (a web request may send megabytes)
    std::string collapsed;
    collapsed.reserve(uri.size());
    for (char c : uri)
        if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
    uri.swap(collapsed);
    // Applies only when the leading "/" is the sole one: "/abc" becomes "/live/abc", while
    // "/live/abc" and "/abc/" stay. A lone "/" is left alone by the size test. A second call
    // changes nothing more.
    if (uri.size() > 1 && uri.find('/', 1) == std::string::npos) uri.insert(0, "/live");
    return uri;
}

void normalize_capture_format(int group, uint32_t& width, uint32_t& height, uint32_t& rate) {
    if (width == 0) width = 1920;
    if (height == 0) height = 1080;
    if (width > 3840) width = 3840;
    if (height > 2160) height = 2160;
    // For groups 2 and 3 heights up to 1200 are kept and only taller ones become 1080: 3840 x 2160
    // gives 1920 x 1080, 1920 x 1200 stays.
    if (group >= 2) {
        if (width > 1920) width = 1920;
        if (height > 1200) height = 1080;
    }
    if (rate == 0 || rate > 200) rate = 60;
}

unsigned normalize_ac3_bitrate(unsigned rate) {
    // 0 means not set and gives 128000. Other rates round up to the next listed one, and anything
    // above the list gives 640000.
    if (rate == 0) return 128000;
    for (unsigned r : ac3_rates)
        if (r >= rate) return r;
    return 640000;
}

unsigned normalize_ac3_samplerate(unsigned rate) {
    if (rate == 0) return 48000;
    // Rounds up to 32000, 44100 or 48000: 22050 gives 32000, and 96000 is brought down to 48000.
    if (rate <= 32000) return 32000;
    if (rate <= 44100) return 44100;
    return 48000;
}

void check_config() {
    platform_capabilities caps;
    GetPlatformCapabilities(caps);

    check_device(caps);

    uint64_t load = 0;
    for (int g = 0; g < 4; ++g) {
        // check_audio runs first as the argument, so the GB28181 step can override its result. The
        // streams follow because they read the capture format and audio bit rate stored by both.
        check_capture_and_gb(g, check_audio(g, caps));
        for (int s = 0; s < 4; ++s) load += check_stream(g, s, caps);
    }
    // Summed in 64 bits and capped, so a very large total reads as the maximum instead of wrapping
    // to a small load.
    g_sys.enc_pps_used = load > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(load);

    write_agora_file();

    // Group 0's schedule lives in separate arrays, so a copy is checked and written back field by
    // field; the other three groups are checked in place below.
    record_schedule_par g0 = record_schedule_of(0);
    check_schedule(g0);
    for (int n = 0; n < 3; ++n) {
        g_sys.schedule_record_seg_enable[n] = g0.seg_enable[n];
        g_sys.schedule_record_weekdays[n] = g0.weekdays[n];
        g_sys.schedule_record_start[n] = g0.start[n];
        g_sys.schedule_record_end[n] = g0.end[n];
    }
    for (record_schedule_par& r : g_sys.schedule_record_g) check_schedule(r);
}
