/*
 * Runs wpa_cli and lsusb and picks single values out of their text output, mostly by searching for
 * a key and taking the rest of its line. A scan takes two steps: wifi_scan asks for it, and a
 * later wifi_scan_r reads the results, renders them as XML and publishes the list that wifi_xml
 * hands out. Two things are shared between callers: the published list, guarded by a mutex, and
 * the module row, an atomic that keeps its first match until wifi_status_reset. Hardware addresses
 * of interfaces are looked up separately, without these tools.
 */
#include "wifi_status.h"

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>

#include "config.h"
#include "current_dir.h"
#include "local_addr.h"
#include "log.h"
#include "net_config.h"
#include "redact.h"
#include "shell.h"
#include "validation.h"
#include "xml_writer.h"

namespace {

// The supported USB Wi-Fi modules, by USB id; ended by an empty row.
struct wifi_module {
    const char* usb_id;
    const char* name;
    const char* bands;
    // One comma-separated list per entry of `bands`, in the same order, with a semicolon between
    // the lists.
    const char* channels;
};
const wifi_module k_modules[] = {
    {"0bda:b82c", "RTL8822BU", "2.4G,5G", "1,2,3,4,5,6,7,8,9,10,11;36,40,44,48,149,153,157,161,165"},
    {"0bda:c812", "RTL8812CU", "2.4G,5G", "1,2,3,4,5,6,7,8,9,10,11,13;40,48,149,153,157,161"},
    {"0bda:c82c", "RTL8822CU", "2.4G,5G", "1,2,3,4,5,6,7,8,9,10,11;36,48,149,153,161,165"},
    {"0bda:8193", "RTL8192DU", "2.4G,5G", "1,2,3,4,5,6,7,8,9,10,11,12,13,14;36,44,52,60,149,157"},
    {"a69c:8d81", "WB800D80U", "2.4G,5G",
     "1,2,3,4,5,6,7,8,9,10,11,12,13,14;36, 40, 44, 48,52,56,60,64,100,104,108,112,116,120,124,128,132,136,140,149,"
     "153,157,161,165"},
    {nullptr, nullptr, nullptr, nullptr},
};
std::atomic<int> g_module_index{-1};

// Equal to what wifi_scan_render gives for no lines, so readers see the same form before and after
// an empty scan.
const char* const k_empty_list = "<wifi>\r\n</wifi>\r\n";

// The newest scan list. The web thread takes a reference under the lock and
// copies outside it, so a list is freed only when its last reader is done.
std::mutex g_list_mutex;
std::shared_ptr<const std::string> g_wifi_xml;

bool wifi_on() { return g_sys.wifi_enable && g_sys.wifi_dev_exist; }

std::string wpa_cli(const std::string& what) {
    std::string out;
    system_result("./wpa_cli -i" + g_sys.wifi_ifname.get() + " " + what, out, wifi_tool_output_limit);
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// ---------------------------------------------------------------- station

namespace {

// left2right, telling whether it found the item.
bool take_item(const std::string& text, const std::string& key, std::string& out) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t from = at + key.size();
    const size_t end = text.find('\n', from);
    // A last line without its line feed counts as missing, so output cut off in the middle never
    // yields half a value.
    if (end == std::string::npos) return false;
    out = text.substr(from, end - from);
    return true;
}

} // namespace

void left2right(const std::string& text, const std::string& key, std::string& out) { take_item(text, key, out); }

void replace_ssid(std::string& ssid) {
    if (ssid.find("\\x") == std::string::npos) return;
    std::string out;
    for (size_t i = 0; i < ssid.size();) {
        if (ssid[i] != '\\' || i + 1 >= ssid.size() || ssid[i + 1] != 'x') {
            out += ssid[i++];
            continue;
        }
        // An escape needs four characters. In "ab\x4" the backslash is at 2 and the size is 5, so
        // 6 > 5 and the tail is copied unchanged.
        if (i + 4 > ssid.size()) {
            out.append(ssid, i, std::string::npos);
            break;
        }
        // As many leading hex digits as the two characters hold.
        int value = 0;
        // "\xc3" gives 12 * 16 + 3 = 195, one byte of the name. "\x4g" stops at the g and gives 4,
        // yet all four characters are consumed.
        for (size_t j = i + 2; j < i + 4 && hex_digit(ssid[j]) >= 0; ++j) value = value * 16 + hex_digit(ssid[j]);
        if (value != 0) out += char(value);
        i += 4;
    }
    // Reached only when the text held an escape, so an empty SSID stays empty while "\x00\x00"
    // becomes "Hidden Network".
    ssid = out.empty() ? "Hidden Network" : out;
}

bool is_ansi(const char* bytes, size_t length) {
    for (size_t i = 0; i < length;) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i++]);
        if (lead < 0x80) continue;
        int follow = 0;
        // Counts the one bits after the top bit: 0xE4 is 11100100, so two continuation bytes must
        // follow. A stray 0x80..0xBF counts 0, and 0xFE or 0xFF counts 6 or 7; all of these are
        // refused.
        for (unsigned char bit = 0x40; bit && (lead & bit); bit >>= 1) ++follow;
        if (follow < 1 || follow > 5) return false;
        for (; follow > 0; --follow, ++i) {
            if (i >= length) return false;
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c < 0x80 || c > 0xBF) return false;
        }
    }
    return true;
}

