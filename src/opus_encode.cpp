/*
 * Encodes separate left and right 16-bit buffers into Opus packets. The rate given to open fixes
 * the frame size, and encode then accepts exactly that many samples per channel, weaves them into
 * one scratch buffer and hands it to libopus. After close, or a failed open, there is no encoder
 * and encode returns -1.
 */
#include "opus_encode.h"

#include <opus/opus.h>

#include <cstring>

#include "log.h"

int opusenc::open(audio_encoder_params const& params) {
    if (encoder_ != nullptr) return 0;
    int error = 0;
    const int rate = static_cast<int>(params.sample_rate);
    encoder_ = opus_encoder_create(rate, channels_, OPUS_APPLICATION_AUDIO, &error);
    if (encoder_ == nullptr || error != OPUS_OK) {
        log_error_c(__FILE__, "opus_encoder_create failed: %d", error);
        if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        return -1;
    }
    // A refused bit rate undoes the whole open, so encoder_ is non-null only when both creation
    // and bit rate succeeded, and a later open can try again.
    int r = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(params.bit_rate)));
    if (r != OPUS_OK) {
        log_error_c(__FILE__, "opus_encoder_ctl OPUS_SET_BITRATE failed: %d", r);
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
        return -1;
    }
    // Complexity 0 is the cheapest setting in CPU time, at some cost in quality.
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(0));
    sample_rate_ = rate;
    // One fiftieth of a second: 48000 Hz gives 960 samples per channel, so the scratch buffer
    // holds 1920 values.
    frame_size_ = rate / 50;
    interleaved_.assign(static_cast<size_t>(channels_) * frame_size_, 0);
    log_info_c(__FILE__, "%s opus frame_size=%d sample_rate=%d", "open", frame_size_, sample_rate_);
    return 0;
}

void opusenc::close() {
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    sample_rate_ = 0;
    frame_size_ = 0;
}

int opusenc::encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
                    unsigned long capacity, unsigned long& out_len) {
    out_len = 0;
    if (encoder_ == nullptr || frame_size_ == 0) return -1;
    // The byte count is per channel: 1920 bytes are 960 samples.
    const int samples = static_cast<int>(bytes / 2);
    if (samples != frame_size_) {
        log_error_c(__FILE__, "opus enc: frame_size(%d) != nb_samples(%d)", frame_size_, samples);
        return -1;
    }
    // Stereo input to libopus alternates L, R, L, R, so sample i lands at 2i and 2i+1.
    for (int i = 0; i < samples; ++i) {
        memcpy(&interleaved_[2 * i], left + 2 * i, 2);
        memcpy(&interleaved_[2 * i + 1], right + 2 * i, 2);
    }
    // Packets are limited to 4096 bytes even in a larger buffer, which also keeps the narrowing
    // cast in range.
    const opus_int32 room = capacity > 4096 ? 4096 : static_cast<opus_int32>(capacity);
    opus_int32 n = opus_encode(encoder_, interleaved_.data(), frame_size_, out, room);
    if (n < 0) {
        log_error_c(__FILE__, "opus_encode failed: %d", n);
        return -1;
    }
    out_len = static_cast<unsigned long>(n);
    return 0;
}
