#include "video_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"

namespace {

constexpr int payload_h264 = 96;
constexpr int payload_h265 = 265;

class VideoCache : public ::testing::Test {
protected:
    void SetUp() override {
        video_cache_clear(-1);
        g_sys.audio_cache = -500;
    }
    void TearDown() override {
        video_cache_clear(-1);
        g_sys.audio_cache = 0;
    }
    // One frame whose single byte is its number; the caller's buffer is
    // overwritten right after, as the pump does.
    bool push(int channel, unsigned char number, unsigned long long ts, axis::shared_buffer& out,
              int payload = payload_h264, int frame_type = 1) {
        buf_[0] = number;
        bool r = get_cached_video(channel, payload, buf_, 1, frame_type, ts, out);
        buf_[0] = 0xee;
        return r;
    }
    unsigned char buf_[1] = {0};
};

TEST_F(VideoCache, HoldsFramesForTheDelay) {
    // 25 fps, 500 ms: frame 0 leaves with frame 13 (520 ms later), 500 ms late.
    axis::shared_buffer out;
    const unsigned long long start = 1000000000ull;
    std::vector<int> released_by;
    for (int n = 0; n < 40; n++) {
        unsigned long long ts = start + 40000ull * n;
        if (!push(3, static_cast<unsigned char>(n), ts, out, payload_h264, n % 10 == 0 ? 2 : 1)) {
            EXPECT_LT(n, 13);
            continue;
        }
        int frame = n - 13;
        ASSERT_GE(frame, 0);
        EXPECT_EQ(out.data()[0], frame); // in order, bytes copied
        EXPECT_EQ(out.length(), 1u);
        EXPECT_EQ(out.pts, start + 40000ull * frame + 500000);
        EXPECT_EQ(out.meta[0], 3);
        EXPECT_EQ(out.meta[1], payload_h264);
        EXPECT_EQ(out.meta[2], frame % 10 == 0 ? 2 : 1); // parameter-set frames too
        EXPECT_EQ(video_cache_size(3), 13u);
        released_by.push_back(n);
    }
    EXPECT_EQ(released_by.front(), 13);
    EXPECT_EQ(video_cache_size(2), 0u); // channels have their own queues
}

TEST_F(VideoCache, LongDelayIsCappedAt300Frames) {
    g_sys.audio_cache = -10000;
    axis::shared_buffer out;
    int first_release = -1;
    for (int n = 0; n < 400; n++) {
        bool r = push(0, static_cast<unsigned char>(n), 16667ull * n, out);
        EXPECT_LE(video_cache_size(0), video_cache_max_frames);
        if (r && first_release < 0) {
            first_release = n;
            EXPECT_EQ(out.data()[0], 0);
            EXPECT_EQ(out.pts, 10000000ull); // still stamped with its due time
        }
    }
    EXPECT_EQ(first_release, 300); // after 5 s, before its due time
}

TEST_F(VideoCache, FirstFrameNeverLeavesByItsOwnCall) {
    for (int ms : {-1, -40, -2000}) {
        SCOPED_TRACE(ms);
        video_cache_clear(-1);
        g_sys.audio_cache = ms;
        axis::shared_buffer out;
        EXPECT_FALSE(push(5, 1, 0, out));
        EXPECT_FALSE(push(6, 1, 123456789, out));
    }
}

TEST_F(VideoCache, UnusedWithoutNegativeSetting) {
    axis::shared_buffer out;
    for (int ms : {0, 300}) {
        g_sys.audio_cache = ms;
        EXPECT_FALSE(push(1, 1, 0, out));
        EXPECT_FALSE(push(1, 2, 10000000, out));
        EXPECT_EQ(video_cache_size(1), 0u);
    }
    g_sys.audio_cache = -500;
    EXPECT_FALSE(push(16, 1, 0, out)); // no such channel
    EXPECT_FALSE(push(-1, 1, 0, out));
}

// Frames queued for an encoder or delay that is gone must never come out.
TEST_F(VideoCache, StaleFramesAreDropped) {
    axis::shared_buffer out;
    push(4, 1, 0, out);
    push(4, 2, 40000, out);
    // The channel's codec changed: the H.264 frames are gone.
    EXPECT_FALSE(push(4, 3, 80000, out, payload_h265));
    EXPECT_EQ(video_cache_size(4), 1u);
    EXPECT_TRUE(push(4, 4, 600000, out, payload_h265));
    EXPECT_EQ(out.data()[0], 3);

    // Another delay: queued frames were due by the old one.
    g_sys.audio_cache = -200;
    EXPECT_FALSE(push(4, 5, 640000, out, payload_h265));
    EXPECT_EQ(video_cache_size(4), 1u);

    // The encoder restarted (or the setting went away and came back).
    push(7, 1, 0, out);
    video_cache_clear(7);
    EXPECT_EQ(video_cache_size(7), 0u);
    EXPECT_EQ(video_cache_size(4), 1u);
    EXPECT_FALSE(push(7, 9, 10000000, out)); // nothing old released
    video_cache_clear(-1);
    EXPECT_EQ(video_cache_size(4), 0u);
}

} // namespace
