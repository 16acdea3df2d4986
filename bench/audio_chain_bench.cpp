// Per-frame cost of the audio chain's steps on one 1024-sample 48 kHz frame:
// noise suppression, gain control, level statistics and a whole pair through
// the AAC main session.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio_agc.h"
#include "audio_denoise.h"
#include "audio_encode_manager.h"
#include "audio_stats.h"
#include "config.h"
#include "frame_junction.h"
#include "log.h"

namespace {

// Each benchmark prepares its input before the timed loop and then hands the step the same 440 Hz
// tone. The noise suppression and gain control loops work in place, so they copy the tone afresh
// in each pass and never process their own earlier output. The session benchmark also swaps two
// shared output receivers for empty ones, fills in the settings of group 0, opens the encoder,
// feeds it pairs, and undoes the setup in reverse order.
std::vector<short> tone_frame(unsigned n0) {
    std::vector<short> v(1024);
    for (unsigned i = 0; i < v.size(); ++i)
        v[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * (n0 + i) / 48000.0));
    return v;
}

void BM_Denoise(benchmark::State& state) {
    set_log_level(LOG_ERROR);
    audio_preprocess_check(0, 1024, 48000, 1, 15, 0, -18, 0);
    std::vector<short> frame = tone_frame(0);
    for (auto _ : state) {
        // The copy sits inside the timed loop, so allocating and filling 2048 bytes is part of the
        // reported cost.
        std::vector<short> work = frame;
        benchmark::DoNotOptimize(audio_preprocess(0, work.data()));
    }
}
BENCHMARK(BM_Denoise);

void BM_Agc(benchmark::State& state) {
    set_log_level(LOG_ERROR);
    std::vector<short> frame = tone_frame(0);
    for (auto _ : state) {
        std::vector<short> work = frame;
        audio_agc_process(1, work.data(), 1024, 48000, -18, 1);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_Agc);

void BM_LevelStatistics(benchmark::State& state) {
    std::vector<short> frame = tone_frame(0);
    for (auto _ : state)
        audio_stats_sample(2, reinterpret_cast<unsigned char*>(frame.data()), frame.size() * 2, 48000);
}
BENCHMARK(BM_LevelStatistics);

void BM_AacSessionPair(benchmark::State& state) {
    set_log_level(LOG_ERROR);
    // Held by value, because the assignments below change the shared set in place and the end of
    // the run writes this copy back.
    junction_receivers saved = junction_receivers_get();
    junction_receivers_get().push_aac_to_muxer = [](int, int, int, unsigned char*, unsigned long,
                                                    unsigned long long) {};
    junction_receivers_get().push_audio_to_private_muxer = [](int, int, unsigned char*, unsigned long,
                                                              unsigned long long, unsigned char, unsigned int) {};
    // init_audio_encoder gets only the group index, so the codec and rates are put into g_group
    // first.
    g_group[0].aenc_codec = 0;
    g_group[0].aenc_bitrate = 128000;
    g_group[0].aenc_samplerate = 48000;
    g_group[0].ai_samplerate = 48000;
    init_audio_encoder(0);
    std::vector<short> frame = tone_frame(0);
    unsigned long long ts = 1000000;
    for (auto _ : state) {
        axis::shared_buffer l(reinterpret_cast<uint8_t*>(frame.data()), frame.size() * 2);
        axis::shared_buffer r(reinterpret_cast<uint8_t*>(frame.data()), frame.size() * 2);
        // 1024 samples at 48 kHz last 21333 microseconds. Both sides get the same stamp, and the
        // first pair carries 1021333.
        l.pts = r.pts = ts += 21333;
        push_audio_sync(0, l, r);
    }
    // Closed while the empty receivers are still in place, so output produced during closing
    // cannot reach the restored ones.
    uninit_audio_encoder(0);
    junction_receivers_get() = saved;
}
BENCHMARK(BM_AacSessionPair);

} // namespace
