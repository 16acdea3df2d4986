/*
 * Looks up the addresses, masks and gateways of a network interface. Most IPv4 values and the MAC
 * take one ioctl each through interface_request, while the IPv4 gateway and the IPv6 data are
 * parsed from text tables under /proc/net. The parse functions receive that text as an argument,
 * so they also work on text from elsewhere. For IPv6, the list variants append shortened
 * addresses, and the first-entry variants return the full colon form.
 */
#include "local_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "current_dir.h"
#include "log.h"

namespace {

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty field.
// simplify_ipv6_addr relies on this to notice a "::".
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = text.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, p - start));
        start = p + 1;
    }
}

// 32 hexadecimal digits -> eight colon-separated groups (counted from the end).
std::string colon_form(const std::string& hex) {
    std::vector<std::string> groups;
    size_t end = hex.size();
    while (end > 0) {
        // Cutting from the end leaves any short group in front: "12345" becomes "1:2345".
        size_t start = end >= 4 ? end - 4 : 0;
        groups.insert(groups.begin(), hex.substr(start, end - start));
        end = start;
    }
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) out += (i ? ":" : "") + groups[i];
    return out;
}

// The lines a "grep <ifname>" (and an optional leading pattern) would select.
std::vector<std::string> selected_lines(const std::string& text, const std::string& ifname, const std::string& head) {
    std::vector<std::string> out;
    for (const std::string& line : split(text, '\n')) {
        // An empty head matches every line, which is how if_inet6_entries asks for no leading
        // pattern.
        if (line.compare(0, head.size(), head) != 0) continue;
        if (line.find(ifname) != std::string::npos) out.push_back(line);
    }
    return out;
}

// One SIOCGIF* request on a fresh close-on-exec datagram socket. -1 when no
// socket could be made, -2 when the request failed, 0 on success.
int interface_request(unsigned long request, const std::string& ifname, ifreq& ifr) {
    // Clearing the request and copying at most IFNAMSIZ - 1 characters keeps the name terminated.
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = ioctl(fd, request, &ifr);
    close(fd);
    return rc < 0 ? -2 : 0;
}

// The value stays in network byte order, as the kernel stores it. The caller must pass a sockaddr
// that holds an IPv4 address.
unsigned long ipv4_of(const sockaddr& sa) {
    return reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr;
}

}  // namespace

// The two failure codes only select the log text; mac is written on success alone.
bool local_mac(unsigned char mac[6], const std::string& ifname) {
    ifreq ifr;
    int rc = interface_request(SIOCGIFHWADDR, ifname, ifr);
    if (rc == -1) {
        log_error_c(__FILE__, "%s: Get Local MAC Fail!(socket)", ifname.c_str());
        return false;
    }
    if (rc == -2) {
        log_error_c(__FILE__, "%s: Get Local MAC Fail!(ioctl)", ifname.c_str());
        return false;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return true;
}

// Fails without a log line, unlike the netmask and broadcast lookups, and then leaves addr as it
// was.
bool local_addr(unsigned long& addr, const std::string& ifname) {
    ifreq ifr;
    if (interface_request(SIOCGIFADDR, ifname, ifr) != 0) return false;
    addr = ipv4_of(ifr.ifr_addr);
    return true;
}

bool local_netmask(unsigned long& mask, const std::string& ifname) {
    ifreq ifr;
    int rc = interface_request(SIOCGIFNETMASK, ifname, ifr);
    if (rc != 0) {
        log_error_c(__FILE__, "Error: Get Local NETMASK Fail!(%s)", rc == -1 ? "socket" : "ioctl");
        return false;
    }
    mask = ipv4_of(ifr.ifr_netmask);
    return true;
}

bool local_broadaddr(unsigned long& addr, const std::string& ifname) {
    ifreq ifr;
    int rc = interface_request(SIOCGIFBRDADDR, ifname, ifr);
    if (rc != 0) {
        log_error_c(__FILE__, "Error: Get Local BROADADDR Fail!(%s)", rc == -1 ? "socket" : "ioctl");
        return false;
    }
    addr = ipv4_of(ifr.ifr_broadaddr);
    return true;
}

// When no line matches, gw keeps its old value, so the caller should preset it. Four conversions
// must succeed because the starred fields are skipped and not counted; destination, flags and mask
// are read only to recognise a route line.
void parse_route_gateway(const std::string& text, const std::string& ifname, unsigned long& gw) {
    if (ifname.empty()) return;
    for (const std::string& line : split(text, '\n')) {
        unsigned dest, gateway, flags, mask;
        // The header line does not parse; the first route line naming the
        // interface gives the gateway, whatever its destination.
        if (sscanf(line.c_str(), "%*s %x %x %x %*x %*x %*x %x", &dest, &gateway, &flags, &mask) != 4) continue;
        if (line.find(ifname) == std::string::npos) continue;
        gw = gateway;
        return;
    }
}

// True means that the table could be read, not that a gateway was found.
bool local_gw(unsigned long& gw, const std::string& ifname) {
    FILE* f = fopen("/proc/net/route", "re");
    if (!f) return false;
    std::string text;
    // A line longer than 199 characters arrives in pieces, which the appending joins again.
    char line[200];
    while (fgets(line, sizeof line, f)) text += line;
    fclose(f);
    parse_route_gateway(text, ifname, gw);
    return true;
}

std::vector<std::string> local_addr_all() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface can be listed without an address, so the pointer is checked before its
        // family is read.
        if (!a->ifa_addr) continue;
        // The text stays empty for families other than IPv4 and IPv6, and such entries are left
        // out.
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
        if (text[0]) out.push_back(text);
    }
    freeifaddrs(list);
    return out;
}

