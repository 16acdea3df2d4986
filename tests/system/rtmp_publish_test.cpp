// Publish targets against real servers inside the sandbox: nginx with the
// RTMP module (and a TLS front for rtmps), an ffmpeg RTSP listener, SOCKS5
// proxies (microsocks and a recording fake), a server that accepts and never
// answers. In process for what only the program's own calls reach (status,
// counters, restart requests, stop limits); with the real box for the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "nginx_peer.h"
#include "output_links.h"
#include "push_speeds.h"
#include "rtmp_url_check.h"
#include "test_pki.h"
#include "thread_registry.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count());
}

// Frames of `url` that ffprobe decodes (its pict_type lines), or -1.
int decoded_frames(const std::string& url, int frames = 10, std::string* out_text = nullptr) {
    std::string out;
    int rc = run_client("timeout 20 ffprobe -v error -rw_timeout 8000000 -select_streams v -read_intervals %+#" +
                            std::to_string(frames) + " -show_entries frame=pict_type -of csv=p=0 '" + url + "'",
                        &out, 30);
    if (out_text) *out_text = out;
    if (rc != 0) return -1;
    int n = 0;
    for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) ++n;
    return n;
}

// A TCP server that accepts connections and never reads or answers.
class black_hole {
public:
    explicit black_hole(const std::string& dir)
        : port_(free_tcp_port()),
          program_({"python3", "-c",
                    "import socket,sys,time\n"
                    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1'," + std::to_string(port_) + ")); s.listen(64)\n"
                    "kept=[]\n"
                    "while True:\n"
                    "  c,_=s.accept(); kept.append(c)\n"},
                   dir + "/black_hole.out") {
        wait_for_tcp_port(port_, 5000);
    }
    int port() const { return port_; }

private:
    int port_;
    child_program program_;
};

// --- in process: the muxer manager's publish threads ---

void reset_stream(stream_par& s) {
    s.http_ts_enable = s.http_hls_enable = s.http_flv_enable = s.rtmp_enable = s.rtsp_enable = 0;
    s.http_hls_fmp4_enable = s.http_fmp4_enable = s.http_private_enable = 0;
    s.multicast_enable = s.unicast_enable = s.srt_enable = s.srt_publish_enable = s.hls_publish_enable = 0;
    s.trtc_publish_enable = s.alirtc_publish_enable = s.whip_publish_enable = 0;
    s.webrtc_p2p_http_enable = s.webrtc_p2p_ws_enable = s.icecast_publish_enable = s.shoutcast_publish_enable = 0;
    for (auto& e : s.rtmp_publish_enable) e = 0;
    s.venc_codec = 96;
    s.venc_width = 320;
    s.venc_height = 240;
    s.venc_framerate = 30;
    s.venc_bitrate = 600;
    s.rtmp_mode = 0;
}

std::atomic<int> g_led_on[2];

// Frames pushed as the pump would, in real time, with the longest call
// into the fan-out recorded.
class frame_pump {
public:
    explicit frame_pump(int channel) {
        video_options vo;
        vo.width = 320;
        vo.height = 240;
        vo.frames = 90;
        vo.gop = 15;
        vo.fps = 30;
        frames_ = make_video_frames(vo);
        thread_ = std::thread([this, channel] {
            uint64_t offset = 0;
            while (!stop_) {
                for (auto& f : frames_) {
                    if (stop_) break;
                    auto t0 = clock_type::now();
                    push_h26x_to_muxer(channel, 96, f.data.data(), f.data.size(), f.frame_type, f.pts + offset);
                    long us = static_cast<long>(
                        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0).count());
                    if (us > longest_us_) longest_us_ = us;
                    if (f.frame_type != 2) usleep(33333);
                }
                offset += 3000000;
            }
        });
    }
    ~frame_pump() {
        stop_ = true;
        thread_.join();
    }
    long longest_us() const { return longest_us_; }

private:
    std::vector<video_frame> frames_;
    std::atomic<bool> stop_{false};
    std::atomic<long> longest_us_{0};
    std::thread thread_;
};

