#pragma once
// The Wi-Fi station's state as wpa_cli reports it, the scan list of
// "/get_wifi", the fitted USB Wi-Fi module as the settings page shows it, and
// the presence of network interfaces.
//
// Every wpa_cli call names the interface g_sys.wifi_ifname and runs through
// the shell seam; its output is read up to wifi_tool_output_limit bytes.
#include <cstddef>
#include <string>
#include <vector>

// Longest output of a Wi-Fi tool (wpa_cli, lsusb) that is read.
const size_t wifi_tool_output_limit = 64 * 1024;

// ---------------------------------------------------------------- station

// True when wpa_cli reports the state "COMPLETED"; `ssid` gets the network's
// name as wpa_cli prints it (escapes not decoded). False at once, `ssid`
// untouched, while Wi-Fi is disabled or the module absent.
bool wifi_ok(std::string& ssid);
// The station's state, decoded SSID, address, and the frequency (MHz) and
// signal level of the access point it is joined to. An item wpa_cli does not
// report stays untouched; all stay untouched while Wi-Fi is disabled or the
// module absent.
void wifi_status(std::string& state, std::string& ssid, std::string& address, std::string& frequency,
                 std::string& level);
// The items of "wpa_cli status" output: state, decoded SSID, address, BSSID;
// an item whose line is missing stays untouched.
void wifi_status_parse(const std::string& text, std::string& state, std::string& ssid, std::string& address,
                       std::string& bssid);
// Asks the station for a scan (output ignored).
void wifi_scan();

// The text between the first `key` and the next line feed; `out` untouched
// when either is missing.
void left2right(const std::string& text, const std::string& key, std::string& out);
// Decodes the \xNN escapes wpa_cli writes for SSID bytes it does not print;
// escaped zero bytes are dropped, and an SSID of nothing else becomes
// "Hidden Network". An escape cut short by the end is kept as it stands.
void replace_ssid(std::string& ssid);
// Well-formed UTF-8 in the lenient sense: lead bytes announce 1 to 5
// continuation bytes of 0x80..0xBF. Empty passes.
bool is_ansi(const char* bytes, size_t length);
inline bool is_ansi(const std::string& text) { return is_ansi(text.data(), text.size()); }

// ---------------------------------------------------------------- scan list

// Reads the scan results and publishes a new list (Wi-Fi on and present).
void wifi_scan_r();
// The access point XML of scan result lines (header line removed): one
// <ap> per line of five tab-separated fields with a 17-character BSSID and
// a non-empty SSID; a line shorter than 20 characters ends the list.
std::string wifi_scan_render(const std::vector<std::string>& lines);
// Renders and publishes.
void wifi_scan_print(const std::vector<std::string>& lines);
// Publishes a list: readers get it whole until a newer one replaces it.
void wifi_scan_push(const std::string& text);
// The newest list; "<wifi>\r\n</wifi>\r\n" before the first scan.
std::string wifi_xml();

// ---------------------------------------------------------------- module

// Row of the module table whose USB id lsusb lists (the first row wins), -1
// when the module is absent or no row matches. lsusb runs at every call; a
// row once found stays.
int get_wifi_index();
// Chip name, band list and channel list of that row; null for -1.
const char* get_wifi_module_name();
const char* get_wifi_module_bands();
const char* get_wifi_module_channels();
// Forgets the row found and the published list (tests).
void wifi_status_reset();

// ---------------------------------------------------------------- interfaces

// True when the interface exists; `mac` then holds its hardware address
// ("00:1A:2B:3C:4D:5E"). False, `mac` unchanged, otherwise: silently for an
// interface that is not there, with an error line when its address cannot
// be read. On the simulated board the interfaces are the board's own
// ($BOX_ROOT/sim/board/net/<if>, holding the MAC text), never the host's.
bool mac_dev_exist(const std::string& ifname, std::string& mac);
