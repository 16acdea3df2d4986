#include "muxer_manager.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "frame_junction.h"
#include "liteav/trtc_cloud.h"
#include "log.h"
#include "output_links.h"
#include "push_speeds.h"
#include "support/box_process.h"
#include "support/group_settings.h"
#include "support/log_capture.h"
#include "support/media_fixture.h"
#include "support/udp_receiver.h"
#include "thread_registry.h"

// A heap that refuses one allocation on demand: while g_fail_malloc_of
// holds a size, the next malloc of exactly that size fails (and disarms).
// The sanitizers bring their own allocator, so their builds go without.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BOX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BOX_TEST_SANITIZED 1
#endif
#endif
#ifndef BOX_TEST_SANITIZED
#define BOX_TEST_FAILING_MALLOC 1
std::atomic<size_t> g_fail_malloc_of{0};
extern "C" void* __libc_malloc(size_t n);
extern "C" void* malloc(size_t n) {
    size_t armed = n;
    if (n != 0 && g_fail_malloc_of.load(std::memory_order_relaxed) == n &&
        g_fail_malloc_of.compare_exchange_strong(armed, 0))
        return nullptr;
    return __libc_malloc(n);
}
#endif

namespace {

bool logged(const std::string& text) { return count_captured(text) > 0; }

// ffprobe's status reading `url` (its stream entries into *out) while 30 fps
// H.264 goes into muxer channel `channel` until ffprobe ends: a client that
// binds late on a busy machine still gets whole seconds of stream, and a
// datagram lost while it starts costs nothing.
int probe_while_pushing(int channel, const std::string& entries, const std::string& url, std::string* out) {
    int status = -1;
    std::atomic<bool> done{false};
    std::thread client([&] {
        status = run_client("ffprobe -v error -show_entries stream=" + entries + " -of compact '" + url +
                                "?timeout=20000000'",
                            out, 60);
        done = true;
    });
    video_options vo;
    vo.frames = 60;
    vo.gop = 15;
    vo.fps = 30;
    auto frames = make_video_frames(vo);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t round = 0; !done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(70); ++round)
        for (auto& f : frames) {
            if (done) break;
            push_h26x_to_muxer(channel, 96, f.data.data(), f.data.size(), f.frame_type, f.pts + round * 2000000);
            usleep(2000);
        }
    client.join();
    return status;
}

struct rtsp_packet {
    int channel;
    unsigned char second;
};
std::vector<rtsp_packet> g_rtsp;
// Indicator calls; the publish threads make them, so under a lock.
std::mutex g_leds_mutex;
std::vector<std::pair<int, bool>> g_leds;

std::vector<std::pair<int, bool>> leds() {
    std::lock_guard<std::mutex> lock(g_leds_mutex);
    return g_leds;
}

void reset_stream(stream_par& s) {
    disable_stream_outputs(s);
    s.venc_codec = 96;
    s.venc_width = 1280;
    s.venc_height = 720;
    s.venc_framerate = 30;
    s.venc_bitrate = 4000;
    s.venc_ts_muxrate = 0;
    s.ts_audio_track_count = 1;
}

class muxer_manager_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        saved_links_ = output_links_get();
        output_links_get().push_rtp_to_rtsp = [](int ch, bool, unsigned char* d, unsigned long) {
            g_rtsp.push_back({ch, d[1]});
        };
        output_links_get().rtmp_led = [](int ch, bool on) {
            std::lock_guard<std::mutex> lock(g_leds_mutex);
            g_leds.emplace_back(ch, on);
        };
        g_rtsp.clear();
        {
            std::lock_guard<std::mutex> lock(g_leds_mutex);
            g_leds.clear();
        }
        capture_log();
        g_sys.rtp_multicast = 0;
        g_sys.ts_over_rtsp = 0;
        g_sys.audio_only = 0;
        g_sys.video_only = 0;
        g_sys.ts_once = 7;
        for (auto& g : g_group) {
            g.aenc_codec = 0;
            g.aenc_samplerate = 48000;
            g.aenc_bitrate = 128000;
            g.aenc_input = 0;
            g.ai_samplerate = 48000;
            g.rtsp_g711 = g.rtsp_g711_mu = g.rtsp_g711_8k = 0;
            g.gb28181_enable = 0;
            for (auto& s : g.stream) reset_stream(s);
        }
        clear_queues();
    }
    void TearDown() override {
        set_log_sink(nullptr);
        output_links_get() = saved_links_;
        clear_queues();
    }
    static void clear_queues() {
        for (int ch = 0; ch < 16; ++ch) {
            channel_outputs& o = muxer_manager::get().outputs(ch);
            for (int k = 0; k < 3; ++k) {
                o.rtmp_queue[k].clear();
                rtmp_cache_on_drop(ch, k, -1);
            }
            o.srt_queue.clear();
            o.hls_queue.clear();
            o.trtc_queue.clear();
            o.whip_queue.clear();
            o.p2p_ws_queue.clear();
            o.icecast_queue.clear();
        }
    }
    static void fill(frame_queue& q, size_t n) {
        for (size_t i = 0; i < n; ++i) q.push_back(axis::shared_buffer());
    }
    // Configures one container output's audio codec (outputs stay unopened).
    static void set_audio_codec(sync_muxer& m, int codec) {
        muxer_par p;
        p.enable = 1;
        p.audio_codec = codec;
        m.set_config(p);
    }
    output_links saved_links_;
};

