#pragma once
// The system settings page ("/set_sys"): DNS, service ports and their
// switches, proxy and transport options, diagnostics, the web login, host
// name, the two wired LAN ports, the cellular module, the Wi-Fi access point
// and station, and group 0's G.711 switches. Saved, then only the host name
// (mDNS), Wi-Fi and ONVIF (the outside library, WS-Discovery) are re-applied
// when they changed; every other setting is read by its user when it next
// needs it.
#include <cstdint>
#include <string>

#include "onvif_host.h"
#include "separate_url.h"

// What one request changed that a service must take up after the save.
struct sys_request {
    bool hostname_changed = false;
    bool wifi_changed = false;
    onvif_switch_actions onvif;    // switch or port changed
    bool login_refused = false;    // a new user name or password without the right "old_password"
};

// Stores `port` into the device-wide port setting only when is_valid_port
// accepts it and port_conflicts_check finds no clash for the setting `name`.
void set_port_if_free(uint32_t& field, long long port, const std::string& name);

// Writes the arguments into g_sys and group 0 in the page's order (nothing
// saved or applied).
sys_request write_system_settings(const http_args& args);
// The whole page: write, save_config, then reload_mdns, clear_wifi with
// start_wifi_manager, restart_onvif_service and start_discover_respond, each
// when its part changed. The
// reply body: "succeed", or "failed" when a login change was refused.
std::string set_system_settings(const http_args& args);
