// HTTP-TS and HTTP-FLV viewers of one 4 Mbit/s stream served by the web
// server: a clip encoded once is replayed at its own pace through the frame
// junction, the muxers and splitters, to N viewers of the load client.
// Reports server CPU and memory per viewer and whether any viewer fell behind.
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "config.h"
#include "bench_util.h"
#include "current_dir.h"
#include "frame_junction.h"
#include "log.h"
#include "muxer_manager.h"
#include "tcp_load_client.h"
#include "web_manager.h"

namespace {

struct frame {
    std::vector<uint8_t> data;
    int type;  // 2 parameter sets, 1 key frame, 0 other
    uint64_t pts;
};

constexpr int k_fps = 25;
constexpr int k_frames = 100;  // a 4 s loop

// A 4 Mbit/s H.264 clip of moving noise at 1280x720 (the encoder spends the whole rate).
std::vector<frame> encode_clip() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 1280;
    c->height = 720;
    c->time_base = AVRational{1, k_fps};
    c->framerate = AVRational{k_fps, 1};
    c->gop_size = k_fps;
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->bit_rate = 4000000;
    c->rc_max_rate = 4000000;
    c->rc_buffer_size = 4000000;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x264-params", "keyint_min=1:scenecut=0:nal-hrd=cbr", 0);
    std::vector<frame> out;
    if (!codec || avcodec_open2(c, codec, nullptr) < 0) return out;
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    std::mt19937 rng(7);
    auto drain = [&] {
        while (avcodec_receive_packet(c, pkt) == 0) {
            std::vector<uint8_t> au(pkt->data, pkt->data + pkt->size);
            uint64_t pts = 10000000 + uint64_t(pkt->pts) * 1000000 / k_fps;
            bool key = pkt->flags & AV_PKT_FLAG_KEY;
            if (key) {
                // The parameter sets alone first, as the encoder channel delivers them.
                std::vector<uint8_t> ps;
                size_t i = 0;
                while (i + 4 < au.size()) {
                    size_t start = i;
                    if (!(au[i] == 0 && au[i + 1] == 0 && (au[i + 2] == 1 || (au[i + 2] == 0 && au[i + 3] == 1)))) {
                        ++i;
                        continue;
                    }
                    size_t hdr = au[i + 2] == 1 ? i + 3 : i + 4;
                    size_t j = hdr;
                    while (j + 3 < au.size() && !(au[j] == 0 && au[j + 1] == 0 && (au[j + 2] == 1 || au[j + 2] == 0)))
                        ++j;
                    if (j + 3 >= au.size()) j = au.size();
                    int t = au[hdr] & 0x1f;
                    if (t == 7 || t == 8) ps.insert(ps.end(), au.begin() + start, au.begin() + j);
                    i = j;
                }
                out.push_back({ps, 2, pts});
            }
            out.push_back({au, key ? 1 : 0, pts});
            av_packet_unref(pkt);
        }
    };
    for (int n = 0; n < k_frames; ++n) {
        av_frame_make_writable(f);
        for (int p = 0; p < 3; ++p) {
            int h = p ? c->height / 2 : c->height, w = p ? c->width / 2 : c->width;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(rng());
        }
        f->pts = n;
        f->pict_type = n % k_fps == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// The web server with stream 0 carrying TS and FLV, set up once per process.
struct server {
    int port = 0;
    std::vector<frame> clip;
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
    explicit pump(const std::vector<frame>& clip) : clip_(clip), thread_([this] { run(); }) {}
    ~pump() {
        stop_ = true;
        thread_.join();
    }
    uint64_t bytes() const { return bytes_; }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        for (uint64_t round = 0; !stop_; ++round) {
            for (const frame& f : clip_) {
                if (stop_) return;
                auto& d = const_cast<std::vector<uint8_t>&>(f.data);
                push_video(0, 96, d.data(), d.size(), f.type, f.pts + round * k_frames * 1000000 / k_fps);
                bytes_ += d.size();
                if (f.type == 2) continue;
                next += std::chrono::microseconds(1000000 / k_fps);
                std::this_thread::sleep_until(next);
            }
        }
    }
    const std::vector<frame>& clip_;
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
