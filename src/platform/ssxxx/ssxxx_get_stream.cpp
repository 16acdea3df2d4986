/*
 * Moves encoded video and audio from the hardware encoders to the receivers. ssxxx_get_stream_run
 * collects the channel descriptors, waits on them together with a wake descriptor, and has each
 * ready channel fetched, pushed and released. After each round it serves pending restart requests
 * and then looks at the run flag. Outside calls go through the table g_ops. The table and the two
 * frame buffers are shared without a lock, so only one pump may run at a time.
 * ssxxx_get_stream_arm has to come before ssxxx_get_stream_run, which does not raise the flag
 * itself.
 */
#include "ssxxx_get_stream.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "box.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "shared_buffer.h"
#include "sps_patch.h"
#include "ssxxx_mem.h"
#include "ssxxx_venc.h"
#include "timer_monitor.h"

namespace {

// Fits RestartVi, which takes the group's settings as well, to the table entry that takes only a
// group number.
void restart_vi_of_group(int group) {
    group_par& g = g_group[group];
    RestartVi(group, g, g.stream, g_sys);
}

void push_video_default(int channel, int payload, unsigned char* data, unsigned len, int frame_type,
                        unsigned long long pts_us) {
    push_video_local(channel, payload, data, len, frame_type, pts_us);
}

int push_audio_default(int channel, unsigned char* data, unsigned len, unsigned long long pts_us) {
    return push_audio_local(channel, data, len, pts_us);
}

// Read without a lock by the pump, so entries should be replaced only while no pump runs.
ssxxx_pump_ops g_ops = ssxxx_pump_default_ops();

// Written by StopGetStream so a pump waiting on quiet channels looks at its
// run flag at once instead of after its full wait.
int wake_fd() {
    // Created on first use, which the language makes thread-safe for a local static. Non-blocking
    // mode lets drain_wake read it when nothing was written. If creation fails the value stays -1
    // and the pump works without it, noticing a stop only after data or the end of its wait.
    static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// One read sets the eventfd counter back to 0 however many wakes were written. With none pending
// the read fails at once, which is harmless.
void drain_wake() {
    uint64_t v;
    if (wake_fd() >= 0) (void)!read(wake_fd(), &v, sizeof v);
}

// The two frame buffers live for the process and keep their largest size.
axis::shared_buffer& h26x_buffer() {
    static axis::shared_buffer b;
    return b;
}
axis::shared_buffer& mjpeg_buffer() {
    static axis::shared_buffer b;
    return b;
}

// The offset counts leading bytes to skip. The comparison keeps the unsigned subtraction from
// wrapping: len 100 with offset 4 gives 96, and an offset of 100 or more gives 0.
uint32_t pack_bytes(const ot_venc_pack& p) { return p.len > p.offset ? p.len - p.offset : 0; }

// The picture parameter set is taken as the last of the parameter sets ahead of a key picture.
// Every payload other than H.264 is read as H.265, so callers must pass one of these two.
bool is_parameter_set_end(int payload, const ot_venc_pack& p) {
    return payload == OT_PT_H264 ? (int)p.data_type.h264_type == OT_VENC_H264_NALU_PPS
                                 : (int)p.data_type.h265_type == OT_VENC_H265_NALU_PPS;
}

int ssxxx_save_h26x(int channel, int payload, const ot_venc_stream& stream) {
    // A frame without packs carries nothing: pushing an empty frame at
    // timestamp 0 would only disturb the receivers' clocks.
    if (stream.pack_cnt == 0 || stream.pack == nullptr) return 0;
    axis::shared_buffer& buf = h26x_buffer();
    buf.resize(0);
    int frame_type = 0;
    unsigned long long pts = 0;
    for (uint32_t i = 0; i < stream.pack_cnt; ++i) {
        const ot_venc_pack& p = stream.pack[i];
        uint32_t n = pack_bytes(p);
        // Kept as an offset rather than a pointer, because growing the buffer may move its
        // contents; the pointer is formed only after the append.
        uint64_t start = buf.size();
        if (n && !buf.append(p.addr + p.offset, n)) {
            log_error_c(__FILE__, "ssxxx_save_h26x resize failed, len=%u", n);
            return -1;
        }
        unsigned char* unit = buf.data() + start;
        // Patching changes the copy in the buffer, not the encoder's memory, and happens before
        // any push that contains the unit.
        if (n && should_patch_nalu(channel, payload, unit, (int)n)) patch_video_nalu(channel, payload, unit, (int)n);
        pts = p.pts;
        // The parameter sets are pushed on their own as type 2, and the buffer is not emptied, so
        // the final push repeats them before the picture. Packs of 20 (SPS), 8 (PPS) and 5000
        // bytes give a push of 28 bytes with type 2, then one of 5028 with type 1. A frame without
        // a PPS is pushed once, with type 0.
        if (is_parameter_set_end(payload, p)) {
            g_ops.push_video(channel, payload, buf.data(), (unsigned)buf.size(), 2, pts);
            frame_type = 1;
        }
    }
    g_ops.push_video(channel, payload, buf.data(), (unsigned)buf.size(), frame_type, pts);
    return 0;
}

// Joins the packs like ssxxx_save_h26x, but without patching or an early push: a picture goes out
// once, with the fixed frame type 10 and the timestamp of its last pack.
int ssxxx_save_mjpeg(int channel, int payload, const ot_venc_stream& stream) {
    if (stream.pack_cnt == 0 || stream.pack == nullptr) return 0;
    axis::shared_buffer& buf = mjpeg_buffer();
    buf.resize(0);
    unsigned long long pts = 0;
    for (uint32_t i = 0; i < stream.pack_cnt; ++i) {
        const ot_venc_pack& p = stream.pack[i];
        uint32_t n = pack_bytes(p);
        if (n && !buf.append(p.addr + p.offset, n)) {
            log_error_c(__FILE__, "ssxxx_save_mjpeg resize failed, len=%u", n);
            return -1;
        }
        pts = p.pts;
    }
    g_ops.push_video(channel, payload, buf.data(), (unsigned)buf.size(), 10, pts);
    return 0;
}

// The flag is lowered from another thread while the pump runs, so it is read atomically.
int load_run(const int* run) { return __atomic_load_n(run, __ATOMIC_SEQ_CST); }

} // namespace

// The structure starts uninitialised, so an entry added to ssxxx_pump_ops must be set here too.
ssxxx_pump_ops ssxxx_pump_default_ops() {
    ssxxx_pump_ops o;
    o.venc_get_chn_attr = ss_mpi_venc_get_chn_attr;
    o.venc_get_fd = ss_mpi_venc_get_fd;
    o.aenc_get_fd = ss_mpi_aenc_get_fd;
    o.venc_query_status = ss_mpi_venc_query_status;
    o.venc_get_stream = ss_mpi_venc_get_stream;
    o.venc_release_stream = ss_mpi_venc_release_stream;
    o.aenc_get_stream = ss_mpi_aenc_get_stream;
    o.aenc_release_stream = ss_mpi_aenc_release_stream;
    o.push_video = push_video_default;
    o.push_audio = push_audio_default;
    o.clear_reset_group = ClearResetGroup;
    o.clear_restart_vi = ClearRestartVi;
    o.restart_group = RestartGroup;
    o.restart_vi = restart_vi_of_group;
    o.wait_ms = 5000;
    return o;
}

ssxxx_pump_ops& ssxxx_pump_ops_get() { return g_ops; }

// Reverses the order of the groups and keeps the stream within the group: channel 5 is group 3 - 1
// = 2, stream 1, so id 9. Applying it twice returns the original number.
int ssxxx_venc_channel_id(int venc_chn) { return (3 - venc_chn / 4) * 4 + venc_chn % 4; }

int ssxxx_audio_channel_id(int aenc_chn, bool fpga) {
    // Both tables use each id from 0 to 15 once, so no two channels collide; a change must keep
    // that. Channel 10 becomes 14 here and 8 in the other table.
    static const int other[16] = {6, 7, 4, 5, 2, 3, 0, 1, 10, 11, 14, 15, 8, 9, 12, 13};
    static const int fpga_ids[16] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9, 12, 13, 14, 15};
    if (aenc_chn < 0 || aenc_chn >= 16) return -1;
    return fpga ? fpga_ids[aenc_chn] : other[aenc_chn];
}

