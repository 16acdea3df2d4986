#pragma once
// Audio encoder sessions: each input group encodes its audio in a main
// session (the configured codec) and an FLV session (AAC for the FLV-based
// outputs when the main codec is MP2, AC-3 or Opus). A session takes pairs of
// left/right PCM frames, converts them to the encoder rate, cuts whole encoder
// frames, stamps them and hands each encoded frame to its output callback.
#include <memory>
#include <mutex>
#include <vector>

#include "audio_encoder.h"
#include "audio_resampler.h"
#include "circular_buffer.h"
#include "shared_buffer.h"

class AudioEncodeSession {
public:
    static constexpr size_t ring_bytes = 131072;
    static constexpr unsigned max_resampled = 16384;  // samples per side and call

    AudioEncodeSession();
    // Opens an encoder for `codec`; 0, -1 when none could be created, else
    // the encoder's open result. Rates 0 mean 48000.
    int init(int group, unsigned codec, unsigned bit_rate, unsigned rate, unsigned input_rate);
    // Closes the encoder and empties the rings.
    void uninit();
    // One PCM pair (16-bit samples at the capture rate).
    void push_audio(axis::shared_buffer& left, axis::shared_buffer& right);

    bool has_encoder();
    unsigned codec() const { return codec_; }

private:
    std::mutex mutex_;
    circular_buffer left_ring_{ring_bytes};
    circular_buffer right_ring_{ring_bytes};
    audio_resampler left_resampler_;
    audio_resampler right_resampler_;
    uint32_t rate_ = 48000;
    uint32_t codec_ = 0;
    std::unique_ptr<audio_encoder> encoder_;
    audio_encoder_callback callback_ = nullptr;
    timestamp_correction ts_;
    int32_t group_ = -1;
    int32_t stream_ = -1;
    int32_t track_ = 0;
    std::vector<int16_t> left_out_, right_out_;
    std::vector<unsigned char> left_frame_, right_frame_;
};

class AudioEncodeManager {
public:
    // Groups 0 to 3.
    static AudioEncodeManager& get(int group);
    AudioEncodeSession main;
    bool flv_session_active = false;
    AudioEncodeSession flv;
};

// Set up the sessions of all groups (0, or the first failure, after which
// the groups set up before are closed again) or of one group.
int init_audio_encoder();
int init_audio_encoder(int group);
void uninit_audio_encoder();
void uninit_audio_encoder(int group);
// One left/right pair of group g for its sessions (and the level statistics).
void push_audio_sync(int group, axis::shared_buffer& left, axis::shared_buffer& right);
// Rounds a bit rate up to the next MP3 rate in 32 ... 320 kbit/s, in place;
// always a whole number of kbit/s.
void fix_mp3_bps(unsigned& bits_per_second);
