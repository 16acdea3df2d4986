#pragma once
// The frame junction: where the media pipeline hands every encoded frame,
// captured PCM frame and container unit to the outputs, servers and recorder.
// Plain calls on the caller's thread; nothing here queues, copies frame bytes
// or waits.
#include "shared_buffer.h"

// Entries from the media pipeline (main thread).
void push_video(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                unsigned long long pts_us);
int push_audio(axis::shared_buffer& frame);
int push_audio_x4(axis::shared_buffer& frame);

// The video codec (payload type) that channel's encoder produces now: that of
// its last frame, or the stored setting before any frame. Outputs judge frames
// by it: a codec change saved without a restart applies only at the next one.
int running_video_codec(int channel);

// Encoded-audio callbacks of the audio encoder sessions; stream -1 means all
// four streams of the group, track 0 is the group's main audio track.
void push_audio_aac(int group, int stream, int track, unsigned char* data, unsigned long len,
                    unsigned long long pts_us);
void push_audio_mp3(int group, int stream, int track, unsigned char* data, unsigned long len,
                    unsigned long long pts_us);
void push_audio_mp2(int group, int stream, int track, unsigned char* data, unsigned long len,
                    unsigned long long pts_us);
void push_audio_ac3(int group, int stream, int track, unsigned char* data, unsigned long len,
                    unsigned long long pts_us);
void push_audio_opus(int group, int stream, int track, unsigned char* data, unsigned long len,
                     unsigned long long pts_us);
void push_audio_g711(int group, unsigned char* data, unsigned long len, unsigned long long pts_us,
                     unsigned int sample_rate_hz);

// Distributors of container units, called by the muxers and splitters.
void push_ts_stream(int channel, unsigned char* data, int len);
// The end of what the TS muxer handed out for one frame.
void push_ts_stream_end(int channel);
void push_fmp4_stream(int channel, unsigned char* data, int len, int kind);
void push_rtp_ts_stream(int channel, unsigned char* data, int len);
void push_flv_stream(int channel, unsigned char* data, int len, int kind);
void push_hls_stream(int channel, axis::shared_buffer& segment);
void push_private_stream(int channel, unsigned char* data, unsigned long len);

// Private-format audio kinds.
enum private_audio_kind : unsigned char {
    PRIVATE_G711 = 110,
    PRIVATE_AAC = 111,
    PRIVATE_MP2 = 112,
    PRIVATE_MP3 = 113,
    PRIVATE_AC3 = 114,
    PRIVATE_OPUS = 115,
};

// Everything the junction hands frames to. The defaults are the real
// receivers; tests swap entries for recorders and restore the table.
struct junction_receivers {
    // video
    bool (*get_cached_video)(int, int, unsigned char*, unsigned long, int, unsigned long long,
                             axis::shared_buffer&);
    void (*map_static_osd)();
    void (*map_dynamic_osd)(int group, int stream);
    void (*push_h26x_to_muxer)(int, int, unsigned char*, unsigned long, int, unsigned long long);
    void (*push_h26x_to_private_muxer)(int, int, unsigned char*, unsigned long, int, unsigned long long);
    void (*push_mjpeg_to_muxer)(int, int, unsigned char*, unsigned long, int, unsigned long long);
    void (*http_jpg_send)(int, unsigned char*, unsigned long);
    // captured audio
    int (*PushAudio)(axis::shared_buffer&);
    bool (*is_fpga)();
    bool (*is_video_led_on)(int group);
    void (*audio_preprocess_check)(int, int, int, int, int, int, int, int);
    int (*audio_preprocess)(int, short*);
    void (*adjust_vol)(unsigned char*, unsigned long, int);
    void (*push_audio_to_sync)(axis::shared_buffer&);
    void (*push_audio_to_pcm_48k_resampler)(int, unsigned char*, unsigned long, unsigned long long);
    // encoded audio
    void (*push_aac_to_muxer)(int, int, int, unsigned char*, unsigned long, unsigned long long);
    void (*push_mp3_to_muxer)(int, int, int, unsigned char*, unsigned long, unsigned long long);
    void (*push_mp2_to_muxer)(int, int, int, unsigned char*, unsigned long, unsigned long long);
    void (*push_ac3_to_muxer)(int, int, int, unsigned char*, unsigned long, unsigned long long);
    void (*push_opus_to_muxer)(int, int, int, unsigned char*, unsigned long, unsigned long long);
    void (*push_g711_to_muxer)(int, unsigned char*, unsigned long, unsigned long long);
    void (*push_audio_to_private_muxer)(int, int, unsigned char*, unsigned long, unsigned long long, unsigned char,
                                        unsigned int);
    // container units
    void (*http_ts_send)(int, unsigned char*, unsigned long);
    void (*http_ts_flush)(int);
    void (*push_ts_to_muxer)(int, unsigned char*, unsigned long);
    void (*push_ts_to_file)(int, unsigned char*, int);
    void (*push_ts_end_to_file)(int) = nullptr;
    void (*http_fmp4_send)(int, unsigned char*, unsigned long, int);
    void (*push_fmp4_to_file)(int, unsigned char*, int, int);
    void (*push_rtp_ts_to_muxer)(int, unsigned char*, unsigned long);
    void (*http_flv_send)(int, unsigned char*, unsigned long, int);
    void (*rtmp_flv_send)(int, unsigned char*, int, int);
    void (*http_hls_send)(int, axis::shared_buffer&);
    void (*push_hls_to_muxer)(int, axis::shared_buffer&);
    void (*push_private_to_muxer)(int, unsigned char*, unsigned long);
};

// The table in use (main-thread data: swap it only while no frame flows).
junction_receivers& junction_receivers_get();
// The real receivers.
junction_receivers junction_default_receivers();
