#include "audio_agc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace {

std::vector<std::string> g_log;
void record_log(int, const char*, const char* line) { g_log.push_back(line); }

struct AgcTest : ::testing::Test {
    void SetUp() override {
        g_log.clear();
        set_log_sink(record_log);
    }
    void TearDown() override { set_log_sink(nullptr); }
};

bool logged(const std::string& text) {
    for (auto& l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Sine of `amplitude` at `freq`, continuing from sample index `n`.
std::vector<short> tone(unsigned& n, int count, double amplitude, double freq, int rate) {
    std::vector<short> out(count);
    for (int i = 0; i < count; ++i, ++n) out[i] = static_cast<short>(lrint(amplitude * std::sin(2 * M_PI * freq * n / rate)));
    return out;
}

double rms(const std::vector<short>& v) {
    double sum = 0;
    for (short s : v) sum += double(s) * s;
    return std::sqrt(sum / v.size());
}

int peak(const std::vector<short>& v) {
    int p = 0;
    for (short s : v) p = std::max(p, std::abs(int(s)));
    return p;
}

TEST_F(AgcTest, InitLineShowsLimitedTargetAndPreset) {
    struct {
        int channel, rate, dbfs, preset;
        const char* line;
    } cases[] = {
        {0, 48000, -18, 1, "audio_agc: ch0 init 48000Hz dbfs=-18 preset=1"},
        {1, 48000, -60, 5, "audio_agc: ch1 init 48000Hz dbfs=-42 preset=1"},
        {2, 8000, 0, 0, "audio_agc: ch2 init 8000Hz dbfs=-12 preset=0"},
    };
    for (auto& c : cases) {
        audio_agc_reset(c.channel);
        std::vector<short> block(1024, 100);
        audio_agc_process(c.channel, block.data(), 1024, c.rate, c.dbfs, c.preset);
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // Same rate again: no second init; a new rate re-initialises.
    g_log.clear();
    std::vector<short> block(1024, 100);
    audio_agc_process(0, block.data(), 1024, 48000, -18, 1);
    EXPECT_TRUE(g_log.empty());
    audio_agc_process(0, block.data(), 1024, 16000, -18, 1);
    EXPECT_TRUE(logged("audio_agc: ch0 init 16000Hz dbfs=-18 preset=1"));
}

TEST_F(AgcTest, OutOfRangeChannelsAndEmptyBlocksAreLeftAlone) {
    std::vector<short> block(256, 5000);
    const std::vector<short> before = block;
    audio_agc_process(32, block.data(), 256, 48000, -18, 1);
    audio_agc_process(-1, block.data(), 256, 48000, -18, 1);
    audio_agc_process(3, block.data(), 0, 48000, -18, 1);
    audio_agc_process(3, block.data(), 256, 0, -18, 1);
    audio_agc_process(3, nullptr, 256, 48000, -18, 1);
    audio_agc_reset(99);
    EXPECT_EQ(block, before);
    EXPECT_TRUE(g_log.empty());
}

// Under the gate the gain stays at 1.0 however quiet the input: the output
// is the input, delayed by the limiter's look-ahead (1.5 ms).
TEST_F(AgcTest, GatedInputPassesUnchangedWithLookaheadLag) {
    for (int rate : {48000, 8000}) {
        const int lag = rate == 48000 ? 72 : 12;
        audio_agc_reset(4);
        std::vector<short> in, out;
        uint32_t seed = 1;
        for (int b = 0; b < 50; ++b) {
            std::vector<short> block(1024);
            for (auto& s : block) {
                seed = seed * 1103515245u + 12345u;
                s = static_cast<short>(int((seed >> 16) % 9) - 4);  // |s| <= 4, rms ~2.6
            }
            in.insert(in.end(), block.begin(), block.end());
            audio_agc_process(4, block.data(), 1024, rate, -18, 1);
            out.insert(out.end(), block.begin(), block.end());
        }
        for (int i = 0; i < lag; ++i) ASSERT_EQ(out[i], 0) << rate << " Hz, sample " << i;
        for (size_t i = lag; i < out.size(); ++i) ASSERT_EQ(out[i], in[i - lag]) << rate << " Hz, sample " << i;
    }
}

// After a quiet start the gain stage drives a steady tone towards the target
// RMS, limited to the preset's gain range and with the target limited to
// -42 ... -12 dBFS.
TEST_F(AgcTest, GainConvergesToTargetWithinLimits) {
    const double full = 32768.0;
    struct {
        double amplitude;  // tone peak
        int dbfs;
        double expected_rms;
        const char* what;
    } cases[] = {
        {16423, -18, full * std::pow(10, -18 / 20.0), "loud tone pulled down to -18 dBFS"},
        {16423, -6, full * std::pow(10, -12 / 20.0), "target above -12 used as -12"},
        {16423, -60, 16423 / std::sqrt(2.0) * 0.1, "target -42 needs less than the minimum gain 0.1"},
        {328, -18, 328 / std::sqrt(2.0) * 15.8, "quiet tone raised by the maximum gain 15.8"},
    };
    for (auto& c : cases) {
        audio_agc_reset(5);
        std::vector<short> silence(1024, 0);
        audio_agc_process(5, silence.data(), 1024, 48000, c.dbfs, 1);
        unsigned n = 0;
        std::vector<short> block;
        for (int b = 0; b < 2000; ++b) {  // about 43 s, far beyond the release time
            block = tone(n, 1024, c.amplitude, 1000, 48000);
            audio_agc_process(5, block.data(), 1024, 48000, c.dbfs, 1);
        }
        EXPECT_NEAR(rms(block), c.expected_rms, c.expected_rms * 0.02) << c.what;
    }
}

// A steady full-scale tone from the first block sits under the gate (the
// noise floor starts at its own level), so only the limiter acts: the peaks
// settle near -2 dBFS.
TEST_F(AgcTest, LimiterHoldsFullScaleNearMinus2Dbfs) {
    audio_agc_reset(6);
    unsigned n = 0;
    std::vector<short> block;
    for (int b = 0; b < 100; ++b) {
        block = tone(n, 1024, 32767, 440, 48000);
        audio_agc_process(6, block.data(), 1024, 48000, -18, 1);
    }
    EXPECT_GT(peak(block), 25500);
    EXPECT_LT(peak(block), 26200);
}

// The look-ahead lets the limiter reach a lone spike before it is output.
TEST_F(AgcTest, LimiterCatchesASpikeAheadOfTime) {
    audio_agc_reset(7);
    std::vector<short> block(1024, 0);
    block[100] = 32000;
    audio_agc_process(7, block.data(), 1024, 48000, -18, 1);
    // 72 samples later the spike leaves near -2 dBFS of the decayed envelope.
    EXPECT_EQ(peak(block), std::abs(int(block[172])));
    EXPECT_LT(block[172], 26600);
    EXPECT_GT(block[172], 25800);
}

// Switching back on after a reset starts from gain 1.0 and a fresh limiter.
TEST_F(AgcTest, ResetStartsOverFromUnityGain) {
    audio_agc_reset(8);
    std::vector<short> silence(1024, 0);
    audio_agc_process(8, silence.data(), 1024, 48000, -18, 1);
    unsigned n = 0;
    for (int b = 0; b < 500; ++b) {
        auto block = tone(n, 1024, 16423, 1000, 48000);
        audio_agc_process(8, block.data(), 1024, 48000, -18, 1);
    }
    audio_agc_reset(8);
    g_log.clear();
    std::vector<short> block(1024, 1000);
    audio_agc_process(8, block.data(), 1024, 48000, -18, 1);
    EXPECT_TRUE(logged("audio_agc: ch8 init 48000Hz dbfs=-18 preset=1"));
    for (int i = 0; i < 72; ++i) ASSERT_EQ(block[i], 0);
    EXPECT_EQ(block[72], 1000);  // first input sample, gain exactly 1.0
}

} // namespace
