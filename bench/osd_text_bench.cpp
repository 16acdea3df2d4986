// Cost of one overlay text bitmap on the thread that builds overlays: a
// clock text is rendered every second and a scrolling text every frame.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board/font_files.h"
#include "current_dir.h"
#include "osd_text.h"

namespace {

// Renders three fixed texts through txt_to_argb32 and reports the time taken and the bitmap size.
// Each benchmark goes through render(), which first has fonts_ready() lay out the font files, once
// per process. temp_root stays empty when BOX_ROOT was already set.
std::string temp_root;

// Removes the temporary root made below: font links, fonts/, tmp/, itself.
void remove_temp_root() {
    const std::string fonts = temp_root + "/tmp/fonts";
    if (DIR* d = opendir(fonts.c_str())) {
        // rmdir takes only empty directories, so the entries go first, then the directories from
        // the inside out.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((fonts + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(fonts.c_str());
    rmdir((temp_root + "/tmp").c_str());
    rmdir(temp_root.c_str());
}

bool fonts_ready() {
    // The static runs this setup once and keeps a failure too, so later benchmarks skip without
    // trying again.
    static const bool ok = [] {
        if (!getenv("BOX_ROOT")) {
            char dir[] = "/tmp/osd_text_bench_XXXXXX";
            if (!mkdtemp(dir)) return false;
            setenv("BOX_ROOT", dir, 1);
            temp_root = dir;
            mkdir((temp_root + "/tmp").c_str(), 0755);
            // Registered only for a directory made here, so a BOX_ROOT set by the caller is not
            // removed at exit.
            atexit(remove_temp_root);
        }
        return sim_lay_font_files(runtime_dir() + "fonts/") == 16;
    }();
    return ok;
}

void render(benchmark::State& state, const char* text) {
    if (!fonts_ready()) {
        state.SkipWithError("fonts missing");
        return;
    }
    axis::shared_buffer out;
    for (auto _ : state) {
        if (txt_to_argb32(int(state.range(0)), text, out, 0xFFFFFF, 0xF1F1F1, 0, "utf-8") != 0) {
            state.SkipWithError("render failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Read after the loop from the last bitmap; each pass renders the same text at the same size.
    state.counters["width"] = out.meta[5];
    state.counters["height"] = out.meta[6];
}

void BM_clock_latin(benchmark::State& s) { render(s, "2026-01-07 08:05:09 Wednesday UTC+05:30"); }
void BM_clock_cjk(benchmark::State& s) { render(s, "2026-01-07 08:05:09 \xe6\x98\x9f\xe6\x9c\x9f\xe4\xb8\x89"); }
void BM_arabic(benchmark::State& s) {
    render(s, "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85 2026");
}

} // namespace

BENCHMARK(BM_clock_latin)->Arg(24)->Arg(72);
BENCHMARK(BM_clock_cjk)->Arg(24)->Arg(72);
BENCHMARK(BM_arabic)->Arg(24)->Arg(72);
