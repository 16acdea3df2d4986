#pragma once
// Audio level statistics per captured channel (0 to 15): peak, RMS, mean
// level, clipping and silence, measured over a 100 ms window at most once a
// second. Fed on the pump thread, read by the status page and the overlays.
#include <cstdint>

struct audio_stats_result {
    uint32_t volume_peak;          // 0 ... 32768
    uint32_t volume_peak_percent;  // min(peak * 100 >> 15, 100)
    uint32_t volume_rms;
    uint32_t volume_mean_abs;
    uint32_t volume_percent;       // min(rms * 100 >> 15, 100)
    uint32_t silent;               // quiet for more than 1999 ms
    uint64_t silent_ms;
    uint32_t overload;
    uint32_t clip_count;           // magnitude >= 32760
    uint32_t clip_ratio_permille;
    uint32_t hot_count;            // magnitude >= 30000
    uint32_t hot_permille;
    uint32_t stats_sample_count;
    uint64_t stats_age_ms;
};

// Feeds 16-bit little-endian samples; ignored for a channel outside 0 to 15,
// a null block or fewer than 2 bytes. Rate 0 means 48000.
void audio_stats_sample(int channel, unsigned char const* pcm, unsigned long bytes, unsigned rate);
// Channels 2g and 2g + 1 merged. A group outside 0 to 7 reads all zero.
void audio_stats_get_group(int group, audio_stats_result& out);
void audio_stats_get_channel_pair(int group, audio_stats_result& left, audio_stats_result& right);

// Monotonic milliseconds, 0 when the clock cannot be read.
uint64_t monotonic_ms();
// Replaces the clock the statistics read (tests); null restores monotonic_ms.
void audio_stats_set_clock(uint64_t (*clock)());
