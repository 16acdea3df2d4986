/*
 * Checks how captured and encoded media are routed to their consumers by swapping the junction's
 * receiver table for recorders. A push function is called with a frame, the recorders append one
 * entry per receiver call to g_calls, and the test compares names, order, arguments and data
 * addresses. Addresses matter because frames are meant to be handed on without copying. The
 * recorders have no captures, so the call list, the delay cache script and the board answers are
 * globals; they and the g_sys and g_group settings are shared by all tests and are prepared in
 * SetUp.
 */
#include "frame_junction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "push_speeds.h"
#include "video_cache.h"

namespace {

// One receiver call as the recorders saw it.
struct call {
    std::string what;
    int a = 0, b = 0, c = 0;  // channel/group, stream/payload, track/frame type/kind
    // Kept only to compare addresses, which shows whether a receiver got the original buffer. The
    // bytes behind it may be gone by the time of the check.
    const unsigned char* data = nullptr;
    unsigned long len = 0;
    unsigned long long pts = 0;
    unsigned int rate = 0;
    long use_count = 0;  // shared copies alive when a buffer was handed over
    bool operator==(const std::string& w) const { return what == w; }
};
std::vector<call> g_calls;

// Delay cache script: answers in order, releasing `g_released` when yes.
std::vector<bool> g_cache_answers;
// Dereferenced only when the script answers yes, so a test that queues a true must point this at a
// living buffer first.
axis::shared_buffer* g_released = nullptr;
bool g_fpga = false;
bool g_led[4] = {};

// Covers the fields common to most receivers. Recorders that also need rate or use_count fill them
// in on g_calls.back() right after this call.
void rec(const char* what, int a, int b, int c, const unsigned char* d, unsigned long len, unsigned long long pts) {
    call x;
    x.what = what;
    x.a = a;
    x.b = b;
    x.c = c;
    x.data = d;
    x.len = len;
    x.pts = pts;
    g_calls.push_back(x);
}

// Most entries only record. The exceptions steer the code under test: get_cached_video answers
// from the script, PushAudio passes the frame on, and is_fpga and is_video_led_on return the
// globals without leaving an entry that would disturb the order checks.
junction_receivers recorders() {
    junction_receivers r;
    r.get_cached_video = [](int ch, int pt, unsigned char* d, unsigned long len, int ft, unsigned long long pts,
                            axis::shared_buffer& out) {
        rec("cache", ch, pt, ft, d, len, pts);
        // An empty script means no, so a test that turns the delay on without queuing answers sees
        // its frames held back.
        bool yes = !g_cache_answers.empty() && g_cache_answers.front();
        if (!g_cache_answers.empty()) g_cache_answers.erase(g_cache_answers.begin());
        if (yes) out = *g_released;
        return yes;
    };
    r.map_static_osd = [] { rec("static_osd", 0, 0, 0, nullptr, 0, 0); };
    r.map_dynamic_osd = [](int g, int s) { rec("dynamic_osd", g, s, 0, nullptr, 0, 0); };
    r.push_h26x_to_muxer = [](int ch, int pt, unsigned char* d, unsigned long len, int ft, unsigned long long pts) {
        rec("h26x", ch, pt, ft, d, len, pts);
    };
    r.push_h26x_to_private_muxer = [](int ch, int pt, unsigned char* d, unsigned long len, int ft,
                                      unsigned long long pts) { rec("h26x_private", ch, pt, ft, d, len, pts); };
    r.push_mjpeg_to_muxer = [](int ch, int pt, unsigned char* d, unsigned long len, int ft, unsigned long long pts) {
        rec("mjpeg", ch, pt, ft, d, len, pts);
    };
    r.http_jpg_send = [](int ch, unsigned char* d, unsigned long len) { rec("http_jpg", ch, 0, 0, d, len, 0); };
    r.PushAudio = [](axis::shared_buffer& f) {
        rec("PushAudio", f.meta[0], 0, 0, f.data(), f.length(), f.pts);
        // Continues into the real push_audio_x4, so a test that starts at push_audio runs the
        // whole audio path. Tests that call push_audio_x4 directly get no PushAudio entry.
        return push_audio_x4(f);
    };
    r.is_fpga = [] { return g_fpga; };
    r.is_video_led_on = [](int g) { return g_led[g]; };
    r.audio_preprocess_check = [](int ch, int samples, int rate, int dn, int dn_db, int agc, int agc_dbfs, int) {
        call x;
        x.what = "preprocess_check";
        x.a = ch;
        x.b = samples;
        x.c = rate;
        // Packs four settings into one number so that a single comparison covers them: denoise 1
        // at 15 dB with AGC 1 at -3 gives 1000000 + 150000 + 1000 - 3 = 1150997.
        x.rate = static_cast<unsigned>(dn * 1000000 + dn_db * 10000 + agc * 1000 + agc_dbfs);
        g_calls.push_back(x);
    };
    r.audio_preprocess = [](int ch, short* s) {
        rec("preprocess", ch, 0, 0, reinterpret_cast<unsigned char*>(s), 0, 0);
        return 0;
    };
    r.adjust_vol = [](unsigned char* d, unsigned long len, int db) { rec("adjust_vol", db, 0, 0, d, len, 0); };
    r.push_audio_to_sync = [](axis::shared_buffer& f) {
        rec("sync", f.meta[0], 0, 0, f.data(), f.length(), f.pts);
        // Must be read during the call, because extra shared copies made for the handover may be
        // released as soon as it returns. The buffer comes in by reference, so the recorder adds
        // no count of its own.
        g_calls.back().use_count = f.use_count();
    };
    r.push_audio_to_pcm_48k_resampler = [](int g, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("resampler", g, 0, 0, d, len, pts);
    };
    r.push_aac_to_muxer = [](int g, int s, int t, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("aac", g, s, t, d, len, pts);
    };
    r.push_mp3_to_muxer = [](int g, int s, int t, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("mp3", g, s, t, d, len, pts);
    };
    r.push_mp2_to_muxer = [](int g, int s, int t, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("mp2", g, s, t, d, len, pts);
    };
    r.push_ac3_to_muxer = [](int g, int s, int t, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("ac3", g, s, t, d, len, pts);
    };
    r.push_opus_to_muxer = [](int g, int s, int t, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("opus", g, s, t, d, len, pts);
    };
    r.push_g711_to_muxer = [](int g, unsigned char* d, unsigned long len, unsigned long long pts) {
        rec("g711", g, 0, 0, d, len, pts);
    };
    r.push_audio_to_private_muxer = [](int g, int s, unsigned char* d, unsigned long len, unsigned long long pts,
                                       unsigned char kind, unsigned int rate) {
        rec("audio_private", g, s, kind, d, len, pts);
        g_calls.back().rate = rate;
    };
    r.http_ts_send = [](int ch, unsigned char* d, unsigned long len) { rec("http_ts", ch, 0, 0, d, len, 0); };
    r.push_ts_to_muxer = [](int ch, unsigned char* d, unsigned long len) { rec("ts_muxer", ch, 0, 0, d, len, 0); };
    r.push_ts_to_file = [](int ch, unsigned char* d, int len) {
        rec("ts_file", ch, 0, 0, d, static_cast<unsigned long>(len), 0);
    };
    r.http_fmp4_send = [](int ch, unsigned char* d, unsigned long len, int kind) {
        rec("http_fmp4", ch, 0, kind, d, len, 0);
    };
    r.push_fmp4_to_file = [](int ch, unsigned char* d, int len, int kind) {
        rec("fmp4_file", ch, 0, kind, d, static_cast<unsigned long>(len), 0);
    };
    r.push_rtp_ts_to_muxer = [](int ch, unsigned char* d, unsigned long len) { rec("rtp_ts", ch, 0, 0, d, len, 0); };
    r.http_flv_send = [](int ch, unsigned char* d, unsigned long len, int kind) {
        rec("http_flv", ch, 0, kind, d, len, 0);
    };
    r.rtmp_flv_send = [](int ch, unsigned char* d, int len, int kind) {
        rec("rtmp_flv", ch, 0, kind, d, static_cast<unsigned long>(len), 0);
    };
    r.http_hls_send = [](int ch, axis::shared_buffer& s) { rec("http_hls", ch, 0, 0, s.data(), s.length(), 0); };
    r.push_hls_to_muxer = [](int ch, axis::shared_buffer& s) { rec("hls_muxer", ch, 0, 0, s.data(), s.length(), 0); };
    r.push_private_to_muxer = [](int ch, unsigned char* d, unsigned long len) {
        rec("private_muxer", ch, 0, 0, d, len, 0);
    };
    return r;
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const call& c : g_calls) out.push_back(c.what);
    return out;
}

