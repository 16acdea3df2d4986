// Collecting HLS segments per channel and their cut times.
#include "hls_splitter.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "muxer_sinks.h"
#include "tz.h"

namespace {

struct segment {
    int channel;
    axis::shared_buffer seg;
};
// The sink lambda captures nothing, so what it receives has to go to namespace scope; SetUp
// empties the vector before each test.
std::vector<segment> segments;

// The channel number travels in the callback's opaque pointer, and const is cast away only because
// the callback takes a mutable pointer.
void write(int channel, const std::vector<uint8_t>& b) {
    ffmpeg_hls_write(reinterpret_cast<void*>(intptr_t(channel)), const_cast<uint8_t*>(b.data()), int(b.size()));
}
// A null buffer means a cut: the last argument is then the duration, not a byte count.
void end(int channel, int duration) { ffmpeg_hls_write(reinterpret_cast<void*>(intptr_t(channel)), nullptr, duration); }

class HlsSplitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        segments.clear();
        // Saved before the hook is replaced, so that TearDown can put back the sinks found here.
        saved = muxer_sinks_get();
        muxer_sinks_get().hls = [](int ch, axis::shared_buffer& s) { segments.push_back({ch, s}); };
        hls_splitter_reset();
        saved_tz = get_sys_time_zone_minutes();
    }
    void TearDown() override {
        muxer_sinks_get() = saved;
        set_sys_time_zone_minutes(saved_tz);
        hls_splitter_reset();
    }
    muxer_sinks saved{};
    int saved_tz = 0;
};

TEST_F(HlsSplitterTest, SegmentsCarryTheirBytesDurationAndTimes) {
    std::vector<uint8_t> a(188 * 3, 0x47), b(188 * 2, 0x11);
    write(0, a);
    write(1, b);
    write(0, a);
    // Read after the writes and before the cuts, so the pts check shows that a segment's time
    // comes from its cut, not from its first bytes.
    uint64_t before = microsecond();
    end(0, 2000000);
    end(1, 3000000);
    end(1, 2500000);  // nothing collected since
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].channel, 0);
    // Two writes of 564 bytes give 1128; the 376 bytes of channel 1 written in between stay out.
    EXPECT_EQ(segments[0].seg.size(), 2 * a.size());
    EXPECT_EQ(segments[0].seg.meta[3], 2000000);
    EXPECT_GE(segments[0].seg.pts, before);
    EXPECT_FALSE(segments[0].seg.text1.empty());
    EXPECT_EQ(segments[1].seg.size(), b.size());
    EXPECT_EQ(segments[1].seg.data()[0], 0x11);
    EXPECT_EQ(segments[2].seg.size(), 0u);
    EXPECT_EQ(segments[2].seg.meta[3], 2500000);
}

// A reset discards a partial segment, and the next segment, the first of a
// new muxer, is marked as such.
TEST_F(HlsSplitterTest, ResetDiscardsAPartialSegmentAndMarksTheNext) {
    // The reset in SetUp marks this empty segment. The mark is used up by one cut, so after the
    // second reset the ten-byte segment has 1 and the next one 0.
    end(5, 1);
    write(5, std::vector<uint8_t>(100, 1));
    hls_splitter_reset(1);
    write(5, std::vector<uint8_t>(10, 2));
    end(5, 1);
    end(5, 1);
    end(4, 1);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].seg.meta[4], 1);
    EXPECT_EQ(segments[1].seg.size(), 10u);
    EXPECT_EQ(segments[1].seg.meta[4], 1);
    EXPECT_EQ(segments[2].seg.meta[4], 0);
    EXPECT_EQ(segments[3].seg.meta[4], 1); // reset with its group
}

TEST_F(HlsSplitterTest, LargeSegmentGrowsTheRing) {
    std::vector<uint8_t> big(2 << 20, 0x47);
    write(2, big);
    end(2, 1);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].seg.size(), big.size());
}

TEST_F(HlsSplitterTest, TimeTextCarriesTheConfiguredOffset) {
    // 210 minutes are three hours and a half, hence "-0330"; 480 further down give "+0800".
    set_sys_time_zone_minutes(-210);
    time_t now = time(nullptr);
    std::string t = hls_time_with_ms_gmt();
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}-0330)"))) << t;
    // Local time is UTC shifted by the offset.
    time_t local = now - 210 * 60;
    struct tm tm_local;
    gmtime_r(&local, &tm_local);
    char hm[8];
    snprintf(hm, sizeof hm, "%02d:%02d", tm_local.tm_hour, tm_local.tm_min);
    // Characters 0 to 9 are the date and 10 is the T, so 11 to 15 are hour and minute.
    EXPECT_EQ(t.substr(11, 5), hm) << t;
    set_sys_time_zone_minutes(480);
    t = hls_time_with_ms_gmt();
    EXPECT_EQ(t.substr(t.size() - 5), "+0800");
}

} // namespace
