/*
 * Runs two encoder sessions per group: a main one in the configured codec and one for FLV, which
 * is fed only when FLV audio is needed and the main codec does not fit FLV. push_audio_sync takes
 * a left/right pair, samples its statistics and hands it to the sessions. A session resamples both
 * sides, collects them in rings and cuts frames of the size its encoder asks for. Each session's
 * mutex keeps opening, closing and pushing apart, so an encoder cannot be closed in the middle of
 * a push.
 */
#include "audio_encode_manager.h"

#include <algorithm>

#include "audio_stats.h"
#include "config.h"
#include "frame_junction.h"
#include "log.h"
#include "push_speeds.h"

namespace {

audio_encoder_callback callback_for(unsigned codec) {
    switch (codec) {
    case 4: return push_audio_mp3;
    case 6: return push_audio_mp2;
    case 7: return push_audio_ac3;
    case 10: return push_audio_opus;
    default: return push_audio_aac;
    }
}

unsigned bit_rate_for(unsigned codec, unsigned configured) {
    // `configured` is a copy, so rounding leaves the group's stored bit rate alone.
    if (codec == 4 || codec == 6) fix_mp3_bps(configured);
    return configured;
}

// FLV cannot carry MP2, AC-3 or Opus.
bool flv_needs_aac(unsigned codec) { return codec == 6 || codec == 7 || codec == 10; }

void close_group(int g) {
    AudioEncodeManager& m = AudioEncodeManager::get(g);
    m.main.uninit();
    m.flv.uninit();
}

} // namespace

void fix_mp3_bps(unsigned& bits_per_second) {
    static const unsigned table[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    unsigned k = bits_per_second / 1000;
    // Rounds up to the next listed rate: 100000 gives k = 100, between 96 and 112, and so 112000.
    // Listed values stay, values outside 32 to 320 are not pulled into range, and the part below
    // 1000 is cut off, so 128500 becomes 128000.
    for (size_t i = 0; i + 1 < sizeof(table) / sizeof(table[0]); ++i)
        if (table[i] < k && k < table[i + 1]) k = table[i + 1];
    bits_per_second = k * 1000;
}

AudioEncodeSession::AudioEncodeSession()
    : left_out_(max_resampled), right_out_(max_resampled) {}

bool AudioEncodeSession::has_encoder() {
    std::lock_guard<std::mutex> lock(mutex_);
    return encoder_ != nullptr;
}

int AudioEncodeSession::init(int group, unsigned codec, unsigned bit_rate, unsigned rate, unsigned input_rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate ? rate : 48000;
    codec_ = codec;
    group_ = group;
    stream_ = -1;
    track_ = 0;
    callback_ = callback_for(codec);
    encoder_.reset(CreateAudioEncoder(codec));
    if (!encoder_) {
        log_error_c(__FILE__, "audio encoder create failed for codec %u", codec);
        return -1;
    }
    int r = encoder_->open({group, codec, bit_rate, rate_});
    if (r != 0) {
        log_error_c(__FILE__, "audio encoder open failed for codec %u", codec);
        // Without an encoder push_audio stops before the rings, so a session that failed to open
        // takes no audio.
        encoder_.reset();
        return r;
    }
    left_resampler_.set_rate(input_rate ? input_rate : 48000, rate_);
    right_resampler_.set_rate(input_rate ? input_rate : 48000, rate_);
    ts_.reset();
    return 0;
}

void AudioEncodeSession::uninit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (encoder_) {
        encoder_->close();
        encoder_.reset();
    }
    // Leftover samples, less than a frame, would otherwise open the next session's first frame.
    left_ring_.clear();
    right_ring_.clear();
}

