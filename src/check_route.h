#pragma once
// The device's own IPv4 address and default gateway on the first LAN port:
// the static settings, or the DHCP client's result files in the temporary
// directory (<ifname>_dhcp_ip, <ifname>_dhcp_route).
#include <string>

// From g_sys: the first LAN port's interface ("eth0" when empty), ip,
// gateway and dhcp_enable.
std::string get_ip();
std::string get_eth0_route();

// The same rules over explicit settings.
std::string lan_ip(const std::string& ifname, const std::string& ip, bool dhcp_enable);
std::string lan_route(const std::string& ifname, const std::string& gateway, bool dhcp_enable);
