#pragma once
// The private frame format: every encoded video and audio frame behind a
// 16-byte little-endian header, whole to the stream's HTTP viewers and cut
// into numbered fragments for the UDP senders (device setting rtp_multicast 3).
#include <cstdint>

struct output_par;

// Kinds of the header.
enum : uint8_t { PRIVATE_H264 = 100, PRIVATE_H265 = 101 };

struct private_header {
    uint32_t size = 0;     // bytes of the unit including its header
    uint8_t version = 1;
    uint8_t kind = 0;      // 100 H.264, 101 H.265, 110 G.711, 111 AAC, 112 MP2, 113 MP3, 114 AC-3, 115 Opus
    uint8_t channel = 0;
    uint8_t info = 0;      // video: frame type; G.711: sample rate in kHz
    uint64_t pts = 0;
};

constexpr unsigned private_header_size = 16;
constexpr unsigned private_fragment_header_size = 24;
constexpr unsigned private_default_package_size = 1400;
// Largest fragment payload that still fits one UDP datagram with its header.
constexpr unsigned private_max_package_size = 65483;

void push_h26x_to_private_muxer(int channel, int payload_type, unsigned char* data, unsigned long len,
                                int frame_type, unsigned long long pts_us);
// audio_kind: 110 G.711, 111 AAC, 112 MP2, 113 MP3, 114 AC-3, 115 Opus;
// stream -1 means all four streams of the group; the rate only for G.711.
void push_audio_to_private_muxer(int group, int stream, unsigned char* data, unsigned long len,
                                 unsigned long long pts_us, unsigned char audio_kind, unsigned int sample_rate_hz);
// Frames one unit with `h` and delivers it as the stream's settings ask.
void push_to_private_muxer(output_par& settings, private_header& h, unsigned char* data, unsigned long len);

// The fragment payload size in use: the device setting, or 1400 when it is
// outside 1..65483.
unsigned private_package_size();
// Writes the 16 header bytes.
void write_private_header(const private_header& h, unsigned char* out);
