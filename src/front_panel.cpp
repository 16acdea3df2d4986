#include "front_panel.h"

// Minimal form: the supervision loop does not light indicators yet.
bool is_video_led_on(int) { return false; }
void led_ip(const char*, const char*, const char*) {}
