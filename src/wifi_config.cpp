/*
 * Turns the Wi-Fi settings in g_sys into configuration files and shell commands for both roles.
 * For the station, wpa_supplicant_text gathers the blocks that wpa_network_block accepts, and
 * config_wifi_wpa writes them and starts the supplicant. config_wifi_ip comes later, since it
 * needs the name of the joined network. For the access point, config_wifi_hostap drives the rest
 * and checks the settings before it touches NAT, the interface or hostapd. The checks return a
 * fixed text as the reason for a refusal and null for acceptance.
 */
#include "wifi_config.h"

#include <cctype>

#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log.h"
#include "net_config.h"
#include "redact.h"
#include "route_manager.h"
#include "shell.h"
#include "validation.h"
#include "wifi_status.h"

namespace {

bool wifi_on() { return g_sys.wifi_enable && g_sys.wifi_dev_exist; }

int run_logged(const std::string& cmd) {
    std::string shown = cmd;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    log_info_c(__FILE__, "%s", shown.c_str());
    return box_system(cmd);
}

bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

bool all_hex(const std::string& text) {
    for (unsigned char c : text)
        if (!isxdigit(c)) return false;
    return true;
}

// The loop variable is unsigned so that a byte such as 0xe4 indexes `digits` with 14 and 4, not
// with a negative number.
std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// "ssid=" quoted when the supplicant reads it back unchanged, else in hex,
// which carries any bytes and no line break.
std::string ssid_line(const std::string& ssid) {
    // The name My"Net becomes ssid=4d79224e6574 without quotes, while My Net stays readable as
    // ssid="My Net".
    for (unsigned char c : ssid)
        if (!printable_ascii(c) || c == '"' || c == '\\') return "ssid=" + to_hex(ssid) + "\n";
    return "ssid=\"" + ssid + "\"\n";
}

bool iptables_loaded() { return file_exist(box_path("/proc/net/ip_tables_names")); }

} // namespace

// ---------------------------------------------------------------- station

const char* wpa_network_block(const std::string& ssid, const std::string& psk, const std::string& bssid,
                              std::string& block) {
    // `block` is assigned only on the paths that return null, so a refused profile leaves it as it
    // was.
    if (ssid.empty() || ssid.size() > 32) return "SSID is not 1 to 32 bytes";
    if (psk.empty()) {
        block = "network={\n" + ssid_line(ssid) + "key_mgmt=NONE\n}\n";
        return nullptr;
    }
    std::string psk_line;
    // Exactly 64 hex digits are the finished 256-bit key. If one of the 64 characters is another
    // letter, such as g, the text counts as a pass phrase and is refused as longer than 63.
    if (psk.size() == 64 && all_hex(psk)) {
        psk_line = "psk=" + psk + "\n";
    } else {
        if (psk.size() < 8) return "pass phrase shorter than 8 characters";
        if (psk.size() > 63) return "pass phrase longer than 63 characters";
        // A quote could end the quoted value early, and a line break, being below 0x20, would
        // start a new line in the file.
        for (unsigned char c : psk)
            if (!printable_ascii(c) || c == '"') return "pass phrase holds a character other than printable ASCII";
        psk_line = "psk=\"" + psk + "\"\n";
    }
    std::string id_line;
    // The BSSID matters only when the SSID is not UTF-8; beside a UTF-8 name, a malformed BSSID is
    // neither used nor a reason for refusal.
    if (is_ansi(ssid) || bssid.empty()) {
        id_line = ssid_line(ssid);
    } else {
        if (!is_valid_mac_address(bssid)) return "BSSID is not a MAC address";
        id_line = "bssid=" + bssid + "\n";
    }
    block = "network={\n" + id_line + "scan_ssid=1\n" + psk_line + "}\n";
    return nullptr;
}

std::string wpa_supplicant_text() {
    std::string text = "ctrl_interface=/var/run/wpa_supplicant\n";
    for (int n = 0; n < 3; ++n) {
        const wifi_ap_par& profile = g_sys.ap[n];
        const std::string ssid = profile.essid;
        if (ssid.empty()) continue;
        std::string block;
        if (const char* why = wpa_network_block(ssid, profile.psk, profile.bssid, block)) {
            log_warn_c(__FILE__, "wifi profile %d left out: %s", n, why);
            continue;
        }
        text += block;
    }
    return text;
}

void config_wifi_wpa() {
    if (!wifi_on()) return;
    const std::string ifname = g_sys.wifi_ifname;
    box_system("ifconfig " + ifname + " up");
    const std::string path = tmp_dir() + "wpa_supplicant.conf";
    // The file must be complete before the supplicant starts, because it reads its networks from
    // there.
    string2file_atomic(path, wpa_supplicant_text(), 0600);
    box_system("./wpa_supplicant -Dnl80211 -i" + ifname + " -c " + path + " -d -B");
}

