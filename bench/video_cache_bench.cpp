// Cost of one frame through the video delay cache in steady state (one copy
// in, one frame out per call), 16 channels at 25 fps held back by 500 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "config.h"
#include "video_cache.h"

namespace {

void BM_video_cache_per_frame(benchmark::State& state) {
    const size_t frame_bytes = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> frame(frame_bytes, 0x5a);
    g_sys.audio_cache = -500;
    video_cache_clear(-1);
    unsigned long long ts = 0;
    int channel = 0;
    size_t released = 0;
    for (auto _ : state) {
        axis::shared_buffer out;
        if (get_cached_video(channel, 96, frame.data(), frame.size(), 1, ts, out)) released++;
        benchmark::DoNotOptimize(out);
        if (++channel == video_cache_channels) {
            channel = 0;
            ts += 40000;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame_bytes));
    state.counters["released"] = static_cast<double>(released);
    video_cache_clear(-1);
    g_sys.audio_cache = 0;
}
BENCHMARK(BM_video_cache_per_frame)->Arg(4096)->Arg(65536)->Arg(524288);

} // namespace
