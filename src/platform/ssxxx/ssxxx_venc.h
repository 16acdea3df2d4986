#pragma once
// The group-level entries of the media platform adapter: platform up and
// down per pass, capture, scaling and deinterlacing, encoder channels, the
// composite display, and the stream pump's life within a pass.
// Numbering inside the adapter: pipe = 3 - group.
#include <cstdint>

#include "config.h"
#include "mpp/ss_mpi.h"

namespace boost {
class thread;
}

// 0, or the platform's error code after logging (the device then reboots).
int StartSys();
int StopSys();
// The buffer pools and the platform itself; 0 or -1.
int ssxxx_sys_init();

// with_display: also the composite display output of composite-video boards.
int StartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys, bool with_display);
int StopVi(int group, vi_par& vi, bool with_display);
// Restarts the group's capture only; its encoders keep running.
void RestartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys);
void ReSetVpssMode(int group);
int SetVpssMode(int pipe, int stream, unsigned width, unsigned height);

struct vi_status_detail {
    uint32_t frame_rate;
    uint32_t int_cnt;
    uint32_t lost_int_cnt;
    int32_t width;
    int32_t height;
};
// Frames received (interrupts - lost) and the frame rate; both 0 on failure.
void ViQuery(int group, unsigned& received, unsigned& rate);
// The input as the status page shows it (interlaced and downscaled inputs
// at their own size and rate).
void ViQueryDetail(int group, vi_status_detail& detail);
// Whether any encoded stream of group 3 - pipe runs above the capture rate
// (full-frame-rate deinterlacing).
bool get_dei_full_framerate_status(int pipe);
// The deinterlace thread's body; runs while *run is 1.
void VI2VPSS_DEI(td_bool* run);

// 0 or -1.
int StartVenc(int group, int stream, vi_par& vi, venc_par& venc, sys_par& sys);
int ssxxx_start_encode(int pipe, int stream, vi_par& vi, venc_par& venc, sys_par& sys);
void StopVenc(int group, int stream);
// New bit rate, frame rate and GOP for a running encoder; 0 or -1.
int ReSetEncChnAttr(int group, int stream, vi_par& vi, venc_par& venc);

struct venc_status_detail {
    uint32_t left_pics;
    uint32_t left_stream_bytes;
    uint32_t left_stream_frames;
    uint32_t cur_packs;
};
void VencQueryStatus(int group, int stream, venc_status_detail& detail);

// Composite display of composite-video boards.
int StartVo(int width, int height, int intf_sync);
void StopVo_Safety();
void SetOutputVideoParam(const csc_par& csc);

// Runs the stream pump on the calling thread until StopGetStream, 5 s without
// data or a failed wait, with the pass's deinterlace thread beside it. A
// StopGetStream made while no pump runs is forgotten when the next pump starts.
void StartGetStream();
// Ends the running pump; callable from any thread, blocks at most about 1 s.
void StopGetStream();
// Starts the pass's deinterlace thread running VI2VPSS_DEI(run) and hands it
// over (it throws when no thread can be made). Tests install their own;
// nullptr restores the real one.
using ssxxx_dei_thread_starter = boost::thread* (*)(td_bool* run);
void ssxxx_set_dei_thread_starter(ssxxx_dei_thread_starter starter);

// Hand one frame to the frame junction.
void push_video_local(int channel, int payload, unsigned char* data, unsigned len, int frame_type,
                      unsigned long long pts_us);
int push_audio_local(int audio_channel, unsigned char* data, unsigned len, unsigned long long pts_us);
