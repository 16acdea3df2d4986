// Cutting the fragmented-MP4 byte stream into the initialisation segment and
// whole moof+mdat fragments.
#include "fmp4_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "muxer_sinks.h"

namespace {

struct unit {
    // Holds a copy made by the sink, so the checks do not depend on how long the splitter keeps
    // its buffer.
    std::vector<uint8_t> bytes;
    int kind;
};
// Global because the sink installed in SetUp is a lambda without captures and can reach nothing
// else.
std::vector<unit> units;

// Builds an MP4 box with a big-endian size that counts its own 8-byte header: a payload of 100
// gives 108, stored as 00 00 00 6C.
std::vector<uint8_t> box(const char* type, size_t payload, uint8_t fill) {
    size_t n = payload + 8;
    std::vector<uint8_t> b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
                              uint8_t(type[0]), uint8_t(type[1]), uint8_t(type[2]), uint8_t(type[3])};
    b.insert(b.end(), payload, fill);
    return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The channel number travels inside the opaque pointer argument of the write callback; it is never
// an address.
void write(int channel, const std::vector<uint8_t>& bytes) {
    ffmpeg_fmp4_write(reinterpret_cast<void*>(intptr_t(channel)), const_cast<uint8_t*>(bytes.data()), int(bytes.size()));
}

class Fmp4SplitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        units.clear();
        saved = muxer_sinks_get();
        muxer_sinks_get().fmp4 = [](int, unsigned char* d, int n, int kind) { units.push_back({{d, d + n}, kind}); };
        // A channel takes its first write as the initialisation segment, so state left by another
        // test would change the kind of every unit here.
        fmp4_splitter_reset();
    }
    void TearDown() override {
        muxer_sinks_get() = saved;
        fmp4_splitter_reset();
    }
    muxer_sinks saved{};
    // Total sizes are 232 bytes for init, 3116 for frag1 and 606 for frag2. Each box has its own
    // fill byte, so mixed-up content shows in the comparison.
    const std::vector<uint8_t> init = cat({box("ftyp", 16, 1), box("moov", 200, 2)});
    const std::vector<uint8_t> frag1 = cat({box("moof", 100, 3), box("mdat", 3000, 4)});
    const std::vector<uint8_t> frag2 = cat({box("moof", 90, 5), box("mdat", 500, 6)});
};

TEST_F(Fmp4SplitterTest, FirstWriteIsTheInitialisationSegmentWhole) {
    // The first write is not cut: all 232 + 3116 bytes come out as one unit of kind 3, although a
    // complete fragment is inside.
    write(0, cat({init, frag1}));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].kind, 3);
    EXPECT_EQ(units[0].bytes, cat({init, frag1}));
    write(0, frag2);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].kind, 1);
    EXPECT_EQ(units[1].bytes, frag2);
}

TEST_F(Fmp4SplitterTest, FragmentSplitAcrossWritesIsEmittedOnceComplete) {
    write(1, init);
    std::vector<uint8_t> f = frag1;
    // moof alone, then the mdat in three pieces.
    write(1, std::vector<uint8_t>(f.begin(), f.begin() + 108));
    // Offset 108 is the end of the moof. Stopping at 112 leaves only the size field of the mdat
    // header, so its type is still unknown after this write.
    write(1, std::vector<uint8_t>(f.begin() + 108, f.begin() + 112));
    write(1, std::vector<uint8_t>(f.begin() + 112, f.begin() + 2000));
    EXPECT_EQ(units.size(), 1u);
    write(1, std::vector<uint8_t>(f.begin() + 2000, f.end()));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].bytes, frag1);
}

TEST_F(Fmp4SplitterTest, StrayBytesAndOtherBoxesAreSkipped) {
    write(2, init);
    std::vector<uint8_t> stray = {1, 2, 3, 4, 5, 6, 7, 8};
    // A segment-type box and a moof not followed by its mdat go too.
    std::vector<uint8_t> orphan = cat({box("moof", 8, 9), box("free", 8, 0)});
    write(2, cat({stray, frag1, box("styp", 8, 0), orphan, frag2}));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].bytes, frag1);
    EXPECT_EQ(units[2].bytes, frag2);
}

TEST_F(Fmp4SplitterTest, ResetMidFragmentStartsWithANewInitialisationSegment) {
    write(3, init);
    // Leaves 500 of 3116 bytes pending. The channel reset must drop them and also make the next
    // write count as a first one.
    write(3, std::vector<uint8_t>(frag1.begin(), frag1.begin() + 500));
    fmp4_splitter_reset_chn(3);
    write(3, init);
    write(3, frag2);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].kind, 3);
    EXPECT_EQ(units[2].bytes, frag2);
    // Group resets reach channels 12..15 only.
    fmp4_splitter_reset(3);
    // Channel 3 shares its number with the group but lies outside it, so it keeps its state and
    // this is still an ordinary fragment of kind 1.
    write(3, frag2);
    EXPECT_EQ(units.back().kind, 1);
    write(12, init);
    fmp4_splitter_reset(3);
    write(12, init);
    EXPECT_EQ(units.back().kind, 3);
}

TEST_F(Fmp4SplitterTest, LargeFragmentGrowsTheRing) {
    write(4, init);
    // The mdat payload is 3145728 bytes, and the whole fragment of 3145844 bytes arrives in a
    // single write.
    std::vector<uint8_t> big = cat({box("moof", 100, 3), box("mdat", 3 << 20, 4)});
    write(4, big);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].bytes.size(), big.size());
}

} // namespace
