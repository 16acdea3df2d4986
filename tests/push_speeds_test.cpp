/*
 * Checks the transfer counters, the rates derived from them, and the XML and log reports built on
 * top. `speed_calc_inc` feeds bytes into a slot of the shared `push_speeds` object chosen by kind,
 * channel and RTMP target, and the reports read those slots back. The fixture clears the counters
 * and RTMP cache statistics before a test and swaps in a clock that moves when `g_now` is changed.
 * The encoder and output switches in `g_group` are not part of that reset.
 */
#include "push_speeds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "log.h"

namespace {

time_t g_now = 1700000000;
time_t test_clock() { return g_now; }

struct line {
    std::string component, text;
};
std::vector<line> g_lines;
// A null component is stored as an empty string, since building a `std::string` from a null
// pointer is undefined.
void capture(int, const char* component, const char* text) { g_lines.push_back({component ? component : "", text}); }

class PushSpeeds : public ::testing::Test {
protected:
    void SetUp() override {
        push_speeds& s = push_speeds::get();
        s.wall_clock = test_clock;
        // The counters belong to one shared object, so totals from an earlier test would otherwise
        // add to the sums checked here.
        for (speed_counter& c : s.pss) c = speed_counter();
        for (auto& row : g_rtmp_cache_stats)
            for (rtmp_cache_stat& st : row) {
                st.cached = 0;
                st.dropped = 0;
            }
        g_now = 1700000000;
    }
    void TearDown() override { push_speeds::get().wall_clock = push_speeds::default_wall_clock; }