// Shortens an address made of four-digit groups by replacing its longest run of "0000" with "::".
// The groups 0001:0000:0000:0002 have a run at index 1 of length 2 and become "1::2". An address
// with an empty group, such as one already shortened, is returned unchanged.
std::string simplify_ipv6_addr(std::string addr) {
    if (addr.empty()) return addr;
    std::vector<std::string> groups = split(addr, ':');
    for (const std::string& g : groups)
        if (g.empty()) return addr;

    int best_start = -1, best_len = 0, run_start = -1, run_len = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i] == "0000") {
            if (run_start < 0) {
                run_start = int(i);
                run_len = 0;
            }
            ++run_len;
            // The strict comparison lets the first of two equally long runs win, as only one "::"
            // may appear in an address.
            if (run_len > best_len) {
                best_start = run_start;
                best_len = run_len;
            }
        } else {
            run_start = -1;
            // Leading zeros go, so "0211" becomes "211"; a group of zeros shorter than four digits
            // keeps a single "0".
            size_t nz = groups[i].find_first_not_of('0');
            groups[i] = nz == std::string::npos ? "0" : groups[i].substr(nz);
        }
    }
    auto join = [&](size_t from, size_t to) {
        std::string out;
        for (size_t i = from; i < to; ++i) out += (i > from ? ":" : "") + groups[i];
        return out;
    };
    if (best_start < 0) return join(0, groups.size());
    // Each group before the run brings its own colon, so a run at the very start needs this extra
    // one. If all groups are zero, the result is just "::".
    std::string out = best_start == 0 ? ":" : "";
    for (int i = 0; i < best_start; ++i) out += groups[i] + ":";
    out += ":";
    out += join(size_t(best_start + best_len), groups.size());
    return out;
}

namespace {

// The interface's addresses in colon form with their prefix lengths, as far
// as the listing goes: a line with fewer than three fields ends it.
ipv6_addr_list if_inet6_entries(const std::string& text, const std::string& ifname) {
    ipv6_addr_list entries;
    // An empty name would be found in every line and select all interfaces.
    if (ifname.empty()) return entries;
    for (const std::string& line : selected_lines(text, ifname, "")) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 3) break;
        // The third field is the prefix length in hexadecimal: "40" gives 64.
        entries.emplace_back(colon_form(f[0]), int(strtol(f[2].c_str(), nullptr, 16)));
    }
    return entries;
}

// The next hops of the interface's default routes in colon form; a line
// with fewer than five fields ends the listing.
std::vector<std::string> default_route_entries(const std::string& text, const std::string& ifname) {
    std::vector<std::string> entries;
    if (ifname.empty()) return entries;
    // The pattern is an all-zero destination with prefix length 00, which is how the table writes
    // a default route.
    for (const std::string& line : selected_lines(text, ifname, "00000000000000000000000000000000 00")) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 5) break;
        // Destination, source and their prefix lengths fill the first four fields, so the next hop
        // is at index 4.
        entries.push_back(colon_form(f[4]));
    }
    return entries;
}

} // namespace

// Results are added behind whatever list already holds; it is not cleared.
void parse_if_inet6(const std::string& text, const std::string& ifname, ipv6_addr_list& list) {
    for (const auto& e : if_inet6_entries(text, ifname)) list.emplace_back(simplify_ipv6_addr(e.first), e.second);
}

// Appends as parse_if_inet6 does. An all-zero next hop is kept and shows up as "::".
void parse_ipv6_default_routes(const std::string& text, const std::string& ifname, std::vector<std::string>& list) {
    for (const std::string& gw : default_route_entries(text, ifname)) list.push_back(simplify_ipv6_addr(gw));
}

// The address keeps all its zeros, 39 characters for 32 digits. On false neither output is
// touched.
bool parse_if_inet6_first(const std::string& text, const std::string& ifname, std::string& address, int& prefix_len) {
    ipv6_addr_list entries = if_inet6_entries(text, ifname);
    if (entries.empty()) return false;
    address = entries[0].first;
    prefix_len = entries[0].second;
    return true;
}

// Like parse_if_inet6_first, this returns the unshortened form and leaves gateway alone when no
// default route is listed.
bool parse_ipv6_default_route_first(const std::string& text, const std::string& ifname, std::string& gateway) {
    std::vector<std::string> entries = default_route_entries(text, ifname);
    if (entries.empty()) return false;
    gateway = entries[0];
    return true;
}

// Reading the kernel's own tables is harmless; nothing here is written.
void local_addr_ipv6(ipv6_addr_list& list, const std::string& ifname) {
    parse_if_inet6(file2string("/proc/net/if_inet6"), ifname, list);
}

void local_default_gw_ipv6(std::vector<std::string>& list, const std::string& ifname) {
    parse_ipv6_default_routes(file2string("/proc/net/ipv6_route"), ifname, list);
}

// Takes the first entry in table order; the address scope is not looked at.
bool local_addr_ipv6(std::string& address, int& prefix_len, const std::string& ifname) {
    return parse_if_inet6_first(file2string("/proc/net/if_inet6"), ifname, address, prefix_len);
}

bool local_default_gw_ipv6(std::string& gateway, const std::string& ifname) {
    return parse_ipv6_default_route_first(file2string("/proc/net/ipv6_route"), ifname, gateway);
}