class FrameJunction : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is global, so the previous one is saved here and put back in TearDown;
        // otherwise later tests would keep calling the recorders.
        saved_ = junction_receivers_get();
        junction_receivers_get() = recorders();
        g_calls.clear();
        g_cache_answers.clear();
        g_fpga = false;
        for (bool& l : g_led) l = false;
        g_sys.debug_off_stream = 0;
        g_sys.video_only = 0;
        g_sys.audio_cache = 0;
        g_sys.file_record_type = 0;
        g_sys.no_sig_type = 0;
        // Neutral settings: first source, no channel mixing, no level processing. A test then
        // changes only the values it is about.
        for (group_par& g : g_group) {
            g.aenc_input = 0;
            g.audio_left_right = 0;
            g.ai_samplerate = 48000;
            g.denoise_enable = 0;
            g.denoise_db = 15;
            g.agc_enable = 0;
            g.agc_dbfs = -3;
            g.digital_vol_db = 0;
        }
        // Tests compare absolute totals from the shared counters, for example 1530 bytes on
        // channel 7, so all sixteen channels get this call before each test.
        for (int ch = 0; ch < 16; ++ch) speed_calc_inc(0, 0, ch, SPEED_VIDEO, -1, 0);
    }
    void TearDown() override { junction_receivers_get() = saved_; }

    // A captured PCM frame of 1024 samples.
    static axis::shared_buffer pcm(int channel, unsigned long long pts = 5000, unsigned char fill = 0x10) {
        axis::shared_buffer f;
        // 1024 samples of 16 bits, one channel, make 2048 bytes. The channel id travels in
        // meta[0], which is where the junction reads it and later renumbers it.
        f.resize(2048);
        memset(f.data(), fill, 2048);
        f.meta[0] = channel;
        f.meta[1] = 50;
        f.pts = pts;
        return f;
    }

    junction_receivers saved_;
};