unsigned char g_frame[64] = {0, 0, 0, 1, 0x65, 1, 2, 3};

TEST_F(muxer_manager_test, queue_limits_accept_at_one_below_and_drop_at_the_limit) {
    frame_queue q;
    for (auto limit : {frame_queue_limit, srt_queue_limit, hls_queue_limit}) {
        q.clear();
        fill(q, limit - 1);
        EXPECT_TRUE(push_limited(q, axis::shared_buffer(), limit)) << limit;
        EXPECT_EQ(q.size(), limit);
        EXPECT_FALSE(push_limited(q, axis::shared_buffer(), limit)) << limit;
        EXPECT_EQ(q.size(), limit);
    }
    EXPECT_EQ(frame_queue_limit, 500u);
    EXPECT_EQ(srt_queue_limit, 300u);
    EXPECT_EQ(hls_queue_limit, 30u);
}

TEST_F(muxer_manager_test, video_fan_out_to_queued_outputs_respects_each_limit) {
    stream_par& st = g_group[1].stream[1];  // channel 5
    st.rtmp_publish_enable[0] = st.rtmp_publish_enable[1] = st.rtmp_publish_enable[2] = 1;
    st.trtc_publish_enable = st.whip_publish_enable = 1;
    channel_outputs& o = muxer_manager::get().outputs(5);
    fill(o.rtmp_queue[0], 499);
    fill(o.rtmp_queue[1], 500);
    fill(o.trtc_queue, 499);
    fill(o.whip_queue, 500);
    push_h26x_to_muxer(5, 96, g_frame, sizeof(g_frame), 1, 777);
    EXPECT_EQ(o.rtmp_queue[0].size(), 500u);
    EXPECT_EQ(o.rtmp_queue[1].size(), 500u);
    EXPECT_EQ(o.rtmp_queue[2].size(), 1u);
    EXPECT_EQ(g_rtmp_cache_stats[5][1].dropped.load(), 1u);
    EXPECT_EQ(g_rtmp_cache_stats[5][0].dropped.load(), 0u);
    EXPECT_EQ(g_rtmp_cache_stats[5][2].cached, 1u);
    EXPECT_EQ(o.trtc_queue.size(), 500u);
    EXPECT_EQ(o.whip_queue.size(), 500u);

    // The three targets share one copy; the others get their own.
    axis::shared_buffer last0 = o.rtmp_queue[0].items.back();
    axis::shared_buffer last2 = o.rtmp_queue[2].items.back();
    EXPECT_EQ(last0.data(), last2.data());
    EXPECT_EQ(last2.meta[0], 5);
    EXPECT_EQ(last2.meta[1], 0);
    EXPECT_EQ(last2.meta[2], 1);
    EXPECT_EQ(last2.pts, 777u);
    axis::shared_buffer trtc = o.trtc_queue.items.back();
    EXPECT_NE(trtc.data(), last0.data());
    EXPECT_EQ(trtc.meta[1], 96);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(trtc.data()), trtc.length()),
              std::string(reinterpret_cast<char*>(g_frame), sizeof(g_frame)));
}

// The Icecast output is written by its own thread: the pump only queues the
// parameter sets that open it and the MP3 frames it carries, never pictures.
TEST_F(muxer_manager_test, icecast_fan_out_queues_parameter_sets_and_mp3_only) {
    g_group[1].aenc_codec = ACODEC_MP3;
    stream_par& st = g_group[1].stream[2]; // channel 6
    st.icecast_publish_enable = 1;
    channel_outputs& o = muxer_manager::get().outputs(6);
    set_audio_codec(o.icecast, ACODEC_MP3);
    for (int type : {2, 1, 0, 0}) push_h26x_to_muxer(6, 96, g_frame, sizeof(g_frame), type, 1000 + type);
    ASSERT_EQ(o.icecast_queue.size(), 1u);
    EXPECT_EQ(o.icecast_queue.items.front().meta[2], 2);
    unsigned char mp3[] = {0xff, 0xfb, 0x90, 0x64};
    push_mp3_to_muxer(1, -1, 0, mp3, sizeof(mp3), 5000);
    push_aac_to_muxer(1, -1, 0, mp3, sizeof(mp3), 5001);
    push_mp3_to_muxer(1, -1, 1, mp3, sizeof(mp3), 5002); // a second track goes to MPEG-TS only
    ASSERT_EQ(o.icecast_queue.size(), 2u);
    const axis::shared_buffer& a = o.icecast_queue.items.back();
    EXPECT_EQ(a.meta[0], 6);
    EXPECT_EQ(a.meta[2], 3);
    EXPECT_EQ(a.pts, 5000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data()), a.length()), std::string(reinterpret_cast<char*>(mp3), 4));
    // Full at 500: dropped, the pump goes on.
    fill(o.icecast_queue, 498);
    push_mp3_to_muxer(1, 2, 0, mp3, sizeof(mp3), 6000);
    push_h26x_to_muxer(6, 96, g_frame, sizeof(g_frame), 2, 6001);
    EXPECT_EQ(o.icecast_queue.size(), 500u);
    EXPECT_EQ(get_icecast_status(6), -1);
    // Other streams of the group without Icecast queue nothing.
    EXPECT_TRUE(muxer_manager::get().outputs(4).icecast_queue.empty());
}

