#pragma once
// FLV writer of the muxer library: file header, onMetaData, AVC/HEVC and AAC
// sequence headers, then one tag per frame, each with its PreviousTagSize.
// H.265 uses video codec id 12, which libavformat's own FLV writer lacks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "muxer_par.h"

class flv_writer {
public:
    using output = std::function<void(const uint8_t*, size_t)>;

    // Writes the file header and the start tags; false for a video codec
    // FLV cannot carry.
    bool open(const muxer_par& par, output out);
    int write_video(const uint8_t* data, size_t len, bool key, uint64_t pts_us);
    int write_audio(const uint8_t* data, size_t len, uint64_t pts_us);

private:
    void emit_tag(uint8_t type, uint32_t ms, const std::vector<uint8_t>& body);
    uint32_t to_ms(uint64_t pts_us);

    output out_;
    int video_id_ = 0;      // 7 AVC, 12 HEVC, 0 none
    int audio_id_ = -1;     // 10 AAC, 2 MP3, 7/8 G.711, -1 none
    uint8_t audio_flags_ = 0;
    bool have_base_ = false;
    uint64_t base_us_ = 0;
    std::vector<uint8_t> tag_;
};
