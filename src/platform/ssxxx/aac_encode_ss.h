#pragma once
// AAC back end of the audio encoder, over the platform's AAC encoder:
// AAC-LC, HE-AAC, HE-AAC version 2, AAC-LD and AAC-ELD by coder format.
// Frames are raw access units (transport type 0) described by the two-byte
// AudioSpecificConfig the muxers build from the codec number.
#include <array>
#include <mutex>
#include <vector>

#include "audio_encoder.h"
#include "mpp/aacenc.h"

// Validates a platform encoder configuration and corrects every field it
// finds out of range (each correction logged as an error). 0, or -1 for a
// null configuration.
int aenc_aac_check_config(ot_aacenc_config* config);

// Input samples per channel of one frame of a coder format after the check:
// 2048 HE-AAC and HE-AAC v2, 512 AAC-LD and AAC-ELD, else 1024.
unsigned aac_frame_samples(int coder_format);

class aacenc {
public:
    aacenc();
    ~aacenc() { close(); }
    // Opening an open encoder changes nothing.
    int open(audio_encoder_params const& params);
    void close();
    unsigned samples_per_frame() const { return samples_per_frame_; }
    int encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
               unsigned long capacity, unsigned long& out_len);

private:
    int coder_format_ = 0;
    int sample_rate_ = 48000;
    int bit_rate_ = 128000;
    std::recursive_mutex mutex_;
    ot_aacenc_handle handle_ = nullptr;
    unsigned samples_per_frame_ = 1024;
    std::vector<int16_t> interleaved_;
};

// The synchronous AAC encoder over `backend` with an output buffer of
// `out_size` bytes; the frame length is the back end's.
template <class backend, unsigned out_size>
class sync_aac_audio_encoder_impl : public audio_encoder {
public:
    ~sync_aac_audio_encoder_impl() override { close(); }
    int open(audio_encoder_params const& params) override { return backend_.open(params); }
    void close() override { backend_.close(); }
    unsigned samples_per_frame() const override { return backend_.samples_per_frame(); }
    int encode(int group, int stream, int track, audio_encoder_callback callback,
               unsigned long long timestamp, unsigned char* left, unsigned char* right,
               unsigned long bytes) override {
        unsigned long len = 0;
        int r = backend_.encode(left, right, bytes, out_.data(), out_.size(), len);
        if (r != 0) return r;
        if (len != 0 && callback) callback(group, stream, track, out_.data(), len, timestamp);
        return 0;
    }

private:
    backend backend_;
    std::array<unsigned char, out_size> out_{};
};
