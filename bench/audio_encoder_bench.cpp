// Cost of one stereo frame per codec on the pump thread, and of one captured
// block through the 48 kHz / G.711 path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_encoder.h"
#include "pcm_48k_8k_resampler.h"

namespace {

// Drives the encoders and the resampler with output callbacks that do nothing, so delivery is left
// out of the figures. The encoder benchmark opens one codec and bit rate pair, asks it for its
// frame length and builds both channels before timing. The resampler benchmark swaps the global
// receivers for the run and puts them back afterwards. Both report samples per second.
void drop(int, int, int, unsigned char*, unsigned long, unsigned long long) {}

void BM_encode_frame(benchmark::State& state) {
    const unsigned codec = static_cast<unsigned>(state.range(0));
    const unsigned bit_rate = static_cast<unsigned>(state.range(1));
    std::unique_ptr<audio_encoder> enc(CreateAudioEncoder(codec));
    if (enc->open({0, codec, bit_rate, 48000}) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // Asked of the opened encoder, so l and r hold exactly one frame whichever codec runs.
    const unsigned n = enc->samples_per_frame();
    std::vector<int16_t> l(n), r(n);
    uint32_t seed = 1;
    for (unsigned i = 0; i < n; ++i) {
        // The upper 16 bits serve as noise, divided by 8 to stay within -4096 to 4095, so with the
        // 6000 tone no sample overflows. The first step gives 16838, hence l[0] = 2104 and r[0] =
        // -2104.
        seed = seed * 1103515245u + 12345u;
        l[i] = static_cast<int16_t>(6000 * std::sin(i * 0.06) + static_cast<int16_t>(seed >> 16) / 8);
        r[i] = static_cast<int16_t>(6000 * std::sin(i * 0.09) - static_cast<int16_t>(seed >> 16) / 8);
    }
    unsigned long long ts = 0;
    for (auto _ : state)
        enc->encode(0, -1, 0, drop, ts++, reinterpret_cast<unsigned char*>(l.data()),
                    reinterpret_cast<unsigned char*>(r.data()), 2ul * n);
    // Counts samples per channel: a stereo frame adds n, not 2n.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_encode_frame)
    ->Args({4, 128000})
    ->Args({6, 128000})
    ->Args({7, 192000})
    ->Args({10, 64000})
    ->Args({0, 128000})
    ->Args({1, 64000})
    ->Args({2, 48000});

void drop_pcm(int, unsigned char*, unsigned long, unsigned long long, unsigned) {}

void BM_pcm_48k_path(benchmark::State& state) {
    pcm_48k_receivers saved = pcm_48k_receivers_get();
    pcm_48k_receivers_get() = pcm_48k_receivers{drop_pcm, drop_pcm};
    const unsigned rate = static_cast<unsigned>(state.range(0));
    init_pcm_48k_resampler(0, rate);
    std::vector<int16_t> block(rate / 50);  // 20 ms of capture
    // The product wraps in 16 bits and makes a sawtooth: i = 337 gives 32689, i = 338 gives
    // -32750. The 160-sample block at 8000 Hz ends before the first wrap.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 97);
    unsigned long long ts = 1000000;
    for (auto _ : state) {
        push_audio_to_pcm_48k_resampler(0, reinterpret_cast<unsigned char*>(block.data()), block.size() * 2, ts);
        // Advances by the 20 ms that one block lasts, in microseconds, whatever the rate.
        ts += 20000;
    }
    state.SetItemsProcessed(state.iterations() * block.size());
    pcm_48k_receivers_get() = saved;
}
BENCHMARK(BM_pcm_48k_path)->Arg(48000)->Arg(44100)->Arg(8000);

}  // namespace
