#pragma once
// The fitted USB Wi-Fi module, as the settings page shows it, the scan list
// of "/get_wifi", the Wi-Fi station's state and the presence of network
// interfaces.
#include <string>

// Chip name, band list and channel list of the detected module; null when no
// known module is fitted (the simulated board has none).
const char* get_wifi_module_name();
const char* get_wifi_module_bands();
const char* get_wifi_module_channels();

// The station's connection state, SSID, address, frequency and signal level
// from wpa_cli; the texts stay untouched while Wi-Fi is disabled or absent.
// Minimal form: the station is not managed yet, so they are never touched.
void wifi_status(std::string& state, std::string& ssid, std::string& address, std::string& frequency,
                 std::string& level);

// The latest Wi-Fi scan as XML; "<wifi>\r\n</wifi>\r\n" before any scan.
// Minimal form: no scan runs yet, so the list is always empty.
std::string wifi_xml();

// True when the interface exists; `mac` then holds its hardware address
// ("00:1A:2B:3C:4D:5E"). False, `mac` unchanged, otherwise. On the simulated
// board the interfaces are the board's own ($BOX_ROOT/sim/board/net/<if>,
// holding the MAC text), never the host's.
bool mac_dev_exist(const std::string& ifname, std::string& mac);

// True while the station is connected; `ssid` gets the network's name.
// Minimal form: no station is managed yet, so it is never connected; the
// Wi-Fi station module replaces this one.
bool wifi_ok(std::string& ssid);
