/*
 * Measures the loudness of captured channels in short windows and keeps the last finished result
 * for readers. The feeder opens a window, adds samples and closes it when it is full; a reader
 * closes one that has outlived its 100 ms, so a stopped feed still gives a result. Each channel
 * has its own mutex, held while its state is fed or read. Readers get a copy in which age and
 * silence are brought up to the current time, and a group merges two such copies.
 */
#include "audio_stats.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

constexpr int max_channels = 16;
constexpr uint64_t window_ms = 100;
constexpr uint64_t window_period_ms = 1000;
constexpr uint64_t samples_stopped_ms = 2000;

struct audio_stats_channel {
    std::mutex mutex;
    bool window_open = false;
    uint64_t next_window = 0;  // 0: none yet
    uint64_t window_start = 0;
    uint32_t rate = 0;
    uint32_t window_length = 0;
    uint32_t counted = 0;
    uint64_t sum_abs = 0;
    uint64_t sum_sq = 0;
    uint32_t peak = 0;
    uint32_t clips = 0;
    uint32_t hot = 0;
    uint64_t silence_start = 0;  // 0: not quiet
    uint64_t result_time = 0;    // 0: no result yet
    uint64_t last_sample = 0;
    audio_stats_result result{};
};

audio_stats_channel* channels() {
    static audio_stats_channel table[max_channels];
    return table;
}

// Atomic because the clock can be replaced while other threads are reading it.
std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_ms() {
    uint64_t (*clock)() = g_clock.load();
    return clock ? clock() : monotonic_ms();
}

// The divisor is 32768: a level of 16384 gives 50, and the largest magnitude, 32768, gives 100.
uint32_t percent(uint32_t level) { return std::min<uint32_t>((level * 100u) >> 15, 100u); }

uint32_t permille(uint64_t count, uint64_t samples) {
    if (samples == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(count * 1000 / samples, 1000));
}

// Gives 0 instead of wrapping: a reader takes the time before it locks the channel, so a feeder
// may have stored a later one by then.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The caller must hold the channel's mutex. A window without samples closes and leaves the
// previous result in place.
void finish_window(audio_stats_channel& c, uint64_t now) {
    c.window_open = false;
    if (c.counted == 0) return;
    audio_stats_result& r = c.result;
    r = audio_stats_result{};
    r.volume_peak = c.peak;
    r.volume_peak_percent = percent(c.peak);
    r.volume_mean_abs = static_cast<uint32_t>(c.sum_abs / c.counted);
    r.volume_rms = static_cast<uint32_t>(std::sqrt(static_cast<double>(c.sum_sq) / c.counted));
    r.volume_percent = percent(r.volume_rms);
    r.clip_count = c.clips;
    r.clip_ratio_permille = permille(c.clips, c.counted);
    r.hot_count = c.hot;
    r.hot_permille = permille(c.hot, c.counted);
    r.stats_sample_count = c.counted;
    r.stats_age_ms = 0;
    // One clipped sample is enough, or 1 percent of hot ones: 48 hot samples of 4800 give 10
    // permille and count as overload, 47 give 9 and do not.
    bool overload = c.clips > 0 || r.hot_permille > 9;
    if (c.peak <= 512 && r.volume_mean_abs <= 128) {
        // The start of the first quiet window is kept through the quiet windows that follow, so
        // the silence adds up across them until a louder window clears it.
        if (c.silence_start == 0) c.silence_start = c.window_start;
        r.silent_ms = since(now, c.silence_start);
        r.silent = r.silent_ms > 1999;
    } else {
        c.silence_start = 0;
        r.silent_ms = 0;
        r.silent = 0;
        overload = overload || c.peak > 32759;
    }
    r.overload = overload;
    c.result_time = now;
}

void read_channel(audio_stats_channel& c, uint64_t now, audio_stats_result& out) {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.window_open && now - c.window_start >= window_ms) finish_window(c, now);
    out = audio_stats_result{};
    if (c.result_time == 0) return;
    out = c.result;
    out.stats_age_ms = since(now, c.result_time);
    // When samples stop for more than 2 seconds the old levels no longer describe the input, so
    // they read as zero. Silence counts from the last sample, or from the earlier start if the
    // channel was already quiet. The stored result is not touched.
    if (c.last_sample != 0 && now > c.last_sample && now - c.last_sample > samples_stopped_ms) {
        out.volume_peak = out.volume_peak_percent = out.volume_rms = out.volume_mean_abs = out.volume_percent = 0;
        out.overload = out.clip_count = out.clip_ratio_permille = 0;
        out.hot_count = out.hot_permille = out.stats_sample_count = 0;
        if (c.silence_start == 0) {
            out.silent = 1;
            out.silent_ms = now - c.last_sample;
        } else {
            out.silent_ms = since(now, c.silence_start);
            out.silent = out.silent_ms > 1999;
        }
    } else if (c.silence_start != 0) {
        // Silence goes on growing between windows, so a channel can turn silent on a read without
        // a new measurement.
        out.silent_ms = since(now, c.silence_start);
        out.silent = out.silent_ms > 1999;
    }
}

} // namespace

