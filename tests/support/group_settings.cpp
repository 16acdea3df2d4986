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
