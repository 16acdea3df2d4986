// 300 interleaved RTSP viewers of one 4 Mbit/s H.264 stream on loopback:
// the server's CPU share and memory per viewer while packets flow at the
// stream's real rate. The viewers are one epoll load client whose own CPU
// time is taken out of the process figure.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "config.h"
#include "log.h"
#include "rtsp_manager.h"
#include "tcp_load_client.h"

namespace {

// One RTP packet of 1400 payload bytes; the first of a key frame carries an
// IDR slice header so waiting viewers start there.
std::vector<unsigned char> packet(bool key, uint16_t seq) {
    std::vector<unsigned char> p(12 + 1400, 0x11);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<unsigned char>(seq >> 8);
    p[3] = static_cast<unsigned char>(seq);
    p[12] = key ? 0x65 : 0x41;
    return p;
}

void BM_rtsp_interleaved_viewers(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const int fps = 30;
    const int packets_per_frame = 4000000 / 8 / fps / 1412 + 1;  // ~4 Mbit/s
    set_log_level(LOG_ERROR);
    g_sys.net_packet_drop_threshold = 5000;
    stream_par& st = g_group[0].stream[0];
    st.rtsp_enable = 1;
    st.rtsp_uri = "/bench";
    st.venc_codec = 96;
    int port = free_port();
    rtsp_manager m;
    if (m.start_manager(port, 0) != 0) {
        state.SkipWithError("cannot listen");
        return;
    }
    double rss_before = rss_kib();
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/bench";
    tcp_load_client clients;
    if (!clients.start(port, viewers,
                       "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\nSETUP " + url +
                           "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                           "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n")) {
        state.SkipWithError("cannot connect");
        return;
    }
    for (int i = 0; i < 500; ++i) {
        std::set<rtpid> users;
        get_rtsp_users(0, users);
        if (static_cast<int>(users.size()) == viewers) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint64_t replies = clients.total_bytes();

    uint16_t seq = 0;
    int frame = 0;
    double cpu0 = process_cpu_seconds(), client_cpu0 = clients.cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    double push_seconds = 0, push_cpu = 0;
    for (auto _ : state) {
        // One frame at the stream's real rate; every 30th a key frame.
        auto t0 = std::chrono::steady_clock::now();
        double c0 = thread_cpu_seconds();
        for (int k = 0; k < packets_per_frame; ++k) {
            auto p = packet(frame % fps == 0 && k == 0, seq++);
            m.push_rtp(0, true, false, p.data(), static_cast<int>(p.size()));
        }
        push_cpu += thread_cpu_seconds() - c0;
        push_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++frame;
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * frame / fps));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double server_cpu = (process_cpu_seconds() - cpu0) - (clients.cpu_seconds() - client_cpu0);
    double rss_after = rss_kib();
    uint64_t sent_per_viewer = static_cast<uint64_t>(frame) * packets_per_frame * (1412 + 4);

    state.counters["viewers"] = viewers;
    state.counters["server_cpu_pct"] = 100.0 * server_cpu / wall;
    state.counters["cpu_pct_per_viewer"] = 100.0 * server_cpu / wall / viewers;
    state.counters["rss_kb_per_viewer"] = (rss_after - rss_before) / viewers;
    state.counters["min_delivered_pct"] =
        100.0 * static_cast<double>(clients.min_bytes() - replies / viewers) / static_cast<double>(sent_per_viewer);
    // Time the stream pump spends handing one packet to all viewers.
    state.counters["push_us_per_packet"] = 1e6 * push_seconds / (static_cast<double>(frame) * packets_per_frame);
    // The pump thread's own CPU for that, without time spent waiting on locks.
    state.counters["push_cpu_us_per_packet"] = 1e6 * push_cpu / (static_cast<double>(frame) * packets_per_frame);
    state.counters["closed"] = clients.closed();
    clients.stop();
    m.stop_manager();
}

// The RTSP side of the hand-off alone: listed interleaved sessions whose
// connections do not exist, so the TCP layer only looks their ids up.
void BM_rtsp_push_handoff(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const int channel = 1;
    set_log_level(LOG_ERROR);
    stream_par& st = g_group[0].stream[channel];
    st.rtsp_enable = 1;
    st.venc_codec = 96;
    rtsp_manager m;
    for (int i = 0; i < viewers; ++i) {
        rtpid r;
        r.id = 900000u + static_cast<unsigned>(i);
        r.transport = 0;
        r.video_rtp = 0;
        r.video_rtcp = 1;
        r.audio_rtp = 2;
        r.audio_rtcp = 3;
        r.address = "127.0.0.1";
        r.wait_key_frame = 0;
        add_rtsp_user(channel, r);
    }
    auto p = packet(false, 1);
    for (auto _ : state) m.push_rtp(channel, true, false, p.data(), static_cast<int>(p.size()));
    state.counters["viewers"] = viewers;
    for (int i = 0; i < viewers; ++i) del_rtsp_user(channel, 900000u + static_cast<unsigned>(i));
}

BENCHMARK(BM_rtsp_push_handoff)->Arg(300)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_rtsp_interleaved_viewers)->Arg(300)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
