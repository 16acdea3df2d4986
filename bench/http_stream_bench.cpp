// HTTP-TS and HTTP-FLV viewers of one 4 Mbit/s stream served by the web
// server: a clip encoded once is replayed at its own pace through the frame
// junction, the muxers and splitters, to N viewers of the load client.
// Reports server CPU and memory per viewer and whether any viewer fell behind.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config.h"
#include "current_dir.h"
#include "frame_junction.h"
#include "log.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "tcp_load_client.h"
#include "web_manager.h"

namespace {

constexpr int k_fps = 25;
constexpr int k_frames = 100;  // a 4 s loop

// A 4 Mbit/s H.264 clip of moving noise at 1280x720 (the encoder spends the whole rate).
std::vector<video_frame> encode_clip() {
    video_options o;
    o.width = 1280;
    o.height = 720;
    o.fps = k_fps;
    o.gop = k_fps;
    o.frames = k_frames;
    o.bit_rate = 4000000;
    o.cbr = true;
    o.noise = true;
    try {
        return make_video_frames(o);
    } catch (const std::exception&) {
        return {};
    }
}

// The web server with stream 0 carrying TS and FLV, set up once per process.
struct server {
    int port = 0;
    std::vector<video_frame> clip;
    bool ok = false;
    server() {
        set_log_level(LOG_ERROR);
        raise_fd_limit();
        static std::string root = [] {
            char tmpl[] = "/tmp/httpbench-XXXXXX";
            return std::string(mkdtemp(tmpl));
        }();
        setenv("BOX_ROOT", root.c_str(), 1);
        g_sys.net_packet_drop_threshold = 5000;
        port = free_port();
        g_sys.http_port1 = static_cast<uint32_t>(port);
        g_sys.http_port1_enable = 1;
        g_sys.http_port2_enable = 0;
        g_sys.https_enable = 0;
        g_sys.video_only = 1;
        g_sys.audio_only = 0;
        stream_par& st = g_group[0].stream[0];
        st.http_ts_uri = "/live.ts";
        st.http_flv_uri = "/live.flv";
        st.http_ts_enable = 1;
        st.http_flv_enable = 1;
        st.venc_codec = 96;
        st.venc_width = 1280;
        st.venc_height = 720;
        st.venc_bitrate = 4000;
        st.ts_video_pid = 100;
        st.venc_ts_pmt_start_pid = 480;
        st.venc_ts_start_pid = 481;
        g_group[0].ai_samplerate = 0;
        clip = encode_clip();
        start_web_manager();
        muxer_manager::get().init(0, 0);
        ok = !clip.empty() && g_web_manager != nullptr;
    }
};

server& the_server() {
    static server s;
    return s;
}

// Replays the clip at its own pace on one thread, as the pump does.
class pump {
public:
    explicit pump(const std::vector<video_frame>& clip) : clip_(clip), thread_([this] { run(); }) {}
    ~pump() {
        stop_ = true;
        thread_.join();
    }
    uint64_t bytes() const { return bytes_; }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        for (uint64_t round = 0; !stop_; ++round) {
            for (const video_frame& f : clip_) {
                if (stop_) return;
                auto& d = const_cast<std::vector<uint8_t>&>(f.data);
                push_video(0, 96, d.data(), d.size(), f.frame_type, f.pts + round * k_frames * 1000000 / k_fps);
                bytes_ += d.size();
                if (f.frame_type == 2) continue;
                next += std::chrono::microseconds(1000000 / k_fps);
                std::this_thread::sleep_until(next);
            }
        }
    }
    const std::vector<video_frame>& clip_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

// range(0): viewers; range(1): 0 HTTP-TS, 1 HTTP-FLV. Six seconds of stream.
void BM_LiveViewers(benchmark::State& state) {
    server& s = the_server();
    if (!s.ok) {
        state.SkipWithError("server or clip not ready");
        return;
    }
    const int viewers = static_cast<int>(state.range(0));
    const bool flv = state.range(1) == 1;
    std::string request = std::string("GET ") + (flv ? "/live.flv" : "/live.ts") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    uint64_t dropped0 = g_sys.net_packet_dropped.load();
    double rss0 = rss_kib();
    pump p(s.clip);
    tcp_load_client load;
    if (!load.start(s.port, viewers, request)) {
        state.SkipWithError("could not connect the viewers");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every viewer past its start point
    double cpu = 0, client_cpu = 0, seconds = 0, rss = 0;
    uint64_t min_gain = 0, max_gain = 0, sent = 0;
    for (auto _ : state) {
        std::vector<uint64_t> before(static_cast<size_t>(viewers));
        for (int i = 0; i < viewers; ++i) before[static_cast<size_t>(i)] = load.bytes(static_cast<size_t>(i));
        uint64_t sent0 = p.bytes();
        double cpu0 = process_cpu_seconds(), client0 = load.cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds() - cpu0;
        client_cpu += load.cpu_seconds() - client0;
        rss = rss_kib();
        sent += p.bytes() - sent0;
        min_gain = UINT64_MAX;
        for (int i = 0; i < viewers; ++i) {
            uint64_t g = load.bytes(static_cast<size_t>(i)) - before[static_cast<size_t>(i)];
            min_gain = std::min(min_gain, g);
            max_gain = std::max(max_gain, g);
        }
    }
    // Server CPU: the process minus the load client's reading thread (the
    // pump and muxers are included: compare with the 1-viewer run).
    double server_cpu = cpu - client_cpu;
    state.counters["viewers"] = viewers;
    state.counters["connected"] = static_cast<double>(load.connections() - static_cast<size_t>(load.closed()));
    state.counters["server_cpu_pct_of_core"] = 100.0 * server_cpu / seconds;
    state.counters["server_cpu_pct_per_viewer"] = 100.0 * server_cpu / seconds / viewers;
    state.counters["rss_kib_per_viewer"] = (rss - rss0) / viewers;
    state.counters["video_kbit_s"] = sent * 8.0 / seconds / 1000.0;
    state.counters["viewer_kbit_s_min"] = min_gain * 8.0 / seconds / 1000.0;
    state.counters["viewer_kbit_s_max"] = max_gain * 8.0 / seconds / 1000.0;
    state.counters["slowest_over_fastest"] = max_gain ? static_cast<double>(min_gain) / max_gain : 0;
    state.counters["dropped_buffers"] = static_cast<double>(g_sys.net_packet_dropped.load() - dropped0);
    load.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}
BENCHMARK(BM_LiveViewers)
    ->Args({1, 0})
    ->Args({300, 0})
    ->Args({1, 1})
    ->Args({300, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
