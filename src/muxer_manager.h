#pragma once
// Stream outputs' fan-out entries, output start and stop, and output states.
// Minimal form: no output is open yet, so every frame and chunk has no
// receiver; the output manager replaces this module.
#include <string>

#include "shared_buffer.h"

void push_h26x_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                        unsigned long long pts_us);
void push_mjpeg_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                         unsigned long long pts_us);
void push_aac_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_mp3_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_mp2_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_ac3_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_opus_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                        unsigned long long pts_us);
void push_g711_to_muxer(int group, unsigned char* data, unsigned long len, unsigned long long pts_us);
void push_ts_to_muxer(int channel, unsigned char* data, unsigned long len);
void push_rtp_ts_to_muxer(int channel, unsigned char* data, unsigned long len);
void push_private_to_muxer(int channel, unsigned char* data, unsigned long len);
void push_hls_to_muxer(int channel, axis::shared_buffer& segment);

// 48 kHz PCM for the outputs that take raw PCM (TRTC, AliRTC).
void push_pcm_48k_to_muxer(int group, unsigned char* pcm, unsigned long bytes, unsigned long long timestamp,
                           unsigned int rate);

// Opening and closing of the outputs the settings enable: all groups, or one.
void init_muxer();
void init_muxer(int group);
void uninit_muxer();
void uninit_muxer(int group);

// The AliRTC output has no back end on this system.
bool alirtc_available();
void alirtc_init_feature();

// 0 connected or working, -1 not running or not connected.
int get_rtmp_status(int channel, int target);
int get_rtmp_status(int channel);
int get_srt_status(int channel);
std::string get_hls_publish_status(int channel);
