/*
 * Runs the video path from capture through the scaler groups to the encoders, along with the
 * display and the pass that reads the encoded streams. Group g works on pipe p = 3 - g, and its
 * stream s on encoder 4p + s. Progressive input shares scaler group 4p, built by StartVi, with one
 * channel per stream; interlaced input gets a scaler group per stream, built by StartVenc. StartVi
 * therefore comes before StartVenc. StartGetStream runs the deinterlace thread beside the stream
 * reader, and StopGetStream ends both through two run flags.
 */
#include "ssxxx_venc.h"

#include <unistd.h>

#include <boost/thread.hpp>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "box.h"
#include "current_dir.h"
#include "frame_junction.h"
#include "log.h"
#include "shared_buffer.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_comm_venc.h"
#include "ssxxx_comm_vi.h"
#include "ssxxx_comm_vo.h"
#include "ssxxx_comm_vpss.h"
#include "ssxxx_get_stream.h"
#include "ssxxx_user_pic.h"
#include "sys.h"
#include "thread_registry.h"
#include "video_cache.h"

namespace {

// Composite display: device 2, layer 3, window 0.
constexpr int CVBS_VO_DEV = 2;
constexpr int CVBS_VO_LAYER = 3;

// Run flag of the stream reader, which gets its address; StopGetStream clears it.
int32_t g_ps32RunGetStream = 0;
// Run flag of the deinterlace thread. It is a plain variable shared between threads, so it is read
// and written through the __atomic calls.
td_bool g_b_get_vi = TD_FALSE;
std::shared_ptr<boost::thread> g_thread_get_vi;
std::mutex g_thread_mutex;  // one joiner of the deinterlace thread at a time

boost::thread* start_dei_thread(td_bool* run) { return new boost::thread(VI2VPSS_DEI, run); }
std::atomic<ssxxx_dei_thread_starter> g_dei_starter{start_dei_thread};

// A stream counts as encoding only when it is enabled and not marked as unused. The deinterlace
// thread and ReSetVpssMode skip the others.
bool stream_encodes(const venc_par& v) { return v.venc_enable != 0 && v.venc_no_use == 0; }

// Output masks for stopping a scaler group: the first for groups that use channel 0 alone, the
// second for a progressive group with a channel per stream.
const td_bool k_first_output[4] = {TD_TRUE, TD_FALSE, TD_FALSE, TD_FALSE};
const td_bool k_all_outputs[4] = {TD_TRUE, TD_TRUE, TD_TRUE, TD_TRUE};

// Both StopGetStream and the end of StartGetStream come here. Whoever gets the lock second finds
// the thread no longer joinable and does nothing.
void stop_dei_thread() {
    // Lowered before waiting for the lock, so that the thread can already finish its current
    // round.
    __atomic_store_n(&g_b_get_vi, TD_FALSE, __ATOMIC_SEQ_CST);
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    // Again under the lock: a pass that started meanwhile raised it anew.
    __atomic_store_n(&g_b_get_vi, TD_FALSE, __ATOMIC_SEQ_CST);
    if (g_thread_get_vi && g_thread_get_vi->joinable()) {
        // The loop sleeps 3 ms a round, so a second is ample unless a platform call hangs. In that
        // case the thread is let go rather than blocking the caller.
        if (!g_thread_get_vi->try_join_for(boost::chrono::seconds(1))) {
            log_error_c(__FILE__, "VPSS2VENC thread is running, detaching");
            g_thread_get_vi->detach();
        }
    }
}

} // namespace

// ---------------------------------------------------------------- system

int ssxxx_sys_init() {
    log_debug_c(__FILE__, "ssxxx_sys_init");
    ot_vb_cfg cfg;
    config_vb_attr(cfg);
    int ret = ssxxx_comm_sys_init(&cfg);
    if (ret != 0) log_error_c(__FILE__, "ssxxx_sys_init failed!");
    return ret;
}