TEST_F(FrameJunction, VideoRoutesByPayloadAndFrameTypeWithoutCopying) {
    struct {
        int channel, payload_type, frame_type;
        std::vector<std::string> expected;
    } cases[] = {
        {5, 96, 2, {"static_osd", "dynamic_osd", "h26x", "h26x_private"}},
        {5, 96, 1, {"dynamic_osd", "h26x", "h26x_private"}},
        {14, 265, 0, {"dynamic_osd", "h26x", "h26x_private"}},
        {14, 265, 10, {"dynamic_osd", "h26x", "h26x_private"}},
        {3, 1002, 1, {"mjpeg", "http_jpg"}},
        {3, 1002, 2, {"mjpeg", "http_jpg"}},
    };
    unsigned char frame[64] = {0, 0, 0, 1, 0x65};
    // Frame type 2 is the only one that also refreshes the static overlay, and payload 1002 goes
    // to the MJPEG receivers without any overlay call, whatever its frame type.
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "pt " << t.payload_type << " ft " << t.frame_type);
        g_calls.clear();
        push_video(t.channel, t.payload_type, frame, sizeof(frame), t.frame_type, 123456);
        ASSERT_EQ(names(), t.expected);
        for (const call& c : g_calls) {
            if (c.what == "dynamic_osd") {
                // Overlay calls get group and stream instead of the channel: channel 14 becomes
                // group 3, stream 2, and channel 5 becomes group 1, stream 1.
                EXPECT_EQ(c.a, t.channel / 4);
                EXPECT_EQ(c.b, t.channel % 4);
            } else if (c.what != "static_osd") {
                EXPECT_EQ(c.a, t.channel);
                EXPECT_EQ(c.data, frame) << c.what << " got a copy";
                EXPECT_EQ(c.len, sizeof(frame));
            }
            if (c.what == "h26x" || c.what == "h26x_private" || c.what == "mjpeg") {
                EXPECT_EQ(c.b, t.payload_type);
                EXPECT_EQ(c.c, t.frame_type);
                EXPECT_EQ(c.pts, 123456u);
            }
        }
    }
    EXPECT_EQ(g_video_ts[14].load(), 123456u);
}

