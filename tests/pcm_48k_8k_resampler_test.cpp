/*
 * Pushes blocks of 16-bit PCM into the per-group resampler and checks what comes out: 960-sample
 * frames at 48 kHz and, beside them, 160-code G.711 frames at 8 kHz. The fixture swaps the
 * receivers for recorders that copy into shared vectors, and the tests read those vectors straight
 * after a push, so they rely on delivery within the call. Ring, resampler and clock state is
 * global per group, which is why a test calls init for its group before pushing.
 */
#include "pcm_48k_8k_resampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "g711.h"
#include "log.h"

namespace {

struct frame {
    int group;
    std::vector<int16_t> samples;     // 48 kHz frames
    std::vector<unsigned char> codes; // G.711 frames
    unsigned long long ts;
    unsigned rate;
};
std::vector<frame> g_pcm, g_g711;
std::vector<std::string> g_log;

void record_pcm(int group, unsigned char* pcm, unsigned long bytes, unsigned long long ts, unsigned rate) {
    const auto* s = reinterpret_cast<const int16_t*>(pcm);
    g_pcm.push_back({group, std::vector<int16_t>(s, s + bytes / 2), {}, ts, rate});
}
void record_g711(int group, unsigned char* codes, unsigned long len, unsigned long long ts, unsigned rate) {
    g_g711.push_back({group, {}, std::vector<unsigned char>(codes, codes + len), ts, rate});
}
void record_log(int, const char*, const char* line) { g_log.push_back(line); }

bool logged(const std::string& text) {
    for (auto& l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Encodes one sample, two bytes in and one code out, as the reference for comparing decimated
// frames code by code.
unsigned char alaw(int16_t s) {
    unsigned char c;
    g711a_encode(reinterpret_cast<unsigned char*>(&s), 2, &c);
    return c;
}

class Pcm48kPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = pcm_48k_receivers_get();
        pcm_48k_receivers_get() = pcm_48k_receivers{record_pcm, record_g711};
        set_log_sink(record_log);
        g_pcm.clear();
        g_g711.clear();
        g_log.clear();
        // Back to A-law for each test; the silence test switches groups to the other law and
        // TearDown does not undo that.
        for (auto& g : g_group) g.rtsp_g711_mu = 0;
    }
    void TearDown() override {
        pcm_48k_receivers_get() = saved_;
        set_log_sink(nullptr);
        // Drops leftover samples and timing from the global group state. The log sink is already
        // gone, so these calls add nothing to g_log.
        for (int g = 0; g < 4; ++g) init_pcm_48k_resampler(g, 48000);
    }
    // Takes the block by value to have a writable buffer for the cast. The size passed on is in
    // bytes, twice the sample count.
    void push(int group, std::vector<int16_t> block, unsigned long long ts) {
        push_audio_to_pcm_48k_resampler(group, reinterpret_cast<unsigned char*>(block.data()), block.size() * 2, ts);
    }
    pcm_48k_receivers saved_{};
};

TEST_F(Pcm48kPathTest, CutsTwentyMillisecondFramesAndDecimatesToG711) {
    init_pcm_48k_resampler(1, 48000);
    EXPECT_TRUE(logged("init_pcm_48k_resampler chn:1 ai:48000 -> aenc:48k"));
    std::vector<int16_t> all;
    const unsigned long long t0 = 3000000;
    for (int k = 0; k < 10; ++k) {
        std::vector<int16_t> block(1024);
        for (auto& s : block) {
            // The step 37 shares no factor with 20000, so all 10240 samples differ and a lost,
            // repeated or shifted sample breaks the comparison.
            s = static_cast<int16_t>((all.size() * 37) % 20000 - 10000);
            all.push_back(s);
        }
        // 1024 samples last 21333.3 us, so the block times fall behind slightly: block 9 is
        // stamped 191997 us after t0, not 192000. The frame stamps must still advance by exactly
        // 20000.
        push(1, block, t0 + k * 21333ull);
    }
    // 10 x 1024 samples: one is still held, 10 frames of 960 go out.
    ASSERT_EQ(g_pcm.size(), 10u);
    ASSERT_EQ(g_g711.size(), 10u);
    for (size_t n = 0; n < g_pcm.size(); ++n) {
        const auto& p = g_pcm[n];
        EXPECT_EQ(p.group, 1);
        EXPECT_EQ(p.rate, 48000u);
        EXPECT_EQ(p.ts, t0 + n * 20000);
        ASSERT_EQ(p.samples.size(), 960u);
        EXPECT_EQ(p.samples, std::vector<int16_t>(all.begin() + 960 * n, all.begin() + 960 * (n + 1))) << n;

        const auto& g = g_g711[n];
        EXPECT_EQ(g.group, 1);
        EXPECT_EQ(g.rate, 8000u);
        EXPECT_EQ(g.ts, p.ts);
        ASSERT_EQ(g.codes.size(), 160u);
        // Decimation takes every sixth sample unfiltered: 960 / 6 = 160 codes, code 1 from sample
        // 6, code 2 from sample 12.
        for (int k = 0; k < 160; ++k) ASSERT_EQ(g.codes[k], alaw(p.samples[6 * k])) << n << " " << k;
    }
    // The ring counts bytes: 10240 - 1 - 9600 = 639 samples, or 1278 bytes.
    EXPECT_EQ(g_pcm_audio[1].size(), (10 * 1024 - 1 - 9600) * 2u);
}

TEST_F(Pcm48kPathTest, SilenceCodesFollowTheGroupsLaw) {
    struct {
        int group;
        unsigned mu;
        unsigned capture_rate;
        unsigned char code;
    } cases[] = {{0, 0, 48000, 0xD5}, {2, 1, 48000, 0xFF}, {3, 0, 8000, 0xD5}, {1, 1, 16000, 0xFF}};
    for (auto& c : cases) {
        g_g711.clear();
        g_group[c.group].rtsp_g711_mu = c.mu;
        init_pcm_48k_resampler(c.group, c.capture_rate);
        // 100 ms of silence in 20 ms blocks.
        for (int k = 0; k < 5; ++k) push(c.group, std::vector<int16_t>(c.capture_rate / 50), 1000000 + k * 20000ull);
        // Five blocks give only four full frames because the resampler holds back one input
        // sample: at 8000 Hz, 800 x 6 - 6 = 4794 samples, short of the 4800 needed for a fifth.
        ASSERT_GE(g_g711.size(), 4u) << c.group;
        for (auto& g : g_g711) {
            EXPECT_EQ(g.group, c.group);
            EXPECT_EQ(g.codes, std::vector<unsigned char>(160, c.code)) << c.group;
        }
    }
}

TEST_F(Pcm48kPathTest, UpsampledCaptureKeepsItsLevel) {
    init_pcm_48k_resampler(3, 8000);
    EXPECT_TRUE(logged("init_pcm_48k_resampler chn:3 ai:8000 -> aenc:48k"));
    for (int k = 0; k < 10; ++k) push(3, std::vector<int16_t>(160, 1000), 500000 + k * 20000ull);
    // 10 x 160 samples x 6, less the six copies of the held sample.
    ASSERT_EQ(g_pcm.size(), 9u);
    for (auto& p : g_pcm) EXPECT_EQ(p.samples, std::vector<int16_t>(960, 1000));
    // A-law of 1000: 1000 / 8 = 125 lies in segment 2 with step 15, giving 0x2F; the sign bit
    // makes 0xAF, and XOR with 0x55 gives 0xFA.
    for (auto& g : g_g711) EXPECT_EQ(g.codes, std::vector<unsigned char>(160, 0xFA));
    EXPECT_EQ(g_pcm_audio[3].size(), 954u * 2);
}

TEST_F(Pcm48kPathTest, BlockLimits) {
    init_pcm_48k_resampler(0, 48000);
    push(0, std::vector<int16_t>(8193), 1000000);
    EXPECT_TRUE(logged("pcm 0 input too large:16386"));
    EXPECT_TRUE(g_pcm.empty());
    EXPECT_EQ(g_pcm_audio[0].size(), 0u);

    push(0, std::vector<int16_t>(8192), 1000000);  // exactly 16384 bytes
    EXPECT_EQ(g_pcm.size(), 8u);
    // 8191 samples yield 8 frames and leave 511. The count also shows that the rejected block
    // before it left nothing behind.
    EXPECT_EQ(g_pcm_audio[0].size(), (8191 - 8 * 960) * 2u);

    init_pcm_48k_resampler(0, 8000);
    EXPECT_EQ(g_pcm_audio[0].size(), 0u);
    g_pcm.clear();
    // The second limit is on the output: 1366 x 6 = 8196 exceeds 8192 samples although the input
    // is only 2732 bytes, while 1365 x 6 = 8190 fits.
    push(0, std::vector<int16_t>(1366), 1000000);
    EXPECT_TRUE(logged("pcm 0 resample overflow: in_samples:1366 in_rate:8000 out_rate:48000 expect_out:8196"));
    EXPECT_TRUE(g_pcm.empty());
    push(0, std::vector<int16_t>(1365), 1000000);  // 8190 expected
    EXPECT_EQ(g_pcm.size(), 8u);

    // Groups outside 0..3 are ignored.
    g_pcm.clear();
    g_g711.clear();
    g_log.clear();
    init_pcm_48k_resampler(4, 8000);
    init_pcm_48k_resampler(-1, 8000);
    push(4, std::vector<int16_t>(4000), 1000000);
    push(-1, std::vector<int16_t>(4000), 1000000);
    // The null buffer requires the group number to be checked before any sample is read.
    push_pcm_8k_to_muxer(7, nullptr, 320, 0, 8000);
    EXPECT_TRUE(g_pcm.empty());
    EXPECT_TRUE(g_g711.empty());
    EXPECT_TRUE(g_log.empty());
}

TEST_F(Pcm48kPathTest, InitEmptiesTheRingAndReanchors) {
    // A capture rate of 0 is taken as 48000, as the log line shows.
    init_pcm_48k_resampler(2, 0);
    EXPECT_TRUE(logged("init_pcm_48k_resampler chn:2 ai:48000 -> aenc:48k"));
    push(2, std::vector<int16_t>(1500, 5), 2000000);
    ASSERT_EQ(g_pcm.size(), 1u);
    EXPECT_EQ(g_pcm[0].ts, 2000000u);
    EXPECT_EQ(g_pcm_audio[2].size(), (1499 - 960) * 2u);

    init_pcm_48k_resampler(2, 44100);
    EXPECT_TRUE(logged("init_pcm_48k_resampler chn:2 ai:44100 -> aenc:48k"));
    EXPECT_EQ(g_pcm_resampler[2].input_rate(), 44100u);
    EXPECT_EQ(g_pcm_resampler[2].output_rate(), 48000u);
    EXPECT_EQ(g_pcm_audio[2].size(), 0u);
    // The next frame is stamped with its own block's time, not the old clock.
    push(2, std::vector<int16_t>(1000, 5), 2010000);
    ASSERT_EQ(g_pcm.size(), 2u);
    EXPECT_EQ(g_pcm[1].ts, 2010000u);
}

}  // namespace