int StartSys() {
    log_debug_c(__FILE__, "StartSys");
    int ret = ssxxx_sys_init();
    if (ret != 0) {
        log_error_c(__FILE__, "Init SYS err for %#x!", (unsigned)ret);
        reboot_d5();
        return ret;
    }
    ot_vi_mod_param p;
    // Reading the parameters first keeps the other values as they are. If the read fails nothing
    // is changed and the start still counts as good.
    if (ss_mpi_vi_get_mod_param(&p) == OT_SUCCESS) {
        p.value[8] = 1;
        ss_mpi_vi_set_mod_param(&p);
    }
    return 0;
}

int StopSys() {
    log_debug_c(__FILE__, "StopSys");
    return ssxxx_comm_sys_exit();
}

// ---------------------------------------------------------------- capture

int StartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys, bool with_display) {
    int pipe = 3 - group;
    ssxxx_vi_init(pipe, vi, sys);
    // Progressive input needs one scaler group with four channels, each sized for its stream. For
    // interlaced input ssxxx_start_encode builds a group per stream instead, so nothing is bound
    // here.
    if (!input_is_interlaced(pipe)) {
        ot_size sizes[4];
        for (int s = 0; s < 4; ++s) sizes[s] = {streams[s].venc_width, streams[s].venc_height};
        ssxxx_venc_vpss_chn_attr attr;
        config_vpss_chn_attr(vi, sizes, 4, attr);
        int ret = ssxxx_vpss_init(4 * pipe, attr, vi, sys);
        if (ret != 0) {
            log_error_c(__FILE__, "Init VPSS err for %#x!", (unsigned)ret);
            return -1;
        }
        ret = ssxxx_comm_vi_bind_vpss(ssxxx_vi_dev(pipe), ssxxx_vi_chn(pipe), 4 * pipe);
        if (ret != 0) {
            log_error_c(__FILE__, "VI Bind VPSS err for %#x! vi_pipe:%d, vi_chn:%d, vpss_grp:%d", (unsigned)ret, pipe,
                        ssxxx_vi_chn(pipe), 4 * pipe);
            return -1;
        }
    }
    log_debug_c(__FILE__, "group=%d StartVi: vi.cap_width=%d, vi.cap_height=%d, vi.interlaced=%d", group,
                (int)vi.vi_cap_width, (int)vi.vi_cap_height, input_is_interlaced(pipe) ? 1 : 0);
    // The result of StartVo is not passed on: capture counts as started even when the display is
    // not.
    if ((is_cvbs() || is_vga()) && with_display) StartVo((int)vi.vi_cap_width, (int)vi.vi_cap_height, sys.vo_intf_sync);
    return 0;
}

int StopVi(int group, vi_par&, bool with_display) {
    int pipe = 3 - group;
    int dev = ssxxx_vi_dev(pipe), chn = ssxxx_vi_chn(pipe);
    if (with_display) StopVo_Safety();
    // Groups 0 to 15 belong to the streams (4 pipes with 4 each), so 16 + pipe is the pipe's
    // deinterlacing group, the one VI2VPSS_DEI sends to. It is stopped only when the reset
    // succeeds.
    if (ss_mpi_vpss_reset_grp(16 + pipe) == OT_SUCCESS) ssxxx_common_vpss_stop(16 + pipe, k_first_output, 4);
    log_debug_c(__FILE__, "group=%d StopVi: unbinding VI(vi_pipe=%d,vi_dev=%d,vi_chn=%d) from VPSS(vpss_grp=%d)", group,
                pipe, dev, chn, 4 * pipe);
    // The per-stream groups of interlaced input are taken down by StopVenc, not here.
    if (!input_is_interlaced(pipe)) {
        ssxxx_comm_vi_un_bind_vpss(dev, chn, 4 * pipe);
        ssxxx_common_vpss_stop(4 * pipe, k_all_outputs, 4);
    }
    ssxxx_vi_deinit(dev, chn);
    return 0;
}

// Rebuilds capture while leaving the display and the encoders alone. The scaler channels are set
// up anew by StartVi, so the encoded sizes are applied again at the end.
void RestartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys) {
    log_debug_c(__FILE__, "group=%d RestartVi", group);
    DisableUserPic(group);
    StopVi(group, vi, false);
    StartVi(group, vi, streams, sys, false);
    ReSetVpssMode(group);
}

