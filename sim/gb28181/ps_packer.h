#pragma once
// MPEG program stream (ISO/IEC 13818-1) of the GB28181 media, and its RTP
// packets. Each video access unit or G.711 frame becomes one pack: pack
// header, on key frames (and when asked) the system header and the program
// stream map, then PES packets with the PTS on the first. No I/O.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

enum : uint8_t { ps_type_h264 = 0x1b, ps_type_h265 = 0x24, ps_type_g711a = 0x90 };

// True when the Annex B access unit holds an IDR (H.264) or IRAP (H.265) picture.
bool ps_is_key_frame(const uint8_t* data, size_t len, bool hevc);

// Appends one pack of video to `out`; pts in 90 kHz units. `with_map` adds
// the system header and the stream map (needed on key frames).
void ps_pack_video(std::vector<uint8_t>& out, const uint8_t* data, size_t len, uint64_t pts90k, uint8_t video_type,
                   bool with_map);
// Appends one pack of G.711 audio (the stream map when `with_map`).
void ps_pack_audio(std::vector<uint8_t>& out, const uint8_t* data, size_t len, uint64_t pts90k, uint8_t video_type,
                   bool with_map);

// The MPEG-2 CRC-32 of the stream map.
uint32_t ps_crc32(const uint8_t* data, size_t len);

struct rtp_sequence {
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint8_t payload_type = 96;
};
constexpr size_t k_rtp_payload_max = 1400;
// Cuts one pack into RTP packets (the first starts with the pack header, the
// marker on the last) and hands each to `send`.
void rtp_packetize(rtp_sequence& s, const std::vector<uint8_t>& pack, uint32_t timestamp,
                   const std::function<void(const uint8_t*, size_t)>& send);
