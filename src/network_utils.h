#pragma once
// Virtual ONVIF addresses: one IPv4 address and MAC per input group, derived
// from the first LAN port's settings.
#include <string>

// Rebuilds g_sys.virtual_addr[0..3] from lan[0]'s ip and mac.
void generate_onvif_address_pool();

// ---- Which group a request reached (virtual-address mode) ----
// The pool is consulted whatever onvif_virtual_address_enable says: callers
// decide whether virtual addresses are in use.

// Group 0..3 of the first pool entry whose address equals `address` byte for
// byte (an empty text matches an empty entry); 0 when none does.
int find_onvif_group_by_ip(const std::string& address);
// MAC of the first pool entry with that address and a MAC; otherwise the
// first LAN port's configured MAC.
std::string get_onvif_mac_by_ip(const std::string& address);
// Host of a URL: after "://", up to the first "/", "?" or "#", without user
// information, IPv6 brackets (text up to the first "]") or a numeric ":port";
// empty when there is no "://" or nothing is left.
std::string extract_rtsp_host(const std::string& url);