void ReSetVpssMode(int group) {
    log_debug_c(__FILE__, "group=%d ReSetVpssMode", group);
    if (group < 0 || group > 3) return;
    for (int s = 0; s < 4; ++s) {
        const stream_par& st = g_group[group].stream[s];
        if (stream_encodes(st)) SetVpssMode(3 - group, s, st.venc_width, st.venc_height);
    }
}

int SetVpssMode(int pipe, int stream, unsigned width, unsigned height) {
    // Callers pass the pipe, so the number logged as group here is 3 - group.
    log_debug_c(__FILE__, "group=%d SetVpssMode: stream=%d, u32width=%d, u32height=%d", pipe, stream, (int)width,
                (int)height);
    bool interlaced = input_is_interlaced(pipe);
    // Must match the layout that ssxxx_start_encode binds. Pipe 2, stream 1 is group 9, channel 0
    // when interlaced and group 8, channel 1 when progressive.
    int grp = interlaced ? 4 * pipe + stream : 4 * pipe;
    int chn = interlaced ? 0 : stream;
    ot_vpss_chn_attr a;
    // The current attributes are read first so that the fields not set below keep their values.
    td_s32 ret = ss_mpi_vpss_get_chn_attr(grp, chn, &a);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_get_chn_attr failed! vpssgrp:%d, vpsschn:%d, ret:%#x", grp, chn,
                    (unsigned)ret);
        return -1;
    }
    a.width = width;
    a.height = height;
    a.chn_mode = OT_VPSS_CHN_MODE_USER;
    a.compress_mode = OT_COMPRESS_MODE_NONE;
    a.frame_rate = {-1, -1};
    ret = ss_mpi_vpss_set_chn_attr(grp, chn, &a);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_set_chn_attr failed! vpssgrp:%d, vpsschn:%d, ret:%#x", grp, chn,
                    (unsigned)ret);
        return -1;
    }
    return 0;
}

void ViQuery(int group, unsigned& received, unsigned& rate) {
    // Cleared first, so a bad group or a failed query reports zeros.
    received = rate = 0;
    if (group < 0 || group > 3) return;
    ot_vi_chn_status st;
    if (ss_mpi_vi_query_chn_status(ssxxx_vi_chn(3 - group), &st) != OT_SUCCESS) return;
    // Interrupts less the lost ones: 1000 with 3 lost gives 997 received.
    received = st.int_cnt - st.lost_int_cnt;
    rate = st.frame_rate;
}

void ViQueryDetail(int group, vi_status_detail& d) {
    memset(&d, 0, sizeof d);
    if (group < 0 || group > 3) return;
    ot_vi_chn_status st;
    if (ss_mpi_vi_query_chn_status(ssxxx_vi_chn(3 - group), &st) == OT_SUCCESS) {
        d.frame_rate = st.frame_rate;
        d.int_cnt = st.int_cnt;
        d.lost_int_cnt = st.lost_int_cnt;
        d.width = st.width;
        d.height = st.height;
    }
    const group_par& g = g_group[group];
    // Turns the channel's figures into those of the source signal, depending on the algorithm. A
    // reported 25 fps at height 288 becomes 50 at 288 with algorithm 0, 50 at 576 with algorithm 1
    // and 25 at 576 with algorithm 2. After a failed query the zeros stay zeros.
    if (g.vi_cap_interlaced && g_sys.deinterlacing_algorithm != 2) d.frame_rate *= 2;
    if (g.vi_cap_interlaced && g_sys.deinterlacing_algorithm != 0) d.height *= 2;
    // Undoes the halving of each side: a reported 1920 x 1080 becomes 3840 x 2160.
    if (g.vi_4k_downscaled) {
        d.width *= 2;
        d.height *= 2;
    }
}

// Tells whether an encoding stream of the pipe wants more frames than capture delivers, for
// example 50 against 25. Equal rates give false. VI2VPSS_DEI then sends each picture twice.
bool get_dei_full_framerate_status(int pipe) {
    if (pipe < 0 || pipe > 3) return false;
    const group_par& g = g_group[3 - pipe];
    for (int s = 0; s < 4; ++s)
        if (stream_encodes(g.stream[s]) && g.stream[s].venc_framerate > g.vi_cap_framerate) return true;
    return false;
}

