/*
 * Accepts or refuses texts for hosts, addresses, netmasks, MAC addresses and settings, and port
 * numbers, without changing them. is_valid_host() refuses shell metacharacters first and then
 * picks one rule by the characters present: IPv4 for digits and dots, IPv6 when there is a colon,
 * otherwise the domain pattern. Those rules belong to HostValidator, while is_valid_ipv4() and
 * is_valid_ipv6() ask inet_pton.
 */
#include "validation.h"

#include <arpa/inet.h>

#include <regex>
#include <vector>

const std::string HostValidator::DANGEROUS_CHARS = ";<>|&`$(){}[]\"'\\*?~^!";
const std::string HostValidator::DOMAIN_PATTERN =
    "^[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?)*$";

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty parts are kept: "1..2" gives "1", "" and "2", and a trailing separator gives a last empty
// part. The address checks rely on this to refuse such texts.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = text.find(sep, start);
        if (p == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, p - start));
        start = p + 1;
    }
}

// Groups of the text on one side of "::": none for an empty side.
bool hex_groups(const std::string& side, size_t& count) {
    // The count is added to, not reset, so two calls can sum the groups on both sides of "::".
    if (side.empty()) return true;
    for (auto& g : split(side, ':')) {
        if (g.empty() || g.size() > 4) return false;
        for (char c : g)
            if (!is_hex(c)) return false;
        count++;
    }
    return true;
}

const std::regex& domain_regex() {
    // Compiled at the first use and then shared, as building a regex costs far more than matching
    // a short name.
    static const std::regex re(HostValidator::DOMAIN_PATTERN, std::regex::ECMAScript);
    return re;
}

const HostValidator g_host_validator;

} // namespace

bool HostValidator::isValidIPv4(const std::string& text) const {
    auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    for (auto& p : parts) {
        if (p.empty() || p.size() > 3) return false;
        for (char c : p)
            if (!is_digit(c)) return false;
        if (p.size() > 1 && p[0] == '0') return false;
        // At most three digits get this far, so stoi can neither throw nor overflow.
        if (std::stoi(p) > 255) return false;
    }
    return true;
}

bool HostValidator::isValidIPv6Hex(const std::string& text) const {
    size_t first = text.find("::");
    if (first == std::string::npos) {
        size_t count = 0;
        if (text.empty() || !hex_groups(text, count)) return false;
        return count == 8;
    }
    // A second "::" would leave open how many zero groups each one stands for. A text such as
    // ":::" passes here but fails below on an empty group.
    if (text.find("::", first + 2) != std::string::npos) return false;
    size_t count = 0;
    if (!hex_groups(text.substr(0, first), count)) return false;
    if (!hex_groups(text.substr(first + 2), count)) return false;
    // "fe80::1" counts 1 + 1 = 2 groups. Eight would leave nothing for "::" to stand for.
    return count <= 7;
}

bool HostValidator::isValidIPv6(const std::string& text) const {
    if (text == "::" || text == "::1") return true;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon + 1 < text.size()) {
        std::string tail = text.substr(colon + 1);
        if (tail.find('.') != std::string::npos && isValidIPv4(tail))
            return isValidIPv6Hex(text.substr(0, colon + 1) + "0");
    }
    return isValidIPv6Hex(text);
}

bool HostValidator::isValidDomain(const std::string& text) const {
    if (text.empty() || text.size() > 253) return false;
    return std::regex_match(text, domain_regex());
}

bool is_valid_ipv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_valid_ipv6(const std::string& text) {
    in6_addr a;
    return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool is_valid_netmask(const std::string& text) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    uint32_t m = ntohl(a.s_addr);
    if (m == 0) return false;
    if (m == 0xFFFFFFFFu) return true;
    // The negation keeps the lowest one-bit and flips those above it, so a gap in the mask shows
    // up in both terms. For 0xFFFFFF00 it is 0x100 & 0xFF = 0, accepted; for 0xFF00FF00 it is
    // 0x00FF0100 & 0x00FF00FF = 0x00FF0000, refused.
    return ((0u - m) & ~m) == 0;
}

bool is_valid_port(int port) { return port >= 1 && port <= 65535; }

bool is_valid_mac_address(const std::string& text) {
    const std::regex re("^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$", std::regex::ECMAScript);
    return std::regex_match(text, re);
}

bool is_public_ip(const std::string& text) {
    // One rule for what an IPv4 text is: the same as is_valid_ipv4 (no
    // leading zeros, which some readers take for octal).
    in_addr addr;
    if (!is_valid_ipv4(text) || inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    uint32_t host = ntohl(addr.s_addr);
    int v[4] = {(int)(host >> 24), (int)((host >> 16) & 0xff), (int)((host >> 8) & 0xff), (int)(host & 0xff)};
    int a = v[0], b = v[1];
    if (a == 10 || a == 127 || a == 0) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    if (a == 169 && b == 254) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a >= 224 && a <= 239) return false;
    if (a == 255 && b == 255 && v[2] == 255 && v[3] == 255) return false;
    return true;
}

bool is_valid_host(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    if (text.find_first_of(HostValidator::DANGEROUS_CHARS) != std::string::npos) return false;
    bool has_dot = false, digits_dots = true;
    for (char c : text) {
        if (c == '.')
            has_dot = true;
        else if (!is_digit(c))
            digits_dots = false;
    }
    if (has_dot && digits_dots) return g_host_validator.isValidIPv4(text);
    if (text.find(':') != std::string::npos) return g_host_validator.isValidIPv6(text);
    return g_host_validator.isValidDomain(text);
}

bool is_valid_setting_text(const std::string& text) {
    // Read as unsigned, because UTF-8 bytes in a signed char would be negative and count as
    // control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}
