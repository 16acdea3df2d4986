/*
 * Supplies the text of the access point's two configuration files and writes both into one
 * directory. The hostapd template is a fixed text whose %%...%% marks stay for box to fill in,
 * while the DHCP server's text is built around the directory. Both functions that take a directory
 * accept it with or without a closing slash.
 */
#include "board/hostap_files.h"

#include "current_dir.h"

const std::string& hostapd_template_text() {
    static const std::string text = R"(# Access point of the USB Wi-Fi module. box writes hostapd.ini from this
# template, filling in the network name, pass phrase, channel and mode.
interface=wlan0
driver=nl80211
ctrl_interface=/var/run/hostapd
ssid=%%ssid%%
utf8_ssid=1
hw_mode=%%hw_mode%%
channel=%%channel%%
ieee80211n=1
wmm_enabled=1
max_num_sta=16
macaddr_acl=0
ignore_broadcast_ssid=0
auth_algs=1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=%%password%%
)";
    return text;
}

std::string udhcpd_conf_text(const std::string& dir) {
    std::string d = dir;
    if (!d.empty() && d.back() != '/') d += '/';
    // The pool .100 to .199 is 100 addresses, the same number as max_leases; a change to one needs
    // the other.
    return "# DHCP server of the access point (wlan0 at 192.168.8.8).\n"
           "interface wlan0\n"
           "start 192.168.8.100\n"
           "end 192.168.8.199\n"
           "max_leases 100\n"
           "lease_file " +
           d +
           "udhcpd.leases\n"
           "pidfile " +
           d +
           "udhcpd.pid\n"
           "option subnet 255.255.255.0\n"
           "option router 192.168.8.8\n"
           "option lease 86400\n";
}

int sim_lay_hostap_files(const std::string& dir) {
    std::string d = dir;
    if (!d.empty() && d.back() != '/') d += '/';
    // A failure here returns before udhcpd.conf is touched.
    if (string2file_atomic(d + "hostapd.conf", hostapd_template_text(), 0644) != 0) return -1;
    return string2file_atomic(d + "udhcpd.conf", udhcpd_conf_text(d), 0644);
}
