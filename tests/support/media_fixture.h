#pragma once
// Small encoded media made with libavcodec for muxer and parser tests.
#include <cstdint>
#include <string>
#include <vector>

struct video_frame {
    std::vector<uint8_t> data;
    int frame_type;  // 2 parameter sets, 1 key frame (with its parameter sets), 0 other
    uint64_t pts;    // microseconds
};

struct video_options {
    int payload_type = 96;  // 96 H.264, 265 H.265, 1002 MJPEG
    int width = 160;
    int height = 96;
    int frames = 10;
    int gop = 5;
    int fps = 25;
    int b_frames = 0;  // H.264 only
    uint64_t first_pts = 10000000;
    int bit_rate = 200000;
    bool cbr = false;    // H.264 constant rate with filler (HRD), as a hardware encoder sends
    bool noise = false;  // random pictures, so the encoder spends the whole rate
    // Colour description (H.273 code points; 2 = unspecified, none written).
    int colour_primaries = 2;
    int transfer = 2;
    int matrix = 2;
};

// Frames in pump order: before each key frame its parameter sets alone.
std::vector<video_frame> make_video_frames(const video_options& o);

struct audio_frame {
    std::vector<uint8_t> data;
    uint64_t pts;
};

// Encoder names as libavcodec knows them: "aac", "libopus", "libmp3lame",
// "mp2", "ac3", "pcm_alaw". AAC frames come raw (no ADTS).
std::vector<audio_frame> make_audio_frames(const std::string& encoder, int rate, int channels, int count,
                                           uint64_t first_pts = 10000000);

// The parameter-set NAL units (with start codes) of an Annex B access unit.
std::vector<uint8_t> parameter_sets_of(const std::vector<uint8_t>& au, bool hevc);
// NAL units of one type (with their start codes) in an Annex B stream.
std::vector<std::vector<uint8_t>> nal_units_of_type(const std::vector<uint8_t>& au, bool hevc, int type);

// Writes bytes to a file; returns its path.
std::string write_temp_file(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes);
