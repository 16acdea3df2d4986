#pragma once
// Front-panel indicators. Minimal form: no indicator state is tracked yet
// (every video indicator reads unlit); the front-panel module replaces this one.

// The group's video indicator state, true while lit.
bool is_video_led_on(int group);
