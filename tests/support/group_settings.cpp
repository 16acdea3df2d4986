/*
 * Writes known values straight into the global group and stream settings, so a test does not
 * depend on what an earlier one left there. The fields not named here keep their old values.
 */
#include "group_settings.h"

#include "config.h"
#include "input_monitor_it66021x4.h"
#include "timer_monitor.h"

void reset_osd_settings(unsigned width, unsigned height) {
    for (auto& gp : g_group) {
        gp.aenc_input = 0;
        gp.digital_vol_db = 0;
        gp.vi_no_signal = 0;
        gp.hdmi_audio_exist = 1;
        for (auto& sp : gp.stream) {
            sp.venc_enable = 1;
            sp.venc_no_use = 0;
            sp.venc_width = width;
            sp.venc_height = height;
            // Assigns a freshly built osd_par, which drops every field of the old one.
            for (auto& o : sp.osd) o = osd_par();
        }
    }
}

void reset_capture_group(int g) {
    group_par& grp = g_group[g];
    grp.vi_cap_width = 1280;
    grp.vi_cap_height = 720;
    grp.vi_cap_framerate = 30;
    grp.vi_cap_interlaced = 0;
    grp.vi_input_exist = 0;
    ClearResetGroup(g);
    resolution_output(g, "", false);
}

// An output whose switch is missing from this list stays as it was, so a new one has to be added.
void disable_stream_outputs(stream_par& s) {
    s.http_ts_enable = s.http_hls_enable = s.http_flv_enable = s.rtmp_enable = s.rtsp_enable = 0;
    s.http_hls_fmp4_enable = s.http_fmp4_enable = s.http_private_enable = 0;
    s.multicast_enable = s.unicast_enable = s.srt_enable = s.srt_publish_enable = s.hls_publish_enable = 0;
    s.trtc_publish_enable = s.alirtc_publish_enable = s.whip_publish_enable = 0;
    s.webrtc_p2p_http_enable = s.webrtc_p2p_ws_enable = s.icecast_publish_enable = s.shoutcast_publish_enable = 0;
    // Taken by reference, so the zero lands in the array and not in a copy.
    for (auto& e : s.rtmp_publish_enable) e = 0;
}
