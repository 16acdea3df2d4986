#pragma once
// The one-second supervision loop and the small services around it that
// other subsystems call: the per-group request flags the stream pump takes,
// and the audio tick counters.
//
// Minimal form of the loop itself: start_timer_monitor starts a "timer"
// thread that only sends the SAP announcements every 5 s; the supervision
// loop module replaces it. The request flags and tick counters are complete.
#include <cstdint>

void start_timer_monitor();
// Empty start-up hook of the board's GPIO side.
void start_gpio_manager();

// Group 0..3; other numbers are ignored (Clear* answer false).
void RequestResetGroup(int group);
bool ClearResetGroup(int group);
void RequestRestartVi(int group);
bool ClearRestartVi(int group);

void atick(int group);
void atick_clear();
uint32_t get_atick(int group);
