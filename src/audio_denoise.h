#pragma once
// The audio processing chain's steps that the frame junction runs on every
// captured PCM frame: noise suppression (speexdsp) and gain control, digital
// volume, and the pairing of a group's left and right frames for its encoder
// sessions. Pump thread only; tables are process-wide and never freed.
#include "shared_buffer.h"

// The platform's audio hand-off: calls push_audio_x4 with the frame.
int PushAudio(axis::shared_buffer& frame);

// Records a channel's (0 to 31) settings and (re)creates its noise
// suppressor when they changed. The last argument is not used.
void audio_preprocess_check(int channel, int frame_samples, int rate, int denoise, int denoise_db, int agc,
                            int agc_dbfs, int unused);
// Noise suppression then gain control on one frame of the recorded size, in
// place; the suppressor's result, 0 when suppression is off.
int audio_preprocess(int channel, short* samples);

// Digital volume in place on 16-bit little-endian samples: 0 dB unchanged,
// -50 dB silence.
void adjust_vol(unsigned char* pcm, unsigned long bytes, int db);

// Files one left or right frame (channel id 0 to 7 in meta[0], timestamp in
// pts) and hands every complete pair to push_audio_sync.
void push_audio_to_sync(axis::shared_buffer& frame);

// Left/right pairing of one group: a pair is two frames with exactly the same
// timestamp. Without a partner, a side is sent as dual mono once it holds
// more than 3 frames; with unmatched partner frames waiting, its oldest frame
// is dropped once it holds more than 5.
struct channel_pair_queue {
    using pair_sink = void (*)(int group, axis::shared_buffer& left, axis::shared_buffer& right);
    axis::sync_list<axis::shared_buffer> side[2];  // 0 left, 1 right
    int group = 0;

    void file(int group_number, int which_side, const axis::shared_buffer& frame, pair_sink sink);
};
