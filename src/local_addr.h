#pragma once
// What the kernel says about a network interface: hardware address, IPv4
// address, netmask, broadcast address and gateway, IPv6 addresses and IPv6
// default gateways. Every query only reads.
#include <string>
#include <utility>
#include <vector>

// IPv4 results are in the kernel's form: the value of a socket address's
// s_addr (network byte order), so the lowest byte is the first octet here.

// Hardware address (6 bytes); false and an error line when the interface
// cannot be asked.
bool local_mac(unsigned char mac[6], const std::string& ifname);
// IPv4 address; false, nothing logged, when the interface has none.
bool local_addr(unsigned long& addr, const std::string& ifname);
bool local_netmask(unsigned long& mask, const std::string& ifname);
bool local_broadaddr(unsigned long& addr, const std::string& ifname);
// Gateway of the interface's first route in /proc/net/route. True when the
// table could be read; `gw` is set only when a line named the interface.
bool local_gw(unsigned long& gw, const std::string& ifname);
// The same over the table's text.
void parse_route_gateway(const std::string& text, const std::string& ifname, unsigned long& gw);

// Every IPv4 and IPv6 address of every interface of this host, as text
// (IPv6 without a zone); empty when the kernel cannot be asked.
std::vector<std::string> local_addr_all();

using ipv6_addr_list = std::vector<std::pair<std::string, int>>;  // (address, prefix length)

// Addresses of `ifname` from /proc/net/if_inet6, in simplified form.
void local_addr_ipv6(ipv6_addr_list& list, const std::string& ifname);
// Default-route gateways of `ifname` from /proc/net/ipv6_route.
void local_default_gw_ipv6(std::vector<std::string>& list, const std::string& ifname);

// The same over the files' text (lines that hold `ifname` are taken).
void parse_if_inet6(const std::string& text, const std::string& ifname, ipv6_addr_list& list);
void parse_ipv6_default_routes(const std::string& text, const std::string& ifname, std::vector<std::string>& list);

// Single results: the first entry of the list above, in colon form (eight
// groups of four digits, not simplified); false, leaving the outputs alone,
// when the list would be empty.
bool local_addr_ipv6(std::string& address, int& prefix_len, const std::string& ifname);
bool local_default_gw_ipv6(std::string& gateway, const std::string& ifname);
bool parse_if_inet6_first(const std::string& text, const std::string& ifname, std::string& address, int& prefix_len);
bool parse_ipv6_default_route_first(const std::string& text, const std::string& ifname, std::string& gateway);

// "2001:0db8:0000:0001:0000:0000:0000:0001" -> "2001:db8:0000:1::1": the
// longest (first) run of "0000" groups becomes "::", leading zeros of the
// other non-zero groups go. Input that already holds an empty group is
// returned unchanged.
std::string simplify_ipv6_addr(std::string addr);
