// The SRT outputs at a 4 Mbit/s stream's real rate on loopback:
// - the stream pump's cost of the listener's send per 1316-byte chunk, with 1
//   and with 20 viewers (in-process SRT callers draining on their own threads);
// - the CPU share of the caller's "srt" thread pushing the stream through the
//   muxer manager's queue to an in-process SRT listener.
// The listener binds every address: run it through tests/sandbox, e.g.
//   tests/sandbox build/bench/srt_output_bench
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "box_process.h"
#include "config.h"
#include "log.h"
#include "muxer_manager.h"
#include "srt_muxer.h"
#include "srt_peer.h"

#include <srt/srt.h>

namespace {

using steady = std::chrono::steady_clock;
constexpr int k_chunk = 1316;
// 4 Mbit/s in 1316-byte chunks: one every 2.632 ms.
const auto k_interval = std::chrono::nanoseconds(1316LL * 8 * 1000000000LL / 4000000);

bool sandboxed(benchmark::State& state) {
    std::string why;
    if (in_test_sandbox(&why)) return true;
    state.SkipWithError(("run through tests/sandbox: " + why).c_str());
    return false;
}

void BM_srt_listener_send(benchmark::State& state) {
    if (!sandboxed(state)) return;
    set_log_level(LOG_ERROR);
    default_config();
    const int viewers = static_cast<int>(state.range(0));
    const int port = free_udp_port();
    srt_muxer m;
    if (m.open(true, 0, ("srt://:" + std::to_string(port)).c_str(), 0) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::vector<std::unique_ptr<srt_message_reader>> peers;
    for (int i = 0; i < viewers; ++i) {
        const int s = srt_connect_loopback(port);
        if (s == -1) {
            state.SkipWithError("viewer cannot connect");
            return;
        }
        peers.push_back(std::make_unique<srt_message_reader>(s, false));
    }
    for (int i = 0; i < 200 && m.caller_count() < static_cast<size_t>(viewers); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::vector<uint8_t> chunk(k_chunk, 0x47);
    double cpu = 0;
    long failed = 0;
    auto next = steady::now();
    for (auto _ : state) {
        const auto w0 = steady::now();
        const double c0 = thread_cpu_seconds();
        if (m.send(chunk.data(), k_chunk) != 0) ++failed;
        cpu += thread_cpu_seconds() - c0;
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - w0).count());
        next += k_interval;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long received = 0;
    for (auto& p : peers) received += static_cast<long>(p->count());
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_chunk"] = cpu / n * 1e6;
    state.counters["pump_core_pct"] = cpu / (n * std::chrono::duration<double>(k_interval).count()) * 100;
    state.counters["viewers_kept"] = static_cast<double>(m.caller_count());
    state.counters["delivered_pct"] = received / (n * viewers) * 100;
    state.counters["failed_sends"] = static_cast<double>(failed);
    m.close();
}
BENCHMARK(BM_srt_listener_send)->Arg(1)->Arg(20)->Iterations(1900)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Nanoseconds a thread of this process has run, by its name ("srt0").
long long thread_run_ns(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    long long ns = -1;
    while (dirent* e = readdir(d)) {
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::ifstream(dir + "/comm") >> comm;
        if (comm != name) continue;
        std::ifstream(dir + "/schedstat") >> ns;
        break;
    }
    closedir(d);
    return ns;
}

void BM_srt_caller_thread(benchmark::State& state) {
    if (!sandboxed(state)) return;
    test_box_root();
    set_log_level(LOG_ERROR);
    srt_sdk_init(true);
    const int port = free_udp_port();
    const int server = srt_listen_loopback(port);
    if (server == -1) {
        state.SkipWithError("cannot listen");
        return;
    }
    std::unique_ptr<srt_message_reader> receiver;
    std::thread acceptor([&] {
        const int s = srt_accept(server, nullptr, nullptr);
        if (s != SRT_INVALID_SOCK) receiver = std::make_unique<srt_message_reader>(s, false);
    });

    default_config();
    stream_par& st = g_group[0].stream[0];
    st.srt_publish_enable = 1;
    st.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(port);
    muxer_manager::get().init(0, 0);
    std::vector<uint8_t> chunk(k_chunk, 0x47);
    // Connected once the thread has opened the caller (a second after the first chunk).
    auto next = steady::now();
    for (int i = 0; i < 2000 && get_srt_status(0) != 0; ++i) {
        push_ts_to_muxer(0, chunk.data(), k_chunk);
        next += k_interval;
        std::this_thread::sleep_until(next);
    }
    acceptor.join();
    if (get_srt_status(0) != 0 || !receiver) {
        state.SkipWithError("caller did not connect");
        muxer_manager::get().uninit(0, 0);
        return;
    }
    const long long t0 = thread_run_ns("srt0");
    const double p0 = process_cpu_seconds();
    const auto w0 = steady::now();
    for (auto _ : state) {
        push_ts_to_muxer(0, chunk.data(), k_chunk);
        next += k_interval;
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(steady::now() - w0).count();
    const long long t1 = thread_run_ns("srt0");
    const double p1 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["srt_thread_core_pct"] = (t1 - t0) / 1e9 / wall * 100;
    state.counters["process_core_pct"] = (p1 - p0) / wall * 100; // receiver and library threads included
    state.counters["connected"] = get_srt_status(0) == 0 ? 1 : 0;
    muxer_manager::get().uninit(0, 0);
    receiver.reset();
    srt_close(server);
    srt_sdk_init(false);
}
BENCHMARK(BM_srt_caller_thread)->Iterations(1900)->Unit(benchmark::kMillisecond);

} // namespace