TEST_F(FrameJunction, DebugSwitchDropsEverythingAndFreezesStatistics) {
    unsigned char frame[100] = {};
    push_video(2, 96, frame, sizeof(frame), 1, 1000000);
    // The first push was made with the switch off, so this total is a real baseline and the
    // comparison below can tell frozen from never counted.
    uint64_t total = push_speeds::get().pss[push_speeds::video_base + 2].total;
    g_calls.clear();

    g_sys.debug_off_stream = 1;
    push_video(2, 96, frame, sizeof(frame), 1, 9000000);
    axis::shared_buffer f = pcm(4, 777);
    EXPECT_EQ(push_audio(f), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(push_speeds::get().pss[push_speeds::video_base + 2].total, total);
    EXPECT_EQ(g_video_ts[2].load(), 1000000u);
    // A timestamp that no other push in these tests uses, so finding it would mean that the
    // dropped frame still touched the clock.
    EXPECT_NE(g_audio_ts[4].load(), 777u);
}

TEST_F(FrameJunction, VideoCountsBytesAndFramesButNotParameterSetsAsFrames) {
    unsigned char frame[1000] = {};
    // Frame type 2 carries parameter sets: its 30 bytes count, but it is not a frame. The result
    // is 30 + 1000 + 500 = 1530 bytes and two frames, each worth speed_frame_units.
    push_video(7, 96, frame, 30, 2, 1000000);
    push_video(7, 96, frame, 1000, 1, 1000000);
    push_video(7, 96, frame, 500, 0, 1040000);
    const speed_counter& bytes = push_speeds::get().pss[push_speeds::video_base + 7];
    const speed_counter& frames = push_speeds::get().pss[push_speeds::frame_base + 7];
    EXPECT_EQ(bytes.total, 1530u);
    EXPECT_EQ(frames.total, 2 * speed_frame_units);
}

TEST_F(FrameJunction, DelayCacheReplacesTheFrameButNotItsStatistics) {
    unsigned char incoming[10] = {1};
    axis::shared_buffer released;
    // The released frame differs from the incoming one in payload type, frame type, timestamp,
    // length and address, so each check below tells which of the two was forwarded.
    released.assign("\x00\x00\x00\x01\x67", 5);
    released.meta[0] = 9;
    released.meta[1] = 265;
    released.meta[2] = 2;
    released.pts = 4500000;
    // Points at a local buffer, which outlives the pushes of this test. Later tests do not read
    // it, because SetUp empties the answer script.
    g_released = &released;

    // audio_cache 0 or positive: the cache is never asked.
    g_sys.audio_cache = 200;
    push_video(9, 96, incoming, sizeof(incoming), 1, 4000000);
    EXPECT_EQ(names(), (std::vector<std::string>{"dynamic_osd", "h26x", "h26x_private"}));

    g_sys.audio_cache = -500;
    g_calls.clear();
    // The first frame is held back and the second push gets a buffer released. A no must end the
    // push, with no receiver called after the cache.
    g_cache_answers = {false, true};
    push_video(9, 96, incoming, sizeof(incoming), 1, 4040000);
    EXPECT_EQ(names(), (std::vector<std::string>{"cache"}));

    g_calls.clear();
    // Pushed as payload 96, type 0, yet the static overlay is refreshed: routing follows the
    // released frame, which is payload 265, type 2.
    push_video(9, 96, incoming, sizeof(incoming), 0, 4080000);
    ASSERT_EQ(names(), (std::vector<std::string>{"cache", "static_osd", "dynamic_osd", "h26x", "h26x_private"}));
    const call& cache = g_calls[0];
    EXPECT_EQ(cache.data, incoming);
    EXPECT_EQ(cache.pts, 4080000u);
    const call& h = g_calls[3];
    EXPECT_EQ(h.b, 265);
    EXPECT_EQ(h.c, 2);
    EXPECT_EQ(h.pts, 4500000u);
    EXPECT_EQ(h.data, released.data());
    EXPECT_EQ(h.len, 5u);
    // Statistics and the clock follow the frames as they arrived.
    EXPECT_EQ(g_video_ts[9].load(), 4080000u);
    // Three arrivals of 10 bytes make 30. Counting the released 5-byte frame instead would give
    // 25.
    EXPECT_EQ(push_speeds::get().pss[push_speeds::video_base + 9].total, 30u);
}

TEST_F(FrameJunction, DelayOffEmptiesTheRealCacheSoOldFramesNeverReturn) {
    // Only the cache entry goes back to the real function; the other receivers stay recorders, so
    // nothing leaves the test.
    junction_receivers_get().get_cached_video = junction_default_receivers().get_cached_video;
    unsigned char frame[8] = {0, 0, 0, 1, 0x65};
    g_sys.audio_cache = -500;
    for (int i = 0; i < 3; ++i) push_video(5, 96, frame, sizeof(frame), 0, 1000000 + i * 40000);
    EXPECT_GT(video_cache_size(5), 0u);
    g_sys.audio_cache = 0;
    // The push with the delay switched off is what empties the channel; no separate clear call is
    // made before the size is checked.
    push_video(5, 96, frame, sizeof(frame), 0, 1200000);
    EXPECT_EQ(video_cache_size(5), 0u);
    // The real cache is outside the fixture and is not restored by TearDown, so the test empties
    // it itself.
    video_cache_clear(-1);
}

TEST_F(FrameJunction, PushAudioRecordsArrivalIdAndHonoursVideoOnly) {
    axis::shared_buffer f = pcm(9, 42000);
    push_audio(f);
    // The clock is kept under the id as it arrived. Id 9 belongs to the second source, which is
    // not selected here, and its arrival is still noted.
    EXPECT_EQ(g_audio_ts[9].load(), 42000u);
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls[0].what, "PushAudio");
    EXPECT_EQ(g_calls[0].a, 9);

    g_calls.clear();
    g_sys.video_only = 1;
    axis::shared_buffer h = pcm(3, 43000);
    EXPECT_EQ(push_audio(h), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_NE(g_audio_ts[3].load(), 43000u);
    unsigned char frame[8] = {};
    // Shows that video_only stops audio alone and that the empty call list above was not caused by
    // a general stop.
    push_video(0, 96, frame, 8, 1, 1000);
    EXPECT_FALSE(g_calls.empty());
}

TEST_F(FrameJunction, SourceSelectionAndRenumbering) {
    // (aenc_input, arriving id) -> renumbered id reaching the sessions, or -1.
    struct {
        uint32_t aenc_input;
        int id;
        int expected;
    } cases[] = {
        {0, 0, 0}, {0, 7, 7}, {0, 8, -1}, {0, 15, -1},
        {2, 3, 3}, {2, 9, -1},
        {1, 0, -1}, {1, 7, -1}, {1, 8, 0}, {1, 13, 5}, {1, 15, 7},
        {3, 5, -1}, {3, 10, 2},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "aenc_input " << t.aenc_input << " id " << t.id);
        // Set on all groups, so the outcome depends on the arriving id and not on which group's
        // setting is looked up.
        for (group_par& g : g_group) g.aenc_input = t.aenc_input;
        g_calls.clear();
        axis::shared_buffer f = pcm(t.id);
        EXPECT_EQ(push_audio_x4(f), 0);
        int reached = -1;
        for (const call& c : g_calls)
            if (c.what == "sync") reached = c.a;
        EXPECT_EQ(reached, t.expected);
        if (t.expected >= 0) {
            // The new number is written into the caller's own buffer, so after the call meta[0] no
            // longer holds the arriving id.
            EXPECT_EQ(f.meta[0], t.expected);
        }
    }
}

