// The stream pump's share of the output fan-out: 16 streams of 30 fps,
// 4 Mbit/s H.264 written into their MPEG-TS, FLV, fragmented-MP4 and RTP
// outputs. Each iteration pushes one second of all 16 streams; the counter
// "core_percent" is the pump thread's CPU time per second of media, in
// percent of one core (target: below 25).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "config.h"
#include "frame_junction.h"
#include "log.h"
#include "muxer_manager.h"
#include "muxer_sinks.h"

namespace {

struct clip_frame {
    std::vector<unsigned char> data;
    int frame_type;  // 2 parameter sets, 1 key frame, 0 other
};

// Bytes before the first IDR slice: the parameter sets of a key frame.
size_t parameter_set_prefix(const std::vector<unsigned char>& au) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5)
            return (i > 0 && au[i - 1] == 0) ? i - 1 : i;
    return 0;
}

// Two seconds of 1280x720 at 30 fps and about 4 Mbit/s: moving bars with
// noise, so the encoder really spends the bit rate.
std::vector<clip_frame> make_clip() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = 1280;
    c->height = 720;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, 30};
    c->framerate = {30, 1};
    c->gop_size = 30;
    c->max_b_frames = 0;
    c->bit_rate = 4000000;
    c->rc_max_rate = 4000000;
    c->rc_buffer_size = 4000000;
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    avcodec_open2(c, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = c->width;
    f->height = c->height;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    std::vector<clip_frame> out;
    unsigned seed = 1;
    auto take = [&] {
        while (avcodec_receive_packet(c, p) == 0) {
            std::vector<unsigned char> au(p->data, p->data + p->size);
            if (p->flags & AV_PKT_FLAG_KEY) {
                size_t n = parameter_set_prefix(au);
                out.push_back({std::vector<unsigned char>(au.begin(), au.begin() + static_cast<long>(n)), 2});
                out.push_back({au, 1});
            } else {
                out.push_back({au, 0});
            }
            av_packet_unref(p);
        }
    };
    for (int i = 0; i < 60; ++i) {
        av_frame_make_writable(f);
        for (int y = 0; y < c->height; ++y)
            for (int x = 0; x < c->width; ++x) {
                seed = seed * 1103515245 + 12345;
                f->data[0][y * f->linesize[0] + x] =
                    static_cast<uint8_t>(((x + i * 8) / 40 % 2) * 160 + 40 + ((seed >> 16) & 31));
            }
        for (int pl = 1; pl < 3; ++pl)
            for (int y = 0; y < c->height / 2; ++y) memset(f->data[pl] + y * f->linesize[pl], 128 + pl * i, c->width / 2);
        f->pts = i;
        avcodec_send_frame(c, f);
        take();
    }
    avcodec_send_frame(c, nullptr);
    take();
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// Bytes each kind of output delivered, to show every output really ran.
unsigned long long g_ts = 0, g_flv = 0, g_fmp4 = 0, g_rtp = 0;

void count_outputs() {
    junction_receivers& r = junction_receivers_get();
    r.http_ts_send = [](int, unsigned char*, unsigned long n) { g_ts += n; };
    r.http_flv_send = [](int, unsigned char*, unsigned long n, int) { g_flv += n; };
    r.http_fmp4_send = [](int, unsigned char*, unsigned long n, int) { g_fmp4 += n; };
    muxer_sinks_get().rtp = [](int, int, unsigned char*, int n) { g_rtp += static_cast<unsigned>(n); };
}

void BM_fan_out_16_streams(benchmark::State& state) {
    // Appliance paths (the fMP4 directory) resolve under a private root.
    static char root[] = "/tmp/fanout_bench.XXXXXX";
    if (getenv("BOX_ROOT") == nullptr && mkdtemp(root) != nullptr) setenv("BOX_ROOT", root, 1);
    set_log_level(LOG_WARN);
    static std::vector<clip_frame> clip = make_clip();
    size_t bytes = 0, pictures = 0;
    for (auto& f : clip)
        if (f.frame_type != 2) {
            bytes += f.data.size();
            ++pictures;
        }
    for (auto& g : g_group) {
        g.ai_samplerate = 0;
        g.aenc_codec = 0;
        g.aenc_samplerate = 48000;
        g.aenc_bitrate = 128000;
        for (auto& s : g.stream) {
            s.venc_codec = 96;
            s.venc_width = 1280;
            s.venc_height = 720;
            s.venc_framerate = 30;
            s.venc_bitrate = 4000;
            s.http_ts_enable = 1;
            s.http_flv_enable = 1;
            s.http_fmp4_enable = 1;
            s.http_fmp4_uri = "live.mp4";
            s.rtsp_enable = 1;
        }
    }
    g_sys.ts_once = 7;
    g_sys.audio_cache = 0;
    count_outputs();
    init_muxer();

    unsigned long long pts = 10000000;
    size_t next = 0;
    double cpu = 0;
    double media_seconds = 0;
    for (auto _ : state) {
        double t0 = thread_cpu_seconds();
        // One second: 30 pictures of every stream (with parameter sets before key frames).
        for (int n = 0; n < 30;) {
            const clip_frame& f = clip[next];
            next = (next + 1) % clip.size();
            for (int ch = 0; ch < 16; ++ch)
                push_video(ch, 96, const_cast<unsigned char*>(f.data.data()), f.data.size(), f.frame_type, pts);
            if (f.frame_type != 2) {
                pts += 33333;
                ++n;
            }
        }
        cpu += thread_cpu_seconds() - t0;
        media_seconds += 1;
    }
    uninit_muxer();
    state.counters["core_percent"] = 100.0 * cpu / media_seconds;
    state.counters["ts_mbit_s"] = g_ts * 8.0 / media_seconds / 1e6;
    state.counters["flv_mbit_s"] = g_flv * 8.0 / media_seconds / 1e6;
    state.counters["fmp4_mbit_s"] = g_fmp4 * 8.0 / media_seconds / 1e6;
    state.counters["rtp_mbit_s"] = g_rtp * 8.0 / media_seconds / 1e6;
    state.counters["clip_mbit_s"] = bytes * 8.0 / (pictures / 30.0) / 1e6;
}
BENCHMARK(BM_fan_out_16_streams)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
