#pragma once
// The MP2 and AC-3 audio encoder of the container muxer library: one handle
// per encoder, interleaved stereo 16-bit PCM in, one encoded frame out.
//
// Codec numbers as the program's audio codec numbers: 6 MP2 (MPEG-1 or MPEG-2
// Layer II, 1152 samples per frame), 7 AC-3 (1536 samples per frame). Each
// encode call takes exactly one frame and returns its encoded bytes. A bit
// rate the format cannot carry is moved to the nearest one it can: MP2 to the
// smallest Layer II rate of its MPEG version not below the request (the
// largest when above all), AC-3 to the closest AC-3 rate.

// A new encoder handle, not yet opened; null when out of memory.
void* ffmpeg5_aenc_create();
// 0 on success; -1 for an unknown codec, an unsupported sample rate or a
// failed encoder set-up. A handle that is open already is reopened.
int ffmpeg5_aenc_open(void* handle, int codec, int bit_rate, int sample_rate);
// Encodes `bytes` bytes of interleaved stereo samples (one whole frame).
// `out_len` gives the room at `out` and returns the encoded length.
// 0 on success; -1 when not open, for a byte count that is not one frame, or
// when the frame does not fit.
int ffmpeg5_aenc_encode(void* handle, unsigned char* pcm, unsigned long bytes, unsigned char* out,
                        unsigned long* out_len);
// Closes and frees the handle.
void ffmpeg5_aenc_close_destroy(void* handle);
