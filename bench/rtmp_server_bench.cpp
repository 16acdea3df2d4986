// RTMP play server under load: N players of one 4 Mbit/s stream (30 video
// frames/s plus audio), fed through rtmp_flv_send at real speed. Reports the
// server's CPU and memory per viewer and how much each viewer received.
// And the server's memory under a flood of partial messages, while they are
// held and after the clients have gone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "config.h"
#include "log.h"
#include "rtmp_manager.h"
#include "rtmp_protocol.h"
#include "bench_util.h"
#include "tcp_load_client.h"

namespace {

void append(std::string& s, const axis::shared_buffer& b) { s.append(reinterpret_cast<const char*>(b.data()), b.size()); }

// What every player sends at once: handshake, connect, createStream, play.
std::string play_request() {
    std::string s(1 + 1536 + 1536, '\0');
    s[0] = 3;
    amf0_writer c;
    c.string("connect").number(1).object_begin().key("app").string("live");
    c.key("tcUrl").string("rtmp://127.0.0.1/live").object_end();
    append(s, rtmp_write_message(3, RTMP_AMF0_COMMAND, 0, 0, c.bytes.data(), c.bytes.size(), 128));
    amf0_writer cs;
    cs.string("createStream").number(2).null();
    append(s, rtmp_write_message(3, RTMP_AMF0_COMMAND, 0, 0, cs.bytes.data(), cs.bytes.size(), 128));
    amf0_writer p;
    p.string("play").number(3).null().string("ch1");
    append(s, rtmp_write_message(8, RTMP_AMF0_COMMAND, 1, 0, p.bytes.data(), p.bytes.size(), 128));
    return s;
}

std::vector<uint8_t> flv_tag(uint8_t type, uint32_t ts, std::vector<uint8_t> body) {
    std::vector<uint8_t> t = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size()),
                              uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ts >> 24), 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    uint32_t prev = uint32_t(body.size() + 11);
    for (int i = 3; i >= 0; --i) t.push_back(uint8_t(prev >> (8 * i)));
    return t;
}

std::vector<uint8_t> header_block() {
    std::vector<uint8_t> v = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    amf0_writer m;
    m.string("onMetaData").null();
    for (auto t : {flv_tag(18, 0, m.bytes), flv_tag(9, 0, {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 1, 0x67}),
                   flv_tag(8, 0, {0xaf, 0, 0x11, 0x90})})
        v.insert(v.end(), t.begin(), t.end());
    return v;
}

// A frame of `size` bytes: one NAL unit, key frames every 30.
std::vector<uint8_t> video_tag(int frame, uint32_t ts, size_t size) {
    bool key = frame % 30 == 0;
    std::vector<uint8_t> b = {uint8_t(key ? 0x17 : 0x27), 1, 0, 0, 0};
    uint32_t n = uint32_t(size - 9);
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(n >> (8 * i)));
    b.push_back(key ? 0x65 : 0x41);
    b.resize(size, uint8_t(frame));
    return flv_tag(9, ts, b);
}

struct server {
    int port = free_port();
    tcp_load_client load;
    bool ok = false;
    double rss_before = 0, rss_connected = 0;