TEST_F(FrameJunction, FpgaDropsAudioOfGroupsWithoutSignal) {
    // Group 1 (ids 2 and 3); only FPGA boards, only no_sig_type 0 with aenc_input 0.
    struct {
        bool fpga;
        uint32_t no_sig_type, aenc_input;
        bool led, passes;
    } cases[] = {
        {true, 0, 0, false, false}, {true, 0, 0, true, true},  {false, 0, 0, false, true},
        {true, 1, 0, false, true},  {true, 0, 2, false, true}, {true, 2, 2, false, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "fpga " << t.fpga << " no_sig_type " << t.no_sig_type << " input "
                                        << t.aenc_input << " led " << t.led);
        g_fpga = t.fpga;
        g_sys.no_sig_type = t.no_sig_type;
        g_group[1].aenc_input = t.aenc_input;
        g_led[1] = t.led;
        g_led[0] = !t.led;  // the other group's indicator must not matter
        g_calls.clear();
        axis::shared_buffer f = pcm(2);
        push_audio_x4(f);
        bool reached = false;
        for (const call& c : g_calls) reached |= c.what == "sync";
        EXPECT_EQ(reached, t.passes);
    }
}

TEST_F(FrameJunction, LevelProcessingCallPointsAndOrder) {
    struct {
        int32_t denoise, agc;
        uint32_t rate;
        bool preprocessed;
    } cases[] = {
        {0, 0, 48000, false}, {1, 0, 48000, true}, {0, 1, 8000, true}, {1, 1, 7999, false}, {1, 0, 16000, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "denoise " << t.denoise << " agc " << t.agc << " rate " << t.rate);
        group_par& g = g_group[2];
        g.denoise_enable = t.denoise;
        g.agc_enable = t.agc;
        g.ai_samplerate = t.rate;
        g.digital_vol_db = -6;
        g_calls.clear();
        axis::shared_buffer f = pcm(5);  // group 2, right side
        push_audio_x4(f);
        // Volume is adjusted before the sessions and the resampler see the samples, so both get
        // the final level. The resampler is called because id 5 is the right side of its pair.
        std::vector<std::string> expected = {"adjust_vol", "sync", "resampler"};
        // Preprocessing goes in front, so noise reduction and gain control work on samples whose
        // digital volume is still untouched.
        if (t.preprocessed) expected.insert(expected.begin(), {"preprocess_check", "preprocess"});
        ASSERT_EQ(names(), expected);
        if (t.preprocessed) {
            const call& chk = g_calls[0];
            EXPECT_EQ(chk.a, 5);
            EXPECT_EQ(chk.b, 1024);
            EXPECT_EQ(chk.c, static_cast<int>(t.rate));
            EXPECT_EQ(chk.rate, static_cast<unsigned>(t.denoise * 1000000 + 15 * 10000 + t.agc * 1000 - 3));
            EXPECT_EQ(g_calls[1].data, f.data());
        }
        // The two preprocessing entries shift the volume call from index 0 to index 2.
        const call& vol = g_calls[t.preprocessed ? 2 : 0];
        EXPECT_EQ(vol.a, -6);
        EXPECT_EQ(vol.data, f.data());
        EXPECT_EQ(vol.len, 2048u);
    }
}

