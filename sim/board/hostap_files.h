#pragma once
// The access point's files that the board's firmware image carries in the
// runtime directory: the hostapd template "hostapd.conf" (box fills in the
// network name, pass phrase, channel and hardware mode) and the DHCP
// server's "udhcpd.conf", whose pool lies beside the access point's address
// 192.168.8.8.
#include <string>

const std::string& hostapd_template_text();
// The DHCP server's configuration; its lease and pid files lie in `dir`.
std::string udhcpd_conf_text(const std::string& dir);
// Writes both into `dir`; 0 or -1.
int sim_lay_hostap_files(const std::string& dir);
