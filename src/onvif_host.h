#pragma once
// Glue to the outside ONVIF library (onvif_mode 1 or 2): starts and restarts
// it with the device record and the table of offered streams, and exports the
// onvif_host_* callbacks (declared in onvif/onvif_api.h) through which the
// library reads device facts and changes settings, time and overlays, and
// reboots the device. The callbacks run on the library's threads.
#include "onvif/onvif_api.h"

// Starts the library when onvif_enable is set and onvif_mode is 1 or 2;
// nothing otherwise.
void start_onvif_service();
// After a change of the settings: the library's onvif_stop (always, even in
// mode 0), then start_onvif_service.
void restart_onvif_service();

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