TEST_F(FrameJunction, SecondSourceMuteTurnsEverySampleToMinusOne) {
    // Value 3 selects the second source like 1 does, but silences it. Id 9 becomes 1 and so falls
    // under group 0.
    g_group[0].aenc_input = 3;
    axis::shared_buffer f = pcm(9, 5000, 0x22);
    push_audio_x4(f);
    // Two 0xFF bytes form the 16-bit sample -1. The frame was filled with 0x22, so any byte the
    // mute missed would show.
    for (uint64_t i = 0; i < f.length(); ++i) ASSERT_EQ(f.data()[i], 0xFF) << i;

    // The same source without the mute: the samples must pass unchanged, which ties the overwrite
    // to value 3.
    g_group[0].aenc_input = 1;
    axis::shared_buffer h = pcm(9, 5000, 0x22);
    push_audio_x4(h);
    EXPECT_EQ(h.data()[0], 0x22);
}

TEST_F(FrameJunction, ChannelModesShareOneFrameAndFeedTheResamplerOncePerPair) {
    // Group 3: left id 6, right id 7.
    struct {
        uint32_t mode;
        int id;
        std::vector<int> sync_ids;  // ids reaching the sessions, in order
        bool resampled;
    } cases[] = {
        {0, 6, {6}, false},    {0, 7, {7}, true},     {1, 6, {6, 7}, true}, {1, 7, {}, false},
        {2, 6, {}, false},     {2, 7, {6, 7}, true},  {5, 7, {7}, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << t.mode << " id " << t.id);
        g_group[3].audio_left_right = t.mode;
        g_calls.clear();
        axis::shared_buffer f = pcm(t.id, 777000);
        push_audio_x4(f);
        std::vector<int> ids;
        int resampled = 0;
        for (const call& c : g_calls) {
            if (c.what == "sync") {
                ids.push_back(c.a);
                EXPECT_EQ(c.data, f.data()) << "samples were copied";
                EXPECT_EQ(c.pts, 777000u);
                // When one frame serves both ids, the two handovers must share the samples. A
                // count of at least 2 together with the unchanged address rules out a deep copy.
                if (t.sync_ids.size() == 2) {
                    EXPECT_GE(c.use_count, 2) << "not a shared copy";
                }
            }
            if (c.what == "resampler") {
                ++resampled;
                EXPECT_EQ(c.a, 3);
                EXPECT_EQ(c.data, f.data());
                EXPECT_EQ(c.len, 2048u);
                EXPECT_EQ(c.pts, 777000u);
            }
        }
        EXPECT_EQ(ids, t.sync_ids);
        // Per pair of frames the resampler runs once: in each of the modes 0, 1 and 2 exactly one
        // of the two ids triggers it.
        EXPECT_EQ(resampled, t.resampled ? 1 : 0);
        if (!t.resampled) continue;
        // The resampler comes after the sessions.
        EXPECT_EQ(g_calls.back().what, "resampler");
    }
}

