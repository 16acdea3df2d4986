#include "local_addr.h"

#include <cstdlib>

#include "current_dir.h"

namespace {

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
        if (line.compare(0, head.size(), head) != 0) continue;
        if (line.find(ifname) != std::string::npos) out.push_back(line);
    }
    return out;
}

}  // namespace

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
            if (run_len > best_len) {
                best_start = run_start;
                best_len = run_len;
            }
        } else {
            run_start = -1;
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
    std::string out = best_start == 0 ? ":" : "";
    for (int i = 0; i < best_start; ++i) out += groups[i] + ":";
    out += ":";
    out += join(size_t(best_start + best_len), groups.size());
    return out;
}

void parse_if_inet6(const std::string& text, const std::string& ifname, ipv6_addr_list& list) {
    if (ifname.empty()) return;
    for (const std::string& line : selected_lines(text, ifname, "")) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 3) break;
        list.emplace_back(simplify_ipv6_addr(colon_form(f[0])), int(strtol(f[2].c_str(), nullptr, 16)));
    }
}

void parse_ipv6_default_routes(const std::string& text, const std::string& ifname, std::vector<std::string>& list) {
    if (ifname.empty()) return;
    for (const std::string& line : selected_lines(text, ifname, "00000000000000000000000000000000 00")) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 5) break;
        list.push_back(simplify_ipv6_addr(colon_form(f[4])));
    }
}

// Reading the kernel's own tables is harmless; nothing here is written.
void local_addr_ipv6(ipv6_addr_list& list, const std::string& ifname) {
    parse_if_inet6(file2string("/proc/net/if_inet6"), ifname, list);
}

void local_default_gw_ipv6(std::vector<std::string>& list, const std::string& ifname) {
    parse_ipv6_default_routes(file2string("/proc/net/ipv6_route"), ifname, list);
}