// Body of the deinterlace thread. With algorithm 0 nothing binds capture to the stream groups, so
// this loop carries the frames by hand: from the capture channel through group 16 + p, then on to
// the group of each encoding stream. With the other algorithms it only idles.
void VI2VPSS_DEI(td_bool* run) {
    thread_register("VI2VPSS_DEI", false);
    // One running counter per stream group, indexed 4 * p + s, that rises by 2 with each frame
    // sent.
    uint32_t time_ref[16] = {0};
    // *run was raised before the thread started, so a stop that comes before
    // the first pass is not overwritten here.
    while (__atomic_load_n(run, __ATOMIC_SEQ_CST) == TD_TRUE) {
        // The algorithm is tested again for each group, so a change of the setting takes effect
        // without restarting the thread.
        for (int i = 0; i < 4 && g_sys.deinterlacing_algorithm == 0; ++i) {
            int p = 3 - i;
            if (!input_is_interlaced(p)) continue;
            int vi_chn = ssxxx_vi_chn(p);
            ot_video_frame_info frame;
            // The zero timeout keeps a pipe without a frame from delaying the others. Once a frame
            // is taken, each way out of this round has to release it.
            if (ss_mpi_vi_get_chn_frame(vi_chn, &frame, 0) != OT_SUCCESS) continue;
            if (frame.video_frame.field != OT_VIDEO_FIELD_INTERLACED) {
                ss_mpi_vi_release_chn_frame(vi_chn, &frame);
                continue;
            }
            const group_par& g = g_group[i];
            // With no input present the frame skips the deinterlacing group and goes to the stream
            // groups as it is.
            if (g.vi_input_exist == 0) {
                for (int s = 0; s < 4; ++s)
                    if (stream_encodes(g.stream[s])) ss_mpi_vpss_send_frame(4 * p + s, &frame, 0);
            } else if (ss_mpi_vpss_send_frame(16 + p, &frame, 0) == OT_SUCCESS) {
                ot_video_frame_info out;
                // When no result is ready the round ends without sending; a later round can
                // collect it.
                if (ss_mpi_vpss_get_chn_frame(16 + p, 0, &out, 0) == OT_SUCCESS) {
                    uint64_t pts = out.video_frame.pts;
                    uint32_t rate = g.vi_cap_framerate;
                    // Half a frame period in microseconds: at 25 fps 1000000 / 50 = 20000. A rate
                    // of 0 gives 0 instead of dividing by zero.
                    uint64_t half = rate ? 1000000 / (2 * rate) : 0;
                    bool full = get_dei_full_framerate_status(p);
                    for (int s = 0; s < 4; ++s) {
                        if (!stream_encodes(g.stream[s])) continue;
                        int c = 4 * p + s;
                        out.video_frame.pts = pts;
                        out.video_frame.time_ref = time_ref[c];
                        ss_mpi_vpss_send_frame(c, &out, 0);
                        time_ref[c] += 2;
                        // Doubles the rate by sending the same picture again, stamped half a
                        // period later: at 25 fps a frame at 40000 is followed by one at 60000.
                        if (full) {
                            out.video_frame.time_ref = time_ref[c];
                            out.video_frame.pts = pts + half;
                            ss_mpi_vpss_send_frame(c, &out, 0);
                            time_ref[c] += 2;
                        }
                    }
                    // The timestamp is put back to the value the platform delivered before the
                    // frame is returned.
                    out.video_frame.pts = pts;
                    ss_mpi_vpss_release_chn_frame(16 + p, 0, &out);
                }
            }
            ss_mpi_vi_release_chn_frame(vi_chn, &frame);
        }
        // All frame calls above return at once, so without this pause the loop would take a whole
        // core.
        usleep(3000);
    }
    thread_unregister(false);
}

// ---------------------------------------------------------------- encoders

