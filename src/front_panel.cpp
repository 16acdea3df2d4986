#include "front_panel.h"

#include <atomic>
#include <cstdint>

namespace {

// Written by the supervision thread, read by others without a lock.
std::atomic<uint8_t> g_video_led[4];
std::atomic<uint8_t> g_audio_led{0};

} // namespace

void video_led(int group, bool on) {
    if (group < 0 || group > 3) return;
    g_video_led[group].store(on ? 1 : 0);
}

bool is_video_led_on(int group) { return group >= 0 && group < 4 && g_video_led[group].load() != 0; }

void audio_led(int, bool on) { g_audio_led.store(on ? 1 : 0); }

bool is_audio_led_on(int) { return g_audio_led.load() != 0; }

void wifi_led(bool) {}

void led_next_txt() {}

void led_ip(const char*, const char*, const char*) {}
