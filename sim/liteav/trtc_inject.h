#pragma once
// Lines of the stand-in cloud's control file (see trtc_cloud.h), parsed
// strictly: the exact word, the exact number of fields separated by single
// blanks, decimal numbers in range, user ids of 1 to 64 printable characters.
#include <cstddef>
#include <string>
#include <vector>

struct trtc_inject {
    enum kind_type {
        error,
        remote_enter,
        remote_exit,
        remote_audio,
        remote_video,
        remote_pixels,
        connection,
        quality,
        bitrate
    } kind = error;
    std::string user;
    int a = 0;  // code, reason, stream type, old state or quality
    int b = 0;  // new state or bit rate
};

// The control file is read only up to this size; longer files are refused whole.
constexpr size_t k_trtc_inject_max = 65536;

bool parse_trtc_inject_line(const std::string& line, trtc_inject& out, std::string& error);
// Every line of the text (LF separated, a CR before it dropped, empty lines
// skipped); a bad line is reported in `errors` as "line N: why" and skipped.
std::vector<trtc_inject> parse_trtc_inject(const std::string& text, std::vector<std::string>& errors);
