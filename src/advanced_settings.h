#pragma once
// The advanced settings page ("/set_adv"): deinterlacing and pipeline
// options, muxing, access switches, the ONVIF, SSH, telnet, Samba and mDNS
// services, time zone and NTP, the log shipper, encoder tuning, recording and
// record storage, the serial bridge, the reverse proxy, schedules and colour
// conversion. Time zone, telnet, SSH, NTP, the serial bridge, the reverse
// proxy, the VGA adjustment and the output colour are applied while the
// arguments are read; the rest after the save, each only when it changed.
#include "onvif_host.h"
#include "separate_url.h"

// What one request changed that needs a service after the save.
struct adv_request {
    onvif_switch_actions onvif; // switch or mode changed
    bool mdns_changed = false;
    bool pipeline_restart = false; // deinterlacing or field-to-frame changed
    bool read_only_changed = false;
    // http_no_auth, telnetd_enable or sshd_enable would have changed without
    // the right "old_password": that one was left as it was.
    bool access_refused = false;
};

// Writes the arguments into g_sys in the page's order, applying the
// immediate services (nothing saved).
adv_request write_advanced_settings(const http_args& args);
// The whole page: write, save_config, then restart_onvif_service and
// start_discover_respond, reload_mdns, StopGetStream and the root remount,
// each when its part changed. The reply body: "succeed", or "failed" when a
// switch that opens the device was refused (the rest is still applied).
std::string set_advanced_settings(const http_args& args);
