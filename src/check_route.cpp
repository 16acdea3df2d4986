/*
 * Works out the address and gateway in effect: static settings are returned as given, while DHCP
 * ones are read from the result files on each call. The get_ functions pass the first LAN port's
 * settings to the lan_ functions.
 */
#include "check_route.h"

#include <algorithm>

#include "config.h"
#include "current_dir.h"

static std::string lease_text(const std::string& ifname, const char* suffix) {
    std::string text = file2string(tmp_dir() + (ifname.empty() ? "eth0" : ifname) + suffix);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }), text.end());
    return text;
}

std::string lan_ip(const std::string& ifname, const std::string& ip, bool dhcp_enable) {
    if (dhcp_enable) {
        std::string leased = lease_text(ifname, "_dhcp_ip");
        if (!leased.empty()) return leased;
    }
    return ip;
}

std::string lan_route(const std::string& ifname, const std::string& gateway, bool dhcp_enable) {
    if (dhcp_enable) {
        std::string leased = lease_text(ifname, "_dhcp_route");
        return leased.empty() ? "0.0.0.0" : leased;
    }
    return gateway;
}

std::string get_ip() {
    const lan_par& lan = g_sys.lan[0];
    return lan_ip(lan.ifname.get(), lan.ip.get(), lan.dhcp_enable != 0);
}

std::string get_eth0_route() {
    const lan_par& lan = g_sys.lan[0];
    return lan_route(lan.ifname.get(), lan.gateway.get(), lan.dhcp_enable != 0);
}