TEST_F(muxer_manager_test, only_channels_zero_and_one_turn_the_publish_indicator_off) {
    for (int ch = 0; ch < 16; ++ch) push_h26x_to_muxer(ch, 96, g_frame, sizeof(g_frame), 0, 1);
    std::vector<std::pair<int, bool>> calls = leds();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(0, false));
    EXPECT_EQ(calls[1], std::make_pair(1, false));
}

TEST_F(muxer_manager_test, audio_codec_matching_table) {
    struct row {
        int output, frame;
        bool match;
    } rows[] = {
        {0, 0, true},  {1, 0, true},  {2, 0, true},  {4, 0, false}, {6, 0, false}, {8, 0, false},
        {9, 0, false}, {10, 0, false}, {4, 4, true}, {0, 4, false}, {6, 6, true},  {0, 6, false},
        {7, 7, true},  {10, 10, true}, {0, 10, false}, {8, 8, true},
    };
    for (const row& r : rows) EXPECT_EQ(audio_codec_matches(r.output, r.frame), r.match) << r.output << "/" << r.frame;
}

TEST_F(muxer_manager_test, audio_fan_out_to_rtmp_follows_the_flv_codec) {
    // Stream 2 of group 0 publishes to target 0; its FLV output carries `flv`.
    struct row {
        const char* what;
        int flv_codec;
        void (*push)(int, int, int, unsigned char*, unsigned long, unsigned long long);
        int track;
        size_t queued;
    } rows[] = {
        {"aac to aac", 0, push_aac_to_muxer, 0, 1},
        {"aac to he-aac", 2, push_aac_to_muxer, 0, 1},
        {"aac to g711 group", 8, push_aac_to_muxer, 0, 0},
        {"mp3 to mp3", 4, push_mp3_to_muxer, 0, 1},
        {"mp3 to aac", 0, push_mp3_to_muxer, 0, 0},
        {"mp2 never", 6, push_mp2_to_muxer, 0, 0},
        {"ac3 never", 7, push_ac3_to_muxer, 0, 0},
        {"opus never", 10, push_opus_to_muxer, 0, 0},
        {"second track only to ts", 0, push_aac_to_muxer, 2, 0},
    };
    g_group[0].stream[2].rtmp_publish_enable[0] = 1;
    channel_outputs& o = muxer_manager::get().outputs(2);
    for (const row& r : rows) {
        o.rtmp_queue[0].clear();
        set_audio_codec(o.flv, r.flv_codec);
        r.push(0, -1, r.track, g_frame, 16, 42);
        EXPECT_EQ(o.rtmp_queue[0].size(), r.queued) << r.what;
        if (r.queued) {
            axis::shared_buffer b = o.rtmp_queue[0].items.front();
            EXPECT_EQ(b.meta[0], 0) << "group";
            EXPECT_EQ(b.meta[2], 3) << "audio mark";
        }
    }
    // A single selected stream: other streams' queues stay empty.
    o.rtmp_queue[0].clear();
    set_audio_codec(o.flv, 0);
    push_aac_to_muxer(0, 1, 0, g_frame, 16, 42);
    EXPECT_EQ(o.rtmp_queue[0].size(), 0u);
    push_aac_to_muxer(0, 2, 0, g_frame, 16, 42);
    EXPECT_EQ(o.rtmp_queue[0].size(), 1u);
}

// The publish targets share one copy of an audio frame: when it cannot be
// made, the frame is lost to that stream's targets only; the group's other
// streams still get it.
TEST_F(muxer_manager_test, a_failed_audio_copy_drops_the_frame_for_its_stream_only) {
#ifndef BOX_TEST_FAILING_MALLOC
    GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
#else
    static unsigned char frame[1237] = {0xff, 0xf1}; // a size nothing else here asks for
    for (int s : {0, 1}) {
        g_group[1].stream[s].rtmp_publish_enable[0] = 1;
        set_audio_codec(muxer_manager::get().outputs(4 + s).flv, ACODEC_AAC_LC);
    }
    g_fail_malloc_of = sizeof frame;
    push_aac_to_muxer(1, -1, 0, frame, sizeof frame, 42);
    EXPECT_EQ(g_fail_malloc_of.load(), 0u);
    EXPECT_TRUE(logged("buffer::reserve malloc return 0"));
    EXPECT_EQ(muxer_manager::get().outputs(4).rtmp_queue[0].size(), 0u);
    EXPECT_EQ(muxer_manager::get().outputs(5).rtmp_queue[0].size(), 1u);
#endif
}

