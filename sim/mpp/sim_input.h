#pragma once
// The simulated board's four inputs as set by $BOX_ROOT/sim/input<n>.conf
// (format in sim/mpp/ss_mpi.h). The board's receiver stand-ins report the
// same state, so the capture and the input monitors agree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mpp {

enum class audio_mode { tone, silence, off };

// Pre-encoded access units of one H.264 or H.265 Annex B file.
struct replay_clip {
    std::string path;
    int payload = 0;  // 96 or 265
    std::vector<std::vector<uint8_t>> units;  // access units, start codes included
};

struct input_state {
    bool present = true;
    uint32_t width = 1280;
    uint32_t height = 720;
    uint32_t fps = 30;
    bool interlaced = false;
    audio_mode audio = audio_mode::tone;
    bool stall = false;
    std::shared_ptr<const replay_clip> clip;  // null unless replay= names a readable clip
};

constexpr int input_count = 4;

// The control file of input n ("" without BOX_ROOT: defaults only).
std::string input_file(int n);
// Current state of input n (0 to 3; others get the defaults). The file is
// looked at again when the last look is older than 250 ms.
input_state input_get(int n);
// Parses a control file's text over the defaults; bad lines are ignored.
input_state parse_input(const std::string& text, const std::string& base_dir);

// Splits an Annex B stream into access units; payload 96 or 265. Empty when
// the bytes hold no picture.
std::vector<std::vector<uint8_t>> split_access_units(const uint8_t* p, size_t n, int payload);
// Loads a clip (at most 64 MiB); null when unreadable or empty.
std::shared_ptr<const replay_clip> load_clip(const std::string& path);

}  // namespace mpp
