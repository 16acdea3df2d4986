// Cost of one encoded video frame through the frame junction with recording
// receivers (the real overlay and output receivers swapped for counters), and
// of one captured audio frame through the audio routing.
#include <benchmark/benchmark.h>

#include <vector>

#include "config.h"
#include "frame_junction.h"

namespace {

// Times push_video and push_audio while their outputs only add to two totals. Each benchmark saves
// the current receivers, installs the counting set, fixes the global switches that could change
// the route, runs its loop and writes the saved set back. The totals are shared by both benchmarks
// and never reset, so they are a sink for the work and not a result of one run.
unsigned long long g_bytes = 0;
unsigned long g_calls = 0;

void count_video(int, int, unsigned char*, unsigned long len, int, unsigned long long) {
    g_bytes += len;
    ++g_calls;
}

// Starts from the defaults, so a receiver not replaced here keeps its normal target.
junction_receivers recording_receivers() {
    junction_receivers r = junction_default_receivers();
    r.map_static_osd = [] { ++g_calls; };
    r.map_dynamic_osd = [](int, int) { ++g_calls; };
    r.push_h26x_to_muxer = count_video;
    r.push_h26x_to_private_muxer = count_video;
    r.push_mjpeg_to_muxer = count_video;
    r.http_jpg_send = [](int, unsigned char*, unsigned long len) { g_bytes += len; };
    // A fixed answer keeps the route the same on whatever machine runs the benchmark.
    r.is_fpga = [] { return false; };
    // Leaves the samples untouched, so the cost of scaling the volume is not in the figure.
    r.adjust_vol = [](unsigned char*, unsigned long len, int) { g_bytes += len; };
    r.push_audio_to_sync = [](axis::shared_buffer& f) { g_bytes += f.length(); };
    r.push_audio_to_pcm_48k_resampler = [](int, unsigned char*, unsigned long len, unsigned long long) {
        g_bytes += len;
    };
    return r;
}

void BM_push_video(benchmark::State& state) {
    junction_receivers saved = junction_receivers_get();
    junction_receivers_get() = recording_receivers();
    g_sys.debug_off_stream = 0;
    g_sys.audio_cache = 0;
    std::vector<unsigned char> frame(static_cast<size_t>(state.range(0)), 0x5A);
    unsigned long long pts = 1000000;
    int n = 0;
    for (auto _ : state) {
        // One parameter-set frame every 60, as before each key frame.
        int frame_type = (n++ % 60 == 0) ? 2 : 0;
        // n has already been incremented, so the first frame goes to channel 1. Parameter-set
        // frames come at counts 0, 60, 120 and 180 and therefore land on channels 1, 13, 9 and 5,
        // then on 1 again.
        push_video(n & 15, 96, frame.data(), frame.size(), frame_type, pts);
        pts += 33333;
    }
    benchmark::DoNotOptimize(g_bytes);
    // Counts the bytes pushed in, not g_bytes, which grows once for each receiver that is called.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    junction_receivers_get() = saved;
}
BENCHMARK(BM_push_video)->Arg(4096)->Arg(262144);

void BM_push_audio_left_on_both_sides(benchmark::State& state) {
    junction_receivers saved = junction_receivers_get();
    junction_receivers_get() = recording_receivers();
    g_sys.debug_off_stream = 0;
    g_sys.video_only = 0;
    // All groups get equal settings, so the route does not vary between frames, and noise
    // suppression and gain control stay out of the timing.
    for (group_par& g : g_group) {
        g.aenc_input = 0;
        g.audio_left_right = 1;
        g.denoise_enable = 0;
        g.agc_enable = 0;
    }
    axis::shared_buffer frame;
    frame.resize(2048);
    int n = 0;
    for (auto _ : state) {
        frame.meta[0] = n++ & 7;
        // 2048 bytes are 1024 16-bit samples, which last 21333 microseconds at 48 kHz.
        frame.pts += 21333;
        push_audio(frame);
    }
    benchmark::DoNotOptimize(g_bytes);
    junction_receivers_get() = saved;
}
BENCHMARK(BM_push_audio_left_on_both_sides);

} // namespace