// Leaves the descriptor readable until it is drained. The run flag must be lowered before this
// call: otherwise the pump wakes, still finds it at 1 and goes back to waiting.
void ssxxx_get_stream_wake() {
    uint64_t one = 1;
    if (wake_fd() >= 0) (void)!write(wake_fd(), &one, sizeof one);
}

int ssxxx_get_fd(ssxxx_proc_info& info) {
    for (int i = 0; i < info.venc_count; ++i) {
        ot_venc_chn_attr attr;
        // An encoder without attributes counts as unused and is left out. One that has attributes
        // but yields no descriptor is an error that ends the pump.
        if (g_ops.venc_get_chn_attr(i, &attr) != OT_SUCCESS) {
            info.venc_fd[i] = -1;
            continue;
        }
        info.payload[i] = attr.venc_attr.type;
        int fd = g_ops.venc_get_fd(i);
        if (fd < 0) {
            log_error_c(__FILE__, "ss_mpi_venc_get_fd failed with %#x!", (unsigned)fd);
            return -1;
        }
        info.venc_fd[i] = fd;
        if (fd > info.max_fd) info.max_fd = fd;
    }
    for (int i = 0; i < info.aenc_count; ++i) {
        // A channel that was never created (its pair failed, or the board
        // has no such source) stays out of the wait like an unused encoder.
        int fd = g_ops.aenc_get_fd(i);
        info.aenc_fd[i] = fd < 0 ? -1 : fd;
        if (fd > info.max_fd) info.max_fd = fd;
    }
    return 0;
}

