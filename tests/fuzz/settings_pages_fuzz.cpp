// Random argument lists through the system, advanced, input, overlay and
// command pages in-process, each with its real services on the simulated
// board. The first byte picks the page ("s", "a", "i", "o", "m", any other by
// its value modulo 5), the rest is a query string,
// URL-decoded as the web server does. Nothing may crash, box.ini must stay
// one "key:value" line per setting, and no argument may reach a shell
// command: every journalled command is one the services run on their own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "advanced_settings.h"
#include "config.h"
#include "current_dir.h"
#include "input_settings.h"
#include "misc_commands.h"
#include "route_manager.h"
#include "separate_url.h"
#include "settings_fuzz_root.h"
#include "shell.h"
#include "system_settings.h"
#include "validation.h"

namespace {

bool known_command(const std::string& cmd) {
    const std::string fixed[] = {"sync",
                                 "killall frpc",
                                 "killall remserial",
                                 "mount -o remount,ro /",
                                 "mount -o remount,rw /",
                                 "hwclock -w --utc",
                                 "ps | grep 'udhcpc -i wlan0 ' | grep -v 'grep'",
                                 "killall udhcpd",
                                 "killall hostapd",
                                 "killall wpa_supplicant",
                                 "rm " + tmp_dir() + "wlan0_dhcp_ip",
                                 "ifconfig wlan0 down",
                                 "lsusb"}; // the defaults probe the USB bus for a cellular module
    for (const std::string& f : fixed)
        if (cmd == f) return true;
    // the time, SSH and telnet services: fixed lines and a valid NTP host
    const std::string services[] = {"ps | grep 'ntpd' | grep -v 'grep'", "telnetd &", "killall telnetd",
                                    runtime_dir() + "dropbear/run &", "killall dropbear 2>/dev/null"};
    for (const std::string& f : services)
        if (cmd == f) return true;
    // Wi-Fi switched on: the station or the access point starts
    const std::string wifi[] = {"ifconfig wlan0 up",
                                "./wpa_supplicant -Dnl80211 -iwlan0 -c " + tmp_dir() + "wpa_supplicant.conf -d -B",
                                "sysctl -w net.ipv4.ip_forward=0",
                                "sysctl -w net.ipv4.ip_forward=1",
                                runtime_dir() + "xtables-multi iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
                                runtime_dir() + "xtables-multi iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE",
                                "./iwlist wlan0 scanning | grep 'Frequency'",
                                "./hostapd -B " + tmp_dir() + "hostapd.ini",
                                "udhcpd -fS " + runtime_dir() + "udhcpd.conf &"};
    for (const std::string& f : wifi)
        if (cmd == f) return true;
    const std::string ap_address = "ifconfig wlan0 ";
    if (cmd.compare(0, ap_address.size(), ap_address) == 0 && is_valid_ipv4(cmd.substr(ap_address.size())))
        return true;
    const std::string ntpd = "ntpd -p ", tail = " &";
    if (cmd.size() > ntpd.size() + tail.size() && cmd.compare(0, ntpd.size(), ntpd) == 0 &&
        cmd.compare(cmd.size() - tail.size(), tail.size(), tail) == 0)
        return is_valid_host(cmd.substr(ntpd.size(), cmd.size() - ntpd.size() - tail.size()));
    // "date -s YYYY.MM.DD-hh:mm:ss" from a number
    const std::string date = "date -s ";
    if (cmd.size() != date.size() + 19 || cmd.compare(0, date.size(), date) != 0) return false;
    for (char c : cmd.substr(date.size()))
        if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != ':') return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    settings_fuzz::setup_once("pages-fuzz");
    // The station check loop scans for ever on a thread of its own: no part
    // of a page, and its commands would race the journal check below.
    static const bool no_check_thread = [] {
        route_manager_calls_get().start_check_thread = [] {};
        return true;
    }();
    (void)no_check_thread;
    if (size == 0) return 0;
    // the cellular and Wi-Fi rows run only with their hardware
    g_sys.g4_dev_exist = 1;
    g_sys.wifi_dev_exist = 1;
    http_args args;
    parse_args(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 0, args);
    const std::string pages = "saiom";
    const size_t at = pages.find(char(data[0]));
    switch (at != std::string::npos ? at : data[0] % 5) {
    case 0: set_system_settings(args); break;
    case 1: set_advanced_settings(args); break;
    case 2: set_input_settings(args); break;
    case 3: set_osd_settings(args); break;
    case 4: run_misc_commands(args); break;
    }
    for (const std::string& cmd : shell_journal())
        if (!known_command(cmd)) abort();
    shell_clear_journal();
    settings_fuzz::check_box_ini();
    return 0;
}