void wifi_status_parse(const std::string& text, std::string& state, std::string& ssid, std::string& address,
                       std::string& bssid) {
    left2right(text, "wpa_state=", state);
    std::string name;
    // The line feed in the key keeps "ssid=" from matching inside the "bssid=" line. The local
    // `name` leaves the caller's ssid alone when the line is missing.
    if (take_item(text, "\nssid=", name)) {
        replace_ssid(name);
        ssid = name;
    }
    left2right(text, "\nip_address=", address);
    left2right(text, "bssid=", bssid);
}

bool wifi_ok(std::string& ssid) {
    if (!wifi_on()) return false;
    const std::string out = wpa_cli("status");
    std::string state;
    left2right(out, "wpa_state=", state);
    // Filled whenever the line is present, even if the state turns out not to be COMPLETED.
    left2right(out, "\nssid=", ssid);
    log_info_c(__FILE__, "wifi state=%s", printable(state).c_str());
    return state == "COMPLETED";
}

void wifi_status(std::string& state, std::string& ssid, std::string& address, std::string& frequency,
                 std::string& level) {
    if (!wifi_on()) return;
    std::string bssid;
    // `bssid` starts empty, so without a reported access point the function ends here and
    // frequency and level stay untouched.
    wifi_status_parse(wpa_cli("status"), state, ssid, address, bssid);
    // Only an address goes into the command line.
    if (!is_valid_mac_address(bssid)) return;
    const std::string bss = wpa_cli("bss " + bssid);
    left2right(bss, "\nfreq=", frequency);
    left2right(bss, "\nlevel=", level);
}

void wifi_scan() {
    if (!wifi_on()) return;
    wpa_cli("scan");
}

// ---------------------------------------------------------------- scan list

std::string wifi_scan_render(const std::vector<std::string>& lines) {
    std::ostringstream out;
    out << "<wifi>\r\n";
    int id = 0;
    for (const std::string& line : lines) {
        if (line.size() < 20) break;
        std::vector<std::string> f = split_text(line, '\t');
        // The fourth field, f[3], is required but not published. Emptiness is tested before
        // decoding: a blank SSID is skipped, while one made of escaped zero bytes is listed as
        // "Hidden Network". Skipped lines use up no id.
        if (f.size() != 5 || f[0].size() != 17 || f[4].empty()) continue;
        replace_ssid(f[4]);
        out << "<ap id=\"" << id++ << "\">\r\n";
        xml_value(out, "mac", f[0]);
        xml_value(out, "frequency", f[1]);
        xml_value(out, "level", f[2]);
        xml_value(out, "ssid", f[4]);
        out << "</ap>\r\n";
    }
    out << "</wifi>\r\n";
    return out.str();
}