    static speed_counter& video(int ch) { return push_speeds::get().pss[push_speeds::video_base + ch]; }
    static speed_counter& frames(int ch) { return push_speeds::get().pss[push_speeds::frame_base + ch]; }
};

TEST_F(PushSpeeds, RateArithmeticUsesIntegerDivisionsOverMoreThanTwoSeconds) {
    // 25 fps of 65536 bytes from t = 1 s: the frame 2.04 s after the first
    // computes the rate over 52 frames: 52*65536 / (2040000*128/1000000 = 261).
    const uint64_t start = 1000000;
    // The 51st frame arrives exactly 2,000,000 µs after the first, which is not yet more than 2 s,
    // so no rate may appear.
    for (int k = 0; k <= 50; ++k) speed_calc_inc(65536, start + k * 40000, 3, SPEED_VIDEO, -1, 1);
    EXPECT_EQ(video(3).rate, 0u) << "no rate until more than 2 s have passed";
    EXPECT_EQ(video(3).rate_time, start);
    speed_calc_inc(65536, start + 51 * 40000, 3, SPEED_VIDEO, -1, 1);
    // Kilobits of 1024 bits are bytes * 8 / 1024, or bytes / 128, which is where the 128 in the
    // divisor comes from. The divisor is cut to 261 before the division, so the expected value
    // must be truncated in the same two steps.
    EXPECT_EQ(video(3).rate, 52u * 65536 / 261);        // 13056 kbit/s
    // A frame weighs 12800 = 128 * 100 here, so the same division by 128 per second leaves frames
    // per second in hundredths.
    EXPECT_EQ(frames(3).rate, 52u * 12800 / 261);       // 2550: 25.50 fps
    // Computing a rate empties the window and moves its start to the current frame, while `total`
    // keeps growing.
    EXPECT_EQ(video(3).window, 0u);
    EXPECT_EQ(video(3).rate_time, start + 51 * 40000);
    EXPECT_EQ(video(3).total, 52u * 65536);
    EXPECT_EQ(frames(3).total, 52u * speed_frame_units);

    // Exactly 2 s later is not "more than 2 s": the rate stays.
    speed_calc_inc(1000, start + 51 * 40000 + 2000000, 3, SPEED_VIDEO, -1, 1);
    EXPECT_EQ(video(3).rate, 52u * 65536 / 261);
    EXPECT_EQ(video(3).window, 1000u);
}

TEST_F(PushSpeeds, ParameterSetsCountBytesButNoFrame) {
    // Kind 2 adds its 40 bytes to the video total, 40 + 9000 = 9040, but the frame counter moves
    // for the second call alone.
    speed_calc_inc(40, 5000000, 0, SPEED_VIDEO, -1, 2);
    speed_calc_inc(9000, 5000000, 0, SPEED_VIDEO, -1, 1);
    EXPECT_EQ(video(0).total, 9040u);
    EXPECT_EQ(frames(0).total, speed_frame_units);
}

TEST_F(PushSpeeds, ClockGoingBackRestartsTheWindowWithoutARate) {
    speed_calc_inc(100, 9000000, 1, SPEED_SRT, -1, 0);
    // Time jumps from 9 s back to 4 s. Subtracting these unsigned times would wrap to a huge
    // elapsed time, so the window start moves to 4 s instead; the bytes already gathered stay,
    // giving 200.
    speed_calc_inc(100, 4000000, 1, SPEED_SRT, -1, 0);
    speed_counter& c = push_speeds::get().pss[push_speeds::srt_base + 1];
    EXPECT_EQ(c.rate_time, 4000000u);
    EXPECT_EQ(c.rate, 0u);
    EXPECT_EQ(c.window, 200u);
}

TEST_F(PushSpeeds, KindsPickTheirCountersAndZeroCallClears) {
    speed_calc_inc(10, 1000000, 4, SPEED_RTMP, 2, 0);
    speed_calc_inc(20, 1000000, 4, SPEED_SRT, -1, 0);
    speed_calc_inc(30, 1000000, 4, SPEED_HLS, -1, 0);
    push_speeds& s = push_speeds::get();
    // RTMP slots are channel * 3 + target, so channel 4, target 2 is slot 14; SRT starts at 48 and
    // HLS at 64.
    EXPECT_EQ(s.pss[4 * 3 + 2].total, 10u);
    EXPECT_EQ(s.pss[48 + 4].total, 20u);
    EXPECT_EQ(s.pss[64 + 4].total, 30u);
    // Out-of-range channel or target and unknown kinds change nothing.
    speed_calc_inc(10, 1000000, 16, SPEED_SRT, -1, 0);
    speed_calc_inc(10, 1000000, 4, SPEED_RTMP, 3, 0);
    speed_calc_inc(10, 1000000, 4, 7, -1, 0);
    // The sum over the whole array stays at 10 + 20 + 30 = 60, so the rejected calls did not spill
    // into a neighbouring slot either.
    uint64_t sum = 0;
    for (speed_counter& c : s.pss) sum += c.total;
    EXPECT_EQ(sum, 60u);

    s.pss[4 * 3 + 2].rate = 77;
    // Zero bytes together with time 0 is a reset request for the selected counter, not an empty
    // sample. The rate was set by hand above to show that it is cleared too.
    speed_calc_inc(0, 0, 4, SPEED_RTMP, 2, 0);
    EXPECT_EQ(s.pss[4 * 3 + 2].total, 0u);
    EXPECT_EQ(s.pss[4 * 3 + 2].rate, 0u);
    EXPECT_EQ(s.pss[4 * 3 + 2].rate_time, 0u);

    // Time 0 with bytes means the wall clock in microseconds.
    speed_calc_inc(0, 0, 4, SPEED_HLS, -1, 0);
    // The HLS counter was just cleared, so this call opens a new window and its start reveals the
    // time that was substituted.
    speed_calc_inc(5, 0, 4, SPEED_HLS, -1, 0);
    EXPECT_EQ(s.pss[64 + 4].rate_time, static_cast<uint64_t>(g_now) * 1000000u);
}

TEST_F(PushSpeeds, ShownRateFallsToZeroAfterThreeStillSeconds) {
    speed_counter c;
    c.rate = 500;
    c.total = 10;
    EXPECT_EQ(speed_shown_rate(c, 100), 500u);  // first report sees a change
    EXPECT_EQ(c.seen_time, 100u);
    EXPECT_EQ(speed_shown_rate(c, 102), 500u);
    // The total last changed at 100, so 102 is within the limit and 103 reaches the three seconds.
    EXPECT_EQ(speed_shown_rate(c, 103), 0u);
    EXPECT_EQ(c.rate, 500u) << "the rate itself keeps its last value";
    c.total = 11;
    // A changed total brings the stored rate back at once, which works because `speed_shown_rate`
    // hides the rate without erasing it.
    EXPECT_EQ(speed_shown_rate(c, 200), 500u);
    EXPECT_EQ(c.seen_time, 200u);
    EXPECT_EQ(c.seen_total, 11u);
}

TEST_F(PushSpeeds, SpeedsXmlLayoutAndStaleStreams) {
    video(5).rate = 1234;
    video(5).total = 99999;
    frames(5).rate = 2550;
    frames(5).total = 51 * speed_frame_units;
    push_speeds::get().pss[push_speeds::rtmp_base + 5 * 3 + 1].rate = 800;
    std::stringstream out;
    out << "<head/>";
    std::string xml = speeds_xml(out);
    // `rfind` with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "starts with". The returned text includes what the caller had already written to the stream.
    EXPECT_EQ(xml.rfind("<head/><stream_speeds>\r\n<stream id='0'>\r\n<push_speed>0</push_speed>\r\n", 0), 0u);
    EXPECT_NE(xml.find("<stream id='5'>\r\n<push_speed>1234</push_speed>\r\n<total_size>99999</total_size>\r\n"
                       "</stream>\r\n"),
              std::string::npos);
    EXPECT_NE(xml.find("<stream id='5'>\r\n<fps>25.50</fps>\r\n<total_frames>51</total_frames>\r\n</stream>\r\n"),
              std::string::npos);
    EXPECT_NE(xml.find("<fps>0.00</fps>"), std::string::npos);
    EXPECT_NE(xml.find("<stream id='5' rtmp_index='1'>\r\n<push_speed>800</push_speed>\r\n<total_size>0</total_size>"),
              std::string::npos);
    EXPECT_NE(xml.find("</rtmp_push_speeds>\r\n<srt_push_speeds>\r\n"), std::string::npos);
    EXPECT_NE(xml.find("</srt_push_speeds>\r\n<hls_push_speeds>\r\n"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 20), "</hls_push_speeds>\r\n");
    size_t entries = 0;
    for (size_t p = 0; (p = xml.find("<stream id=", p)) != std::string::npos; ++p) ++entries;
    // The terms are 16 stream speeds, 16 frame rates, 16 * 3 = 48 RTMP targets, 16 SRT and 16 HLS
    // entries, so idle channels are listed as well.
    EXPECT_EQ(entries, 16u + 16u + 48u + 16u + 16u);
    // The caller's stream keeps its own number formatting.
    out << 1.5;
    // The frame rates are printed with two decimals; if that format leaked into the caller's
    // stream, this would end in "1.50".
    EXPECT_EQ(out.str().substr(out.str().size() - 3), "1.5");

    // Nothing moved for 3 s: the shown rates drop to 0, the totals stay.
    g_now += 3;
    std::stringstream later;
    xml = speeds_xml(later);
    EXPECT_NE(xml.find("<stream id='5'>\r\n<push_speed>0</push_speed>\r\n<total_size>99999</total_size>"),
              std::string::npos);
    EXPECT_NE(xml.find("<stream id='5'>\r\n<fps>0.00</fps>\r\n<total_frames>51</total_frames>"), std::string::npos);
}

TEST_F(PushSpeeds, RtmpCacheStatistics) {
    rtmp_cache_on_change(2, 1, 17);
    // Changes store the current packet count, whereas drops accumulate: 5 + 1 + 0 = 6.
    rtmp_cache_on_drop(2, 1, 5);
    rtmp_cache_on_drop(2, 1, 1);
    rtmp_cache_on_drop(2, 1, 0);
    rtmp_cache_on_change(16, 0, 9);
    rtmp_cache_on_change(2, 3, 9);
    rtmp_cache_on_drop(-1, 0, 4);
    std::stringstream out;
    std::string xml = rtmp_cache_xml(out);
    EXPECT_EQ(xml.rfind("<rtmp_cache_stats>\r\n<stream id='0' rtmp_index='0'>\r\n<cached_packets>0</cached_packets>", 0),
              0u);
    EXPECT_NE(xml.find("<stream id='2' rtmp_index='1'>\r\n<cached_packets>17</cached_packets>\r\n"
                       "<dropped_packets>6</dropped_packets>\r\n</stream>\r\n"),
              std::string::npos);
    // The value 9 was passed with a bad channel or target, so finding it would mean an ignored
    // call had been stored.
    EXPECT_EQ(xml.find("<cached_packets>9</cached_packets>"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 21), "</rtmp_cache_stats>\r\n");
    // A count of -1 resets the drop counter instead of being added to it.
    rtmp_cache_on_drop(2, 1, -1);
    EXPECT_EQ(g_rtmp_cache_stats[2][1].dropped.load(), 0u);
}

TEST_F(PushSpeeds, StreamClocksIgnoreOutOfRangeIndexes) {
    set_video_ts_now(15, 111);
    set_video_ts_now(16, 222);
    set_video_ts_now(-1, 333);
    set_audio_ts_now(15, 444);
    set_audio_ts_cal(3, 555);
    set_audio_ts_cal(16, 666);
    EXPECT_EQ(g_video_ts[15].load(), 111u);
    EXPECT_EQ(g_audio_ts[15].load(), 444u);
    EXPECT_EQ(g_audio_cal_ts[3].load(), 555u);
    // Scans the 16 slots for the rejected values, in case a bad index was clamped or wrapped onto
    // a valid one.
    for (int i = 0; i < 16; ++i) {
        EXPECT_NE(g_video_ts[i].load(), 222u);
        EXPECT_NE(g_video_ts[i].load(), 333u);
        EXPECT_NE(g_audio_cal_ts[i].load(), 666u);
    }
}

TEST_F(PushSpeeds, StatusLinesForRunningStreamsAndEnabledOutputs) {
    // Other code may have left switches on in these globals, and a leftover one would add lines to
    // the exact count expected below.
    for (group_par& g : g_group)
        for (stream_par& s : g.stream) {
            s.venc_enable = 0;
            s.venc_no_use = 0;
            for (uint32_t& e : s.rtmp_publish_enable) e = 0;
            s.srt_publish_enable = 0;
            s.hls_publish_enable = 0;
        }
    g_group[1].stream[2].venc_enable = 1;  // channel 6 runs
    g_group[0].stream[1].venc_enable = 1;  // channel 1 has an encoder but no output
    // This flag suppresses the line for channel 1 although its encoder is enabled.
    g_group[0].stream[1].venc_no_use = 1;
    g_group[2].stream[1].rtmp_publish_enable[2] = 1;  // channel 9, target 2
    g_group[3].stream[3].srt_publish_enable = 1;      // channel 15
    g_group[0].stream[0].hls_publish_enable = 1;      // channel 0

    video(6).rate = 4000;
    video(6).total = 123456;
    frames(6).rate = 2997;
    frames(6).total = 300 * speed_frame_units;
    push_speeds::get().pss[9 * 3 + 2].rate = 512;
    push_speeds::get().pss[9 * 3 + 2].total = 700;
    g_rtmp_cache_stats[9][2].cached = 4;
    g_rtmp_cache_stats[9][2].dropped = 2;

    g_lines.clear();
    set_log_sink(capture);
    speeds_log();
    set_log_sink(nullptr);

    // Lines come grouped by kind, with streams first, then RTMP, SRT and HLS, not by channel
    // number. The rate 2997 is shown as 29.97.
    std::vector<std::string> expected = {
        "speed stream[6]: push=4000kbps total=123456 fps=29.97 frame_total=300",
        "speed rtmp[9][2]: push=512kbps total=700 cache=4 drop=2 status=",
        "speed srt[15]: push=0kbps total=0 status=",
        "speed hls[0]: push=0kbps total=0 status=",
    };
    ASSERT_EQ(g_lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_lines[i].component, "status");
        const std::string& text = g_lines[i].text;
        // A substring match, so text before the level tag and after `status=` is left unchecked.
        EXPECT_NE(text.find("[info ] status: " + expected[i]), std::string::npos) << text;
    }
}

} // namespace
