#pragma once
// The container muxer libraries' interface: one implementation here, exported
// under both prefixes. Bytes come back through the program's exported write
// callbacks with the channel id as opaque value.
#include "muxer_par.h"

#define MUX_LIBRARY_API(p)                                                                   \
    int* p##open(muxer_par& par);                                                            \
    int p##write_video(int* h, unsigned char* data, unsigned long long len, int frame_type,  \
                       unsigned long long pts);                                              \
    int p##write_audio(int* h, int track, unsigned char* data, unsigned long long len,       \
                       unsigned long long pts);                                              \
    int p##write_data(int* h, unsigned char* data, unsigned long long len);                  \
    int p##flush(int* h);                                                                    \
    void p##close(int* h);

MUX_LIBRARY_API(ffmpeg5_)
MUX_LIBRARY_API(ffmpeg7_)

#undef MUX_LIBRARY_API

// Callbacks the program exports by name.
extern "C" {
int ffmpeg_ts_write(void* opaque, unsigned char* data, int len);
int ffmpeg_hls_write(void* opaque, unsigned char* data, int len);
int ffmpeg_flv_write(void* opaque, unsigned char* data, int len);
int ffmpeg_fmp4_write(void* opaque, unsigned char* data, int len);
int ffmpeg_rtp_video_write(void* opaque, unsigned char* data, int len);
int ffmpeg_rtp_audio_write(void* opaque, unsigned char* data, int len);
int ffmpeg_rtp_ts_write(void* opaque, unsigned char* data, int len);
void push_sdp(int channel, bool is_video, bool is_ts, char* sdp, int length);
}