void config_wifi_ip(const std::string& ssid) {
    if (!wifi_on()) return;
    // wpa_cli escapes bytes it does not print, while the comparison below is byte for byte, so the
    // name is decoded first.
    std::string decoded = ssid;
    replace_ssid(decoded);
    for (int n = 0; n < 3; ++n) {
        const wifi_ap_par& profile = g_sys.ap[n];
        if (decoded != profile.essid.get()) continue;
        // Stored before the address is checked, so the index names the matching profile even when
        // its address is refused.
        g_sys.wifi_index.store(uint32_t(n));
        const std::string ifname = g_sys.wifi_ifname, ip = profile.ip, netmask = profile.netmask;
        // Both texts become part of a shell command, so only a valid pair gets that far. A DHCP
        // profile whose pair is refused still goes on to its client below.
        if (is_valid_ipv4(ip) && is_valid_netmask(netmask))
            run_logged("ifconfig " + ifname + " " + ip + " netmask " + netmask + "\n");
        else
            log_warn_c(__FILE__, "wifi profile %d: address %s netmask %s not applied", n, printable(ip).c_str(),
                       printable(netmask).c_str());
        if (profile.dhcp_enable) {
            kill_dhcp_thread(ifname);
            dhcp_config(ifname);
        } else {
            external_update();
        }
        return;
    }
}

// ---------------------------------------------------------------- access point

void config_iptables() {
    if (!g_sys.iptables_enable || !iptables_loaded()) return;
    box_system("sysctl -w net.ipv4.ip_forward=1");
    box_system(runtime_dir() + "xtables-multi iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE");
}

void clear_iptables() {
    if (!iptables_loaded()) return;
    box_system("sysctl -w net.ipv4.ip_forward=0");
    // -D finds the rule by its specification, so this text must match the one in config_iptables
    // except for -A.
    box_system(runtime_dir() + "xtables-multi iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE");
}

const char* hostap_settings_problem() {
    const std::string ssid = g_sys.wifi_hostap_essid, psk = g_sys.wifi_hostap_psk, mode = g_sys.wifi_hostap_hw_mode;
    if (ssid.empty() || ssid.size() > 32 || !is_valid_setting_text(ssid))
        return "network name is not 1 to 32 bytes without control characters";
    if (psk.size() < 8 || psk.size() > 63 || !is_valid_setting_text(psk))
        return "pass phrase is not 8 to 63 characters without control characters";
    if (mode != "a" && mode != "b" && mode != "g" && mode != "ad" && mode != "any")
        return "hardware mode is not a, b, g, ad or any";
    return nullptr;
}

std::string hostap_config_text(const std::string& tmpl) {
    const std::pair<std::string, std::string> fields[] = {
        {"%%ssid%%", g_sys.wifi_hostap_essid},
        {"%%password%%", g_sys.wifi_hostap_psk},
        {"%%channel%%", std::to_string(g_sys.wifi_hostap_channel)},
        {"%%hw_mode%%", g_sys.wifi_hostap_hw_mode},
    };
    std::string out;
    for (size_t i = 0; i < tmpl.size();) {
        bool replaced = false;
        for (const auto& field : fields) {
            // Near the end of the template, compare sees only the characters left, so a cut-off
            // placeholder does not match and is copied. A match of %%ssid%% moves i by 8, the
            // placeholder's length, whatever the length of the value.
            if (tmpl.compare(i, field.first.size(), field.first) == 0) {
                out += field.second;
                i += field.first.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += tmpl[i++];
    }
    return out;
}

int change_hostap_config() {
    if (const char* why = hostap_settings_problem()) {
        log_warn_c(__FILE__, "hostapd.ini not written: %s", why);
        return -1;
    }
    // The template is a short file of the firmware image.
    const std::string text = hostap_config_text(file2string(runtime_dir() + "hostapd.conf", 64 * 1024));
    return string2file_atomic(tmp_dir() + "hostapd.ini", text, 0600);
}

void config_wifi_hostap() {
    if (const char* why = hostap_settings_problem()) {
        log_warn_c(__FILE__, "access point not started: %s", why);
        return;
    }
    config_iptables();
    box_system("ifconfig wlan0 up");
    box_system("./iwlist wlan0 scanning | grep 'Frequency'");
    // hostapd is started only from a file that was just written, not from one left by an earlier
    // call.
    if (change_hostap_config() != 0) return;
    box_system("./hostapd -B " + tmp_dir() + "hostapd.ini");
    const std::string ip = g_sys.wifi_ap_mode_ip;
    if (is_valid_ipv4(ip)) box_system("ifconfig wlan0 " + ip);
    // -f keeps udhcpd in the foreground, so the trailing & is what lets the shell return.
    box_system("udhcpd -fS " + runtime_dir() + "udhcpd.conf &");
}