TEST_F(muxer_manager_test, webrtc_audio_by_group_codec) {
    for (auto& s : g_group[3].stream) s.whip_publish_enable = 1;
    channel_outputs& o = muxer_manager::get().outputs(12);
    struct row {
        uint32_t group_codec, mu;
        bool g711;  // else Opus frame
        size_t queued;
        int kind;
    } rows[] = {
        {0, 0, true, 1, 8}, {0, 1, true, 1, 9}, {10, 0, true, 0, 0}, {10, 0, false, 1, 10}, {8, 0, false, 1, 10},
    };
    for (const row& r : rows) {
        o.whip_queue.clear();
        g_group[3].aenc_codec = r.group_codec;
        g_group[3].rtsp_g711_mu = r.mu;
        if (r.g711)
            push_g711_to_muxer(3, g_frame, 16, 5);
        else
            push_opus_to_muxer(3, -1, 0, g_frame, 16, 5);
        ASSERT_EQ(o.whip_queue.size(), r.queued) << r.group_codec << "/" << r.g711;
        if (r.queued) {
            EXPECT_EQ(o.whip_queue.items.front().meta[1], r.kind);
        }
    }
}

TEST_F(muxer_manager_test, pcm_goes_to_trtc_queues_of_enabled_streams) {
    g_group[2].stream[1].trtc_publish_enable = 1;
    push_pcm_48k_to_muxer(2, g_frame, sizeof(g_frame), 99, 48000);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(muxer_manager::get().outputs(8 + s).trtc_queue.size(), s == 1 ? 1u : 0u);
    axis::shared_buffer b = muxer_manager::get().outputs(9).trtc_queue.items.front();
    EXPECT_EQ(b.meta[1], 50);
    EXPECT_EQ(b.meta[2], 48000);
}

TEST_F(muxer_manager_test, rtcp_packets_never_reach_a_udp_sender) {
    struct row {
        unsigned char second;
        bool rtcp;
    } rows[] = {{33, false}, {96, false}, {191, false}, {192, true}, {195, true}, {196, false},
                {199, false}, {200, true}, {210, true}, {211, false}, {0xe1, false}};
    for (const row& r : rows) {
        unsigned char p[2] = {0x80, r.second};
        EXPECT_EQ(is_rtcp_packet(p, 2), r.rtcp) << int(r.second);
    }
    udp_receiver rx;
    stream_par& st = g_group[0].stream[3];
    st.unicast_enable = 1;
    st.rtsp_enable = 1;
    g_sys.rtp_multicast = 1;
    g_sys.ts_over_rtsp = 1;
    udp_sender_v5& u = muxer_manager::get().outputs(3).unicast;
    ASSERT_TRUE(u.bind(nullptr, 0));
    u.set_multicast("127.0.0.1", rx.port, 1);
    u.set_flow(0, false);
    for (const row& r : rows) {
        unsigned char p[40] = {0x80, r.second};
        push_rtp_ts_to_muxer(3, p, sizeof(p));
    }
    auto got = rx.read_all(300);
    size_t rtp = 0;
    for (const row& r : rows) rtp += r.rtcp ? 0 : 1;
    ASSERT_EQ(got.size(), rtp);
    for (const std::string& d : got) EXPECT_FALSE(is_rtcp_packet(reinterpret_cast<const unsigned char*>(d.data()), 2));
    EXPECT_EQ(g_rtsp.size(), sizeof(rows) / sizeof(rows[0])) << "the RTSP server gets RTCP too";
    u.clear();
}

TEST_F(muxer_manager_test, restart_request_kinds_are_exact) {
    struct row {
        const char* kind;
        int which;  // 0..2 rtmp target, 3 trtc, 4 alirtc, 5 whip, -1 none
    } rows[] = {{"rtmp_0", 0}, {"rtmp_1", 1}, {"rtmp_2", 2}, {"rtmp_3", -1}, {"trtc", 3}, {"TRTC", -1},
                {"alirtc", 4}, {"whip", 5},   {"whip ", -1}, {"", -1},       {"rtmp_", -1}};
    for (const row& r : rows) {
        clear_captured();
        request_restart_muxer(1, 2, r.kind);
        uint64_t got[6] = {clear_rtmp_restart(6, 0), clear_rtmp_restart(6, 1), clear_rtmp_restart(6, 2),
                           clear_trtc_restart(6),    clear_alirtc_restart(6),  clear_whip_restart(6)};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], i == r.which ? 1u : 0u) << r.kind << " slot " << i;
        EXPECT_EQ(logged("request_restart_muxer: group:1, stream:2"), r.which >= 0) << r.kind;
    }
    request_restart_muxer(0, 0, "rtmp_2");
    EXPECT_TRUE(logged("request_restart_muxer: group:0, stream:0, rtmp_index:2"));
    EXPECT_EQ(clear_rtmp_restart(0, 2), 1u);
    EXPECT_EQ(clear_rtmp_restart(0, 2), 0u);
}

TEST_F(muxer_manager_test, alirtc_is_never_available) {
    EXPECT_FALSE(alirtc_available());
    std::string token;
    EXPECT_EQ(alirtc_generate_token(0, "a", "b", "c", "d", "e", token), -1);
    int status = 0, err = 1;
    unsigned long long dur = 1;
    unsigned a = 1, b = 1, c = 1, d = 1;
    get_alirtc_status(3, status, dur, err, a, b, c, d);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(dur + err + a + b + c + d, 0u);
    g_group[0].stream[0].alirtc_publish_enable = 1;
    push_h26x_to_muxer(0, 96, g_frame, sizeof(g_frame), 1, 1);
    EXPECT_EQ(get_icecast_status(16), -1);
    EXPECT_EQ(get_shoutcast_status(16), -1);
    std::string v;
    EXPECT_EQ(get_gb_status(4, v), -1);
}

