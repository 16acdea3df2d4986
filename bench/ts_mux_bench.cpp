// Cost of muxing one video frame (and its share of AAC audio) into the
// MPEG-TS output through the synchronising muxer, bytes handed to a no-op
// receiver.
#include <benchmark/benchmark.h>

#include <vector>

#include "config.h"
#include "muxer_sinks.h"
#include "sync_muxer.h"

namespace {

std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t fill) {
    std::vector<uint8_t> v = {0, 0, 0, 1, header};
    for (size_t i = 0; i < size; ++i) v.push_back(static_cast<uint8_t>(fill + i * 7));  // no start codes inside
    for (auto& b : v) if (&b > &v[4] && b == 0) b = 1;
    return v;
}

void BM_ts_mux_per_frame(benchmark::State& state) {
    const size_t frame_bytes = static_cast<size_t>(state.range(0));
    const bool cbr = state.range(1) != 0;
    muxer_sinks saved = muxer_sinks_get();
    static size_t total = 0;
    muxer_sinks_get().ts = [](int, unsigned char*, int n) { total += n; };
    g_sys.ts_once = 7;

    muxer_par p;
    p.enable = 1;
    p.type = MUXER_TS;
    p.video_codec = PT_H264;
    p.audio_codec = ACODEC_AAC_LC;
    p.width = 1280;
    p.height = 720;
    p.frame_rate = 30;
    p.audio_tracks = 1;
    p.audio_sample_rate = 48000;
    p.audio_channels = 2;
    p.ts_write_size = 7 * 188;
    p.ts_video_pid = 0x100;
    p.ts_audio_pid = 0x101;
    p.ts_pmt_start_pid = 480;
    p.ts_start_pid = 481;
    p.ts_service_name = "Live";
    p.ts_service_provider = "Encoder";
    if (cbr) p.ts_muxrate = static_cast<int>(frame_bytes * 8 * 30 / 1000 * 13 / 10 + 200);

    std::vector<uint8_t> ps = nal(0x67, 20, 0x42);
    std::vector<uint8_t> pps = nal(0x68, 4, 0xce);
    ps.insert(ps.end(), pps.begin(), pps.end());
    std::vector<uint8_t> key = ps;
    std::vector<uint8_t> idr = nal(0x65, frame_bytes * 4, 0x88);
    key.insert(key.end(), idr.begin(), idr.end());
    std::vector<uint8_t> inter = nal(0x41, frame_bytes, 0x9a);
    std::vector<uint8_t> aac(370, 0x21);

    sync_muxer m;
    m.set_config(p);
    uint64_t pts = 1000000, apts = pts;
    m.write_video(ps.data(), ps.size(), 2, pts);
    int64_t frames = 0;
    for (auto _ : state) {
        bool is_key = frames % 60 == 0;
        if (is_key) m.write_video(ps.data(), ps.size(), 2, pts);
        auto& f = is_key ? key : inter;
        m.write_video(f.data(), f.size(), is_key ? 1 : 0, pts);
        pts += 33333;
        while (apts <= pts) {  // 48 kHz AAC: one frame per 21.3 ms
            m.write_audio(0, aac.data(), aac.size(), apts);
            apts += 21333;
        }
        ++frames;
    }
    state.SetItemsProcessed(frames);
    state.counters["ts_bytes_per_frame"] = benchmark::Counter(double(total) / double(frames ? frames : 1));
    m.close();
    muxer_sinks_get() = saved;
    total = 0;
}

BENCHMARK(BM_ts_mux_per_frame)->Args({5000, 0})->Args({5000, 1})->Args({40000, 0})->Args({40000, 1});

} // namespace
