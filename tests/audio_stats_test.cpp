/*
 * Feeds synthetic 16-bit PCM to the audio level statistics under a clock the tests move by hand,
 * and checks the results read back per channel and per group. Samples pass through feed(), which
 * turns them into bytes for audio_stats_sample(). Time stands still unless a test changes g_now,
 * so blocks fed in a row share one timestamp and a window can close by sample count alone.
 * Channels 2g and 2g+1 are the left and right of group g, and each test feeds channels of its own,
 * so none depends on levels another left behind.
 */
#include "audio_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// In milliseconds: adding 500 shows up as 500 in stats_age_ms.
uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }

struct AudioStatsTest : ::testing::Test {
    void SetUp() override {
        g_now = 1000000;
        audio_stats_set_clock(fake_clock);
    }
    void TearDown() override { audio_stats_set_clock(nullptr); }
};

// Writes the low byte first whatever the host's byte order, so -32768 becomes 00 80.
std::vector<unsigned char> pcm(const std::vector<int16_t>& s) {
    std::vector<unsigned char> out;
    for (int16_t v : s) {
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    return out;
}

// 1 kHz sine of amplitude 10000 at 48 kHz (peaks land on whole samples).
std::vector<int16_t> tone(unsigned& n, unsigned count) {
    std::vector<int16_t> v(count);
    // n runs on across calls, so consecutive blocks join without a phase jump.
    for (auto& s : v) s = static_cast<int16_t>(lrint(10000 * std::sin(2 * M_PI * 1000 * (n++) / 48000.0)));
    return v;
}

void feed(int channel, const std::vector<int16_t>& s, unsigned rate = 48000) {
    auto bytes = pcm(s);
    audio_stats_sample(channel, bytes.data(), bytes.size(), rate);
}

audio_stats_result left_of(int group) {
    audio_stats_result l, r;
    audio_stats_get_channel_pair(group, l, r);
    return l;
}

TEST_F(AudioStatsTest, ToneWindowIsFinishedByTheFifthBlock) {
    unsigned n = 0;
    for (int b = 0; b < 4; ++b) {
        feed(0, tone(n, 1024));
        EXPECT_EQ(left_of(0).stats_sample_count, 0u) << "no result after block " << b + 1;
    }
    // Four blocks give 4096 samples, short of the 4800 in 100 ms at 48 kHz. The fifth supplies the
    // missing 704, and its other 320 are not counted.
    feed(0, tone(n, 1024));
    audio_stats_result r = left_of(0);
    EXPECT_EQ(r.stats_sample_count, 4800u);
    EXPECT_EQ(r.volume_peak, 10000u);
    EXPECT_EQ(r.volume_peak_percent, 30u);
    EXPECT_NEAR(r.volume_rms, 7071, 2);
    EXPECT_NEAR(r.volume_mean_abs, 6357, 2);  // 48 points per period
    // Follows the RMS, not the mean: 7071 * 100 / 32768 truncates to 21, while 6357 would give 19.
    EXPECT_EQ(r.volume_percent, 21u);
    EXPECT_EQ(r.silent, 0u);
    EXPECT_EQ(r.overload, 0u);
    EXPECT_EQ(r.clip_count, 0u);
    EXPECT_EQ(r.stats_age_ms, 0u);

    // Within the next second blocks are not measured, however loud.
    g_now += 500;
    feed(0, std::vector<int16_t>(1024, 32767));
    r = left_of(0);
    EXPECT_EQ(r.volume_peak, 10000u);
    EXPECT_EQ(r.stats_age_ms, 500u);
    // A second after the first window, the next one opens.
    g_now += 500;
    for (int b = 0; b < 5; ++b) feed(0, std::vector<int16_t>(1024, 32767));
    EXPECT_EQ(left_of(0).volume_peak, 32767u);
}

TEST_F(AudioStatsTest, WindowClosesAtTheFirstBlock100MsAfterItsStart) {
    unsigned n = 0;
    feed(14, tone(n, 1024));
    g_now += 99;
    EXPECT_EQ(left_of(7).stats_sample_count, 0u);
    g_now += 1;
    feed(14, tone(n, 1024));  // finishes the window; the block itself is not measured
    EXPECT_EQ(left_of(7).stats_sample_count, 1024u);
    // A reader also finishes a stale window.
    g_now += 1000;
    feed(14, tone(n, 512));
    g_now += 100;
    EXPECT_EQ(left_of(7).stats_sample_count, 512u);
}

TEST_F(AudioStatsTest, FullScaleSquareWaveClips) {
    std::vector<int16_t> square(1024);
    // The low half is -32767, not -32768, so both halves have the same magnitude and the RMS is
    // exactly 32767.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 32767 : -32767;
    for (int b = 0; b < 5; ++b) feed(2, square);
    audio_stats_result r = left_of(1);
    EXPECT_EQ(r.volume_peak, 32767u);
    EXPECT_EQ(r.volume_peak_percent, 99u);
    EXPECT_EQ(r.volume_rms, 32767u);
    EXPECT_EQ(r.clip_count, 4800u);
    EXPECT_EQ(r.clip_ratio_permille, 1000u);
    EXPECT_EQ(r.hot_count, 4800u);
    EXPECT_EQ(r.overload, 1u);

    // -32768 counts as magnitude 32768; 30000 is hot but not clipped.
    g_now += 1000;
    std::vector<int16_t> mixed(4800, 0);
    mixed[0] = -32768;
    for (int i = 1; i <= 48; ++i) mixed[i] = 30000;
    // 4800 samples fill a whole window in one call, so the clock need not move before the read.
    feed(2, mixed);
    r = left_of(1);
    EXPECT_EQ(r.volume_peak, 32768u);
    EXPECT_EQ(r.volume_peak_percent, 100u);
    EXPECT_EQ(r.clip_count, 1u);
    EXPECT_EQ(r.hot_count, 49u);
    // 49 * 1000 / 4800 truncates to 10; the clipped sample counts as hot too.
    EXPECT_EQ(r.hot_permille, 10u);
    EXPECT_EQ(r.overload, 1u);
}

TEST_F(AudioStatsTest, DigitalSilenceCountsFromTheFirstQuietWindow) {
    const uint64_t start = g_now;
    std::vector<int16_t> quiet(1024, 0);
    quiet[5] = 512;  // still quiet: peak <= 512, mean <= 128
    audio_stats_result r;
    while (g_now - start <= 3000) {
        feed(4, quiet);
        // silent_ms runs from the start of the first window, not from its end at the fifth block
        // (80 ms). The flag needs a longer run than this.
        if (g_now - start == 1000) {
            r = left_of(2);
            EXPECT_EQ(r.silent, 0u);
            EXPECT_EQ(r.silent_ms, 1000u);
        }
        g_now += 20;
    }
    // Takes back the loop's last step, from 3020 to 3000 ms, the time of the last block fed.
    g_now -= 20;
    r = left_of(2);
    EXPECT_EQ(r.silent, 1u);
    EXPECT_EQ(r.silent_ms, g_now - start);
    EXPECT_GE(r.silent_ms, 2980u);
    EXPECT_EQ(r.overload, 0u);

    // One loud window ends the silence.
    g_now += 1000;
    unsigned n = 0;
    for (int b = 0; b < 5; ++b) feed(4, tone(n, 1024));
    r = left_of(2);
    EXPECT_EQ(r.silent, 0u);
    EXPECT_EQ(r.silent_ms, 0u);
}

TEST_F(AudioStatsTest, StoppedSamplesReadAsSilenceFromTheLastSample) {
    unsigned n = 0;
    for (int b = 0; b < 5; ++b) feed(6, tone(n, 1024));
    const uint64_t last = g_now;
    g_now = last + 2000;
    EXPECT_EQ(left_of(3).volume_peak, 10000u) << "2000 ms is not yet a stop";
    g_now = last + 2500;
    audio_stats_result r = left_of(3);
    EXPECT_EQ(r.volume_peak, 0u);
    EXPECT_EQ(r.volume_rms, 0u);
    EXPECT_EQ(r.volume_mean_abs, 0u);
    EXPECT_EQ(r.stats_sample_count, 0u);
    EXPECT_EQ(r.silent, 1u);
    // Silence is dated from the last sample, so the wait before the stop is recognised counts as
    // well.
    EXPECT_EQ(r.silent_ms, 2500u);
    EXPECT_EQ(r.stats_age_ms, 2500u);
}

TEST_F(AudioStatsTest, GroupMergesBothChannels) {
    unsigned n = 0;
    std::vector<int16_t> loud = tone(n, 4800);
    loud[0] = 32767;
    std::vector<int16_t> quiet(4800, 0);
    for (int b = 0; b < 20; ++b) {  // group 4: loud left, quiet right for 4 s
        feed(8, loud);
        feed(9, quiet);
        g_now += 200;
    }
    audio_stats_result l, r, both;
    audio_stats_get_channel_pair(4, l, r);
    EXPECT_EQ(r.silent, 1u);
    audio_stats_get_group(4, both);
    EXPECT_EQ(both.volume_peak, 32767u);
    // The louder channel's RMS is kept; pooling the samples with the silent channel would divide
    // it by about 1.4.
    EXPECT_EQ(both.volume_rms, l.volume_rms);
    EXPECT_EQ(both.silent, 0u) << "one loud channel: not silent";
    EXPECT_EQ(both.silent_ms, 0u);
    EXPECT_EQ(both.clip_count, 1u);
    EXPECT_EQ(both.stats_sample_count, 9600u);
    // 1 * 1000 / 9600 truncates to 0, yet that one clipped sample is enough to set overload.
    EXPECT_EQ(both.clip_ratio_permille, 0u) << "recomputed over both channels";
    EXPECT_EQ(both.overload, 1u);

    // Both quiet (the left one because its samples stopped): the shorter silence.
    g_now += 2300;
    audio_stats_get_group(4, both);
    EXPECT_EQ(both.silent, 1u);
    // The last blocks came at 3800 ms and the clock now stands at 4000 + 2300 = 6300, which leaves
    // 2500.
    EXPECT_EQ(both.silent_ms, 2500u);
    EXPECT_EQ(both.volume_peak, 0u);
    EXPECT_EQ(both.stats_sample_count, 0u);
}

TEST_F(AudioStatsTest, BoundsAndTinyRates) {
    std::vector<int16_t> one = {1000};
    // A tenth of a second at this rate is half a sample, so the length has to be raised to one.
    feed(10, one, 5);  // a rate of 5 gives a one-sample window
    EXPECT_EQ(left_of(5).stats_sample_count, 1u);
    EXPECT_EQ(left_of(5).volume_peak, 1000u);

    // 10000 in little-endian order, so a sample accepted by mistake would show up as a nonzero
    // peak.
    unsigned char b[2] = {0x10, 0x27};
    audio_stats_sample(16, b, 2, 48000);
    audio_stats_sample(-1, b, 2, 48000);
    audio_stats_sample(12, nullptr, 2, 48000);
    audio_stats_sample(12, b, 1, 48000);
    // Longer than a window, so if a rejected call had opened one on channel 12, the read below
    // would finish it and show its count.
    g_now += 200;
    audio_stats_result l, r;
    audio_stats_get_channel_pair(6, l, r);
    EXPECT_EQ(l.stats_sample_count, 0u);
    audio_stats_get_group(8, l);
    EXPECT_EQ(l.volume_peak, 0u);
}

} // namespace
