/*
 * Turns one frame of 16-bit stereo, each channel in its own buffer, into MP3 at a time. Opening
 * rounds the requested bit rate to one the format has, asks shine whether the pair is allowed and
 * then sizes the frame and the copy buffers from the encoder; encoding accepts exactly that size.
 * One recursive mutex covers handle, size and buffers, so a close cannot run in the middle of a
 * frame.
 */
#include "mp3_encode_shine.h"

// The library's header has no C++ guard.
extern "C" {
#include <shine/layer3.h>
}

#include <cstring>

#include "log.h"

namespace {

// The order counts: mp3_bit_rate_kbps takes indexes 0 to 2 as MPEG-1, 3 to 5 as MPEG-2 and the
// rest as MPEG-2.5.
const int k_rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
const int k_mpeg1[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int k_mpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
const int k_mpeg25[] = {8, 16, 24, 32, 40, 48, 56, 64};

// The first entry not below k wins, so the tables must stay in ascending order.
int round_up(int k, const int* table, int n, int above_all) {
    for (int i = 0; i < n; ++i)
        if (table[i] >= k) return table[i];
    return above_all;
}

}  // namespace

int mp3_bit_rate_kbps(unsigned sample_rate, unsigned bit_rate) {
    const int k = static_cast<int>(bit_rate / 1000);
    int index = -1;
    for (int i = 0; i < 9; ++i)
        if (k_rates[i] == static_cast<int>(sample_rate)) index = i;
    if (index < 0) {
        log_error_c(__FILE__, "shine_find_samplerate_index error freq = %d", static_cast<int>(sample_rate));
        return k;
    }
    // At 48000 Hz a request of 100000 bit/s is k = 100 and gives 112; 400000 is above the table
    // and gives 128, not 320.
    if (index < 3) return round_up(k, k_mpeg1, 14, 128);
    if (index < 6) return round_up(k, k_mpeg2, 14, 64);
    return round_up(k, k_mpeg25, 8, 64);
}

int mp3enc::open(audio_encoder_params const& params) {
    shine_config_t config;
    memset(&config, 0, sizeof config);
    config.wave.channels = PCM_STEREO;
    config.wave.samplerate = static_cast<int>(params.sample_rate);
    shine_set_config_mpeg_defaults(&config.mpeg);
    config.mpeg.mode = JOINT_STEREO;
    config.mpeg.bitr = mp3_bit_rate_kbps(params.sample_rate, params.bit_rate);
    // Checked before close(), so a refused configuration leaves an encoder that is already open
    // running.
    if (shine_check_config(config.wave.samplerate, config.mpeg.bitr) < 0) {
        // An encoder that refuses every frame is of no use to the session.
        log_error_c(__FILE__, "Unsupported samplerate %d/bitrate %d configuration.",
                    config.wave.samplerate, config.mpeg.bitr);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // close() takes the mutex again, which is why it has to be recursive.
    close();
    handle_ = shine_initialise(&config);
    if (handle_ == nullptr) {
        log_error_c(__FILE__, "shine_initialise failed");
        return -1;
    }
    // Two bytes a sample: 1152 samples make 2304 bytes per channel.
    frame_bytes_ = 2ul * static_cast<unsigned long>(shine_samples_per_pass(handle_));
    left_.resize(frame_bytes_ / 2);
    right_.resize(frame_bytes_ / 2);
    return 0;
}

void mp3enc::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (handle_ != nullptr) {
        int written = 0;
        shine_flush(handle_, &written);
        shine_close(handle_);
    }
    handle_ = nullptr;
    frame_bytes_ = 0;
}

unsigned mp3enc::frame_samples() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<unsigned>(frame_bytes_ / 2);
}

int mp3enc::encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
                   unsigned long capacity, unsigned long& out_len) {
    out_len = 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (handle_ == nullptr) return -1;
    // The copies below rely on this test, as the buffers hold exactly one frame.
    if (bytes != frame_bytes_) return -1;
    // Copies give shine aligned samples whatever the caller's buffers are.
    memcpy(left_.data(), left, bytes);
    memcpy(right_.data(), right, bytes);
    int16_t* channels[2] = {left_.data(), right_.data()};
    int written = 0;
    unsigned char* data = shine_encode_buffer(handle_, channels, &written);
    if (data == nullptr || written <= 0) {
        log_error_c(__FILE__, "shine mp3 encoder error!");
        return -1;
    }
    if (static_cast<unsigned long>(written) > capacity) {
        log_error_c(__FILE__, "shine mp3 frame too large: %d", written);
        return -1;
    }
    memcpy(out, data, static_cast<size_t>(written));
    out_len = static_cast<unsigned long>(written);
    return 0;
}
