// Throughput of the byte ring for the splitters' pattern: muxer output in
// MPEG-TS sized pieces, whole units taken out once they are complete.
#include <benchmark/benchmark.h>

#include <vector>

#include "circular_buffer.h"

static void BM_RingInOut(benchmark::State& state) {
    const size_t piece = (size_t)state.range(0);
    circular_buffer ring;
    std::vector<uint8_t> in(piece, 0x47), out(piece);
    for (auto _ : state) {
        ring.in(in.data(), piece);
        ring.out(out.data(), piece);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)piece);
}
BENCHMARK(BM_RingInOut)->Arg(188)->Arg(1316)->Arg(65536);

// Growth from the default size to hold one 8 MiB unit (an I-frame fragment).
static void BM_RingGrowToLargeUnit(benchmark::State& state) {
    std::vector<uint8_t> unit(8u << 20, 1);
    for (auto _ : state) {
        circular_buffer ring;
        benchmark::DoNotOptimize(ring.in_or_grow(unit.data(), unit.size()));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)unit.size());
}
BENCHMARK(BM_RingGrowToLargeUnit);
