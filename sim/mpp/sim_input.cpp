/*
 * Turns each input's control file into an input_state and prepares the clips it names for replay.
 * input_get is the entry point: it polls the file, has parse_input read the text and reports
 * changes to the receiver driver. A replay line leads through load_clip to split_access_units,
 * which cuts the stream at the units find_nals locates. States and clips are cached under separate
 * mutexes; the input mutex is taken first and is still held when a clip loads, so code holding the
 * clip mutex must not call input_get.
 */
#include "mpp/sim_input.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "board/receiver_driver.h"
#include "current_dir.h"
#include "log.h"
#include "mpp/mpp_core.h"

namespace mpp {

std::string input_file(int n) {
    if (box_root().empty()) return "";
    return box_path("/sim/input" + std::to_string(n) + ".conf");
}

// Accepts plain decimal digits only, so "-1" and "30fps" fail. Nine digits at most keep the value
// within 32 bits. On failure out is left alone.
static bool parse_uint(const std::string& v, uint32_t lo, uint32_t hi, uint32_t& out) {
    if (v.empty() || v.size() > 9) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    unsigned long x = strtoul(v.c_str(), nullptr, 10);
    if (x < lo || x > hi) return false;
    out = uint32_t(x);
    return true;
}

// Removing \r lets files with CRLF line ends parse like others.
static std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The codec is taken from the file name's ending, in any letter case, not from the content; 0
// means unknown.
static int payload_of(const std::string& path) {
    auto ends = [&](const char* e) {
        size_t n = strlen(e);
        return path.size() >= n && strcasecmp(path.c_str() + path.size() - n, e) == 0;
    };
    if (ends(".h264") || ends(".264")) return OT_PT_H264;
    if (ends(".h265") || ends(".265") || ends(".hevc")) return OT_PT_H265;
    return 0;
}

// Clips are shared by every input that names them and loaded once. The
// caches live at namespace scope so that they outlive the platform's threads,
// which are stopped by the exit hook (see sys.cpp).
static std::mutex g_clip_mutex;
// Keyed by path and never emptied, so a clip keeps its first loaded content. Failures are not
// stored and are tried again at the next call.
static std::map<std::string, std::shared_ptr<const replay_clip>> g_clips;

std::shared_ptr<const replay_clip> load_clip(const std::string& path) {
    std::mutex& m = g_clip_mutex;
    auto& cache = g_clips;
    int payload = payload_of(path);
    if (payload == 0) return nullptr;
    // Held through reading and splitting, so two threads asking for the same clip do not load it
    // twice.
    std::lock_guard<std::mutex> g(m);
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        log_error_c(__FILE__, "replay clip %s cannot be read", path.c_str());
        return nullptr;
    }
    std::string bytes;
    const size_t cap = 64u << 20;
    char buf[65536];
    while (f && bytes.size() < cap) {
        f.read(buf, sizeof buf);
        // The last read is usually short and sets the stream's fail state; gcount tells how many
        // bytes it still delivered.
        bytes.append(buf, size_t(f.gcount()));
    }
    if (bytes.size() > cap) bytes.resize(cap);
    auto clip = std::make_shared<replay_clip>();
    clip->path = path;
    clip->payload = payload;
    clip->units = split_access_units(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), payload);
    if (clip->units.empty()) {
        log_error_c(__FILE__, "replay clip %s holds no picture", path.c_str());
        return nullptr;
    }
    cache[path] = clip;
    return clip;
}

// A bad value leaves its field unchanged, and for repeated keys the last good line wins. The
// interlace adjustment waits until after the loop because height and interlaced may come in either
// order: height 722 becomes 720.
input_state parse_input(const std::string& text, const std::string& base_dir) {
    input_state s;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string val = trim(line.substr(eq + 1));
        uint32_t v = 0;
        if (key == "present" && parse_uint(val, 0, 1, v)) s.present = v;
        else if (key == "width" && parse_uint(val, 64, 4096, v) && v % 2 == 0) s.width = v;
        else if (key == "height" && parse_uint(val, 64, 4096, v) && v % 2 == 0) s.height = v;
        else if (key == "fps" && parse_uint(val, 1, 120, v)) s.fps = v;
        else if (key == "interlaced" && parse_uint(val, 0, 1, v)) s.interlaced = v;
        else if (key == "stall" && parse_uint(val, 0, 1, v)) s.stall = v;
        else if (key == "audio") {
            if (val == "tone") s.audio = audio_mode::tone;
            else if (val == "silence") s.audio = audio_mode::silence;
            else if (val == "off") s.audio = audio_mode::off;
        } else if (key == "replay" && !val.empty()) {
            // Joined without a separator, so base_dir must end in a slash.
            std::string path = val[0] == '/' ? val : base_dir + val;
            s.clip = load_clip(path);
        }
    }
    // An interlaced picture has whole field pairs.
    if (s.interlaced && s.height % 4) s.height -= 2;
    return s;
}

