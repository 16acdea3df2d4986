#pragma once
// Virtual ONVIF addresses: one IPv4 address and MAC per input group, derived
// from the first LAN port's settings.
#include <string>

// Rebuilds g_sys.virtual_addr[0..3] from lan[0]'s ip and mac; with a valid
// netmask an address outside the port's network, or its network or
// broadcast address, is left out.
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

// ---- URLs the device hands out ----

// scheme://host[:port]: an IPv6 host in brackets, the port left out when it is
// the scheme's default (or not positive).
std::string url_base(const char* scheme, const std::string& address, int port, int default_port);
// The web port of plain HTTP replies: http_port1 when enabled, else http_port2
// when enabled, else 80 (the web server listens there when no port is on).
int web_http_port();
// The HTTPS port: https_port1 when enabled, else https_port2 when enabled;
// 0 while HTTPS is off or has no port.
int web_https_port();
// The RTSP port of stream URLs: rtsp_port1 when enabled, else rtsp_port2
// when enabled, else rtsp_port1.
int rtsp_url_port();
// Where a client that reached `local_address` finds the device: that address
// without an IPv4-mapped "::ffff:" prefix; the first LAN port's address when
// it is empty.
std::string reachable_address(const std::string& local_address);