// Payloads other than these three are dropped and reported as success, so the caller still
// releases the stream normally.
int ssxxx_save_frame(int chn, int payload, const ot_venc_stream& stream) {
    int channel = ssxxx_venc_channel_id(chn);
    if (payload == OT_PT_H264 || payload == OT_PT_H265) return ssxxx_save_h26x(channel, payload, stream);
    if (payload == OT_PT_MJPEG) return ssxxx_save_mjpeg(channel, payload, stream);
    return 0;
}

// Asks how many packs the waiting frame has, allocates that many descriptors, fetches the frame
// and passes it on. The payload type comes from info, so ssxxx_get_fd must have filled it first.
int ssxxx_save_video_stream(int chn, ssxxx_proc_info& info) {
    ot_venc_stream stream;
    if (memset_s(&stream, sizeof stream, 0, sizeof stream) != 0) log_error_c(__FILE__, "call memset_s error");
    ot_venc_chn_status status;
    memset_s(&status, sizeof status, 0, sizeof status);
    td_s32 ret = g_ops.venc_query_status(chn, &status);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_query_status chn[%d] failed with %#x!", chn, (unsigned)ret);
        return -1;
    }
    if (status.cur_packs == 0) {
        log_debug_c(__FILE__, "NOTE: current  frame is 0!");
        return -1;
    }
    stream.pack = static_cast<ot_venc_pack*>(malloc(sizeof(ot_venc_pack) * status.cur_packs));
    if (stream.pack == nullptr) {
        log_error_c(__FILE__, "malloc stream pack failed!");
        return -1;
    }
    stream.pack_cnt = status.cur_packs;
    ret = g_ops.venc_get_stream(chn, &stream, 1);
    if (ret != OT_SUCCESS) {
        free(stream.pack);
        log_error_c(__FILE__, "ss_mpi_venc_get_stream failed with %#x!", (unsigned)ret);
        return -1;
    }
    // The pack addresses refer to the encoder's memory, so the frame is handed on before the
    // release. The release happens even if saving failed, and the pack array is freed only after
    // it because the release call still takes the stream.
    int result = ssxxx_save_frame(chn, info.payload[chn], stream);
    if (g_ops.venc_release_stream(chn, &stream) != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_venc_release_stream failed!");
        result = -1;
    }
    free(stream.pack);
    return result;
}

