#pragma once
// GB28181 output of one input group: the outside device library registers
// with the surveillance platform and streams one of the group's streams
// (video, and G.711 audio) to it when the platform asks. Opened and stopped
// on the main thread between pump passes; pushed to from the pump; the state
// is read by the status page.
#include <atomic>
#include <string>

struct gb28181_muxer {
    // Atomic: the status page reads them beside open and stop.
    std::atomic<int> handle{-1};  // the library's handle; -1 when none
    std::atomic<int> started{0};  // 1 after a successful start
    int group = 0;
    // Kept for the life of the process, so timestamps keep growing across
    // pipeline restarts.
    unsigned long long first_video_pts = 0;
    bool has_first_video = false;
    unsigned long long first_audio_pts = 0;
    bool has_first_audio = false;

    // Makes a handle and starts registering with the group's settings:
    // 0 started, -1 failure (group above 3, or the start failed; the handle
    // then stays for stop() to free, and nothing is pushed).
    int open(int group);
    // Stops and frees the handle when there is one.
    void stop();
    // One access unit (90 kHz timestamp) or G.711 frame (8 kHz timestamp).
    int push_video(const unsigned char* data, unsigned long len, unsigned long long ts90k);
    int push_audio(const unsigned char* data, unsigned long len, unsigned long long ts8k);
    // The library's registration state, -1 without a handle.
    int get_state() const;
    // The library's version text.
    static std::string version();
};
