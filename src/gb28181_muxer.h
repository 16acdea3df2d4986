#pragma once
// GB28181 output of one input group. Minimal form: no GB28181 device library
// on this system yet, so open fails, no handle exists and nothing is pushed;
// the GB28181 output module replaces this one.
#include <string>

struct gb28181_muxer {
    int handle = -1;
    int started = 0;
    unsigned long long first_video_pts = 0;
    bool has_first_video = false;
    unsigned long long first_audio_pts = 0;
    bool has_first_audio = false;

    // 0 started, -1 failure.
    int open(int group);
    // Stops and frees the handle when there is one.
    void stop();
    int push_video(const unsigned char* data, unsigned long len, unsigned long long ts90k);
    int push_audio(const unsigned char* data, unsigned long len, unsigned long long ts8k);
    int get_state() const { return -1; }
    static std::string version() { return std::string(); }
};
