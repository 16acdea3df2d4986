#include "audio_resampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"

namespace {

std::vector<std::string> g_log;
void record_log(int, const char*, const char* line) { g_log.push_back(line); }

// Output samples for `seconds` of input fed in blocks of `block` samples.
unsigned long convert_for(audio_resampler& r, unsigned in_rate, unsigned seconds, unsigned block) {
    std::vector<int16_t> in(block, 7), out(block * 8);
    unsigned long total = 0;
    for (unsigned long fed = 0; fed < static_cast<unsigned long>(in_rate) * seconds; fed += block)
        total += r.resample(in.data(), block, out.data(), static_cast<unsigned>(out.size()));
    return total;
}

TEST(AudioResampler, SameRateDelaysOneSample) {
    audio_resampler r;
    r.set_rate(0, 0);
    EXPECT_EQ(r.input_rate(), 48000u);
    EXPECT_EQ(r.output_rate(), 48000u);
    EXPECT_EQ(r.get_real_out_rate(), 48000u);
    const int16_t a[] = {1, 2, 3, 4};
    int16_t out[8] = {};
    ASSERT_EQ(r.resample(a, 4, out, 8), 3u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 3), (std::vector<int16_t>{1, 2, 3}));
    const int16_t b[] = {5, 6};
    ASSERT_EQ(r.resample(b, 2, out, 8), 2u);
    EXPECT_EQ(std::vector<int16_t>(out, out + 2), (std::vector<int16_t>{4, 5}));
    // A new rate starts from a held zero.
    r.set_rate(48000, 48000);
    ASSERT_EQ(r.resample(b, 2, out, 8), 1u);
    EXPECT_EQ(out[0], 5);
}

TEST(AudioResampler, UpsamplingHoldsEachSample) {
    audio_resampler r;
    r.set_rate(8000, 48000);
    std::vector<int16_t> in(160), out(2000);
    for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>(i * 100 - 8000);
    unsigned n = r.resample(in.data(), 160, out.data(), 2000);
    ASSERT_EQ(n, 954u);  // the last sample's six copies come with the next block
    for (unsigned k = 0; k < n; ++k) ASSERT_EQ(out[k], in[k / 6]) << k;
}

TEST(AudioResampler, OutputCountFollowsTheRateRatio) {
    struct {
        unsigned in_rate, out_rate, block;
    } cases[] = {
        {48000, 44100, 1024}, {44100, 48000, 1024}, {8000, 48000, 160},
        {48000, 8000, 960},   {16000, 22050, 320},  {32000, 48000, 1024},
    };
    for (auto& c : cases) {
        audio_resampler r;
        r.set_rate(c.in_rate, c.out_rate);
        unsigned long total = convert_for(r, c.in_rate, 2, c.block);
        const unsigned long fed = (static_cast<unsigned long>(c.in_rate) * 2 + c.block - 1) / c.block * c.block;
        const unsigned long expect = fed * c.out_rate / c.in_rate;
        EXPECT_LE(total, expect + 1) << c.in_rate << "->" << c.out_rate;
        EXPECT_GE(total + c.out_rate / c.in_rate + 1, expect) << c.in_rate << "->" << c.out_rate;
    }
}

TEST(AudioResampler, AdjustedRateChangesTheOutputCount) {
    struct {
        unsigned nominal;
        int kind;
        unsigned real;
    } cases[] = {
        {8000, 2, 8002}, {8000, 1, 7998}, {8000, 0, 8000}, {44100, 2, 44200},
        {44100, 1, 44000}, {48000, 2, 48100}, {48000, 5, 48000}, {48000, -1, 48000},
    };
    for (auto& c : cases) {
        audio_resampler r;
        r.set_rate(48000, c.nominal);
        r.adjust_out_rate(c.kind);
        EXPECT_EQ(r.get_real_out_rate(), c.real) << c.nominal << " kind " << c.kind;
        EXPECT_EQ(r.output_rate(), c.nominal);
        // Ten seconds of input give ten seconds at the current rate.
        unsigned long total = convert_for(r, 48000, 10, 960);
        EXPECT_NEAR(static_cast<double>(total), 10.0 * c.real, 2.0) << c.nominal << " kind " << c.kind;
    }
    audio_resampler r;
    r.set_rate(48000, 48000);
    r.adjust_out_rate(2);
    r.adjust_out_rate(0);
    EXPECT_EQ(r.get_real_out_rate(), 48000u);
}

TEST(AudioResampler, CountsBeyondCapacityWithoutWriting) {
    audio_resampler r;
    r.set_rate(8000, 48000);
    std::vector<int16_t> in(100, 3), out(64, -1);
    EXPECT_EQ(r.resample(in.data(), 100, out.data(), 60), 594u);
    for (int i = 60; i < 64; ++i) EXPECT_EQ(out[i], -1);
}

class TimestampCorrectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        set_log_sink(record_log);
        a.set_rate(48000, 48000);
        b.set_rate(8000, 8000);
    }
    void TearDown() override { set_log_sink(nullptr); }
    timestamp_correction tc;
    audio_resampler a, b;
};