TEST_F(muxer_manager_test, init_configures_outputs_and_uninit_stops_them) {
    stream_par& st = g_group[2].stream[1];  // channel 9
    st.venc_width = 1920;
    st.venc_height = 1080;
    st.venc_ts_muxrate = 2000;
    st.http_ts_enable = 1;
    st.rtsp_enable = 1;
    st.unicast_enable = 1;
    st.unicast_ip = "127.0.0.1";
    st.unicast_port = 9;
    st.rtmp_publish_enable[2] = 1;
    st.rtmp_publish_uri[2] = "RTSP://127.0.0.1:1/x";
    st.icecast_publish_enable = 1;
    g_group[2].aenc_input = 1;
    g_sys.ts_over_rtsp = 1;
    g_sys.video_only = 1;

    muxer_manager& m = muxer_manager::get();
    m.init(2, 1);
    channel_outputs& o = m.outputs(9);
    EXPECT_TRUE(logged("muxter init, group 2, stream 1, mp.audio_enable 1, g.ai.samplerate 48000, hdmi_audio_exist 0"));
    muxer_par p;
    o.ts.get_config(p);
    EXPECT_EQ(p.enable, 1);
    EXPECT_EQ(p.ts_muxrate, 3000);
    EXPECT_EQ(p.audio_tracks, 0) << "video_only";
    o.rtp_video.get_config(p);
    EXPECT_EQ(p.enable, 0) << "TS over RTSP replaces RTP video";
    EXPECT_EQ(p.url, "") << "the fMP4 file path is not the RTP output's";
    o.rtp_audio.get_config(p);
    EXPECT_EQ(p.url, "");
    o.rtp_ts.get_config(p);
    EXPECT_EQ(p.enable, 1);
    o.icecast.get_config(p);
    EXPECT_EQ(p.audio_tracks, 1);
    EXPECT_EQ(p.type, MUXER_ICECAST);
    o.rtmp[2].get_config(p);
    EXPECT_EQ(p.type, MUXER_RTSP);
    EXPECT_FALSE(o.rtmp_thread[0]);
    EXPECT_FALSE(o.rtmp_thread[1]);
    EXPECT_TRUE(o.rtmp_thread[2]);
    EXPECT_EQ(get_rtmp_status(9, 0), -1);
    EXPECT_EQ(get_rtmp_status(9), -1);
    EXPECT_EQ(o.unicast.rate(), 3500000);
    EXPECT_TRUE(o.unicast.pacing());
    EXPECT_EQ(o.multicast.rate(), 0);

    m.uninit(2, 1);
    EXPECT_FALSE(o.rtmp_thread[2]);
    EXPECT_EQ(o.unicast.rate(), 0);
    EXPECT_EQ(o.unicast.socket_fd(), -1);
    EXPECT_FALSE(logged("is running"));

    // Without a mux rate the senders get twice the stream rate as a ceiling.
    st.venc_ts_muxrate = 0;
    g_sys.ts_over_rtsp = 0;
    g_sys.video_only = 0;
    m.init(2, 1);
    EXPECT_EQ(o.unicast.rate(), 2 * (4000000 + 128000));
    EXPECT_FALSE(o.unicast.pacing());
    EXPECT_TRUE(logged("mp:v:4000000 a:128000"));
    o.ts.get_config(p);
    EXPECT_EQ(p.audio_tracks, 1);
    o.rtp_video.get_config(p);
    EXPECT_EQ(p.enable, 1);
    m.uninit(2, 1);
}

