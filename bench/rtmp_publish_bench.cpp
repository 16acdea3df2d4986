// Queued outputs and RTMP publishing. Run inside the sandbox (nginx is
// started here, on loopback): tests/sandbox build/bench/rtmp_publish_bench
//
// BM_QueuedOutputsNoPeer: every queued output of all 16 streams enabled
// (three RTMP targets, SRT caller, HLS upload, TRTC, WHIP, peer-to-peer
// websocket), no server anywhere, 30 fps pushed into every stream. Counter
// "threads_core_percent": CPU of all output threads together, in percent of
// one core (target: below 1), and per kind of thread; "fanout_core_percent":
// the pushing thread.
//
// BM_PublishToNginx: one target pushing 4 Mbit/s H.264 to nginx. Counter
// "rtmp_thread_core_percent": the target's thread; "ffmpeg_core_percent":
// ffmpeg pushing the same frames to the same nginx (-re, stream copy), and
// their ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "box_process.h"
#include "config.h"
#include "group_settings.h"
#include "log.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "nginx_peer.h"
#include "test_pki.h"

namespace {

void quiet_streams() {
    set_log_level(LOG_ERROR);
    g_sys.video_only = 1;
    g_sys.audio_only = 0;
    g_sys.socks5_proxy_enable = 0;
    g_sys.g4_dev_exist = 0;
    for (auto& g : g_group)
        for (auto& s : g.stream) {
            disable_stream_outputs(s);
            s.venc_codec = 96;
            s.venc_width = 640;
            s.venc_height = 360;
            s.venc_framerate = 30;
            s.venc_bitrate = 4000;
        }
}

std::vector<video_frame> clip(int bit_rate) {
    video_options vo;
    vo.width = 640;
    vo.height = 360;
    vo.frames = 90;
    vo.gop = 30;
    vo.fps = 30;
    vo.bit_rate = bit_rate;
    vo.noise = true;
    return make_video_frames(vo);
}

// Pushes `seconds` of the clip into the channels in real time.
void push_real_time(const std::vector<video_frame>& frames, const std::vector<int>& channels, double seconds) {
    auto start = std::chrono::steady_clock::now();
    uint64_t offset = 0;
    int pictures = 0;
    while (pictures < seconds * 30) {
        for (const auto& f : frames) {
            for (int ch : channels)
                push_h26x_to_muxer(ch, 96, const_cast<unsigned char*>(f.data.data()), f.data.size(), f.frame_type,
                                   f.pts + offset);
            if (f.frame_type == 2) continue;
            ++pictures;
            std::this_thread::sleep_until(start + std::chrono::microseconds(pictures * 33333));
            if (pictures >= seconds * 30) break;
        }
        offset += 3000000;
    }
}

void BM_QueuedOutputsNoPeer(benchmark::State& state) {
    test_box_root();
    quiet_streams();
    for (auto& g : g_group)
        for (auto& s : g.stream) {
            for (int k = 0; k < 3; ++k) {
                s.rtmp_publish_enable[k] = 1;
                s.rtmp_publish_uri[k] = "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live/k";
            }
            s.srt_publish_enable = s.hls_publish_enable = s.trtc_publish_enable = s.whip_publish_enable = 1;
            s.webrtc_p2p_ws_enable = 1;
        }
    auto frames = clip(4000000);
    std::vector<int> all;
    for (int ch = 0; ch < 16; ++ch) all.push_back(ch);
    long me = static_cast<long>(gettid());
    const std::vector<std::string> kinds = {"rtmp", "srt", "hls.publish", "trtc", "whip", "p2p_ws"};
    for (auto _ : state) {
        init_muxer();
        long long ns0 = threads_ns("self", {}, me);
        std::vector<long long> kind0;
        for (const auto& k : kinds) kind0.push_back(threads_ns("self", {k}, me));
        double cpu0 = thread_cpu_seconds();
        // Long enough for two reachability checks of every target (0.8 s, then every 10 s).
        push_real_time(frames, all, 12.0);
        double fanout = thread_cpu_seconds() - cpu0;
        double threads = ns_to_s(threads_ns("self", {}, me) - ns0);
        for (size_t i = 0; i < kinds.size(); ++i)
            state.counters[kinds[i] + "_core_percent"] =
                ns_to_s(threads_ns("self", {kinds[i]}, me) - kind0[i]) / 12.0 * 100.0;
        uninit_muxer();
        state.counters["threads_core_percent"] = threads / 12.0 * 100.0;
        state.counters["fanout_core_percent"] = fanout / 12.0 * 100.0;
    }
}
BENCHMARK(BM_QueuedOutputsNoPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PublishToNginx(benchmark::State& state) {
    if (!nginx_rtmp_available()) {
        state.SkipWithError("nginx with the RTMP module is not installed");
        return;
    }
    test_box_root();
    quiet_streams();
    std::string dir = make_temp_dir("publish_bench");
    nginx_peer nginx(dir + "/nginx");
    if (!nginx.start()) {
        state.SkipWithError("nginx did not start (run inside tests/sandbox)");
        return;
    }
    auto frames = clip(4000000);
    std::vector<uint8_t> es;
    size_t bytes = 0;
    for (const auto& f : frames) {
        if (f.frame_type != 2) bytes += f.data.size();
        if (f.frame_type != 2) es.insert(es.end(), f.data.begin(), f.data.end());
    }
    std::string es_file = write_temp_file(dir, "clip.h264", es);
    stream_par& st = g_group[0].stream[0];
    st.rtmp_publish_enable[0] = 1;
    st.rtmp_publish_uri[0] = "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/bench";
    for (auto _ : state) {
        muxer_manager::get().init(0, 0);
        // Past the first reachability check, then measure.
        push_real_time(frames, {0}, 1.5);
        long me = static_cast<long>(gettid());
        long long t0 = threads_ns("self", {"rtmp0"}, me);
        push_real_time(frames, {0}, 10.0);
        double ours = ns_to_s(threads_ns("self", {"rtmp0"}, me) - t0);
        int status = get_rtmp_status(0, 0);
        muxer_manager::get().uninit(0, 0);

        // ffmpeg pushing the same frames for the same time.
        pid_t pid = fork();
        if (pid == 0) {
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "quiet", "-re", "-stream_loop", "-1", "-framerate", "30", "-f",
                   "h264", "-i", es_file.c_str(), "-c", "copy", "-f", "flv",
                   ("rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/ffmpeg").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long long f0 = threads_ns(std::to_string(pid), {""});
        std::this_thread::sleep_for(std::chrono::seconds(10));
        double theirs = ns_to_s(threads_ns(std::to_string(pid), {""}) - f0);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);

        state.counters["rtmp_thread_core_percent"] = ours / 10.0 * 100.0;
        state.counters["ffmpeg_core_percent"] = theirs / 10.0 * 100.0;
        state.counters["ratio_to_ffmpeg"] = theirs > 0 ? ours / theirs : 0;
        state.counters["target_status"] = status;
        state.counters["stream_mbit_s"] = static_cast<double>(bytes) * 8 / 3.0 / 1e6;
    }
    nginx.stop();
    remove_tree(dir);
}
BENCHMARK(BM_PublishToNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
