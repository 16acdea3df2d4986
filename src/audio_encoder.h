#pragma once
// Audio encoders: one stereo frame in (two arrays of 16-bit samples), the
// encoded frame handed to a callback before encode returns.
#include <array>
#include <cstdint>
#include <vector>

struct audio_encoder_params {
    int group;
    unsigned codec;        // audio codec number
    unsigned bit_rate;     // bit/s
    unsigned sample_rate;  // Hz
};

// (group, stream, track, data, length, timestamp)
using audio_encoder_callback = void (*)(int, int, int, unsigned char*, unsigned long,
                                        unsigned long long);

class audio_encoder {
public:
    virtual ~audio_encoder() = default;
    // 0 on success.
    virtual int open(audio_encoder_params const& params) = 0;
    virtual void close() = 0;
    // Samples per channel that one encode call takes.
    virtual unsigned samples_per_frame() const = 0;
    // `left` and `right` each hold `bytes` bytes of 16-bit samples. The callback
    // gets group, stream, track and timestamp unchanged. 0, or a negative or
    // platform error code.
    virtual int encode(int group, int stream, int track, audio_encoder_callback callback,
                       unsigned long long timestamp, unsigned char* left, unsigned char* right,
                       unsigned long bytes) = 0;
};

// 4 MP3, 6 MP2, 7 AC-3, 10 Opus, any other number AAC. Owned by the caller.
audio_encoder* CreateAudioEncoder(unsigned codec);

// MP2 and AC-3 through the muxer library's encoder.
class aenc_so {
public:
    ~aenc_so() { close(); }
    int open(audio_encoder_params const& params);
    void close();
    // Frame length when the library decides it; 0: the class's fixed length.
    unsigned frame_samples() const { return 0; }
    // Encodes into out (room `capacity`), the length in `out_len`.
    int encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
               unsigned long capacity, unsigned long& out_len);

private:
    void* handle_ = nullptr;
    std::vector<unsigned char> interleaved_;
};

// A synchronous encoder over a back end, its samples per frame and the size
// of its output buffer. Destroying it closes the back end.
template <class backend, unsigned frame_samples_, unsigned out_size>
class sync_audio_encoder_impl : public audio_encoder {
public:
    ~sync_audio_encoder_impl() override { close(); }
    int open(audio_encoder_params const& params) override { return backend_.open(params); }
    void close() override { backend_.close(); }
    unsigned samples_per_frame() const override {
        unsigned n = backend_.frame_samples();
        return n ? n : frame_samples_;
    }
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
