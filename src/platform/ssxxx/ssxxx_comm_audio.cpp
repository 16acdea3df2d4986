/*
 * Connects stereo capture to raw-PCM encode channels through the platform's audio calls. StartAi()
 * brings up the shared capture devices with group 0, then gives each source of the group two
 * encode channels bound to a pair of capture channels. StopAi() releases the sources of one group
 * and takes the devices down with group 3, so group 0 has to start first and group 3 has to stop
 * last. No table records the wiring: start_ai() and stop_ai() each work out the channel numbers
 * from the source index, and the two formulas must stay the same.
 */
#include "ssxxx_comm_audio.h"

#include <cstring>

#include "current_dir.h"
#include "log.h"

namespace {

ot_aio_attr device_attr() {
    ot_aio_attr a;
    memset(&a, 0, sizeof a);
    a.sample_rate = 48000;
    a.bit_width = 1;
    a.work_mode = 1;
    a.snd_mode = 0;
    a.expand_flag = 0;
    a.frame_num = 30;
    // The frame size is read here when the device starts and again in start_ai() for the encode
    // channels. The two agree only if no change of codec alters audio_frame_length() in between.
    a.point_num_per_frame = audio_frame_length();
    // Eight channels hold one stereo pair for each of the four groups.
    a.chn_cnt = 8;
    a.clk_share = 0;
    a.i2s_type = 2;
    return a;
}

} // namespace

unsigned audio_frame_length() {
    // One Opus group sets the size for all groups, because they share the capture devices. At
    // 48000 Hz, 960 samples last 20 ms, a duration Opus accepts; 1024 samples would not be one.
    for (const group_par& g : g_group)
        if (g.aenc_codec == 10) return 960;
    return 1024;
}

// The order is attributes, device, channels. The first failing step ends the start and returns the
// platform's code, with the earlier steps left in force.
int ssxxx_comm_audio_start_ai(int device, unsigned channels, ot_aio_attr* attr, const ssxxx_comm_ai_vqe_param*,
                              int) {
    static const char* fn = "ssxxx_comm_audio_start_ai";
    td_s32 ret = ss_mpi_ai_set_pub_attr(device, attr);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ai_set_pub_attr(%d) failed with %#x", fn, device, (unsigned)ret);
        return ret;
    }
    ret = ss_mpi_ai_enable(device);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ai_enable(%d) failed with %#x", fn, device, (unsigned)ret);
        return ret;
    }
    // With snd_mode 0 the shift changes nothing and 8 channels are enabled; a mode of 1 would
    // halve that to 4.
    for (unsigned i = 0; i < (channels >> attr->snd_mode); ++i) {
        ret = ss_mpi_ai_enable_chn(device, (int)i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "%s: ss_mpi_ai_enable_chn(%d,%d) failed with %#x", fn, device, (int)i,
                        (unsigned)ret);
            return ret;
        }
    }
    return 0;
}

// Takes down in the reverse order of the start: the channels first, then the device they belong
// to.
int ssxxx_comm_audio_stop_ai(int device, unsigned channels, int, int) {
    static const char* fn = "ssxxx_comm_audio_stop_ai";
    for (unsigned i = 0; i < channels; ++i) {
        td_s32 ret = ss_mpi_ai_disable_chn(device, (int)i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "[func]:%s [line]:%d [info]:ss_mpi_ai_disable_chn failed", fn, 225);
            return ret;
        }
    }
    td_s32 ret = ss_mpi_ai_disable(device);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "[func]:%s [line]:%d [info]:ss_mpi_ai_disable failed", fn, 232);
        return ret;
    }
    return 0;
}

// Unlike the capture start, this reports a failure as -1; the platform's own code appears only in
// the log.
int ssxxx_comm_audio_start_ao(int device, unsigned channels, ot_aio_attr* attr, int, int) {
    static const char* fn = "ssxxx_comm_audio_start_ao";
    td_s32 ret = ss_mpi_ao_set_pub_attr(device, attr);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ao_set_pub_attr(%d) failed with %#x!", fn, device, (unsigned)ret);
        return -1;
    }
    ret = ss_mpi_ao_enable(device);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ao_enable(%d) failed with %#x!", fn, device, (unsigned)ret);
        return -1;
    }
    for (unsigned i = 0; i < (channels >> attr->snd_mode); ++i) {
        ret = ss_mpi_ao_enable_chn(device, (int)i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "%s: ss_mpi_ao_enable_chn(%d) failed with %#x!", fn, (int)i, (unsigned)ret);
            return -1;
        }
    }
    // Channel 8 is outside the loop, which covers 0 and 1 for the two channels start_ai_dev() asks
    // for. The stop function likewise disables it by a call of its own.
    ret = ss_mpi_ao_enable_chn(device, 8);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ao_enable_chn(%d) failed with %#x!", fn, 8, (unsigned)ret);
        return -1;
    }
    return 0;
}

