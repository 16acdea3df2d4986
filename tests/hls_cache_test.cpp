// The HLS segment cache: playlist window and text, the delay list, the memory
// guard with a scripted memory reading, and the master playlist.
#include "hls_cache.h"

#include <gtest/gtest.h>

#include <sstream>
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

TEST_F(hls_cache_test, playlist_names_the_window_by_the_first_segments_number) {
    hls_cache c(7);
    EXPECT_EQ(c.playlist(), "");
    for (uint64_t i = 1; i <= 5; ++i) c.push_buffer(segment(i, 188, i == 5 ? 1999999 : 3000000));
    EXPECT_EQ(c.playlist(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:103\n#EXT-X-TARGETDURATION:3\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-02T03:04:03.000+0800\n#EXTINF:3.000,\n7_3.ts\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-02T03:04:04.000+0800\n#EXTINF:3.000,\n7_4.ts\n"
                            "#EXT-X-PROGRAM-DATE-TIME:2026-01-02T03:04:05.000+0800\n#EXTINF:2.000,\n7_5.ts\n");
    EXPECT_EQ(c.media_sequence(), 105);
    axis::shared_buffer out;
    ASSERT_TRUE(c.get_buffer(out, 5));
    EXPECT_EQ(out.meta[3], 1999999);
    EXPECT_EQ(c.list_size(), 3u);
}

// A segment that left the playlist is served for its duration and that of
// the longest playlist that listed it, counted in the stream time pushed
// since; then it goes.
TEST_F(hls_cache_test, departed_segments_stay_for_their_duration_and_their_playlists) {
    hls_cache c(2);
    // Segment 1 lasts 2 s and was listed in playlists of at most 6 s: it
    // stays 8 s after it left (at the push of segment 4).
    for (uint64_t i = 1; i <= 4; ++i) c.push_buffer(segment(i));
    axis::shared_buffer out;
    for (uint64_t i = 5; i <= 7; ++i) {
        c.push_buffer(segment(i));
        EXPECT_TRUE(c.get_buffer(out, 1)) << "after segment " << i;
    }
    c.push_buffer(segment(8));
    EXPECT_FALSE(c.get_buffer(out, 1));
    EXPECT_TRUE(c.get_buffer(out, 2));
    EXPECT_EQ(c.delay_list_size(), 4u);
    EXPECT_EQ(c.cached_size(), 7u * 188);
}

// The target duration covers every segment listed and never changes within
// a playlist: a segment longer than the target, a changed cut time, and the
// last long segment leaving each begin a new playlist, which lists only what
// comes from then on, numbered on. A new muxer's first segment carries a
// discontinuity, counted once it leaves the playlist.
TEST_F(hls_cache_test, a_target_that_must_change_begins_a_new_playlist) {
    hls_cache c(6);
    struct step {
        uint32_t cut;
        int32_t us;
        bool new_muxer;
        const char* head;   // media sequence, discontinuity sequence and target lines
        const char* listed; // the segments listed, by stamp
    } steps[] = {
        {2, 2000000, false, "MEDIA-SEQUENCE:101 TARGETDURATION:3", "1"},
        {2, 2000000, false, "MEDIA-SEQUENCE:101 TARGETDURATION:3", "1 2"},
        {2, 2000000, false, "MEDIA-SEQUENCE:101 TARGETDURATION:3", "1 2 3"},
        {2, 3999989, false, "MEDIA-SEQUENCE:104 TARGETDURATION:4", "4"}, // two GOPs under load
        {2, 2000000, false, "MEDIA-SEQUENCE:104 TARGETDURATION:4", "4 5"},
        {2, 2000000, false, "MEDIA-SEQUENCE:104 TARGETDURATION:4", "4 5 6"},
        {2, 2000000, false, "MEDIA-SEQUENCE:107 TARGETDURATION:3", "7"},       // nothing listed needs 4 any more
        {8, 8000000, false, "MEDIA-SEQUENCE:108 TARGETDURATION:9", "8"},       // cut time 2 -> 8
        {8, 8000000, true, "MEDIA-SEQUENCE:108 TARGETDURATION:9", "8 +9"},     // the pipeline started again
        {2, 5000000, false, "MEDIA-SEQUENCE:108 TARGETDURATION:9", "8 +9 10"}, // cut time 8 -> 2: still the old one's
        {2, 2000000, false, "MEDIA-SEQUENCE:109 TARGETDURATION:9", "+9 10 11"},
        {2, 2000000, false, "MEDIA-SEQUENCE:112 DISCONTINUITY-SEQUENCE:1 TARGETDURATION:3", "12"},
    };
    uint64_t stamp = 0;
    for (const step& k : steps) {
        g_sys.hls_splitter_time = k.cut;
        axis::shared_buffer s = segment(++stamp, 188, k.us);
        s.meta[4] = k.new_muxer ? 1 : 0;
        c.push_buffer(s);
        // The head's lines without "#EXT-X-", the segments by stamp, "+"
        // before one that follows a discontinuity.
        std::string head, listed, mark;
        std::istringstream in(c.playlist());
        for (std::string l; std::getline(in, l);) {
            if (l == "#EXT-X-DISCONTINUITY") {
                mark = "+";
            } else if (l.compare(0, 13, "#EXT-X-MEDIA-") == 0 || l.compare(0, 16, "#EXT-X-DISCONTIN") == 0 ||
                       l.compare(0, 15, "#EXT-X-TARGETDU") == 0) {
                head += (head.empty() ? "" : " ") + l.substr(7);
            } else if (!l.empty() && l[0] != '#') {
                listed += (listed.empty() ? "" : " ") + mark + l.substr(2, l.size() - 5);
                mark.clear();
            }
        }
        EXPECT_EQ(head, k.head) << c.playlist();
        EXPECT_EQ(listed, k.listed) << c.playlist();
    }
}

// Each segment is listed with its own duration; the target covers it.
TEST_F(hls_cache_test, extinf_is_each_segment_duration_and_the_target_covers_it) {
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
        {80, 5, 2}, // at the threshold: nothing dropped
        {79, 5, 0}, // delay list gone, 79 + 8 >= 50 keeps the playlist
        {41, 2, 0}, // 41 + 8 = 49: at least 10 MiB more go, three 4 MiB segments
        {10, 0, 0}, // 10 + 8 = 18: 32 MiB wanted, everything goes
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
        // The first segment listed names the sequence.
        std::string p = c.playlist();
        EXPECT_NE(p.find("#EXT-X-MEDIA-SEQUENCE:" + std::to_string(108 - k.list) + "\n"), std::string::npos) << p;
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