int ssxxx_save_audio_stream(int chn, const ssxxx_proc_info& info) {
    ot_audio_stream stream;
    memset_s(&stream, sizeof stream, 0, sizeof stream);
    td_s32 ret = g_ops.aenc_get_stream(chn, &stream, 0);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "%s: ss_mpi_aenc_get_stream(%d), failed with %#x!", "ssxxx_save_audio_stream", chn,
                    (unsigned)ret);
        return 0;
    }
    // The encoder's buffer is passed on without a copy and released right afterwards, so the
    // receiver must be finished with the data when push_audio returns.
    g_ops.push_audio(ssxxx_audio_channel_id(chn, info.fpga != 0), stream.stream, stream.len, stream.time_stamp);
    g_ops.aenc_release_stream(chn, &stream);
    return 0;
}

void ssxxx_get_stream_arm(int* run) {
    drain_wake(); // a stop made while no pump ran is forgotten
    // Raised after the drain. The other way round, a stop made between the two would lose its
    // wake, and the pump could sit out its whole wait before seeing the flag.
    __atomic_store_n(run, 1, __ATOMIC_SEQ_CST);
}

int ssxxx_comm_venc_get_stream_proc(int* run) {
    ssxxx_get_stream_arm(run);
    return ssxxx_get_stream_run(run);
}

int ssxxx_get_stream_run(int* run) {
    ssxxx_proc_info info;
    memset_s(&info, sizeof info, 0, sizeof info);
    info.venc_count = SSXXX_VENC_CHANNELS;
    info.aenc_count = is_cvbs() ? 8 : SSXXX_AENC_CHANNELS;
    // The board's kind does not change while it runs: looked at once a pass.
    info.fpga = is_fpga() ? 1 : 0;
    // Descriptors are collected on the first pass and again only after a group restart, which may
    // have replaced them.
    bool reread = true;
    std::vector<pollfd> fds;
    std::vector<int> owner;  // channel behind each entry: venc i, aenc 100 + i, wake -1
    for (;;) {
        if (reread) {
            int r = ssxxx_get_fd(info);
            if (r != 0) return r;
        }
        fds.clear();
        owner.clear();
        for (int i = 0; i < info.venc_count; ++i)
            if (info.venc_fd[i] != -1) {
                fds.push_back({info.venc_fd[i], POLLIN, 0});
                owner.push_back(i);
            }
        for (int i = 0; i < info.aenc_count; ++i)
            if (info.aenc_fd[i] != -1) {
                fds.push_back({info.aenc_fd[i], POLLIN, 0});
                owner.push_back(100 + i);
            }
        // Added last, so in any round the ready video and audio are handled before the wake is
        // drained.
        if (wake_fd() >= 0) {
            fds.push_back({wake_fd(), POLLIN, 0});
            owner.push_back(-1);
        }
        int n = poll(fds.data(), fds.size(), g_ops.wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log_error_c(__FILE__, "select failed!");
            return 0;
        }
        // A full wait without data ends the pump with 0, the same value as a requested stop, so
        // the caller cannot tell the two apart by the result.
        if (n == 0) {
            log_error_c(__FILE__, "get venc stream time out, exit thread");
            return 0;
        }
        // Entries are in ascending channel order: video first, then audio.
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            if (owner[k] == -1)
                drain_wake();
            else if (owner[k] < 100)
                ssxxx_save_video_stream(owner[k], info);
            else
                ssxxx_save_audio_stream(owner[k] - 100, info);
        }
        reread = false;
        for (int g = 0; g < 4; ++g) {
            // Asking also clears the request, so one that arrives while the pump is being stopped
            // is consumed without a restart.
            bool requested = g_ops.clear_reset_group(g);
            if (requested && load_run(run) == 1) {
                g_ops.restart_group(g);
                // The group restart makes a pending capture restart of the same group redundant,
                // so it is discarded here before the next loop can act on it.
                g_ops.clear_restart_vi(g);
                reread = true;
            }
        }
        for (int g = 0; g < 4; ++g) {
            bool requested = g_ops.clear_restart_vi(g);
            if (requested && load_run(run) == 1) g_ops.restart_vi(g);
        }
        // Checked at the end of the round, so data that was already waiting is still delivered
        // after a stop.
        if (load_run(run) != 1) return 0;
    }
}
