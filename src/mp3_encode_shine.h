#pragma once
// MP3 back end of the audio encoder, over the shine library.
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio_encoder.h"

struct shine_global_flags;

class mp3enc {
public:
    ~mp3enc() { close(); }
    // 0, or -1 when shine refuses the sample rate and bit rate.
    int open(audio_encoder_params const& params);
    void close();
    // Samples per frame of the open encoder (1152 MPEG-1, 576 MPEG-2 and 2.5);
    // 0 while closed.
    unsigned frame_samples() const;
    // -1 without a handle, for a byte count other than one frame, or when
    // shine produced nothing.
    int encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
               unsigned long capacity, unsigned long& out_len);

private:
    mutable std::recursive_mutex mutex_;
    shine_global_flags* handle_ = nullptr;
    unsigned long frame_bytes_ = 0;  // per channel
    std::vector<int16_t> left_, right_;
};

// The Layer III bit rate in kbit/s that an MP3 encoder opens with for the
// requested bit rate (bit/s) at this sample rate: the smallest rate of the
// sample rate's MPEG version not below the request, or the version's default
// (128 MPEG-1, 64 MPEG-2 and 2.5) when above all. An unknown sample rate
// leaves the request in kbit/s.
int mp3_bit_rate_kbps(unsigned sample_rate, unsigned bit_rate);
