// The HLS segment cache: playlist window and text, the delay list, the memory
// guard with a scripted memory reading, and the master playlist.
#include "hls_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "shell.h"
#include "support/box_process.h"

namespace {

axis::shared_buffer segment(uint64_t stamp, uint64_t bytes = 188, int32_t duration_us = 2000000) {
    axis::shared_buffer s;
    s.resize(bytes);
    s.meta[3] = duration_us;
    s.pts = stamp;
    s.text1 = "2026-01-02T03:04:0" + std::to_string(stamp % 10) + ".000+0800";
    return s;
}

int g_available_kb = 1 << 22;
int scripted_memory() { return g_available_kb; }

class hls_cache_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        g_sys.hls_buffer_number = 3;
        g_sys.hls_splitter_time = 2;
        g_available_kb = 1 << 22;  // 4 GiB: the guard stays out of the way
        hls_cache_set_memory_source(scripted_memory);
        shell_clear_journal();
    }
    void TearDown() override { hls_cache_set_memory_source(nullptr); }
};

TEST_F(hls_cache_test, playlist_names_the_window_and_the_delay_list_serves_one_more) {
    hls_cache c(7);
    EXPECT_EQ(c.playlist(), "");
    for (uint64_t i = 1; i <= 5; ++i) c.push_buffer(segment(i, 188, i == 5 ? 1999999 : 3000000));
    EXPECT_EQ(c.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:105\n#EXT-X-TARGETDURATION:3\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-02T03:04:03.000+0800\n#EXTINF:3.000,\n7_3.ts\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-02T03:04:04.000+0800\n#EXTINF:3.000,\n7_4.ts\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-02T03:04:05.000+0800\n#EXTINF:2.000,\n7_5.ts\n");
    axis::shared_buffer out;
    EXPECT_TRUE(c.get_buffer(out, 2));  // just left the playlist
    EXPECT_EQ(out.pts, 2u);
    EXPECT_FALSE(c.get_buffer(out, 1));
    ASSERT_TRUE(c.get_buffer(out, 5));
    EXPECT_EQ(out.meta[3], 1999999);
    EXPECT_EQ(c.list_size(), 3u);
    EXPECT_EQ(c.delay_list_size(), 1u);
    EXPECT_EQ(c.cached_size(), 4u * 188);
}

// Each segment is listed with its own duration; the target duration covers
// the longest, rounded, and never shrinks while the playlist lives.
TEST_F(hls_cache_test, extinf_is_each_segment_duration_and_the_target_covers_the_longest) {
    struct {
        int32_t us;
        const char* extinf;
        const char* target;
    } cases[] = {
        {3999989, "#EXTINF:4.000,", "#EXT-X-TARGETDURATION:4"}, // a 2 s GOP under a 3 s cut: two GOPs
        {6033000, "#EXTINF:6.033,", "#EXT-X-TARGETDURATION:6"},
        {2000000, "#EXTINF:2.000,", "#EXT-X-TARGETDURATION:6"},
        {7600000, "#EXTINF:7.600,", "#EXT-X-TARGETDURATION:8"},
    };
    hls_cache c(6);
    uint64_t stamp = 1;
    for (const auto& k : cases) {
        c.push_buffer(segment(stamp++, 188, k.us));
        const std::string list = c.playlist();
        EXPECT_NE(list.find(std::string(k.extinf) + "\n6_" + std::to_string(stamp - 1) + ".ts\n"), std::string::npos)
            << list;
        EXPECT_NE(list.find(std::string(k.target) + "\n"), std::string::npos) << list;
    }
}

TEST_F(hls_cache_test, segments_are_shared_not_copied) {
    hls_cache c(0);
    axis::shared_buffer s = segment(42);
    c.push_buffer(s);
    axis::shared_buffer out;
    ASSERT_TRUE(c.get_buffer(out, 42));
    EXPECT_EQ(out.data(), s.data());
}

// Low memory drops the delay list, then the oldest playlist segments; the
// guard only reads the memory figure and never runs a command.
TEST_F(hls_cache_test, memory_guard_thresholds) {
    constexpr uint64_t mib = 1048576;
    struct {
        int available_mib;
        size_t list, delay;
    } cases[] = {
        {80, 5, 1},  // at the threshold: nothing dropped
        {79, 5, 0},  // delay list gone, 79 + 4 >= 50 keeps the playlist
        {45, 2, 0},  // 45 + 4 = 49: at least 10 MiB more go, three 4 MiB segments
        {10, 0, 0},  // 10 + 4 = 14: 36 MiB wanted, everything goes
    };
    for (const auto& k : cases) {
        g_sys.hls_buffer_number = 5;
        g_available_kb = 1 << 22;
        hls_cache c(3);
        for (uint64_t i = 1; i <= 6; ++i) c.push_buffer(segment(i, 4 * mib));
        ASSERT_EQ(c.list_size(), 5u);
        ASSERT_EQ(c.delay_list_size(), 1u);
        g_available_kb = k.available_mib * 1024;
        c.push_buffer(segment(7, 4 * mib));
        EXPECT_EQ(c.list_size(), k.list) << k.available_mib;
        EXPECT_EQ(c.delay_list_size(), k.delay) << k.available_mib;
        EXPECT_EQ(c.cached_size(), (k.list + k.delay) * 4 * mib) << k.available_mib;
        EXPECT_EQ(c.media_sequence(), 107);
        std::string p = c.playlist();
        EXPECT_NE(p.find("#EXT-X-MEDIA-SEQUENCE:107\n"), std::string::npos);
        if (k.list) {
            EXPECT_NE(p.find("3_7.ts\n"), std::string::npos) << k.available_mib;
        }
    }
    EXPECT_TRUE(shell_journal().empty());
}

TEST_F(hls_cache_test, master_playlist_lists_each_enabled_hls_output) {
    for (auto& g : g_group)
        for (auto& s : g.stream) s.http_hls_enable = s.http_hls_fmp4_enable = 0;
    EXPECT_EQ(get_index_m3u8(), "");

    stream_par& a = g_group[0].stream[1];
    a.http_hls_enable = 1;
    a.http_hls_fmp4_enable = 1;
    a.http_hls_uri = "/a.m3u8";
    a.http_hls_fmp4_uri = "/af.m3u8";
    a.venc_bitrate = 4000;
    a.venc_width = 1280;
    a.venc_height = 720;
    stream_par& b = g_group[2].stream[0];
    b.http_hls_fmp4_enable = 1;
    b.http_hls_fmp4_uri = "/b.m3u8";
    b.venc_bitrate = 500;
    b.venc_width = 320;
    b.venc_height = 180;
    EXPECT_EQ(get_index_m3u8(),
              "#EXTM3U\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720\n/a.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1280x720\n/af.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=320x180\n/b.m3u8\n");
    a.http_hls_enable = a.http_hls_fmp4_enable = b.http_hls_fmp4_enable = 0;
}

} // namespace
