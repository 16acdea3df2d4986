#pragma once
// The audio processing chain's entries that the frame junction calls.
// Minimal form: volume is applied and the platform hook returns to the
// junction; noise suppression, gain control and the left/right pairing into
// the encoder sessions come with the audio chain, which replaces this module.
#include "shared_buffer.h"

// The platform's audio hand-off: calls push_audio_x4 with the frame.
int PushAudio(axis::shared_buffer& frame);
void audio_preprocess_check(int channel, int frame_samples, int rate, int denoise, int denoise_db, int agc,
                            int agc_dbfs, int unused);
int audio_preprocess(int channel, short* samples);
// Digital volume in place on 16-bit little-endian samples.
void adjust_vol(unsigned char* pcm, unsigned long bytes, int db);
// Files one left or right frame for the group's encoder sessions.
void push_audio_to_sync(axis::shared_buffer& frame);