uint64_t monotonic_ms() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void audio_stats_set_clock(uint64_t (*clock)()) { g_clock.store(clock); }

void audio_stats_sample(int channel, unsigned char const* pcm, unsigned long bytes, unsigned rate) {
    if (channel < 0 || channel >= max_channels || pcm == nullptr || bytes < 2) return;
    audio_stats_channel& c = channels()[channel];
    std::lock_guard<std::mutex> lock(c.mutex);
    const uint64_t now = now_ms();
    c.last_sample = now;
    // A window left open by a pause in the feed is closed before these samples are added, so that
    // old and new audio do not share one result.
    if (c.window_open && now - c.window_start >= window_ms) finish_window(c, now);
    if (!c.window_open) {
        // Samples that arrive between windows are dropped; they have only updated last_sample,
        // which shows that the feed is alive.
        if (c.next_window != 0 && now < c.next_window) return;
        c.window_open = true;
        c.next_window = now + window_period_ms;
        c.window_start = now;
        c.rate = rate ? rate : 48000;
        // A tenth of a second of samples, 4800 at 48000 Hz. The minimum of 1 keeps rates below 10
        // from giving an empty window.
        c.window_length = rate ? std::max(rate / 10, 1u) : 4800;
        c.counted = 0;
        c.sum_abs = c.sum_sq = 0;
        c.peak = c.clips = c.hot = 0;
    }
    const unsigned long samples = bytes / 2;
    // The rest of a block that overfills the window is ignored. The subtraction cannot wrap,
    // because a window closes as soon as its count reaches its length.
    const unsigned long take = std::min<unsigned long>(samples, c.window_length - c.counted);
    for (unsigned long i = 0; i < take; ++i) {
        const int16_t v = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
        // Widening before abs lets -32768 become 32768, which 16 bits cannot hold.
        const uint32_t m = static_cast<uint32_t>(std::abs(static_cast<int32_t>(v)));
        c.sum_abs += m;
        // Squares reach 2^30, so four full-scale samples would already overflow a 32-bit sum.
        c.sum_sq += static_cast<uint64_t>(m) * m;
        c.peak = std::max(c.peak, m);
        if (m >= 32760) ++c.clips;
        if (m >= 30000) ++c.hot;
    }
    c.counted += static_cast<uint32_t>(take);
    if (c.counted >= c.window_length) finish_window(c, now);
}

void audio_stats_get_channel_pair(int group, audio_stats_result& left, audio_stats_result& right) {
    left = audio_stats_result{};
    right = audio_stats_result{};
    if (group < 0 || 2 * group + 1 >= max_channels) return;
    const uint64_t now = now_ms();
    read_channel(channels()[2 * group], now, left);
    read_channel(channels()[2 * group + 1], now, right);
}

void audio_stats_get_group(int group, audio_stats_result& out) {
    audio_stats_result second;
    audio_stats_get_channel_pair(group, out, second);
    out.volume_peak = std::max(out.volume_peak, second.volume_peak);
    out.volume_peak_percent = std::max(out.volume_peak_percent, second.volume_peak_percent);
    out.volume_rms = std::max(out.volume_rms, second.volume_rms);
    out.volume_mean_abs = std::max(out.volume_mean_abs, second.volume_mean_abs);
    out.volume_percent = std::max(out.volume_percent, second.volume_percent);
    out.stats_age_ms = std::max(out.stats_age_ms, second.stats_age_ms);
    out.overload = out.overload || second.overload;
    out.clip_count += second.clip_count;
    out.hot_count += second.hot_count;
    out.stats_sample_count += second.stats_sample_count;
    // A group is silent only when both channels are, and only for as long as the shorter of the
    // two silences.
    if (out.silent && second.silent) {
        out.silent_ms = std::min(out.silent_ms, second.silent_ms);
    } else {
        out.silent = 0;
        out.silent_ms = 0;
    }
    // Ratios are recomputed from the summed counts, not taken from either side: 48 clips of 4800
    // on the left and none of 4800 on the right give 5 permille, not 10.
    out.clip_ratio_permille = permille(out.clip_count, out.stats_sample_count);
    out.hot_permille = permille(out.hot_count, out.stats_sample_count);
}
