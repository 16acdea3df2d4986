/*
 * Holds the per-channel settings and suppressors, and matches left and right frames by timestamp.
 * audio_preprocess_check must have recorded a channel's settings before audio_preprocess has
 * anything to do, since the latter takes frame size, rate and switches from the table. Pairing is
 * separate: push_audio_to_sync picks the group's queue, and the queue passes two frames to
 * push_audio_sync, either a matched pair or one frame used for both sides.
 */
#include "audio_denoise.h"

#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdint>
#include <iterator>

#include "audio_agc.h"
#include "audio_encode_manager.h"
#include "frame_junction.h"
#include "log.h"

namespace {

constexpr int max_channels = 32;

struct preprocess_setting {
    int32_t denoise = 0;
    int32_t agc = 0;
    int32_t frame_samples = 0;
    int32_t rate = 0;
    int32_t agc_dbfs = 0;
};

struct speex_dsp {
    SpeexPreprocessState* state = nullptr;
    bool never_created = true;  // the first check always creates
    int32_t frame_samples = 0;
    int32_t rate = 0;
    int32_t denoise = 0;
    int32_t level = 0;
};

preprocess_setting* settings() {
    static preprocess_setting table[max_channels];
    return table;
}

speex_dsp* suppressors() {
    static speex_dsp table[max_channels];
    return table;
}

channel_pair_queue* pair_queues() {
    static channel_pair_queue table[4];
    return table;
}

bool valid_channel(int channel) { return channel >= 0 && channel < max_channels; }

// Removes entries from the oldest up to and including the first one stamped
// `ts`, which is returned.
axis::shared_buffer take_through(axis::sync_list<axis::shared_buffer>& fifo, uint64_t ts) {
    // Frames older than ts are discarded on the way, since their partners can no longer be paired
    // in order. The loop also ends when the list runs dry, which is why the caller checks the
    // length.
    for (;;) {
        auto front = fifo.get_front();
        if (!front.first || front.second.pts == ts) return front.second;
    }
}

} // namespace

int PushAudio(axis::shared_buffer& frame) { return push_audio_x4(frame); }

