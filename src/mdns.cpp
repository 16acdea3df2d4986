#include "mdns.h"

#include "config.h"
#include "log.h"

std::string mdns_label(const std::string& hostname) {
    std::string out;
    for (char c : hostname) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum)
            out += c;
        else if (c == '-' && !out.empty() && out.back() != '-')
            out += c;  // no leading dash, runs become one
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.size() >= 64) {
        out.resize(63);
        while (!out.empty() && out.back() == '-') out.pop_back();
    }
    return out.empty() ? "encoder" : out;
}

std::string mdns_name() { return mdns_label(g_sys.hostname) + ".local"; }

void start_mdns() { log_debug_c(__FILE__, "mdns responder not built in; nothing started"); }