    explicit server(int viewers) {
        set_log_level(LOG_ERROR);
        raise_fd_limit();
        g_sys.net_packet_drop_threshold = 5000;
        g_sys.rtmp_port = uint32_t(port);
        g_sys.rtmp_port_enable = 1;
        g_group[0].stream[0].rtmp_enable = 1;
        g_group[0].stream[0].rtmp_uri = "/live/ch1";
        if (start_rtmp_manager() != 0) return;
        rss_before = rss_kib();
        if (!load.start(port, viewers, play_request())) return;
        for (int i = 0; i < 500 && rtmp_user_size() < viewers; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rss_connected = rss_kib();
        ok = rtmp_user_size() == viewers;
    }
    ~server() {
        load.stop();
        stop_rtmp_manager();
    }
};

void BM_RtmpViewers(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    server s(viewers);
    if (!s.ok) {
        state.SkipWithError("could not connect the viewers");
        return;
    }
    std::vector<uint8_t> h = header_block();
    rtmp_flv_send(0, h.data(), int(h.size()), 3);
    const size_t frame_bytes = 4000000 / 8 / 30;  // 4 Mbit/s of video
    int frame = 0;
    double cpu = 0, client_cpu = 0, seconds = 0;
    uint64_t fed = 0, video_tags = 0;
    double pump_us = 0;  // CPU the stream pump's thread spends handing video tags over
    auto t0 = std::chrono::steady_clock::now();
    uint64_t start_bytes = 0;
    for (auto _ : state) {
        double cpu0 = process_cpu_seconds(), client0 = s.load.cpu_seconds();
        auto p0 = std::chrono::steady_clock::now();
        if (start_bytes == 0) start_bytes = s.load.total_bytes();
        // Three seconds of stream per iteration: 90 video and 141 audio tags.
        for (int i = 0; i < 90; ++i, ++frame) {
            uint32_t ts = uint32_t(frame * 1000 / 30);
            auto v = video_tag(frame, ts, frame_bytes);
            double c0 = thread_cpu_seconds();
            rtmp_flv_send(0, v.data(), int(v.size()), frame % 30 == 0 ? 1 : 0);
            pump_us += (thread_cpu_seconds() - c0) * 1e6;
            ++video_tags;
            fed += v.size() - 15;
            for (int a = 0; a < (i % 2 ? 1 : 2); ++a) {
                auto t = flv_tag(8, ts + uint32_t(a * 21), std::vector<uint8_t>(370, 0x21));
                t[11] = 0xaf;
                t[12] = 1;
                rtmp_flv_send(0, t.data(), int(t.size()), 2);
                fed += t.size() - 15;
            }
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(33333) * (frame + 1)));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
        cpu += process_cpu_seconds() - cpu0;
        client_cpu += s.load.cpu_seconds() - client0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double server_cpu = cpu - client_cpu;
    state.counters["viewers"] = viewers;
    state.counters["stream_mbit_s"] = fed * 8 / seconds / 1e6;
    state.counters["server_cpu_pct_of_core"] = 100.0 * server_cpu / seconds;
    state.counters["server_cpu_pct_per_viewer"] = 100.0 * server_cpu / seconds / viewers;
    state.counters["pump_cpu_us_per_video_tag"] = pump_us / double(video_tags);
    state.counters["client_cpu_pct_of_core"] = 100.0 * client_cpu / seconds;
    state.counters["rss_kib_per_viewer_idle"] = (s.rss_connected - s.rss_before) / viewers;
    state.counters["rss_kib_per_viewer_streaming"] = (rss_kib() - s.rss_before) / viewers;
    // Media bytes received by the slowest viewer against what was fed (late
    // joiners start at a key frame, so slightly below 1 is expected).
    state.counters["delivered_ratio_min"] = double(s.load.min_bytes()) / double(fed);
    state.counters["dropped_total"] = g_sys.net_packet_dropped.load();
    state.counters["closed"] = s.load.closed();
}
BENCHMARK(BM_RtmpViewers)->Arg(10)->Arg(100)->Arg(300)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// 290 clients each send the handshake (and with `connected`, a connect), then
// all but the last KiB of one 1 MiB message, and stay. The clients come from
// five loopback addresses, fewer than a single address may hold before its
// first request. Returns the connections the server ended meanwhile.
int partial_message_flood(int port, bool connected, std::vector<int>& fds) {
    constexpr int k_clients = 290;
    std::string head(1 + 1536 + 1536, '\0');
    head[0] = 3;
    if (connected) {
        amf0_writer c;
        c.string("connect").number(1).object_begin().key("app").string("live").object_end();
        append(head, rtmp_write_message(3, RTMP_AMF0_COMMAND, 0, 0, c.bytes.data(), c.bytes.size(), 128));
    }
    std::vector<uint8_t> payload(k_rtmp_max_message, 'x');
    axis::shared_buffer m = rtmp_write_message(4, RTMP_AMF0_DATA, 0, 0, payload.data(), payload.size(), 128);
    append(head, m);
    head.resize(head.size() - 1024);
    std::vector<size_t> sent;
    for (int i = 0; i < k_clients; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(i % 5));
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
        sent.push_back(0);
    }
    size_t busy = fds.size();
    std::vector<bool> done(fds.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (busy > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        for (size_t i = 0; i < fds.size(); ++i) p.push_back({fds[i], short(done[i] ? 0 : POLLOUT), 0});
        if (poll(p.data(), p.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            bool gone = (p[i].revents & (POLLERR | POLLHUP)) != 0;
            if (!gone && (p[i].revents & POLLOUT)) {
                ssize_t n = send(fds[i], head.data() + sent[i], head.size() - sent[i], MSG_NOSIGNAL);
                if (n > 0)
                    sent[i] += size_t(n);
                else if (errno != EAGAIN)
                    gone = true;
            }
            if (gone || sent[i] == head.size()) {
                done[i] = true;
                --busy;
            }
        }
    }
    // What the kernel still buffers reaches the server meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int ended = 0;
    char scrap[65536];
    for (int fd : fds) {
        ssize_t n;
        while ((n = recv(fd, scrap, sizeof(scrap), MSG_DONTWAIT)) > 0) {}
        if (n == 0 || (n < 0 && errno != EAGAIN)) ++ended;
    }
    return ended;
}

// Resident memory of the server over five rounds of the flood: while the
// partial messages are held, and once the clients have closed. Before its
// connect a client may hold only 64 KiB; after the clients close, the memory
// must come back within 20 MiB of the start (with the argument 1 the clients
// connect first and may hold their 1 MiB: it must come back all the same).
void BM_RtmpPartialMessageFlood(benchmark::State& state) {
    const bool connected = state.range(0) != 0;
    set_log_level(LOG_ERROR);
    raise_fd_limit();
    const int port = free_port();
    g_sys.rtmp_port = uint32_t(port);
    g_sys.rtmp_port_enable = 1;
    if (start_rtmp_manager() != 0) {
        state.SkipWithError("RTMP server did not start");
        return;
    }
    // The start is a server that has had as many players before: their
    // threads' allocator arenas and stack cache stay with any process.
    const double fresh = rss_kib() / 1024.0;
    {
        tcp_load_client players;
        if (players.start(port, 290, play_request()))
            for (int i = 0; i < 1000 && rtmp_user_size() < 290; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 1000 && rtmp_user_size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double before = rss_kib() / 1024.0;
    double held = 0, after = 0, after_first = 0;
    int ended = 0;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            std::vector<int> fds;
            ended = partial_message_flood(port, connected, fds);
            held = std::max(held, rss_kib() / 1024.0);
            for (int fd : fds) close(fd);
            for (int i = 0; i < 1000 && rtmp_user_size() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The server gives freed memory back at most once a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            after = rss_kib() / 1024.0;
            if (round == 0) after_first = after;
        }
    }
    stop_rtmp_manager();
    state.counters["rss_fresh_mib"] = fresh;
    state.counters["rss_before_mib"] = before;
    state.counters["rss_held_max_mib"] = held;
    state.counters["rss_after_first_round_mib"] = after_first;
    state.counters["rss_after_mib"] = after;
    state.counters["rss_after_growth_mib"] = after - before;
    state.counters["ended_by_server"] = ended;
    if (after - before > 20.0) state.SkipWithError("resident memory stayed more than 20 MiB above its start");
}
BENCHMARK(BM_RtmpPartialMessageFlood)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