void wifi_scan_push(const std::string& text) {
    // The copy is made before the lock is taken. After the swap `list` holds the old text, and
    // since it was declared before the lock it is released after the unlock, so readers wait only
    // for the swap.
    auto list = std::make_shared<const std::string>(text);
    std::lock_guard<std::mutex> lock(g_list_mutex);
    g_wifi_xml.swap(list);
}

void wifi_scan_print(const std::vector<std::string>& lines) { wifi_scan_push(wifi_scan_render(lines)); }

void wifi_scan_r() {
    if (!wifi_on()) return;
    std::string out = wpa_cli("scan_r");
    // A list cut short by the limit ends at its last whole line.
    if (out.size() >= wifi_tool_output_limit) out.erase(out.rfind('\n') + 1);
    // Output without a line feed, such as that of a failed call, leaves the published list in
    // place. A header with nothing after it publishes an empty list.
    const size_t header = out.find('\n');
    if (header == std::string::npos) return;
    wifi_scan_print(split_text(out.substr(header + 1), '\n'));
}

std::string wifi_xml() {
    std::shared_ptr<const std::string> list;
    {
        std::lock_guard<std::mutex> lock(g_list_mutex);
        list = g_wifi_xml;
    }
    return list ? *list : k_empty_list;
}

// ---------------------------------------------------------------- module

int get_wifi_index() {
    if (!g_sys.wifi_dev_exist) return -1;
    std::string out;
    system_result("lsusb", out, wifi_tool_output_limit);
    const int found = g_module_index.load();
    if (found >= 0) return found;
    for (int row = 0; k_modules[row].usb_id; ++row) {
        if (out.find(k_modules[row].usb_id) != std::string::npos) {
            g_module_index.store(row);
            return row;
        }
    }
    // A miss is not stored, so a module that lsusb lists later is still found by the next call.
    return -1;
}

const char* get_wifi_module_name() {
    // Each of the three getters looks the row up again and returns a pointer into the static
    // table, which the caller must not free.
    const int row = get_wifi_index();
    return row < 0 ? nullptr : k_modules[row].name;
}

const char* get_wifi_module_bands() {
    const int row = get_wifi_index();
    return row < 0 ? nullptr : k_modules[row].bands;
}

const char* get_wifi_module_channels() {
    const int row = get_wifi_index();
    return row < 0 ? nullptr : k_modules[row].channels;
}

void wifi_status_reset() {
    g_module_index.store(-1);
    std::lock_guard<std::mutex> lock(g_list_mutex);
    g_wifi_xml.reset();
}

// ---------------------------------------------------------------- interfaces

bool mac_dev_exist(const std::string& ifname, std::string& mac) {
    unsigned char bytes[6];
    // An interface the board does not have is an answer, not a failure:
    // boards without a second port or a Wi-Fi module are the usual ones.
#ifdef BOX_SIMULATED_BOARD
    // The board's interfaces are files; the host's own are none of its business.
    const bool name_ok = !ifname.empty() && ifname.size() < 16 && ifname.find('/') == std::string::npos;
    const std::string path = box_path("/sim/board/net/" + ifname);
    if (!name_ok || access(path.c_str(), F_OK) != 0) return false;
    const std::string text = file2string(path);
    unsigned v[6];
    char end;
    // The trailing %c accepts whatever follows the address: plain text gives 6 and text with a
    // line feed gives 7. Only fewer than six parsed parts count as a failure.
    if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) < 6) {
        log_error_c(__FILE__, "%s: Get Local MAC Fail!(ioctl)", ifname.c_str());
        return false;
    }
    for (int i = 0; i < 6; ++i) bytes[i] = (unsigned char)v[i];
#else
    // IF_NAMESIZE includes the terminating zero, so a name of that length cannot exist. An index
    // of 0 means there is no such interface.
    if (ifname.empty() || ifname.size() >= IF_NAMESIZE || if_nametoindex(ifname.c_str()) == 0) return false;
    if (!local_mac(bytes, ifname)) return false;
#endif
    mac = mac2string(bytes);
    return true;
}