TEST_F(TimestampCorrectionTest, FramesFollowTheSampleCountFromTheAnchor) {
    const unsigned long long t0 = 5000000;
    for (int n = 0; n < 50; ++n) {
        // Capture times jitter around the frame clock without drifting.
        const unsigned long long now = t0 + n * 20000ull + (n % 3) * 1000;
        EXPECT_EQ(tc.get_ts(0, now, 960, 48000, false, &a, &b), t0 + n * 20000ull) << n;
    }
    EXPECT_EQ(a.get_real_out_rate(), 48000u);
    EXPECT_EQ(b.get_real_out_rate(), 8000u);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(TimestampCorrectionTest, OffsetIsComputedFromTheFrameCountInIntegers) {
    // 1024 samples at 44100: 23219.95 us per frame; frame n gets
    // n * 1024 * 10000 / 441, not n times a truncated frame duration.
    const unsigned long long t0 = 1000000;
    const unsigned long long expect[] = {0, 23219, 46439, 69659, 92879};
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(tc.get_ts(0, t0 + n * 23220ull, 1024, 44100, true, &a, nullptr), t0 + expect[n]) << n;
    // A rate below 100 Hz gives no offset.
    timestamp_correction slow;
    EXPECT_EQ(slow.get_ts(0, t0, 1024, 99, true, &a, nullptr), t0);
    EXPECT_EQ(slow.get_ts(0, t0 + 1000, 1024, 99, true, &a, nullptr), t0);
}

TEST_F(TimestampCorrectionTest, GapOrBackwardTimeReanchors) {
    EXPECT_EQ(tc.get_ts(0, 1000000, 960, 48000, false, &a, &b), 1000000u);
    EXPECT_EQ(tc.get_ts(0, 1020000, 960, 48000, false, &a, &b), 1020000u);
    // 250 ms later: a new base at the capture time.
    EXPECT_EQ(tc.get_ts(0, 1270000, 960, 48000, false, &a, &b), 1270000u);
    EXPECT_EQ(tc.get_ts(0, 1290000, 960, 48000, false, &a, &b), 1290000u);
    // 199 ms later is still continuous.
    EXPECT_EQ(tc.get_ts(0, 1489000, 960, 48000, true, &a, &b), 1310000u);
    // Time going back re-anchors too.
    EXPECT_EQ(tc.get_ts(0, 900000, 960, 48000, false, &a, &b), 900000u);
    EXPECT_EQ(tc.get_ts(0, 920000, 960, 48000, false, &a, &b), 920000u);
    tc.reset();
    EXPECT_EQ(tc.get_ts(0, 100, 960, 48000, false, &a, &b), 100u);
    EXPECT_EQ(tc.get_ts(0, 20100, 960, 48000, false, &a, &b), 20100u);
}

TEST_F(TimestampCorrectionTest, DistanceNudgesBothResamplers) {
    // Frames stamped 20 ms apart; capture times chosen to give each distance
    // (capture time minus stamp) in turn, never going back in time.
    struct {
        long long diff;
        bool hold;
        unsigned a_rate, b_rate;
    } steps[] = {
        {0, false, 48000, 8000},      {35000, false, 48000, 8000},   // not beyond 35 ms
        {35001, true, 48000, 8000},   // held: no change
        {35001, false, 48100, 8002},  // behind: faster
        {20000, false, 48100, 8002},  // between 5 and 35 ms: stays
        {5000, false, 48000, 8000},   // close again: nominal
        {-14000, false, 48000, 8000},
        {-33000, false, 48000, 8000},
        {-35001, false, 47900, 7998}, // ahead: slower
        {-5001, false, 47900, 7998},
        {-5000, false, 48000, 8000},
    };
    const unsigned long long t0 = 10000000;
    int n = 0;
    for (auto& s : steps) {
        const unsigned long long stamp = t0 + n * 20000ull;
        EXPECT_EQ(tc.get_ts(1, stamp + s.diff, 960, 48000, s.hold, &a, &b), stamp) << n;
        EXPECT_EQ(a.get_real_out_rate(), s.a_rate) << n;
        EXPECT_EQ(b.get_real_out_rate(), s.b_rate) << n;
        ++n;
    }
    // Without a second resampler only the first one moves.
    tc.get_ts(1, t0 + n * 20000ull + 40000, 960, 48000, false, &a, nullptr);
    EXPECT_EQ(a.get_real_out_rate(), 48100u);
    EXPECT_EQ(b.get_real_out_rate(), 8000u);
    EXPECT_TRUE(g_log.empty());
}

TEST_F(TimestampCorrectionTest, DriftBeyondOneSecondIsLoggedAndReanchored) {
    EXPECT_EQ(tc.get_ts(3, 7000000, 96000, 48000, false, &a, &b), 7000000u);
    // The second frame claims two seconds of samples 10 ms later.
    EXPECT_EQ(tc.get_ts(3, 7010000, 96000, 48000, false, &a, &b), 9000000u);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("[warn ] audio_resampler: audio_ts drift: id=3 diff=-1990ms fcnt=0 base=7000000 "
                            "now=7010000"),
              std::string::npos)
        << g_log[0];
    EXPECT_EQ(a.get_real_out_rate(), 47900u);
    // The next frame anchors at its capture time.
    EXPECT_EQ(tc.get_ts(3, 7020000, 96000, 48000, false, &a, &b), 7020000u);
    EXPECT_EQ(tc.get_ts(3, 7030000, 960, 48000, true, &a, &b), 7040000u);
    EXPECT_EQ(g_log.size(), 1u);
}

}  // namespace
