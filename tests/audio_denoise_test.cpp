/*
 * Checks volume scaling, the matching of left and right frames, and the noise suppression and gain
 * control of a channel. The pairing tests drive a fresh channel_pair_queue and look at what it
 * hands to a callback. The preprocessing tests set a channel up with audio_preprocess_check, run
 * blocks through audio_preprocess in place, and tell whether set-up work was done by counting log
 * lines. The recording globals outlive a test, so they are cleared before use, and channels 10, 11
 * and 12 keep the preprocessing tests apart.
 */
#include "audio_denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace {

// Lays each value out low byte first, the raw form adjust_vol is given: 1000 (0x03E8) becomes E8
// 03.
std::vector<unsigned char> samples(std::initializer_list<int16_t> values) {
    std::vector<unsigned char> out;
    for (int16_t v : values) {
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    return out;
}

std::vector<std::string> g_log;
void record_log(int, const char*, const char* line) { g_log.push_back(line); }
// Counts lines that contain the text, not occurrences, so a short text such as "preprocess" takes
// in the lines of each rate and frame size.
int count_logged(const std::string& text) {
    int n = 0;
    for (auto& l : g_log) n += l.find(text) != std::string::npos;
    return n;
}

// The factor is 10^(dB/20) and the product is cut towards zero: at -6 dB (0.5012) -1001 gives
// -501.7 and is stored as -501. At +6 dB (1.9953) 20000 would become 39905 and clips to 32767. -50
// dB has to mute, since plain scaling would still leave about 103 of 32767.
TEST(AdjustVol, GainTruncatesAndClips) {
    struct {
        int db;
        std::vector<unsigned char> in, out;
    } cases[] = {
        {0, samples({1000, -1000, 32767}), samples({1000, -1000, 32767})},
        {-50, samples({1000, -1000, 32767}), samples({0, 0, 0})},
        {6, samples({1000, -1000, 20000, -20000}), samples({1995, -1995, 32767, -32768})},
        {-6, samples({1000, -1001, 3}), samples({501, -501, 1})},
    };
    for (auto& t : cases) {
        adjust_vol(t.in.data(), t.in.size(), t.db);
        EXPECT_EQ(t.in, t.out) << t.db << " dB";
    }
}

// --- left/right pairing ------------------------------------------------------

struct pair_seen {
    int group;
    uint64_t left_ts, right_ts;
    int left_id, right_id;
};
std::vector<pair_seen> g_pairs;
void record_pair(int group, axis::shared_buffer& l, axis::shared_buffer& r) {
    g_pairs.push_back({group, l.pts, r.pts, l.meta[0], r.meta[0]});
}

axis::shared_buffer frame(int id, uint64_t ts, size_t bytes = 8) {
    axis::shared_buffer f;
    f.resize(bytes);
    f.meta[0] = id;
    f.meta[1] = 50;
    f.pts = ts;
    return f;
}

struct step {
    int side;  // 0 left, 1 right
    uint64_t ts;
};

struct pairing_case {
    const char* what;
    std::vector<step> steps;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (left ts, right ts) handed on
    size_t left_left, right_left;                      // entries still waiting
};

// With one side only, the fourth left frame pushes out frame 1 as both sides and the fifth pushes
// out frame 2, so three stay. A waiting partner entry holds dual mono back: with right 100 queued,
// left 6 trims left 1 instead, right 1 then finds nothing, and right 3 pairs with left 3. "Older"
// means filed earlier, not a smaller timestamp, as right 100 is discarded by that match too.
TEST(ChannelPairing, MatchesTrimsAndFallsBackToDualMono) {
    const pairing_case cases[] = {
        {"exact pairs complete at the second frame", {{0, 10}, {1, 10}, {1, 20}, {0, 20}}, {{10, 10}, {20, 20}}, 0, 0},
        {"one side only: dual mono with a lag of 3 frames",
         {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}},
         {{1, 1}, {2, 2}},
         3,
         0},
        {"a match discards older unmatched entries on both sides",
         {{0, 1}, {1, 7}, {0, 2}, {1, 2}},
         {{2, 2}},
         0,
         0},
        {"unmatched side trimmed beyond 5 while the partner waits",
         {{1, 100}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 1}, {1, 3}},
         {{3, 3}},
         3,
         0},
        {"the oldest partner entry with a match decides",
         {{0, 5}, {0, 6}, {1, 6}},
         {{6, 6}},
         0,
         0},
    };
    for (const auto& c : cases) {
        g_pairs.clear();
        channel_pair_queue q;
        for (const step& s : c.steps) q.file(2, s.side, frame(4 + s.side, s.ts), record_pair);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (auto& p : g_pairs) {
            got.push_back({p.left_ts, p.right_ts});
            EXPECT_EQ(p.group, 2) << c.what;
        }
        EXPECT_EQ(got, c.pairs) << c.what;
        EXPECT_EQ(q.side[0].size(), c.left_left) << c.what;
        EXPECT_EQ(q.side[1].size(), c.right_left) << c.what;
    }
}

