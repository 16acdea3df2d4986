#pragma once
// Glue to the outside ONVIF library (onvif_mode 1 or 2): starts and restarts
// it with the device record and the table of offered streams, and exports the
// onvif_host_* callbacks (declared in onvif/onvif_api.h) through which the
// library reads device facts and changes settings, time and overlays, and
// reboots the device. The callbacks run on the library's threads.
#include <cstdint>

#include "onvif/onvif_api.h"

// Starts the library when onvif_enable is set and onvif_mode is 1 or 2;
// nothing otherwise.
void start_onvif_service();
// After a change of the settings: the library's onvif_stop (always, even in
// mode 0), then start_onvif_service.
void restart_onvif_service();

// The settings that decide who serves ONVIF.
struct onvif_switches {
    uint32_t enable = 0, mode = 0, port = 0;
};
onvif_switches onvif_switches_now();
// What a page that changed them must do after its save so the change applies
// at once; nothing when none changed. The web server's ONVIF pages follow
// the settings by themselves.
struct onvif_switch_actions {
    // The library ran before or is to run now: restart_onvif_service stops
    // it and starts it again with the new mode and port, or not at all.
    bool restart_library = false;
    // The built-in responder has come on: its WS-Discovery responder runs
    // (start_discover_respond; once started it stays, answering only while
    // the built-in responder serves).
    bool start_discovery = false;
};
onvif_switch_actions onvif_switch_change(const onvif_switches& before, const onvif_switches& after);

// The stream table of the last start (16 slots; slots past the last start's
// count keep what an earlier start wrote).
const onvif_host_stream* onvif_host_stream_table();

// What the glue does to the rest of the system. Tests replace entries and
// restore onvif_host_default_effects() afterwards.
struct onvif_host_effects {
    int (*library_start)(const onvif_host_config* config);
    void (*library_stop)();
    void (*check_config)();
    void (*save_config)();
    void (*stop_get_stream)();
};
onvif_host_effects onvif_host_default_effects();
onvif_host_effects& onvif_host_effects_get();