class publish_in_process : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nginx_rtmp_available()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
        test_box_root();
        dir_ = make_temp_dir("publish");
        saved_ = output_links_get();
        output_links_get().rtmp_led = [](int ch, bool on) {
            if (ch == 0 || ch == 1) g_led_on[ch] = on ? 1 : 0;
        };
        g_led_on[0] = g_led_on[1] = -1;
        capture_log();
        g_sys.socks5_proxy_enable = 0;
        g_sys.audio_only = 0;
        g_sys.video_only = 1;
        g_sys.g4_dev_exist = 0;
        for (auto& g : g_group)
            for (auto& s : g.stream) reset_stream(s);
    }
    void TearDown() override {
        for (int g = 0; g < 4; ++g)
            for (int s = 0; s < 4; ++s) muxer_manager::get().uninit(g, s);
        set_log_sink(nullptr);
        output_links_get() = saved_;
        remove_tree(dir_);
    }
    bool wait_for(const std::function<bool()>& done, int ms) {
        auto t0 = clock_type::now();
        while (!done()) {
            if (ms_since(t0) > ms) return false;
            usleep(20000);
        }
        return true;
    }
    std::string dir_;
    output_links saved_;
};

// One stream, two targets: target 0 waits for its server with a URL that
// the settings then change; target 1's server accepts and never answers.
TEST_F(publish_in_process, StatusCountersRestartAndStopLimit) {
    nginx_peer nginx(dir_ + "/nginx");
    ASSERT_TRUE(nginx.start()) << nginx.error_log();
    black_hole hole(dir_);
    stream_par& st = g_group[0].stream[0];
    st.rtmp_publish_enable[0] = 1;
    st.rtmp_publish_uri[0] = "rtmp://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live/nowhere";
    st.rtmp_publish_enable[1] = 1;
    st.rtmp_publish_uri[1] = "rtmp://127.0.0.1:" + std::to_string(hole.port()) + "/live/stalled";
    muxer_manager& m = muxer_manager::get();
    channel_outputs& o = m.outputs(0);
    m.init(0, 0);
    // The URL changes while target 0 waits: its next check takes the new one.
    const std::string key = "in-process-key";
    st.rtmp_publish_uri[0] = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/" + key;
    frame_pump pump(0);
    ASSERT_TRUE(wait_for([] { return count_captured("connect ok=0 err=Connection refused") > 0; }, 3000));
    EXPECT_EQ(o.rtmp_status[0].load(), -1);
    // Queued meanwhile, never beyond the limit.
    usleep(500000);
    EXPECT_GT(o.rtmp_queue[0].size(), 0u);
    EXPECT_LE(o.rtmp_queue[0].size(), frame_queue_limit);

    ASSERT_TRUE(wait_for([&] { return o.rtmp_status[0].load() == 0; }, 15000)) << nginx.error_log();
    EXPECT_EQ(get_rtmp_status(0, 0), 0);
    EXPECT_EQ(get_rtmp_status(0), 0);
    EXPECT_TRUE(wait_for([] { return g_led_on[0].load() == 1; }, 2000));
    std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/" + key;
    EXPECT_GE(decoded_frames(url), 10) << nginx.error_log();
    EXPECT_GT(push_speeds::get().pss[push_speeds::rtmp_base + 0].total, 0u);
    // Caught up: the queue holds at most a few frames.
    EXPECT_LT(g_rtmp_cache_stats[0][0].cached, 30u);
    // The stalled server fails its target's writes; the other target and
    // the pump never wait for it.
    EXPECT_NE(o.rtmp_status[1].load(), 0);
    EXPECT_LT(pump.longest_us(), 200000);

    // A restart request: closed, status -1, reopened at the next key frame.
    clear_captured();
    request_restart_muxer(0, 0, "rtmp_0");
    ASSERT_TRUE(wait_for([] { return count_captured("restart_muxer: id:0, rtmp_index:0") > 0; }, 3000));
    EXPECT_TRUE(wait_for([&] { return o.rtmp_status[0].load() == 0; }, 5000));
    EXPECT_TRUE(wait_for([] { return count_captured("open success") > 0; }, 3000));
    EXPECT_GE(decoded_frames(url), 10);

    // Stop while target 1 sits in a network call to the silent server.
    ASSERT_TRUE(wait_for([] { return count_captured("type 3: cannot connect") > 0; }, 12000));
    auto t0 = clock_type::now();
    m.uninit(0, 0);
    EXPECT_LT(ms_since(t0), 5000);
    EXPECT_FALSE(count_captured("is running"));
    EXPECT_EQ(get_rtmp_status(0), -1);
    for (const std::string& secret : {key, std::string("stalled")}) EXPECT_EQ(count_captured(secret), 0u) << secret;
}

} // namespace
