// WebRTC outputs at 4 Mbit/s (1280x720, 30 fps H.264): the pump's cost of
// one queued copy of a frame (WHIP, peer-to-peer websocket), and the CPU of
// this process while it sends to one WHIP session (the python3 endpoint) and
// to four peer-to-peer viewers (webrtcbin in a child process). "core_percent"
// is this process's CPU time per second of media, in percent of one core;
// "per_session" divides it by the sessions. Run inside tests/sandbox: ICE
// stays on loopback.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "script_peer.h"
#include "webrtc_p2p_http_muxer.h"
#include "webrtc_viewer.h"
#include "webrtc_whip_muxer.h"

namespace {

// Length of media in each session run; it bounds the loop in stream() and divides the CPU time in
// the counters, so the percentages stay comparable when it changes.
constexpr int k_seconds = 5;

// Encoded on the first call and then shared by every benchmark. The 60 frames last two seconds, so
// stream() goes round the clip more than twice in a run.
const std::vector<video_frame>& clip() {
    static std::vector<video_frame> frames = [] {
        video_options o;
        o.width = 1280;
        o.height = 720;
        o.fps = 30;
        o.gop = 30;
        o.frames = 60;
        o.bit_rate = 4000000;
        o.noise = true;
        o.cbr = true;
        return make_video_frames(o);
    }();
    return frames;
}

// User plus system time of all threads in this process. RUSAGE_SELF leaves out child processes, so
// neither the viewers nor the WHIP endpoint count towards the result.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sends k_seconds of the clip in real time through `send`; returns this
// process's CPU seconds over that time.
template <typename Send>
double stream(Send send) {
    double before = cpu_seconds();
    uint64_t pts = 0;
    auto start = std::chrono::steady_clock::now();
    // The pts drives the loop, not the index: steps of 33333 us stay below 5000000 up to 4999950,
    // which makes 151 pictures in five seconds.
    for (size_t i = 0; pts < static_cast<uint64_t>(k_seconds) * 1000000; ++i) {
        const video_frame& f = clip()[i % clip().size()];
        send(f, pts);
        // A type 2 entry is not counted as a picture: it shares the pts of the entry after it and
        // takes no frame time.
        if (f.frame_type == 2) continue;
        pts += 33333;
        // Sleeping until a point counted from the start, not for a fixed time, keeps the cost of
        // send() from adding up as drift.
        std::this_thread::sleep_until(start + std::chrono::microseconds(pts));
    }
    return cpu_seconds() - before;
}

// --- viewers in a child process: offers out, answers in, one per line pair ---
void write_block(FILE* f, const std::string& text) {
    // The byte count goes first because the text may hold line breaks of its own: "hello" travels
    // as "5", a newline and the five bytes.
    fprintf(f, "%zu\n", text.size());
    fwrite(text.data(), 1, text.size(), f);
    // The other side blocks until the block arrives, so it must not linger in the stdio buffer.
    fflush(f);
}

bool read_block(FILE* f, std::string& text) {
    size_t n = 0;
    // Exactly one newline is eaten after the number, so text that starts with white space
    // survives. The size is capped at 1 MiB before memory is taken for it.
    if (fscanf(f, "%zu", &n) != 1 || fgetc(f) != '\n' || n > (1u << 20)) return false;
    text.resize(n);
    return fread(&text[0], 1, n, f) == n;
}

// Runs during static initialisation. With the variable set, the process serves as the viewer side
// and leaves through _exit(), so it never gets to the benchmarks; otherwise the value is 0 and
// start-up goes on.
const int g_viewer_child = [] {
    const char* n = getenv("WEBRTC_BENCH_VIEWERS");
    if (!n) return 0;
    std::vector<webrtc_viewer*> viewers;
    for (int i = 0; i < atoi(n); ++i) {
        viewers.push_back(new webrtc_viewer);
        // All offers go out before the first answer is read, and the parent works in the same
        // order. Answers are matched to viewers by position alone.
        write_block(stdout, viewers.back()->offer());
    }
    for (auto* v : viewers) {
        std::string answer;
        if (!read_block(stdin, answer) || !v->accept(answer)) _exit(1);
    }
    // Keeps the viewers alive until the parent closes its end of the pipe.
    while (fgetc(stdin) != EOF) {}
    for (auto* v : viewers) fprintf(stderr, "viewer decoded %d\n", v->decoded());
    _exit(0);
}();

void BM_queued_copy(benchmark::State& state) {
    set_log_level(0);
    stream_par& st = g_group[0].stream[0];
    st.whip_publish_enable = 1;
    channel_outputs& o = muxer_manager::get().outputs(0);
    const video_frame& f = clip()[5]; // a P frame
    for (auto _ : state) {
        push_h26x_to_muxer(0, 96, const_cast<uint8_t*>(f.data.data()), f.data.size(), 1, 0);
        // Nothing in this loop drains the queue, so it is emptied by hand with the clock stopped;
        // freeing the copies is not part of the measured cost.
        if (o.whip_queue.size() > 400) {
            state.PauseTiming();
            o.whip_queue.clear();
            state.ResumeTiming();
        }
    }
    o.whip_queue.clear();
    st.whip_publish_enable = 0;
    state.counters["frame_bytes"] = static_cast<double>(f.data.size());
}
BENCHMARK(BM_queued_copy);

void BM_whip_session(benchmark::State& state) {
    set_log_level(1);
    int port = free_tcp_port();
    script_peer endpoint({system_python(), support_script("whip_endpoint.py"), std::to_string(port), "-"});
    if (!endpoint.wait_for("listening", 10000)) return state.SkipWithError("no WHIP endpoint");
    webrtc_media_params media;
    media.width = 1280;
    media.height = 720;
    webrtc_whip_muxer m;
    if (m.open(0, "http://127.0.0.1:" + std::to_string(port) + "/whip", "", media) != 0)
        return state.SkipWithError("open failed");
    // Waits at most 500 times 20 ms, that is 10 seconds, for the connection.
    for (int i = 0; i < 500 && !m.is_connected(); ++i) usleep(20000);
    if (!m.is_connected()) return state.SkipWithError("not connected");
    double cpu = 0;
    for (auto _ : state)
        cpu = stream([&](const video_frame& f, uint64_t pts) {
            m.send_video(96, f.data.data(), f.data.size(), f.frame_type, pts);
        });
    // For example, 0.25 CPU seconds over 5 seconds of media gives 5 percent of a core.
    state.counters["core_percent"] = 100.0 * cpu / k_seconds;
    state.counters["per_session"] = 100.0 * cpu / k_seconds;
    double bytes = 0, pictures = 0;
    for (auto& f : clip()) {
        bytes += f.data.size();
        pictures += f.frame_type == 2 ? 0 : 1;
    }
    // Mean bytes per picture at 30 pictures a second; type 2 entries add bytes but no picture.
    // 1000000 bytes in 60 pictures come to 4 Mbit/s.
    state.counters["clip_mbps"] = bytes * 8 * 30 / pictures / 1e6;
    std::string last = endpoint.last("decoded");
    // Skips the seven letters of "decoded" and the separator after them to reach the number.
    state.counters["decoded"] = last.empty() ? 0 : atoi(last.c_str() + 8);
    m.close();
}
BENCHMARK(BM_whip_session)->Iterations(1)->Unit(benchmark::kSecond);

void BM_p2p_four_viewers(benchmark::State& state) {
    set_log_level(1);
    constexpr int viewers = 4;
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return state.SkipWithError("pipe");
    // The child runs this same program again with the variable set, which makes g_viewer_child
    // take over. If the exec fails, the child's exit closes the pipe and read_block() below fails.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // If the child kept this write end, its stdin would never reach end of file and the
        // waitpid() below would hang.
        close(to_child[1]);
        close(from_child[0]);
        setenv("WEBRTC_BENCH_VIEWERS", std::to_string(viewers).c_str(), 1);
        execl("/proc/self/exe", "webrtc_bench", nullptr);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    FILE* out = fdopen(to_child[1], "w");
    FILE* in = fdopen(from_child[0], "r");
    webrtc_media_params media;
    media.width = 1280;
    media.height = 720;
    webrtc_p2p_http_muxer m;
    m.open(1, media, viewers);
    bool ok = true;
    std::vector<std::string> answers;
    for (int i = 0; i < viewers && ok; ++i) {
        std::string offer, id, answer;
        ok = read_block(in, offer) && m.handle_offer(offer, id, answer) == 0;
        answers.push_back(answer);
    }
    for (auto& a : answers) write_block(out, a);
    for (int i = 0; i < 500 && ok && m.connected_clients() < viewers; ++i) usleep(20000);
    if (!ok || m.connected_clients() < viewers) {
        state.SkipWithError("viewers did not connect");
    } else {
        double cpu = 0;
        for (auto _ : state)
            cpu = stream([&](const video_frame& f, uint64_t pts) {
                m.send_video(96, f.data.data(), f.data.size(), f.frame_type, pts);
            });
        state.counters["core_percent"] = 100.0 * cpu / k_seconds;
        state.counters["per_session"] = 100.0 * cpu / k_seconds / viewers;
    }
    m.close();
    // This is the end of file that the viewers wait for, so it has to come before waitpid().
    fclose(out);
    fclose(in);
    int status;
    waitpid(pid, &status, 0);
}
BENCHMARK(BM_p2p_four_viewers)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