int ssxxx_start_encode(int pipe, int stream, vi_par& vi, venc_par& venc, sys_par& sys) {
    log_debug_c(__FILE__, "group=%d ssxxx_start_encode: stream=%d", pipe, stream);
    // Encoder number, also the number of the stream's own scaler group for interlaced input: pipe
    // 1, stream 2 is 6.
    int c = pipe * 4 + stream;
    int src_grp = pipe * 4, src_chn = stream;
    if (input_is_interlaced(pipe)) {
        ot_size size = {venc.venc_width, venc.venc_height};
        ssxxx_venc_vpss_chn_attr attr;
        config_vpss_chn_attr(vi, &size, 1, attr);
        int ret = ssxxx_vpss_init(c, attr, vi, sys);
        if (ret != 0) {
            log_error_c(__FILE__, "Init VPSS err for %#x!", (unsigned)ret);
            return -1;
        }
        // With algorithm 0 the group stays unbound because VI2VPSS_DEI sends the frames to it; a
        // binding as well would feed it twice.
        if (sys.deinterlacing_algorithm != 0) {
            ret = ssxxx_comm_vi_bind_vpss(ssxxx_vi_dev(pipe), ssxxx_vi_chn(pipe), c);
            if (ret != 0) {
                log_error_c(__FILE__, "VI Bind VPSS vi_pipe:%d vi_chn:%d vpss_grp:%d err for %#x!\n", pipe,
                            ssxxx_vi_chn(pipe), c, (unsigned)ret);
                return -1;
            }
        }
        src_grp = c;
        src_chn = 0;
    }
    int ret = ssxxx_comm_venc_start(c, vi, venc, sys);
    if (ret != 0) {
        log_error_c(__FILE__, "ssxxx_comm_venc_start failed for %#x!", (unsigned)ret);
        return ret;
    }
    // Bound last, so that the encoder is already set up when the scaler starts to deliver.
    ret = ssxxx_comm_vpss_bind_venc(src_grp, src_chn, c);
    if (ret != 0) {
        log_error_c(__FILE__, "ssxxx_comm_vpss_bind_venc vpss_grp:%d vpss_chn:%d venc_chn:%d failed for %#x!", src_grp,
                    src_chn, c, (unsigned)ret);
        return ret;
    }
    return 0;
}

int StartVenc(int group, int stream, vi_par& vi, venc_par& venc, sys_par& sys) {
    // Frames still held back from the channel's previous encoder (possibly
    // another codec) must never reach the outputs of the new one.
    if (group >= 0 && group < 4 && stream >= 0 && stream < 4) video_cache_clear(group * 4 + stream);
    // The cache above counts by group but the encoder by pipe: group 0, stream 1 is cache channel
    // 1 and encoder 13.
    return ssxxx_start_encode(3 - group, stream, vi, venc, sys) == 0 ? 0 : -1;
}

void StopVenc(int group, int stream) {
    log_debug_c(__FILE__, "group=%d StopVenc: stream=%d", group, stream);
    // The picture belongs to the capture channel, so this switches it off for all streams of the
    // group.
    DisableUserPic(group);
    int pipe = 3 - group, c = pipe * 4 + stream;
    if (input_is_interlaced(pipe)) {
        // The source is looked up rather than worked out, because with algorithm 0 the group has
        // no binding; the lookup then fails and the unbinding is skipped.
        ot_mpp_chn dest = {OT_ID_VPSS, c, 0}, src;
        if (ss_mpi_sys_get_bind_by_dest(&dest, &src) == OT_SUCCESS) ss_mpi_sys_unbind(&src, &dest);
        ssxxx_comm_vpss_un_bind_venc(c, 0, c);
        ssxxx_common_vpss_stop(c, k_first_output, 4);
    } else {
        // The progressive scaler group also feeds the other streams, so only this binding goes;
        // StopVi stops the group itself.
        ssxxx_comm_vpss_un_bind_venc(pipe * 4, stream, c);
    }
    ssxxx_comm_venc_stop(c);
}

int ReSetEncChnAttr(int group, int stream, vi_par&, venc_par& venc) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -1;
    // The system settings come from the global g_sys, not from the caller.
    return ssxxx_comm_venc_set_chn_attr((3 - group) * 4 + stream, venc, g_sys) == 0 ? 0 : -1;
}