TEST_F(muxer_manager_test, queued_output_threads_start_and_stop_with_the_stream) {
    stream_par& st = g_group[3].stream[3];  // channel 15
    st.trtc_publish_enable = st.whip_publish_enable = st.hls_publish_enable = st.srt_publish_enable = 1;
    st.whip_publish_server = "https://user:secret@127.0.0.1:1/whip";
    st.icecast_publish_enable = 1;
    st.icecast_publish_uri = "icecast://source:secret@127.0.0.1:1/x.mp3";
    g_group[3].aenc_codec = ACODEC_MP3;
    muxer_manager& m = muxer_manager::get();
    m.init(3, 3);
    channel_outputs& o = m.outputs(15);
    EXPECT_TRUE(o.trtc_thread && o.whip_thread && o.hls_thread && o.srt_thread && o.icecast_thread);
    // The Icecast thread opens at the parameter sets; nobody listens there.
    push_h26x_to_muxer(15, 96, g_frame, sizeof(g_frame), 2, 1);
    for (int i = 0; i < 200 && !logged("muxer 15,type:12,url:icecast://***@127.0.0.1:1/x.mp3 open failed."); ++i)
        usleep(5000);
    EXPECT_TRUE(logged("muxer 15,type:12,url:icecast://***@127.0.0.1:1/x.mp3 open failed."));
    EXPECT_TRUE(o.icecast_queue.empty());
    EXPECT_EQ(get_icecast_status(15), -1);
    // The TRTC thread takes what the fan-out queues.
    push_pcm_48k_to_muxer(3, g_frame, sizeof(g_frame), 1, 48000);
    for (int i = 0; i < 200 && !o.trtc_queue.empty(); ++i) usleep(5000);
    EXPECT_TRUE(o.trtc_queue.empty());
    // Nothing answers on port 1: the WHIP session reports its failure (after
    // the WebRTC library's start, slow on a busy machine).
    for (int i = 0; i < 4000 && !logged("WHIP[15] error:"); ++i) usleep(5000);
    EXPECT_TRUE(logged("WHIP[15] error:"));
    EXPECT_FALSE(logged("secret"));
    auto t0 = std::chrono::steady_clock::now();
    m.uninit(3, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // nothing hangs
    EXPECT_FALSE(o.trtc_thread || o.whip_thread || o.hls_thread || o.srt_thread || o.icecast_thread);
    EXPECT_FALSE(logged("is running"));
    EXPECT_FALSE(logged("still running"));
}

// A stop while the TRTC thread hangs in a send of the kit waits 5 s, then
// leaves the output to the thread (closing it would pull the kit from under
// the send). The next start's thread waits for it: once the send returns
// the old thread closes the output and the new one enters the room again,
// with no further start.
TEST_F(muxer_manager_test, trtc_stop_during_a_hanging_send_leaves_the_output_to_its_thread) {
    stream_par& st = g_group[3].stream[2]; // channel 14
    st.trtc_publish_enable = 1;
    st.trtc_publish_app_id = 1400000001;
    st.trtc_publish_room_id = "8014";
    st.trtc_publish_user_id = "box14";
    st.trtc_publish_user_sig = "sig";
    muxer_manager& m = muxer_manager::get();
    channel_outputs& o = m.outputs(14);
    trtc_sim_hold_sends(true);
    struct release_on_exit {
        ~release_on_exit() { trtc_sim_hold_sends(false); }
    } release;
    m.init(3, 2);
    // Key frames at the frame rate until one is held inside the kit (after
    // the room is entered and the video channel made).
    const auto t0 = std::chrono::steady_clock::now();
    while (trtc_sim_waiting_sends() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        push_h26x_to_muxer(14, 96, g_frame, sizeof(g_frame), 1, 1);
        usleep(33000);
    }
    ASSERT_EQ(trtc_sim_waiting_sends(), 1);
    const auto t1 = std::chrono::steady_clock::now();
    m.uninit(3, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
    EXPECT_TRUE(logged("muxer_manager.trtc_thread.14 is still running after 5000ms, detaching"));
    EXPECT_TRUE(logged("muxer_manager.trtc_thread.14 still running after stop request, skip external close"));
    EXPECT_FALSE(logged("ExitRoom"));
    m.init(3, 2);
    EXPECT_TRUE(logged("muxer_manager.trtc_thread.14: the thread of the last start still runs"));
    EXPECT_EQ(count_captured("EnterRoom Room:8014"), 1u);
    trtc_sim_hold_sends(false);
    for (int i = 0; i < 2000 && count_captured("EnterRoom Room:8014") < 2; ++i) {
        push_h26x_to_muxer(14, 96, g_frame, sizeof(g_frame), 1, 1);
        usleep(5000);
    }
    EXPECT_TRUE(logged("ExitRoom inRoom:1"));
    EXPECT_EQ(count_captured("EnterRoom Room:8014"), 2u) << "the output did not start again";
    m.uninit(3, 2);
    EXPECT_FALSE(o.trtc_thread);
}

// Outputs that hang in their peer's calls cost one limit together, not one
// after another: two streams' TRTC threads held inside the kit stop within
// 6 s.
TEST_F(muxer_manager_test, a_stop_waits_for_hung_outputs_at_once) {
    for (int s : {2, 3}) {
        stream_par& st = g_group[3].stream[s]; // channels 14 and 15
        st.trtc_publish_enable = 1;
        st.trtc_publish_app_id = 1400000001;
        st.trtc_publish_room_id = "80" + std::to_string(12 + s);
        st.trtc_publish_user_id = "box" + std::to_string(12 + s);
        st.trtc_publish_user_sig = "sig";
    }
    trtc_sim_hold_sends(true);
    struct release_on_exit {
        ~release_on_exit() { trtc_sim_hold_sends(false); }
    } release;
    init_muxer(3);
    const auto t0 = std::chrono::steady_clock::now();
    while (trtc_sim_waiting_sends() < 2 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30)) {
        for (int ch : {14, 15}) push_h26x_to_muxer(ch, 96, g_frame, sizeof(g_frame), 1, 1);
        usleep(33000);
    }
    ASSERT_EQ(trtc_sim_waiting_sends(), 2);
    const auto t1 = std::chrono::steady_clock::now();
    uninit_muxer(3);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(6));
    trtc_sim_hold_sends(false);
    for (int i = 0; i < 2000 && count_captured("ExitRoom inRoom:1") < 2; ++i) usleep(5000);
    EXPECT_EQ(count_captured("ExitRoom inRoom:1"), 2u);
    for (int s : {2, 3}) g_group[3].stream[s].trtc_publish_enable = 0;
}

