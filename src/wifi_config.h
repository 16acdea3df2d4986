#pragma once
// The Wi-Fi manager (station or access point).
//
// Minimal form: Wi-Fi is not managed yet. The Wi-Fi module replaces this one.

// Starts the Wi-Fi manager and the routing check.
void start_wifi_manager();
