#pragma once
// Small bit-stream helpers of the muxer library.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Skips an ADTS header in front of one AAC frame, if there is one.
void strip_adts(const uint8_t*& data, size_t& len);

// The NAL units of an Annex B byte stream, without their start codes.
std::vector<std::pair<const uint8_t*, size_t>> split_annexb(const uint8_t* data, size_t len);

// The decoder configuration record ("avcC" for H.264, "hvcC" for H.265) of
// the parameter sets in `annexb`, as the MP4 writer of libavformat makes it.
bool make_config_record(bool hevc, const std::vector<uint8_t>& annexb, int width, int height,
                        std::vector<uint8_t>& out);