// A listener that cannot open is retried from the pump at most once a
// second; the caller's queue is emptied when the stream stops, and a caller
// whose server is down tries again no faster than once a second.
TEST_F(muxer_manager_test, srt_outputs_retry_paced_and_caller_queue_emptied) {
    stream_par& st = g_group[2].stream[1];  // channel 9
    st.srt_enable = 1;
    st.srt_listener_uri = "";
    st.srt_port = 0;
    st.srt_publish_enable = 1;
    st.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(free_udp_port()) + "?conntimeo=100";
    muxer_manager& m = muxer_manager::get();
    channel_outputs& o = m.outputs(9);
    for (int i = 0; i < 3; ++i) push_ts_to_muxer(9, g_frame, sizeof(g_frame));
    EXPECT_EQ(count_captured("Error: Failed to parse SRT URL"), 1u);
    EXPECT_EQ(o.srt_queue.size(), 3u);
    m.uninit(2, 1);
    EXPECT_EQ(o.srt_queue.size(), 0u);  // nothing of this pass goes out first at the next start

    st.srt_enable = 0;
    for (int i = 0; i < 10; ++i) push_ts_to_muxer(9, g_frame, sizeof(g_frame));
    m.init(2, 1);
    usleep(2600000);
    const size_t attempts = count_captured("connect: ");
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 3u);
    EXPECT_EQ(get_srt_status(9), -1);
    m.uninit(2, 1);
    EXPECT_EQ(o.srt_queue.size(), 0u);
}

// The raw MPEG-TS output over UDP, read by a real client. Only the unicast
// destination is set: the TS output must run for it alone.
TEST_F(muxer_manager_test, raw_ts_to_a_unicast_destination_is_readable_by_ffprobe) {
    int port = free_udp_port();
    stream_par& st = g_group[0].stream[0];
    st.unicast_enable = 1;
    st.unicast_ip = "127.0.0.1";
    st.unicast_port = static_cast<uint32_t>(port);
    st.venc_width = 160;
    st.venc_height = 96;
    st.venc_bitrate = 500;
    g_group[0].ai_samplerate = 0;
    muxer_manager& m = muxer_manager::get();
    m.init(0, 0);

    std::string out;
    int status = probe_while_pushing(0, "codec_name,width,height", "udp://127.0.0.1:" + std::to_string(port), &out);
    m.uninit(0, 0);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264|width=160|height=96"), std::string::npos) << out;
}

} // namespace

namespace {

// RTP carrying MPEG-TS and the private format leave through the multicast
// sender; its destination here is loopback.
class udp_modes_test : public muxer_manager_test {
protected:
    void start(int port, uint32_t mode) {
        g_sys.rtp_multicast = mode;
        stream_par& st = g_group[0].stream[1];
        st.multicast_enable = 1;
        st.multicast_ip = "127.0.0.1";
        st.multicast_port = static_cast<uint32_t>(port);
        st.venc_width = 160;
        st.venc_height = 96;
        st.venc_bitrate = 500;
        g_group[0].ai_samplerate = 0;
        muxer_manager::get().init(0, 1);
    }
};

TEST_F(udp_modes_test, rtp_ts_is_readable_by_ffprobe) {
    int port = free_udp_port() & ~1;
    start(port, 1);
    std::string out;
    int status = probe_while_pushing(1, "codec_name", "rtp://127.0.0.1:" + std::to_string(port), &out);
    muxer_manager::get().uninit(0, 1);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
}

TEST_F(udp_modes_test, private_format_fragments_reassemble_to_the_frames) {
    udp_receiver rx;
    start(rx.port, 3);
    g_sys.udp_private_package_size = 500;
    video_options vo;
    vo.frames = 5;
    auto frames = make_video_frames(vo);
    std::vector<std::string> sent;
    for (auto& f : frames) {
        push_video(1, 96, f.data.data(), f.data.size(), f.frame_type, f.pts);
        if (f.frame_type != 2) sent.emplace_back(f.data.begin(), f.data.end());
    }
    std::vector<std::string> got;
    std::string cur;
    for (const std::string& d : rx.read_all(500)) {
        ASSERT_GE(d.size(), 24u);
        auto le32 = [&](size_t at) {
            return uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 | uint32_t(uint8_t(d[at + 2])) << 16 |
                   uint32_t(uint8_t(d[at + 3])) << 24;
        };
        EXPECT_EQ(le32(0), d.size());
        EXPECT_LE(d.size(), 524u);
        cur += d.substr(24);
        if (le32(20) == le32(16)) {
            got.push_back(cur);
            cur.clear();
        }
    }
    muxer_manager::get().uninit(0, 1);
    g_sys.udp_private_package_size = 1400;
    EXPECT_EQ(got, sent);
}

} // namespace

namespace {

TEST_F(muxer_manager_test, init_muxer_covers_all_sixteen_streams) {
    g_group[1].ai_samplerate = 0;
    g_group[1].hdmi_audio_exist = 1;
    EXPECT_EQ(init_muxer(), 0);
    EXPECT_EQ(count_captured("muxter init, group "), 16u);
    EXPECT_TRUE(logged("muxter init, group 1, stream 3, mp.audio_enable 0, g.ai.samplerate 0, hdmi_audio_exist 1"));
    uninit_muxer();
    EXPECT_EQ(uninit_muxer(2), -1);
    g_group[1].hdmi_audio_exist = 0;
}

} // namespace

// --- queued output threads ---