void audio_preprocess_check(int channel, int frame_samples, int rate, int denoise, int denoise_db, int agc,
                            int agc_dbfs, int) {
    if (!valid_channel(channel)) return;
    preprocess_setting& s = settings()[channel];
    // Resetting on the switch from on to off drops the samples still in the limiter's delay line,
    // so they are not heard when gain control is turned on again.
    if (s.agc != 0 && agc == 0) audio_agc_reset(channel);
    s.denoise = denoise != 0;
    s.agc = agc != 0;
    s.frame_samples = frame_samples;
    s.rate = rate;
    s.agc_dbfs = agc_dbfs;
    // The suppressor stays allocated while suppression is off; turning it on again with the same
    // values reuses it.
    if (denoise == 0) return;

    speex_dsp& d = suppressors()[channel];
    if (!d.never_created && d.frame_samples == frame_samples && d.rate == rate && d.denoise == denoise &&
        d.level == denoise_db)
        return;
    if (d.state) speex_preprocess_state_destroy(d.state);
    d.state = nullptr;
    log_info_c(__FILE__, "preprocess %d %d samples", rate, frame_samples);
    // The values are noted before creation, so a failed or skipped creation is not repeated at
    // every check, but waits until one of them changes.
    d.never_created = false;
    d.frame_samples = frame_samples;
    d.rate = rate;
    d.denoise = denoise;
    d.level = denoise_db;
    if (frame_samples <= 0 || rate <= 0) return;
    d.state = speex_preprocess_state_init(frame_samples, rate);
    if (!d.state) return;
    spx_int32_t on = denoise;
    spx_int32_t suppress = -std::abs(denoise_db);  // the library takes attenuation as negative dB
    spx_int32_t off = 0;
    float zero = 0.0f;
    speex_preprocess_ctl(d.state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(d.state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    // The library's own gain control stays off because audio_agc_process does that job; two of
    // them would work against each other.
    speex_preprocess_ctl(d.state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(d.state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(d.state, SPEEX_PREPROCESS_SET_DEREVERB_DECAY, &zero);
    speex_preprocess_ctl(d.state, SPEEX_PREPROCESS_SET_DEREVERB_LEVEL, &zero);
}

int audio_preprocess(int channel, short* samples) {
    if (!valid_channel(channel) || samples == nullptr) return 0;
    const preprocess_setting& s = settings()[channel];
    int result = 0;
    speex_dsp& d = suppressors()[channel];
    // Suppression comes first so that the gain control measures the level without the removed
    // noise. The buffer must hold the recorded number of samples, as neither step is told its
    // length.
    if (s.denoise && d.state) result = speex_preprocess_run(d.state, samples);
    if (s.agc) audio_agc_process(channel, samples, s.frame_samples, s.rate, s.agc_dbfs, 1);
    return result;
}

void adjust_vol(unsigned char* pcm, unsigned long bytes, int db) {
    if (db == 0 || pcm == nullptr) return;
    if (db == -50) {
        for (unsigned long i = 0; i < bytes; ++i) pcm[i] = 0;
        return;
    }
    float gain = std::pow(10.0f, db / 20.0f);
    // Example: +6 dB is a gain of about 1.995, so 1000 becomes 1995 and 20000 is clipped to 32767.
    // A trailing odd byte is left as it is.
    for (unsigned long i = 0; i + 1 < bytes; i += 2) {
        int16_t s = static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8));
        float v = std::trunc(s * gain);
        int32_t out = v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : static_cast<int32_t>(v);
        pcm[i] = static_cast<unsigned char>(out & 0xFF);
        pcm[i + 1] = static_cast<unsigned char>((out >> 8) & 0xFF);
    }
}

void channel_pair_queue::file(int group_number, int which_side, const axis::shared_buffer& frame, pair_sink sink) {
    group = group_number;
    auto& mine = side[which_side];
    auto& partner = side[1 - which_side];
    mine.push_back(frame);

    bool matched = false;
    uint64_t ts = 0;
    {
        // Side 0 first whichever side files: one lock order, no deadlock.
        std::lock_guard<std::recursive_mutex> lock_left(side[0].lock);
        std::lock_guard<std::recursive_mutex> lock_right(side[1].lock);
        // The scan runs from the partner's oldest frame, so the earliest common timestamp wins.
        // Example: left holds 100 and 200, right files 200; the pair at 200 goes out and left 100
        // is discarded.
        for (const axis::shared_buffer& p : partner.items) {
            for (const axis::shared_buffer& m : mine.items)
                if (m.pts == p.pts) {
                    matched = true;
                    break;
                }
            if (matched) {
                ts = p.pts;
                break;
            }
        }
    }
    if (matched) {
        axis::shared_buffer left = take_through(side[0], ts);
        axis::shared_buffer right = take_through(side[1], ts);
        // The sink runs after both locks are released, so encoding does not hold up the lists.
        if (left.length() > 0 && right.length() > 0) sink(group, left, right);
        return;
    }
    if (partner.empty()) {
        // The fourth frame without a partner sends the oldest as both sides. A lone channel thus
        // keeps playing, three frames late.
        if (mine.size() > 3) {
            axis::shared_buffer oldest = mine.get_front().second;
            if (oldest.length() > 0) sink(group, oldest, oldest);
        }
    } else if (mine.size() > 5) {
        mine.get_front();
    }
}

void push_audio_to_sync(axis::shared_buffer& frame) {
    const int c = frame.meta[0];
    if (c < 0 || c > 7) return;
    // Channel 5, for example, is group 2, right side. The range check above keeps the index within
    // the four queues.
    pair_queues()[c / 2].file(c / 2, c % 2, frame, push_audio_sync);
}
