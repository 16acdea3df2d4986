#pragma once
// Front-panel indicators. Minimal form: no indicator state is tracked yet
// (every video indicator reads unlit); the front-panel module replaces this one.

// The group's video indicator state, true while lit.
bool is_video_led_on(int group);

// Shows an interface's address, netmask and gateway on the status displays.
// Minimal form: there is no display yet, nothing is shown.
void led_ip(const char* address, const char* netmask, const char* gateway);
