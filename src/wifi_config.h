#pragma once
// The Wi-Fi manager (station or access point).
//
// Minimal form: Wi-Fi is not managed yet. The Wi-Fi module replaces this one.

// Starts the Wi-Fi manager and the routing check.
void start_wifi_manager();

// Resets the count of scan passes since "/get_wifi" was last read, so the
// periodic scan keeps running while a page polls the list. Minimal form: no
// scan runs yet, so there is nothing to reset.
void clear_wifi_tick();
