#pragma once
// Wired LAN configuration and the DHCP client of every interface, with the
// address text helpers and the TCP reachability test.
//
// Every system change is a shell command through the shell seam; configured
// values are validated before they reach a command line.
#include <sys/types.h>

#include <string>

// Start-up: applies both wired ports' settings (MAC, IPv4 with the alias and
// virtual addresses, first port's default route, static IPv6, DNS servers,
// DHCP clients).
void net_config();

// Steps of net_config. `port` is 0 (first) or 1 (second wired port).
void change_mac(const std::string& mac, const std::string& ifname);
void change_ip(int port, const std::string& ifname);
void change_route(int port, const std::string& ifname);
// Default route through `gateway`: 0 for "0.0.0.0" (nothing done), -1 for an
// invalid gateway, else the command's exit status.
int route_add(const std::string& gateway, const std::string& ifname);
void change_ipv6(int port, const std::string& ifname);
// "/etc/resolv.conf" from the two DNS settings; nothing when dns0 is empty.
void dns_write(const std::string& dns0, const std::string& dns1);

// DHCP client of an interface: runs udhcpc in the background with our script
// ("udhcpc.script" in the runtime directory), pid file "pid_<if>" in the
// temporary directory.
void dhcp_config(const std::string& ifname);
// The pid in the interface's pid file, 0 when there is none.
pid_t get_dhcp_pid(const std::string& ifname);
// Stops the interface's DHCP client with SIGTERM, but only when the pid file
// names a running udhcpc serving that interface; a pid file naming anything
// else is stale and removed.
void kill_dhcp_thread(const std::string& ifname);

// Text forms. IPv4 values are in the kernel's form (see local_addr.h).
std::string mac2string(const unsigned char mac[6]);   // "00:1A:2B:3C:4D:5E"
std::string ip2str(unsigned long addr);               // "192.168.1.168"
std::string ip2gw(unsigned long addr);                // "192.168.1.1"
// The interface's address with last octet 1; "0.0.0.0" without an address.
std::string guess_gw(const std::string& ifname);

// True when this kernel can make an IPv6 stream socket.
bool kernel_supports_ipv6();
// True when a TCP connection to host:port opens within `timeout_ms` (each
// resolved address gets the whole time). The connection is closed at once.
// On failure `reason`, when given, becomes "empty host", the resolver's
// text, "timeout", "connect failed" or the system's error text.
bool tcp_connect_timeout(const std::string& host, int port, int timeout_ms, std::string* reason = nullptr);