TEST_F(FrameJunction, EncodedAudioGoesToItsMuxerAndMainTrackToPrivateFormat) {
    using cb = void (*)(int, int, int, unsigned char*, unsigned long, unsigned long long);
    struct {
        cb fn;
        const char* receiver;
        int kind;
    } cases[] = {
        {push_audio_aac, "aac", 111}, {push_audio_mp3, "mp3", 113}, {push_audio_mp2, "mp2", 112},
        {push_audio_ac3, "ac3", 114}, {push_audio_opus, "opus", 115},
    };
    unsigned char frame[20] = {};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.receiver);
        for (int track : {0, 1}) {
            g_calls.clear();
            t.fn(2, -1, track, frame, sizeof(frame), 99);
            std::vector<std::string> expected = {t.receiver};
            // Track 0 is the main track and the only one that is also sent in the private format;
            // track 1 stops at its own muxer.
            if (track == 0) expected.push_back("audio_private");
            ASSERT_EQ(names(), expected);
            EXPECT_EQ(g_calls[0].a, 2);
            EXPECT_EQ(g_calls[0].b, -1);
            EXPECT_EQ(g_calls[0].c, track);
            EXPECT_EQ(g_calls[0].data, frame);
            if (track == 0) {
                EXPECT_EQ(g_calls[1].b, -1);
                EXPECT_EQ(g_calls[1].c, t.kind);
                // These five callbacks have no sample rate parameter, so the private muxer gets 0.
                // The G.711 callback below does have one and passes its 8000 on.
                EXPECT_EQ(g_calls[1].rate, 0u);
                EXPECT_EQ(g_calls[1].data, frame);
            }
        }
    }
    g_calls.clear();
    // This callback takes neither stream nor track, so the private muxer always gets a call here,
    // with -1 as the stream.
    push_audio_g711(1, frame, 160, 555, 8000);
    ASSERT_EQ(names(), (std::vector<std::string>{"g711", "audio_private"}));
    EXPECT_EQ(g_calls[1].a, 1);
    EXPECT_EQ(g_calls[1].b, -1);
    EXPECT_EQ(g_calls[1].c, 110);
    EXPECT_EQ(g_calls[1].rate, 8000u);
    EXPECT_EQ(g_calls[1].pts, 555u);
}