namespace {

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST(queued_output, take_wakes_at_a_push_and_at_the_stop) {
    frame_queue q;
    output_run run;
    uint32_t gen = run.start();
    std::atomic<int> taken{0};
    std::atomic<long> took_ms{-1};
    std::thread consumer([&] {
        axis::shared_buffer e;
        if (take(q, run, gen, e, 10000)) taken = e.meta[0];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(take(q, run, gen, e, 10000));  // ends at the stop, not after 10 s
        took_ms = ms_since(t0);
    });
    usleep(100000);
    axis::shared_buffer b;
    b.meta[0] = 7;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(push_limited(q, b, 10));
    while (taken == 0 && ms_since(t0) < 2000) usleep(1000);
    EXPECT_EQ(taken.load(), 7);
    EXPECT_LT(ms_since(t0), 100);
    usleep(100000);
    run.stop(&q);
    consumer.join();
    EXPECT_GE(took_ms.load(), 90);
    EXPECT_LT(took_ms.load(), 1000);
    // An interruptible wait ends at the stop too.
    gen = run.start();
    std::thread waiter([&] { EXPECT_FALSE(run.wait(gen, 10000)); });
    t0 = std::chrono::steady_clock::now();
    usleep(50000);
    run.stop();
    waiter.join();
    EXPECT_LT(ms_since(t0), 1000);
}

TEST(queued_output, a_new_generation_ends_the_old_one) {
    output_run run;
    uint32_t first = run.start();
    EXPECT_TRUE(run.running(first));
    run.stop();
    EXPECT_FALSE(run.running(first));
    uint32_t second = run.start();
    EXPECT_NE(first, second);
    EXPECT_FALSE(run.running(first));  // the old thread's next test ends it
    EXPECT_TRUE(run.running(second));
    EXPECT_FALSE(run.wait(first, 10));
    frame_queue q;
    axis::shared_buffer e;
    push_limited(q, e, 10);
    EXPECT_FALSE(take(q, run, first, e, 10));
    EXPECT_EQ(q.size(), 1u);  // left to the current generation
    EXPECT_TRUE(take(q, run, second, e, 10));
}

// CPU time of the whole process in milliseconds.
long process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000L;
}

std::atomic<bool> g_check_blocks{false};
std::atomic<int> g_checks{0};

bool hooked_check(const std::string&) {
    ++g_checks;
    while (g_check_blocks) usleep(10000);
    return true;
}

int registered(const std::string& name) {
    int n = 0;
    for (auto& e : g_ids.snapshot())
        if (e.second.name == name) ++n;
    return n;
}

// Publish threads with empty queues sleep: they wait for a frame instead of
// polling for one.
TEST_F(muxer_manager_test, idle_publish_threads_use_no_cpu) {
    output_links_get().is_rmtp_url_ok = hooked_check;
    g_check_blocks = false;
    g_checks = 0;
    stream_par& st = g_group[2].stream[3];  // channel 11
    for (int k = 0; k < 3; ++k) {
        st.rtmp_publish_enable[k] = 1;
        st.rtmp_publish_uri[k] = "rtmp://127.0.0.1:1/live/x";
    }
    muxer_manager& m = muxer_manager::get();
    m.init(2, 3);
    auto t0 = std::chrono::steady_clock::now();
    while (g_checks < 3 && ms_since(t0) < 3000) usleep(10000);
    ASSERT_EQ(g_checks.load(), 3);  // all three in the sending phase
    usleep(100000);
    long cpu0 = process_cpu_ms();
    usleep(500000);
    EXPECT_LT(process_cpu_ms() - cpu0, 25);
    t0 = std::chrono::steady_clock::now();
    m.uninit(2, 3);
    EXPECT_LT(ms_since(t0), 500);
    EXPECT_EQ(registered("rtmp33") + registered("rtmp34") + registered("rtmp35"), 0);
}

// A thread that outlives its join limit is detached; when it comes back it
// finds its generation gone and ends, leaving the output to the new thread.
TEST_F(muxer_manager_test, a_detached_publish_thread_never_runs_beside_its_successor) {
    output_links_get().is_rmtp_url_ok = hooked_check;
    g_check_blocks = true;
    g_checks = 0;
    stream_par& st = g_group[2].stream[2];  // channel 10, thread "rtmp30"
    st.rtmp_publish_enable[0] = 1;
    st.rtmp_publish_uri[0] = "rtmp://127.0.0.1:1/live/x";
    muxer_manager& m = muxer_manager::get();
    m.init(2, 2);
    auto t0 = std::chrono::steady_clock::now();
    while (g_checks < 1 && ms_since(t0) < 3000) usleep(10000);
    m.uninit(2, 2);  // the thread sits in its check: detached after 5 s
    EXPECT_TRUE(logged("muxer_manager.rtmp_thread.10.0 is running"));
    m.init(2, 2);
    t0 = std::chrono::steady_clock::now();
    while (g_checks < 2 && ms_since(t0) < 3000) usleep(10000);
    EXPECT_EQ(registered("rtmp30"), 2);
    g_check_blocks = false;  // both checks answer "reachable"
    t0 = std::chrono::steady_clock::now();
    while (registered("rtmp30") > 1 && ms_since(t0) < 2000) usleep(10000);
    EXPECT_EQ(registered("rtmp30"), 1);
    EXPECT_LT(ms_since(t0), 500);
    m.uninit(2, 2);
    EXPECT_EQ(registered("rtmp30"), 0);
}

} // namespace
