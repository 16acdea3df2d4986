#pragma once
// Opus back end of the audio encoder, over libopus: 20 ms frames, stereo.
#include <cstdint>
#include <vector>

#include "audio_encoder.h"

struct OpusEncoder;

class opusenc {
public:
    ~opusenc() { close(); }
    // Opening an open encoder changes nothing.
    int open(audio_encoder_params const& params);
    void close();
    unsigned frame_samples() const { return 0; }
    // The byte count must be one 20 ms frame at the opened rate.
    int encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
               unsigned long capacity, unsigned long& out_len);

private:
    OpusEncoder* encoder_ = nullptr;
    int sample_rate_ = 0;
    int channels_ = 2;
    int frame_size_ = 0;
    std::vector<int16_t> interleaved_;
};
