#pragma once
// IPv6 addresses and default gateways of a network interface.
#include <string>
#include <utility>
#include <vector>

using ipv6_addr_list = std::vector<std::pair<std::string, int>>;  // (address, prefix length)

// Addresses of `ifname` from /proc/net/if_inet6, in simplified form.
void local_addr_ipv6(ipv6_addr_list& list, const std::string& ifname);
// Default-route gateways of `ifname` from /proc/net/ipv6_route.
void local_default_gw_ipv6(std::vector<std::string>& list, const std::string& ifname);

// The same over the files' text (lines that hold `ifname` are taken).
void parse_if_inet6(const std::string& text, const std::string& ifname, ipv6_addr_list& list);
void parse_ipv6_default_routes(const std::string& text, const std::string& ifname, std::vector<std::string>& list);

// "2001:0db8:0000:0001:0000:0000:0000:0001" -> "2001:db8:0000:1::1": the
// longest (first) run of "0000" groups becomes "::", leading zeros of the
// other non-zero groups go. Input that already holds an empty group is
// returned unchanged.
std::string simplify_ipv6_addr(std::string addr);
