// One stream to many viewers through the TCP service: CPU and memory per
// connection at 300 connections, and the cost of the copy-once fan-out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "config.h"
#include "bench_util.h"
#include "log.h"
#include "tcp_load_client.h"
#include "tcp_service.h"

namespace {

class viewer_list : public tcp_handle {
public:
    void on_tcp_accept(unsigned id, int) override {
        std::lock_guard<std::mutex> g(lock);
        ids.insert(id);
    }
    void on_tcp_close(unsigned id) override {
        std::lock_guard<std::mutex> g(lock);
        ids.erase(id);
    }
    void on_tcp_recv(unsigned, axis::shared_buffer&) override {}
    std::set<unsigned> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return ids;
    }
    std::mutex lock;
    std::set<unsigned> ids;
};

struct fixture {
    viewer_list user;
    tcp_service* svc = new_tcp_service();
    tcp_load_client load;
    bool ok = false;
    double rss_before = 0, rss_connected = 0;

    explicit fixture(int viewers) {
        set_log_level(LOG_ERROR);
        raise_fd_limit();
        g_sys.net_packet_drop_threshold = 5000;
        svc->service_set_handle(&user);
        int port = free_port();
        if (!svc->service_start(port, 0, 0, 0)) return;
        rss_before = rss_kib();
        if (!load.start(port, viewers)) return;
        for (int i = 0; i < 500 && user.snapshot().size() < static_cast<size_t>(viewers); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rss_connected = rss_kib();
        ok = user.snapshot().size() == static_cast<size_t>(viewers);
    }
    ~fixture() {
        load.stop();
        svc->service_stop();
        del_tcp_service(svc);
    }
};

// A paced 8 Mbit/s stream (30 frames/s) to N viewers for two seconds per
// iteration, sent with the copy-once multi-connection form.
void BM_StreamToViewers(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    fixture f(viewers);
    if (!f.ok) {
        state.SkipWithError("could not connect the viewers");
        return;
    }
    std::set<unsigned> ids = f.user.snapshot();
    std::vector<uint8_t> frame(8000000 / 8 / 30, 0x47);
    double cpu = 0, client_cpu = 0, seconds = 0;
    uint64_t sent_frames = 0;
    for (auto _ : state) {
        double cpu0 = process_cpu_seconds(), client0 = f.load.cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 60; ++i) {
            f.svc->tcp_send(ids, frame.data(), frame.size(), nullptr, 0, nullptr, 0, nullptr, 0, 1);
            ++sent_frames;
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(33333 * (i + 1)));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += process_cpu_seconds() - cpu0;
        client_cpu += f.load.cpu_seconds() - client0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double server_cpu = cpu - client_cpu;
    state.counters["viewers"] = viewers;
    state.counters["server_cpu_pct_of_core"] = 100.0 * server_cpu / seconds;
    state.counters["server_cpu_pct_per_conn"] = 100.0 * server_cpu / seconds / viewers;
    state.counters["client_cpu_pct_of_core"] = 100.0 * client_cpu / seconds;
    state.counters["rss_kib_per_conn_idle"] = (f.rss_connected - f.rss_before) / viewers;
    state.counters["rss_kib_per_conn_streaming"] = (rss_kib() - f.rss_before) / viewers;
    state.counters["delivered_ratio_min"] =
        static_cast<double>(f.load.min_bytes()) / static_cast<double>(sent_frames * frame.size());
    state.counters["dropped_total"] = g_sys.net_packet_dropped.load();
}
BENCHMARK(BM_StreamToViewers)->Arg(10)->Arg(100)->Arg(300)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of one call handing a 64 KiB unit to 300 viewers: copy once and
// share (the multi-connection form) against a copy per viewer.
void BM_FanOutCall(benchmark::State& state) {
    const bool copy_once = state.range(0) == 1;
    fixture f(300);
    if (!f.ok) {
        state.SkipWithError("could not connect the viewers");
        return;
    }
    std::set<unsigned> ids = f.user.snapshot();
    std::vector<uint8_t> unit(65536, 0x47);
    for (auto _ : state) {
        if (copy_once) {
            f.svc->tcp_send(ids, unit.data(), unit.size(), nullptr, 0, nullptr, 0, nullptr, 0, 1);
        } else {
            for (unsigned id : ids) f.svc->tcp_send(id, unit.data(), unit.size());
        }
        // Let the viewers drain so queues do not grow without end.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(unit.size()) * 300);
}
BENCHMARK(BM_FanOutCall)->Arg(1)->Arg(0)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
