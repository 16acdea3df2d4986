/*
 * Derives four address and MAC pairs for the input groups from the first LAN port, finds which
 * pair a request was sent to, and builds the hosts, ports and URLs that go into replies.
 * generate_onvif_address_pool is the only writer of g_sys.virtual_addr here; the two lookups scan
 * that shared pool in order, so it has to be rebuilt after the port's address or MAC changes. The
 * other functions keep no state and read the enabled ports from g_sys at each call.
 */
#include "network_utils.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "check_route.h"
#include "config.h"
#include "log.h"
#include "validation.h"

namespace {

// Dotted IPv4 text to a number in host order.
bool parse_ipv4(const std::string& text, uint32_t& out) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

} // namespace

void generate_onvif_address_pool() {
    // Old entries go first: an address or MAC that can't be derived below stays empty instead of
    // keeping its former value.
    for (virtual_addr_par& v : g_sys.virtual_addr) {
        v.ip = "";
        v.mac = "";
    }

    const std::string ip = g_sys.lan[0].ip, netmask = g_sys.lan[0].netmask;
    // With a known netmask every address must lie in the port's network and,
    // where it has more than two addresses, be neither its network nor its
    // broadcast address (on /25 to /30 the stepping can leave it).
    uint32_t own = 0, mask = 0;
    // own and mask are set only when all three tests pass; otherwise masked is false and
    // in_network accepts whatever it is given.
    const bool masked = is_valid_netmask(netmask) && parse_ipv4(ip, own) && parse_ipv4(netmask, mask);
    auto in_network = [&](const std::string& text) {
        uint32_t v = 0;
        if (!masked) return true;
        if (!parse_ipv4(text, v) || (v & mask) != (own & mask)) return false;
        const uint32_t host = v & ~mask;
        // ~mask is the highest host number: 3 on a /30, where 0 and 3 are excluded, but 1 on a /31
        // and 0 on a /32, where no address is set aside.
        return ~mask < 3 || (host != 0 && host != ~mask);
    };
    int a, b, c, d;
    if (!ip.empty() && is_valid_ipv4(ip) && sscanf(ip.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4) {
        for (int n = 0; n < 4; ++n) {
            // The port's own address is among the four. Last octet 168 gives 168 to 171; 253 would
            // run past the end, so it gives 250 to 253.
            int v = d <= 251 ? d + n : d - 3 + n;
            // A skipped value leaves entry n empty, so the other entries keep their group numbers.
            if (v < 1 || v > 254) continue;
            char text[32];
            snprintf(text, sizeof(text), "%d.%d.%d.%d", a, b, c, v);
            if (!is_valid_ipv4(text))
                log_error_c(__FILE__, "Generated invalid IP address: %s", text);
            else if (in_network(text))
                g_sys.virtual_addr[n].ip = text;
        }
    }

    const std::string mac = g_sys.lan[0].mac;
    unsigned m[6];
    if (!mac.empty() && is_valid_mac_address(mac) &&
        sscanf(mac.c_str(), "%02X:%02X:%02X:%02X:%02X:%02X", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
        for (int n = 0; n < 4; ++n) {
            // Only the last byte moves: FC gives FC to FF, while FD + 3 is 256, so FD gives FA to
            // FD.
            unsigned w = m[5] + 3 <= 255 ? m[5] + n : m[5] - 3 + n;
            char text[32];
            snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], w);
            if (is_valid_mac_address(text))
                g_sys.virtual_addr[n].mac = text;
            else
                log_error_c(__FILE__, "Generated invalid MAC address: %s", text);
        }
    }
}

// ---- Which group a request reached (virtual-address mode) ----

int find_onvif_group_by_ip(const std::string& address) {
    for (int g = 0; g < 4; ++g)
        if (g_sys.virtual_addr[g].ip == address) return g;
    return 0;
}

std::string get_onvif_mac_by_ip(const std::string& address) {
    for (const virtual_addr_par& v : g_sys.virtual_addr) {
        if (v.ip != address) continue;
        std::string mac = v.mac;
        if (!mac.empty()) return mac;
    }
    return g_sys.lan[0].mac;
}

std::string extract_rtsp_host(const std::string& url) {
    size_t p = url.find("://");
    if (p == std::string::npos) return std::string();
    std::string host = url.substr(p + 3);
    // The path goes first, so an '@' in it is not taken for the end of user information; the last
    // '@' counts because a password may hold one.
    size_t end = host.find_first_of("/?#");
    if (end != std::string::npos) host.erase(end);
    size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    if (host.empty()) return host;
    if (host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return std::string();
        return host.substr(1, close - 1);
    }
    size_t colon = host.rfind(':');
    // Only a colon with digits up to the end is a port: "cam:554" becomes "cam", "cam:" stays as
    // it is.
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        host.erase(colon);
    return host;
}

// ---- URLs the device hands out ----

std::string url_base(const char* scheme, const std::string& address, int port, int default_port) {
    std::string s = std::string(scheme) + "://";
    s += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    if (port > 0 && port != default_port) s += ":" + std::to_string(port);
    return s;
}

int web_http_port() {
    if (g_sys.http_port1_enable) return (int)g_sys.http_port1;
    if (g_sys.http_port2_enable) return (int)g_sys.http_port2;
    return 80;
}

int web_https_port() {
    if (!g_sys.https_enable) return 0;
    if (g_sys.https_port1_enable) return (int)g_sys.https_port1;
    if (g_sys.https_port2_enable) return (int)g_sys.https_port2;
    return 0;
}

int rtsp_url_port() {
    if (g_sys.rtsp_port1_enable) return (int)g_sys.rtsp_port1;
    if (g_sys.rtsp_port2_enable) return (int)g_sys.rtsp_port2;
    return (int)g_sys.rtsp_port1;
}

std::string reachable_address(const std::string& local_address) {
    static const std::string mapped = "::ffff:";
    if (local_address.empty()) return get_ip();
    if (local_address.compare(0, mapped.size(), mapped) == 0) return local_address.substr(mapped.size());
    return local_address;
}