TEST_F(FrameJunction, DistributorsCallTheirReceiversInOrder) {
    unsigned char unit[188] = {0x47};
    struct {
        uint32_t record_type;
        bool null_data;
        std::vector<std::string> ts, fmp4;
    } cases[] = {
        {0, false, {"http_ts", "ts_muxer", "ts_file"}, {"http_fmp4"}},
        {0, true, {"ts_file"}, {}},
        {9, false, {"http_ts", "ts_muxer"}, {"http_fmp4", "fmp4_file"}},
        {9, true, {}, {"fmp4_file"}},
        {3, false, {"http_ts", "ts_muxer"}, {"http_fmp4"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "record type " << t.record_type << " null " << t.null_data);
        g_sys.file_record_type = t.record_type;
        // The length stays 188 even for null data, and the checks below expect the file writer to
        // get both values unchanged.
        unsigned char* d = t.null_data ? nullptr : unit;
        g_calls.clear();
        push_ts_stream(6, d, 188);
        EXPECT_EQ(names(), t.ts);
        for (const call& c : g_calls) {
            EXPECT_EQ(c.a, 6);
            EXPECT_EQ(c.data, d);
            EXPECT_EQ(c.len, 188u);
        }
        g_calls.clear();
        push_fmp4_stream(6, d, 188, 3);
        EXPECT_EQ(names(), t.fmp4);
        // The kind is passed through untouched to each receiver that is called, including the file
        // writer when the data is null.
        for (const call& c : g_calls) EXPECT_EQ(c.c, 3);
    }

    g_calls.clear();
    push_flv_stream(11, unit, 100, 1);
    push_rtp_ts_stream(12, unit, 50);
    push_private_stream(13, unit, 40);
    // Wrapped in a shared buffer because HLS receivers take the segment itself. Both must report
    // the address of this one, so neither is handed a copy.
    axis::shared_buffer segment(unit, 188);
    push_hls_stream(14, segment);
    // The channels differ from call to call, and the HTTP receiver comes before the RTMP one for
    // FLV and before the muxer for HLS.
    ASSERT_EQ(names(), (std::vector<std::string>{"http_flv", "rtmp_flv", "rtp_ts", "private_muxer", "http_hls",
                                                 "hls_muxer"}));
    EXPECT_EQ(g_calls[1].c, 1);
    EXPECT_EQ(g_calls[1].len, 100u);
    EXPECT_EQ(g_calls[2].a, 12);
    EXPECT_EQ(g_calls[3].len, 40u);
    EXPECT_EQ(g_calls[4].data, segment.data());
    EXPECT_EQ(g_calls[5].data, segment.data());
}

} // namespace
