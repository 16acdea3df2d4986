#pragma once
// Front-panel indicators and the OLED status pages.
//
// Minimal form: the indicator states are kept (the status page and the audio
// path read them), but no register is written and no OLED page is drawn; the
// front-panel module adds the GPIO writes and the displays.

// Group 0..3 (others ignored); on = the group's input has a signal.
void video_led(int group, bool on);
// The group's video indicator state, true while lit.
bool is_video_led_on(int group);
// One audio state for the whole device; the group is ignored.
void audio_led(int group, bool on);
bool is_audio_led_on(int group);
// No Wi-Fi indicator on this hardware: nothing happens.
void wifi_led(bool on);
// The 5-second OLED refresh of the supervision loop.
void led_next_txt();

// Shows an interface's address, netmask and gateway on the status displays.
// Minimal form: nothing is shown.
void led_ip(const char* address, const char* netmask, const char* gateway);
