#pragma once
// The per-group 48 kHz PCM path: one channel of each group's captured audio
// converted to 48 kHz, cut into 20 ms frames for the outputs that take raw
// PCM, and each frame decimated to 8 kHz for G.711.
#include "audio_resampler.h"
#include "circular_buffer.h"

// Per group (0..3), for the life of the process.
extern audio_resampler g_pcm_resampler[4];
extern timestamp_correction g_pcm_timestamp_correction[4];
extern circular_buffer g_pcm_audio[4];

// Resets the group's path for a capture rate in Hz (0 means 48000). Called by
// the main loop at the start of every pass and by a group reset.
void init_pcm_48k_resampler(int group, unsigned capture_rate);

// One mono block of captured PCM of the group (16-bit samples, at most 16384
// bytes) with its capture time in microseconds.
void push_audio_to_pcm_48k_resampler(int group, unsigned char* pcm, unsigned long bytes,
                                     unsigned long long timestamp);

// Encodes an 8 kHz frame as µ-law when the group's rtsp_g711_mu is set, else
// A-law, and hands the codes to push_audio_g711.
void push_pcm_8k_to_muxer(int group, unsigned char* pcm, unsigned long bytes, unsigned long long timestamp,
                          unsigned rate);

// Where the path's frames go. The defaults are the real receivers; tests
// swap entries for recorders and restore the table. A null entry drops.
struct pcm_48k_receivers {
    // 48 kHz frames for the raw PCM outputs (push_pcm_48k_to_muxer).
    void (*push_pcm_48k_to_muxer)(int group, unsigned char* pcm, unsigned long bytes,
                                  unsigned long long timestamp, unsigned rate);
    // G.711 frames (the frame junction's push_audio_g711).
    void (*push_audio_g711)(int group, unsigned char* codes, unsigned long len, unsigned long long timestamp,
                            unsigned rate);
};
pcm_48k_receivers& pcm_48k_receivers_get();
pcm_48k_receivers pcm_48k_default_receivers();
