#pragma once
// Glue to the outside ONVIF library.
//
// Minimal form: the library is not started yet. The ONVIF library glue
// replaces this module.

// Starts the library when ONVIF is enabled in a library mode; called once.
void start_onvif_service();
// Stops the library; harmless when it never started or onvif_mode is 0.
void onvif_stop();
// After a change of the ONVIF settings: onvif_stop, then start_onvif_service
// with the current settings.
void restart_onvif_service();
// The library's discovery binds again after an uplink change; `mode` is
// onvif_mode.
void onvif_discovery_restart(int mode);