int ssxxx_comm_audio_stop_ao(int device, unsigned channels, int) {
    static const char* fn = "ssxxx_comm_audio_stop_ao";
    for (unsigned i = 0; i < channels; ++i) {
        td_s32 ret = ss_mpi_ao_disable_chn(device, (int)i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "%s: ss_mpi_ao_disable_chn failed with %#x!", fn, (unsigned)ret);
            return ret;
        }
    }
    td_s32 ret = ss_mpi_ao_disable_chn(device, 8);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ao_disable_chn(%d) failed with %#x!", fn, 8, (unsigned)ret);
        return -1;
    }
    ret = ss_mpi_ao_disable(device);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_ao_disable failed with %#x!", fn, (unsigned)ret);
        return ret;
    }
    return 0;
}

// Frames longer than frame_length do not fit the channel, so it must be the size the capture
// device delivers.
int ssxxx_comm_audio_start_aenc(int channel, unsigned frame_length) {
    ot_aenc_chn_attr a;
    memset(&a, 0, sizeof a);
    a.type = OT_PT_PCM;
    a.max_frame_len = frame_length;
    a.buf_size = 30;
    td_s32 ret = ss_mpi_aenc_create_chn(channel, &a);
    if (ret != OT_SUCCESS)
        log_error_c(__FILE__, "%s: ss_mpi_aenc_create_chn(%d) failed with %#x!", "ssxxx_comm_audio_start_aenc",
                    channel, (unsigned)ret);
    return ret;
}

int ssxxx_comm_audio_stop_aenc(int channel) {
    td_s32 ret = ss_mpi_aenc_destroy_chn(channel);
    if (ret != OT_SUCCESS)
        log_error_c(__FILE__, "%s: ss_mpi_aenc_destroy_chn(%d) failed with %#x!", "ssxxx_comm_audio_stop_aenc",
                    channel, (unsigned)ret);
    return ret;
}

int ssxxx_comm_audio_aenc_bind_ai(int device, int capture_channel, int encode_channel) {
    ot_mpp_chn src = {OT_ID_AI, device, capture_channel}, dst = {OT_ID_AENC, 0, encode_channel};
    return ss_mpi_sys_bind(&src, &dst);
}

// Needs the same three numbers as the bind, since the pair of end points identifies the
// connection.
int ssxxx_comm_audio_aenc_unbind_ai(int device, int capture_channel, int encode_channel) {
    ot_mpp_chn src = {OT_ID_AI, device, capture_channel}, dst = {OT_ID_AENC, 0, encode_channel};
    return ss_mpi_sys_unbind(&src, &dst);
}

int start_ai_dev(int device) {
    ot_aio_attr attr = device_attr();
    ssxxx_comm_ai_vqe_param vqe;
    memset(&vqe, 0, sizeof vqe);
    if (ssxxx_comm_audio_start_ai(device, 8, &attr, &vqe, -1) != 0) return -1;
    // Playback exists only beside device 0 and takes the same attributes as capture. Its outcome
    // does not affect the return value, which speaks for capture alone.
    if (device == 0) ssxxx_comm_audio_start_ao(0, 2, &attr, 48000, 0);
    return 0;
}

int stop_ai_dev(int device) {
    if (ssxxx_comm_audio_stop_ai(device, 8, 0, 0) != 0) return -1;
    if (device == 0) ssxxx_comm_audio_stop_ao(0, 2, 0);
    return 0;
}

int start_ai(int k) {
    unsigned len = audio_frame_length();
    int left = ssxxx_comm_audio_start_aenc(2 * k, len);
    int right = ssxxx_comm_audio_start_aenc(2 * k + 1, len);
    // Both channels are attempted before the test, and nothing is bound unless both exist.
    if (left != 0 || right != 0) return -1;
    // Four sources share a device. Source 5, the second source of group 1, gets device 1, capture
    // channels 2 and 3, and encode channels 10 and 11.
    int dev = k / 4, chn = 2 * (k % 4);
    ssxxx_comm_audio_aenc_bind_ai(dev, chn, 2 * k);
    ssxxx_comm_audio_aenc_bind_ai(dev, chn + 1, 2 * k + 1);
    return 0;
}

int stop_ai(int k) {
    int dev = k / 4, chn = 2 * (k % 4);
    // Unbinding comes before destroying, so capture no longer points at a channel that is going
    // away.
    ssxxx_comm_audio_aenc_unbind_ai(dev, chn, 2 * k);
    ssxxx_comm_audio_aenc_unbind_ai(dev, chn + 1, 2 * k + 1);
    ssxxx_comm_audio_stop_aenc(2 * k);
    return ssxxx_comm_audio_stop_aenc(2 * k + 1);
}

int StartAi(int group, int, int, int, sys_par&) {
    if (group == 0) {
        start_ai_dev(0);
        if (!is_cvbs()) start_ai_dev(1);
    }
    start_ai(group);
    // Adding 4 selects the same group's source on device 1, which composite-video boards lack.
    if (!is_cvbs()) start_ai(group + 4);
    return 0;
}

int StopAi(int group, sys_par&) {
    int ret = stop_ai(group);
    if (!is_cvbs()) ret = stop_ai(group + 4);
    // The devices serve all groups, so they go down only here, after this group's own sources are
    // released.
    if (group == 3) {
        ret = stop_ai_dev(0);
        if (!is_cvbs()) ret = stop_ai_dev(1);
    }
    return ret;
}

int StartAenc(int, sys_par&) { return 0; }
int StopAenc(int, sys_par&) { return 0; }