void VencQueryStatus(int group, int stream, venc_status_detail& d) {
    memset(&d, 0, sizeof d);
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    ot_venc_chn_status st;
    if (ss_mpi_venc_query_status((3 - group) * 4 + stream, &st) != OT_SUCCESS) return;
    d.left_pics = st.left_pics;
    d.left_stream_bytes = st.left_stream_bytes;
    d.left_stream_frames = st.left_stream_frames;
    d.cur_packs = st.cur_packs;
}

// ---------------------------------------------------------------- display

int StartVo(int width, int height, int intf_sync) {
    (void)intf_sync;  // the composite timing follows the picture height
    // A wrong width or height is logged but does not end the start.
    if (width != 720) log_error_c(__FILE__, "StartVo parameter error Width == %d", width);
    // Interlaced capture can report the height of one field, so 240 and 288 are doubled to the
    // full picture, 480 and 576.
    if (height == 240) height = 480;
    if (height == 288) height = 576;
    if (height != 480 && height != 576) log_error_c(__FILE__, "StartVo parameter error Height == %d", height);
    int sync = height == 480 ? 1 : 0;
    if (ssxxx_comm_vo_start_dev(CVBS_VO_DEV, OT_VO_INTF_CVBS, sync) != 0) {
        log_error_c(__FILE__, "ssxxx_comm_vo_start_dev failed!");
        return -1;
    }
    log_debug_c(__FILE__, "ssxxx_comm_vo_get_vo_layer_attr_vga: intf_sync=%d", sync);
    uint32_t w, h, rate;
    if (ssxxx_comm_vo_get_width_height(sync, w, h, rate) != 0) {
        log_error_c(__FILE__, "ssxxx_comm_vo_get_width_height failed!");
        log_error_c(__FILE__, "ssxxx_comm_vo_start get video layer failed!");
        // From here on each failure takes down what was started before it, in reverse order, so
        // the device is not left running.
        ssxxx_comm_vo_stop_dev(CVBS_VO_DEV);
        return -1;
    }
    ot_vo_video_layer_attr layer;
    memset(&layer, 0, sizeof layer);
    layer.display_rect = {0, 0, w, h};
    layer.img_size = {w, h};
    layer.display_frame_rate = rate;
    layer.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422;
    const td_s32 rest[6] = {0, 0, 0, 3, 0, 0};
    memcpy(layer.param, rest, sizeof rest);
    if (ssxxx_comm_vo_start_layer(CVBS_VO_LAYER, layer) != 0) {
        log_error_c(__FILE__, "ssxxx_comm_vo_start set video layer failed!");
        ssxxx_comm_vo_stop_dev(CVBS_VO_DEV);
        return -1;
    }
    if (ssxxx_comm_vo_start_chn(CVBS_VO_LAYER, 0, w, h) != 0) {
        log_error_c(__FILE__, "ssxxx_comm_vo_start_chn failed!");
        ssxxx_comm_vo_stop_layer(CVBS_VO_LAYER);
        ssxxx_comm_vo_stop_dev(CVBS_VO_DEV);
        return -1;
    }
    // The window shows capture device 0, channel 0. StopVo_Safety checks for exactly this source.
    int ret = ssxxx_comm_vi_bind_vo(0, 0, CVBS_VO_LAYER, 0);
    if (ret != 0) log_error_c(__FILE__, "Start VO failed!");
    return ret;
}

void StopVo_Safety() {
    int layer = is_cvbs() ? CVBS_VO_LAYER : 0;
    ot_mpp_chn dest = {OT_ID_VO, layer, 0}, src;
    // Acts only while the window is fed by capture device 0, channel 0. Once that binding is gone
    // a further call returns here, so it may be called repeatedly.
    if (ss_mpi_sys_get_bind_by_dest(&dest, &src) != OT_SUCCESS) return;
    if (src.mod_id != OT_ID_VI || src.dev_id != 0 || src.chn_id != 0) return;
    ssxxx_comm_vo_stop_chn(layer, 0);
    ssxxx_comm_vi_un_bind_vo(0, 0, layer, 0);
    ssxxx_comm_vo_stop_layer(layer);
    ssxxx_comm_vo_stop_dev(CVBS_VO_DEV);
    log_error_c(__FILE__, "StopVo_Safety");
}

