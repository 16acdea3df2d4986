#pragma once
// Audio capture of the four input groups: two stereo sources per group
// (capture device 0 and 1; composite-video boards have device 0 only), each
// side bound to a raw-PCM audio encode channel whose frames the stream pump
// reads. Source index k = group + 4 x source owns encode channels 2k, 2k + 1.
#include "config.h"
#include "mpp/ss_mpi.h"

// Voice-quality parameters handed with a capture device (all zero here).
struct ssxxx_comm_ai_vqe_param {
    td_s32 value[8];
};

// The three middle numbers are not used.
int StartAi(int group, int unused1, int unused2, int unused3, sys_par& sys);
int StopAi(int group, sys_par& sys);
// Nothing on this platform: the encode channels belong to StartAi/StopAi.
int StartAenc(int group, sys_par& sys);
int StopAenc(int group, sys_par& sys);

// 960 samples when any group's audio codec is Opus (10), else 1024.
unsigned audio_frame_length();
int start_ai_dev(int device);
int stop_ai_dev(int device);
int start_ai(int k);
int stop_ai(int k);

int ssxxx_comm_audio_start_ai(int device, unsigned channels, ot_aio_attr* attr, const ssxxx_comm_ai_vqe_param* vqe,
                              int unused);
int ssxxx_comm_audio_stop_ai(int device, unsigned channels, int unused1, int unused2);
int ssxxx_comm_audio_start_ao(int device, unsigned channels, ot_aio_attr* attr, int rate, int unused);
int ssxxx_comm_audio_stop_ao(int device, unsigned channels, int unused);
int ssxxx_comm_audio_start_aenc(int channel, unsigned frame_length);
int ssxxx_comm_audio_stop_aenc(int channel);
int ssxxx_comm_audio_aenc_bind_ai(int device, int capture_channel, int encode_channel);
int ssxxx_comm_audio_aenc_unbind_ai(int device, int capture_channel, int encode_channel);
