#pragma once
// Private frame format output. Minimal form: no private-format viewer or
// sender exists yet; the private muxer replaces this module.

void push_h26x_to_private_muxer(int channel, int payload_type, unsigned char* data, unsigned long len,
                                int frame_type, unsigned long long pts_us);
// audio_kind: 110 G.711, 111 AAC, 112 MP2, 113 MP3, 114 AC-3, 115 Opus;
// stream -1 means all four streams of the group.
void push_audio_to_private_muxer(int group, int stream, unsigned char* data, unsigned long len,
                                 unsigned long long pts_us, unsigned char audio_kind, unsigned int sample_rate_hz);
