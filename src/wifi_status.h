#pragma once
// The fitted USB Wi-Fi module, as the settings page shows it, and the scan
// list of "/get_wifi".
#include <string>

// Chip name, band list and channel list of the detected module; null when no
// known module is fitted (the simulated board has none).
const char* get_wifi_module_name();
const char* get_wifi_module_bands();
const char* get_wifi_module_channels();

// The latest Wi-Fi scan as XML; "<wifi>\r\n</wifi>\r\n" before any scan.
// Minimal form: no scan runs yet, so the list is always empty.
std::string wifi_xml();