void AudioEncodeSession::push_audio(axis::shared_buffer& left, axis::shared_buffer& right) {
    std::lock_guard<std::mutex> lock(mutex_);
    const unsigned long long t = left.pts;
    // The count is capped at the output buffer's size, so the ring copies below cannot read past
    // its end.
    const unsigned nl = std::min(
        left_resampler_.resample(reinterpret_cast<const int16_t*>(left.data()),
                                 static_cast<unsigned>(left.length() / 2), left_out_.data(), max_resampled),
        max_resampled);
    const unsigned nr = std::min(
        right_resampler_.resample(reinterpret_cast<const int16_t*>(right.data()),
                                  static_cast<unsigned>(right.length() / 2), right_out_.data(), max_resampled),
        max_resampled);
    if (!encoder_) return;
    // Both sides of a pair carry the same number of samples; should they not,
    // only what both produced goes on, so the rings stay aligned.
    const unsigned n = std::min(nl, nr);
    left_ring_.in(left_out_.data(), n * 2u);
    right_ring_.in(right_out_.data(), n * 2u);

    const unsigned s = encoder_->samples_per_frame();
    if (s == 0) return;
    const size_t frame_bytes = 2u * s;
    left_frame_.resize(frame_bytes);
    right_frame_.resize(frame_bytes);
    bool hold = false;
    // Example with 1024 samples per frame (2048 bytes a side) and 960 resampled samples per push:
    // the first push leaves 1920 bytes and encodes nothing; the second makes 3840, cuts one frame
    // and leaves 1792.
    while (left_ring_.size() >= frame_bytes && right_ring_.size() >= frame_bytes) {
        // Without strategy 1, every frame cut in this call carries the timestamp of the pair just
        // pushed, even if it begins with samples left from an earlier one.
        unsigned long long ts = t;
        if (g_sys.av_sync_strategy == 1) {
            // Only the first frame cut from one capture may nudge the resamplers.
            ts = ts_.get_ts(group_, t, static_cast<int>(s), rate_, hold, &left_resampler_, &right_resampler_);
            hold = true;
        }
        set_audio_ts_cal(group_, ts);
        left_ring_.out(left_frame_.data(), frame_bytes);
        right_ring_.out(right_frame_.data(), frame_bytes);
        // The mutex is held during encode and is not recursive, so nothing called from there may
        // call back into this session.
        encoder_->encode(group_, stream_, track_, callback_, ts, left_frame_.data(), right_frame_.data(),
                         frame_bytes);
    }
}

AudioEncodeManager& AudioEncodeManager::get(int group) {
    static AudioEncodeManager ae[4];
    // The mask keeps the index inside the table, but it also maps group 5 to group 1; the
    // functions below therefore check the range first.
    return ae[group & 3];
}

int init_audio_encoder(int group) {
    if (group < 0 || group > 3) return -1;
    AudioEncodeManager& m = AudioEncodeManager::get(group);
    const group_par& grp = g_group[group];
    const unsigned codec = grp.aenc_codec;
    const unsigned input_rate = grp.ai_samplerate.load();

    int r = m.main.init(group, codec, bit_rate_for(codec, grp.aenc_bitrate), grp.aenc_samplerate, input_rate);
    if (r != 0) {
        log_error_c(__FILE__, "AudioEncodeManager: audio_encoder init failed for id %d", group);
        log_error_c(__FILE__, "init_audio_encoder: failed to init audio encoder for group %d", group);
        return r;
    }
    // Codec 6, for example, gives FLV codec 0, which callback_for treats as AAC. With codec 4 the
    // FLV session opens in codec 4 too, but the flag is false and it gets no audio.
    const unsigned flv_codec = flv_needs_aac(codec) ? 0 : codec;
    m.flv_session_active = grp.flv_audio_needed != 0 && flv_needs_aac(codec);
    r = m.flv.init(group, flv_codec, bit_rate_for(flv_codec, grp.aenc_bitrate), grp.aenc_samplerate, input_rate);
    if (r != 0) {
        log_error_c(__FILE__, "AudioEncodeManager: audio_encoder_flv init failed for id %d", group);
        // Closing the main session again means a group is not left half open after an error.
        m.main.uninit();
        log_error_c(__FILE__, "init_audio_encoder: failed to init audio encoder for group %d", group);
        return r;
    }
    return 0;
}

int init_audio_encoder() {
    for (int g = 0; g < 4; ++g) {
        int r = init_audio_encoder(g);
        if (r != 0) {
            // Group g has already undone its own sessions, so only the groups before it are
            // closed.
            for (int done = 0; done < g; ++done) close_group(done);
            return r;
        }
    }
    return 0;
}

void uninit_audio_encoder(int group) {
    if (group < 0 || group > 3) return;
    close_group(group);
}

void uninit_audio_encoder() {
    for (int g = 0; g < 4; ++g) close_group(g);
}

void push_audio_sync(int group, axis::shared_buffer& left, axis::shared_buffer& right) {
    if (group < 0 || group > 3) return;
    const unsigned rate = g_group[group].ai_samplerate.load();
    // Statistics see the captured samples before resampling, hence the capture rate. Slots 2 *
    // group and 2 * group + 1 follow the same numbering as the channel ids in push_audio_to_sync.
    audio_stats_sample(2 * group, left.data(), static_cast<unsigned long>(left.length()), rate);
    audio_stats_sample(2 * group + 1, right.data(), static_cast<unsigned long>(right.length()), rate);
    AudioEncodeManager& m = AudioEncodeManager::get(group);
    m.main.push_audio(left, right);
    if (m.flv_session_active) m.flv.push_audio(left, right);
}