void SetOutputVideoParam(const csc_par& csc) {
    if (is_cvbs()) return;
    // With the correction disabled all four values go to 50 rather than keeping the last ones set.
    auto apply = [&](ot_vo_csc_values& v) {
        bool on = csc.enable != 0;
        v.luma = on ? csc.luminance : 50;
        v.contrast = on ? csc.contrast : 50;
        v.hue = on ? csc.hue : 50;
        v.saturation = on ? csc.satuature : 50;
    };
    ot_vo_vga_param vga;
    // VGA and HDMI are handled separately: a failure on VGA is logged and HDMI is still tried.
    if (ss_mpi_vo_get_vga_param(0, &vga) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vo_get_vga_param(%d) call failed!", 0);
    } else {
        apply(vga.csc.csc);
        if (ss_mpi_vo_set_vga_param(0, &vga) != OT_SUCCESS)
            log_error_c(__FILE__, "ss_mpi_vo_set_vga_param(%d) call failed!", 0);
    }
    ot_vo_hdmi_param hdmi;
    if (ss_mpi_vo_get_hdmi_param(0, &hdmi) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vo_get_hdmi_param(%d) call failed!", 0);
        return;
    }
    apply(hdmi.csc.csc);
    if (ss_mpi_vo_set_hdmi_param(0, &hdmi) != OT_SUCCESS)
        log_error_c(__FILE__, "ss_mpi_vo_set_hdmi_param(%d) call failed!", 0);
}

// ---------------------------------------------------------------- the pump's pass

void StartGetStream() {
    {
        std::lock_guard<std::mutex> lock(g_thread_mutex);
        if (g_thread_get_vi && g_thread_get_vi->joinable()) g_thread_get_vi->detach();
        // Emptied before the start, so that after a failed start stop_dei_thread finds no thread
        // to join.
        g_thread_get_vi.reset();
        // Both run flags are raised before the thread exists, so that a stop
        // made from here on (which needs this lock to join the thread) ends
        // this pass rather than being overwritten by its start.
        ssxxx_get_stream_arm(&g_ps32RunGetStream);
        __atomic_store_n(&g_b_get_vi, TD_TRUE, __ATOMIC_SEQ_CST);
        try {
            // The handle takes ownership of the thread object that the starter returns.
            g_thread_get_vi.reset(g_dei_starter.load()(&g_b_get_vi));
        } catch (const std::exception& e) {
            // No deinterlacing this pass: end it and let the main loop rebuild.
            __atomic_store_n(&g_b_get_vi, TD_FALSE, __ATOMIC_SEQ_CST);
            log_error_c(__FILE__, "VI2VPSS_DEI thread start failed: %s", e.what());
            return;
        }
    }
    // Runs outside the lock, since stop_dei_thread needs it while the pass is still going on.
    ssxxx_get_stream_run(&g_ps32RunGetStream);
    // Needed when the reader ends without StopGetStream; otherwise the deinterlace thread would
    // run on after the pass.
    stop_dei_thread();
}

// Replaces the function that creates the deinterlace thread, from the next StartGetStream on. Null
// brings back the default.
void ssxxx_set_dei_thread_starter(ssxxx_dei_thread_starter starter) {
    g_dei_starter = starter ? starter : start_dei_thread;
}

// Called from another thread than the one in StartGetStream. The wait for the deinterlace thread,
// up to a second, comes first. The reader's flag has to be cleared before the wake, or the reader
// could wake, still see it raised and go on.
void StopGetStream() {
    stop_dei_thread();
    __atomic_store_n(&g_ps32RunGetStream, 0, __ATOMIC_SEQ_CST);
    ssxxx_get_stream_wake();
}

void push_video_local(int channel, int payload, unsigned char* data, unsigned len, int frame_type,
                      unsigned long long pts_us) {
    push_video(channel, payload, data, len, frame_type, pts_us);
}

int push_audio_local(int audio_channel, unsigned char* data, unsigned len, unsigned long long pts_us) {
    // push_audio takes nothing but the buffer, so the channel and the timestamp travel inside it.
    axis::shared_buffer frame(data, len);
    frame.meta[0] = audio_channel;
    frame.meta[1] = 50;
    frame.pts = pts_us;
    return push_audio(frame);
}
