// The recorder's producer cost and writer throughput. Run with BOX_ROOT set
// to a scratch directory: BOX_ROOT=$(mktemp -d) ./disk_writer_bench
// Four channels at 20 Mbit/s each need 10 MB/s from the writer.
#include <benchmark/benchmark.h>

#include <vector>

#include "config.h"
#include "current_dir.h"
#include "disk_writer.h"
#include "sync_muxer.h"

namespace {

void recording_everywhere() {
    g_sys.file_record_type = 0;
    g_sys.disk_mount = 1;
    g_sys.slow = 0;
    g_sys.record_pause = 0;
    for (int g = 0; g < 4; ++g) {
        g_sys.recording[g] = 1;
        record_start_time(4 * g) = 1;
        record_channel_of(4 * g).passing = true;
    }
}

} // namespace

// Enqueue of one 1316-byte MPEG-TS chunk on the producer; the queue is
// emptied outside the timing so it never reaches its limit.
static void BM_EnqueueChunk(benchmark::State& state) {
    recording_everywhere();
    disk_writer writer(false);
    std::vector<unsigned char> chunk(1316, 0x47);
    int n = 0;
    for (auto _ : state) {
        writer.write(4 * (n & 3), chunk.data(), int(chunk.size()));
        if (++n % 4096 == 0) {
            state.PauseTiming();
            while (writer.queued_tasks()) writer.run_one();
            state.ResumeTiming();
        }
    }
    g_sys.disk_mount = 0;
    while (writer.run_one()) {
    }
}
BENCHMARK(BM_EnqueueChunk);

// The writer taking 1316-byte chunks of four channels into four files in the
// record directory; bytes/s must stay above 10 MB/s.
static void BM_WriterFourChannels(benchmark::State& state) {
    recording_everywhere();
    make_dirs(disk_dir());
    disk_writer writer(false);
    std::vector<unsigned char> chunk(1316, 0x47);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1024; ++i) writer.write(4 * (i & 3), chunk.data(), int(chunk.size()));
        state.ResumeTiming();
        while (writer.run_one()) {
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1024 * 1316);
    for (int c = 0; c < 16; c += 4) writer.write(c, nullptr, 0);
    while (writer.run_one()) {
    }
    g_sys.disk_mount = 0;
}
BENCHMARK(BM_WriterFourChannels);
