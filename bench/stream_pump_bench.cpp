// Share of one core that the stream pump takes on its own thread while the
// simulated platform replays a pre-encoded 720p H.264 clip on four groups at
// 30 fps (stream 0 of each group) with all 16 PCM audio channels running.
// Receivers are no-ops: this is the pump's own reading and gathering.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_util.h"
#include "config.h"
#include "current_dir.h"
#include "ssxxx_comm_audio.h"
#include "ssxxx_get_stream.h"
#include "ssxxx_venc.h"

namespace {

std::string g_root;
long g_video_frames = 0, g_audio_frames = 0;

bool prepare_root() {
    if (!g_root.empty()) return true;
    char tmpl[] = "/tmp/pump_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_root = tmpl;
    setenv("BOX_ROOT", g_root.c_str(), 1);
    mkdir((g_root + "/sim").c_str(), 0755);
    std::string clip = g_root + "/sim/clip.h264";
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 2 "
                      "-c:v libx264 -preset ultrafast -b:v 4M -g 30 -bf 0 '" + clip + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    for (int n = 0; n < 4; ++n) {
        FILE* f = fopen((g_root + "/sim/input" + std::to_string(n) + ".conf").c_str(), "w");
        if (!f) return false;
        fputs("width=1280\nheight=720\nfps=30\nreplay=clip.h264\n", f);
        fclose(f);
    }
    return true;
}

void configure() {
    default_config();
    for (int g = 0; g < 4; ++g) {
        group_par& grp = g_group[g];
        grp.vi_cap_width = 1280;
        grp.vi_cap_height = 720;
        grp.vi_cap_framerate = 30;
        grp.vi_cap_interlaced = 0;
        grp.aenc_codec = 0;
        for (int s = 0; s < 4; ++s) {
            stream_par& st = grp.stream[s];
            st.venc_enable = s == 0;
            st.venc_no_use = s != 0;
            st.venc_codec = OT_PT_H264;
            st.venc_width = 1280;
            st.venc_height = 720;
            st.venc_framerate = 30;
            st.venc_gop = 30;
            st.venc_bitrate = 4000;
            st.venc_rc_mode = 0;
        }
    }
}

void BM_StreamPumpReplay4x30(benchmark::State& state) {
    if (!prepare_root()) {
        state.SkipWithError("cannot make the replay clip (ffmpeg)");
        return;
    }
    configure();
    ssxxx_pump_ops& ops = ssxxx_pump_ops_get();
    ops.push_video = [](int, int, unsigned char* data, unsigned len, int, unsigned long long) {
        benchmark::DoNotOptimize(data[len ? len - 1 : 0]);
        ++g_video_frames;
    };
    ops.push_audio = [](int, unsigned char*, unsigned, unsigned long long) {
        ++g_audio_frames;
        return 0;
    };
    StartSys();
    for (int g = 0; g < 4; ++g) {
        StartVi(g, g_group[g], g_group[g].stream, g_sys, false);
        StartVenc(g, 0, g_group[g], g_group[g].stream[0], g_sys);
        StartAi(g, 48000, 0, 0, g_sys);
    }
    const int seconds = (int)state.range(0);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        g_video_frames = g_audio_frames = 0;
        std::thread stopper([seconds] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            StopGetStream();
        });
        auto t0 = std::chrono::steady_clock::now();
        double c0 = thread_cpu_seconds();
        StartGetStream();
        cpu += thread_cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stopper.join();
    }
    for (int g = 0; g < 4; ++g) {
        StopAi(g, g_sys);
        StopVenc(g, 0);
        StopVi(g, g_group[g], false);
    }
    StopSys();
    ops = ssxxx_pump_default_ops();
    state.counters["core_percent"] = 100.0 * cpu / wall;
    state.counters["video_fps"] = g_video_frames / (wall / state.iterations());
    state.counters["audio_fps"] = g_audio_frames / (wall / state.iterations());
}
BENCHMARK(BM_StreamPumpReplay4x30)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