namespace {
struct input_cache {
    input_state state;
    uint64_t checked_us = 0;
    bool checked = false;
    struct timespec mtime = {0, 0};
    // -1 stands for "no file at the last look". A real size is never negative, so a file that
    // appears always counts as changed.
    off_t size = -1;
    bool reported = false;  // the driver has announced this input at least once
};
}  // namespace

static std::mutex g_input_mutex;
static input_cache g_inputs[input_count];

input_state input_get(int n) {
    std::mutex& m = g_input_mutex;
    input_cache* cache = g_inputs;
    if (n < 0 || n >= input_count) return input_state();
    std::string path = input_file(n);
    if (path.empty()) return input_state();
    std::lock_guard<std::mutex> g(m);
    input_cache& c = cache[n];
    uint64_t now = now_us();
    // Answers from the cache within 250 ms of the last look, without touching the file system.
    if (c.checked && now - c.checked_us < 250000) return c.state;
    c.checked = true;
    c.checked_us = now;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // No control file: the default input. Like a receiver at power-up,
        // the driver announces it once (and again when a file goes away).
        bool announce = !c.reported || c.size != -1;
        c.state = input_state();
        // Records the absence, so the default input is announced once when a file goes away and
        // not at every later look.
        c.size = -1;
        if (announce) {
            board::receiver_report_input(n, c.state);
            c.reported = true;
        }
        return c.state;
    }
    if (c.size == st.st_size && c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return c.state;
    // Taken from the stat before the read, so a file rewritten during the read normally differs at
    // the next look and is read again.
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    std::ifstream f(path);
    std::string text;
    char buf[4096];
    while (f && text.size() < 65536) {
        f.read(buf, sizeof buf);
        text.append(buf, size_t(f.gcount()));
    }
    c.state = parse_input(text, box_path("/sim/"));
    // Called with the input mutex held, so the driver must not call input_get from here on the
    // same thread.
    board::receiver_report_input(n, c.state);  // the receiver driver reports every change
    c.reported = true;
    return c.state;
}

// ---------------------------------------------------------------- Annex B

namespace {
struct nal_ref {
    size_t start;  // first byte of the start code
    size_t body;   // first byte of the NAL header
    size_t end;
};

// Finds 00 00 01 and counts one zero in front as part of the start code. For 00 00 00 01 67 00 00
// 01 68 the first unit has start 0, body 4, end 5 and the second start 5, body 8, end 9.
std::vector<nal_ref> find_nals(const uint8_t* p, size_t n) {
    std::vector<nal_ref> out;
    size_t i = 0;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            size_t start = (i > 0 && p[i - 1] == 0) ? i - 1 : i;
            if (!out.empty()) out.back().end = start;
            // The end is provisionally the end of the data; the next start code found moves it
            // back.
            out.push_back({start, i + 3, n});
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}
}  // namespace

// Collects NAL units until the next picture begins. SPS, PPS, IDR, P, P gives three units: the
// parameter sets with the IDR, then each P alone, if each slice is a whole picture.
std::vector<std::vector<uint8_t>> split_access_units(const uint8_t* p, size_t n, int payload) {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> cur;
    bool cur_has_vcl = false;
    for (const nal_ref& r : find_nals(p, n)) {
        // Adjacent start codes leave an empty unit; skipping it ensures that nal[0] exists.
        if (r.body >= r.end) continue;
        const uint8_t* nal = p + r.body;
        size_t len = r.end - r.body;
        bool vcl, first_slice;
        if (payload == OT_PT_H264) {
            int type = nal[0] & 0x1f;
            vcl = type >= 1 && type <= 5;
            // The slice header follows the one-byte NAL header and starts with an Exp-Golomb
            // number, where a leading 1 bit means 0. H.265 has a two-byte NAL header, so its flag
            // is in nal[2].
            first_slice = vcl && len > 1 && (nal[1] & 0x80);  // first_mb_in_slice == 0
        } else {
            int type = (nal[0] >> 1) & 0x3f;
            vcl = type <= 31;
            first_slice = vcl && len > 2 && (nal[2] & 0x80);  // first_slice_segment_in_pic_flag
        }
        // A new picture starts at its first slice, or at the non-VCL units
        // (parameter sets, SEI, delimiter) that precede it.
        if (cur_has_vcl && (first_slice || !vcl)) {
            units.push_back(std::move(cur));
            cur.clear();
            cur_has_vcl = false;
        }
        static const uint8_t sc[4] = {0, 0, 0, 1};
        // Three-byte start codes come out as four bytes too, so every stored NAL unit has the same
        // prefix.
        cur.insert(cur.end(), sc, sc + 4);
        cur.insert(cur.end(), nal, nal + len);
        if (vcl) cur_has_vcl = true;
    }
    // Parameter sets or SEI left at the end without a picture are dropped.
    if (cur_has_vcl) units.push_back(std::move(cur));
    return units;
}

}  // namespace mpp
