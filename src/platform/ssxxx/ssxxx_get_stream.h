#pragma once
// The stream pump: waits on the encoder and audio encoder channels'
// descriptors, reads every encoded access unit and captured audio frame,
// renumbers it to the system's channel ids and hands it to the frame
// junction; between two waits it serves the per-group reset and
// capture-restart requests.
#include <cstdint>

#include "mpp/ss_mpi.h"

constexpr int SSXXX_VENC_CHANNELS = 16;
constexpr int SSXXX_AENC_CHANNELS = 16;

struct ssxxx_proc_info {
    int32_t max_fd;
    int32_t venc_fd[SSXXX_VENC_CHANNELS];  // -1: channel not in use this pass
    int32_t aenc_fd[SSXXX_AENC_CHANNELS];  // -1: channel without a descriptor
    int32_t payload[SSXXX_VENC_CHANNELS];  // 96, 265 or 1002
    int32_t venc_count;
    int32_t aenc_count;
    int32_t fpga; // the board's kind, read once a pass: audio channel ids follow it
};

// Every call the pump makes outside itself. Defaults are the platform's
// ss_mpi_ functions and the system's receivers; tests replace entries and
// restore ssxxx_pump_default_ops() afterwards.
struct ssxxx_pump_ops {
    td_s32 (*venc_get_chn_attr)(ot_venc_chn, ot_venc_chn_attr*);
    td_s32 (*venc_get_fd)(ot_venc_chn);
    td_s32 (*aenc_get_fd)(ot_aenc_chn);
    td_s32 (*venc_query_status)(ot_venc_chn, ot_venc_chn_status*);
    td_s32 (*venc_get_stream)(ot_venc_chn, ot_venc_stream*, td_s32);
    td_s32 (*venc_release_stream)(ot_venc_chn, const ot_venc_stream*);
    td_s32 (*aenc_get_stream)(ot_aenc_chn, ot_audio_stream*, td_s32);
    td_s32 (*aenc_release_stream)(ot_aenc_chn, const ot_audio_stream*);
    void (*push_video)(int channel, int payload, unsigned char* data, unsigned len, int frame_type,
                       unsigned long long pts_us);
    int (*push_audio)(int audio_channel, unsigned char* data, unsigned len, unsigned long long pts_us);
    bool (*clear_reset_group)(int group);
    bool (*clear_restart_vi)(int group);
    int (*restart_group)(int group);
    void (*restart_vi)(int group);  // RestartVi with the group's settings
    int wait_ms;                    // wait for data before a pass ends (5000)
};

ssxxx_pump_ops& ssxxx_pump_ops_get();
ssxxx_pump_ops ssxxx_pump_default_ops();

// Encoder channel e (0..15) -> channel id group * 4 + stream, group 3 - e / 4.
int ssxxx_venc_channel_id(int venc_chn);
// Audio encoder channel (0..15) -> audio channel id; -1 outside 0..15.
int ssxxx_audio_channel_id(int aenc_chn, bool fpga);

// The pump; returns when *run drops to 0 (0), after wait_ms without data or a
// failed wait (0), or when a descriptor cannot be obtained (-1).
int ssxxx_comm_venc_get_stream_proc(int* run);
// The same in two steps: ssxxx_get_stream_arm raises *run (and forgets any
// earlier stop), ssxxx_get_stream_run is the pump without raising it, so a
// caller that arms first loses no stop made between the two.
void ssxxx_get_stream_arm(int* run);
int ssxxx_get_stream_run(int* run);
// Wakes a waiting pump so that it looks at its run flag at once.
void ssxxx_get_stream_wake();

int ssxxx_get_fd(ssxxx_proc_info& info);
int ssxxx_save_video_stream(int chn, ssxxx_proc_info& info);
int ssxxx_save_frame(int chn, int payload, const ot_venc_stream& stream);
int ssxxx_save_audio_stream(int chn, const ssxxx_proc_info& info);
