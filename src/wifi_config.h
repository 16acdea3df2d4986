#pragma once
// Wi-Fi configuration: the station's "wpa_supplicant.conf" from the three
// station profiles (settings "ap%d_*") and the address of the profile that
// matches the joined network; the access point's "hostapd.ini" from the
// template "hostapd.conf" of the runtime directory, with NAT towards the
// wired port and the DHCP server for its clients.
//
// Both generated files hold pass phrases: they are written atomically with
// mode 0600. No setting can add a line to them: a value that would is
// refused and its profile (or the access point) left out, with a log line
// that never shows the pass phrase.
#include <string>

// ---------------------------------------------------------------- station

// The text of "wpa_supplicant.conf": the control line, then one block per
// profile with an SSID whose values pass (see wpa_network_block).
std::string wpa_supplicant_text();
// One profile's network block into `block`. Returns null when it passes,
// else why it is refused:
// - SSID: 1 to 32 bytes; written quoted when every byte is printable ASCII
//   other than '"' and '\', else as unquoted hex;
// - pass phrase: empty (open network), 8 to 63 printable ASCII characters
//   without '"' (quoted), or 64 hex digits (unquoted);
// - a protected network whose SSID is not UTF-8 and that has a BSSID is
//   named by the BSSID, which must be a MAC address.
const char* wpa_network_block(const std::string& ssid, const std::string& psk, const std::string& bssid,
                              std::string& block);
// Brings the interface up, writes "wpa_supplicant.conf" into the temporary
// directory and starts ./wpa_supplicant in the background (Wi-Fi on and
// present only).
void config_wifi_wpa();
// Applies the address of the first profile whose SSID equals the decoded
// `ssid` (as wpa_cli prints it): static address, then a DHCP client for a
// DHCP profile, or a full uplink refresh for a static one. Sets wifi_index.
void config_wifi_ip(const std::string& ssid);

// ---------------------------------------------------------------- access point

// IPv4 forwarding and NAT towards eth0 on (iptables_enable set) or off;
// both only when the kernel has iptables ("/proc/net/ip_tables_names").
void config_iptables();
void clear_iptables();
// Null when the access point settings can go into hostapd.ini: network name
// of 1 to 32 bytes and pass phrase of 8 to 63 characters, neither with a
// control character, hardware mode a, b, g, ad or any. Else the reason.
const char* hostap_settings_problem();
// The template with "%%ssid%%", "%%password%%", "%%channel%%" and
// "%%hw_mode%%" replaced from the settings in one pass: an inserted value is
// never searched for placeholders again.
std::string hostap_config_text(const std::string& tmpl);
// Writes "hostapd.ini" into the temporary directory from the template
// "hostapd.conf" of the runtime directory (missing: an empty file). 0, or -1
// when the settings are refused (logged) or the file cannot be written.
int change_hostap_config();
// Brings the access point up: NAT, interface, hostapd.ini, ./hostapd, the
// fixed address wifi_ap_mode_ip and udhcpd. Refused settings start nothing.
void config_wifi_hostap();
