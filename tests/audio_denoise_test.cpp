#include "audio_denoise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<unsigned char> samples(std::initializer_list<int16_t> values) {
    std::vector<unsigned char> out;
    for (int16_t v : values) {
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    return out;
}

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

} // namespace