TEST(ChannelPairing, EmptyFramesAreNotHandedOn) {
    g_pairs.clear();
    channel_pair_queue q;
    q.file(0, 0, frame(0, 1, 0), record_pair);
    // The timestamps match, so both entries leave the queue although the empty left side keeps the
    // callback from running.
    q.file(0, 1, frame(1, 1), record_pair);
    EXPECT_TRUE(g_pairs.empty());
    EXPECT_EQ(q.side[0].size() + q.side[1].size(), 0u);
    // Four lone frames go past the lag of 3, so the one with timestamp 2 falls due when 5 is
    // filed.
    for (uint64_t ts = 2; ts < 6; ++ts) q.file(0, 1, frame(1, ts, 0), record_pair);
    EXPECT_TRUE(g_pairs.empty());  // dual mono of an empty frame is dropped too
}

// The pair shares the captured bytes: no sample copy.
TEST(ChannelPairing, PairSharesTheFrameBytes) {
    // Static, so that lambdas without a capture can write it.
    static const unsigned char* seen = nullptr;
    channel_pair_queue q;
    axis::shared_buffer left = frame(0, 9);
    q.file(0, 0, left, [](int, axis::shared_buffer& l, axis::shared_buffer&) { seen = l.data(); });
    q.file(0, 1, frame(1, 9), [](int, axis::shared_buffer& l, axis::shared_buffer&) { seen = l.data(); });
    EXPECT_EQ(seen, left.data());
}

// --- noise suppression and the preprocessing check ----------------------------

struct Preprocess : ::testing::Test {
    void SetUp() override {
        g_log.clear();
        set_log_sink(record_log);
    }
    // The sink is shared by the whole process and must not stay set for tests outside this
    // fixture.
    void TearDown() override { set_log_sink(nullptr); }
};

TEST_F(Preprocess, SuppressorIsRebuiltOnlyWhenItsParametersChange) {
    audio_preprocess_check(10, 1024, 48000, 1, 15, 0, -18, 0);
    audio_preprocess_check(10, 1024, 48000, 1, 15, 0, -18, 0);
    EXPECT_EQ(count_logged("preprocess 48000 1024 samples"), 1);
    audio_preprocess_check(10, 1024, 48000, 1, 20, 0, -18, 0);  // new level
    audio_preprocess_check(10, 960, 48000, 1, 20, 0, -18, 0);   // new frame size
    EXPECT_EQ(count_logged("preprocess 48000 1024 samples"), 2);
    EXPECT_EQ(count_logged("preprocess 48000 960 samples"), 1);
    audio_preprocess_check(10, 480, 16000, 0, 20, 0, -18, 0);  // denoise off: no suppressor work
    EXPECT_EQ(count_logged("preprocess 16000"), 0);
    audio_preprocess_check(40, 1024, 48000, 1, 15, 1, -18, 0);  // beyond the table
    // The three lines are 1024 samples at level 15, 1024 at level 20, and 960; channel 40 adds
    // none.
    EXPECT_EQ(count_logged("preprocess"), 3);
}

// The index from must lie below v.size(), or the divisor is zero or wraps around.
double rms(const std::vector<short>& v, size_t from = 0) {
    double s = 0;
    for (size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / (v.size() - from));
}

TEST_F(Preprocess, SuppressorAttenuatesSteadyNoise) {
    audio_preprocess_check(11, 960, 48000, 1, 30, 0, -18, 0);
    uint32_t seed = 7;
    double in_rms = 0, out_rms = 0;
    for (int b = 0; b < 200; ++b) {
        std::vector<short> block(960);
        for (auto& s : block) {
            // A fixed seed makes the noise the same on each run; the values span -1000 to 1000.
            seed = seed * 1103515245u + 12345u;
            s = static_cast<short>(int((seed >> 16) % 2001) - 1000);
        }
        double before = rms(block);
        audio_preprocess(11, block.data());
        if (b >= 150) {  // after the noise estimate settled
            in_rms += before;
            out_rms += rms(block);
        }
    }
    // Both sums cover the same last 50 blocks, so their ratio is the attenuation; a factor of 4 is
    // 12.04 dB.
    EXPECT_LT(out_rms, in_rms / 4) << "steady noise should lose more than 12 dB";
}

TEST_F(Preprocess, GainControlRunsWithRecordedSettingsAndResetsWhenSwitchedOff) {
    audio_preprocess_check(12, 1024, 48000, 0, 15, 1, -60, 0);
    std::vector<short> block(1024, 500);
    EXPECT_EQ(audio_preprocess(12, block.data()), 0);
    // The requested -60 is taken as -42, whereas the -18 used further down goes through unchanged.
    EXPECT_EQ(count_logged("audio_agc: ch12 init 48000Hz dbfs=-42 preset=1"), 1);
    // The output lags the input by 72 samples, 1.5 ms at 48 kHz, so the first input sample comes
    // out at index 72.
    for (int i = 0; i < 72; ++i) ASSERT_EQ(block[i], 0) << "limiter look-ahead";
    EXPECT_EQ(block[72], 500);

    // Off: nothing runs; on again: the gain control starts over.
    audio_preprocess_check(12, 1024, 48000, 0, 15, 0, -18, 0);
    std::vector<short> untouched(1024, 500);
    audio_preprocess(12, untouched.data());
    EXPECT_EQ(untouched, std::vector<short>(1024, 500));
    audio_preprocess_check(12, 1024, 48000, 0, 15, 1, -18, 0);
    audio_preprocess(12, untouched.data());
    EXPECT_EQ(count_logged("audio_agc: ch12 init 48000Hz dbfs=-18 preset=1"), 1);
    EXPECT_EQ(audio_preprocess(12, nullptr), 0);
}

} // namespace
