#pragma once
// The fitted USB Wi-Fi module, as the settings page shows it.

// Chip name, band list and channel list of the detected module; null when no
// known module is fitted (the simulated board has none).
const char* get_wifi_module_name();
const char* get_wifi_module_bands();
const char* get_wifi_module_channels();
