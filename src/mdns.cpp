#include "mdns.h"

#include "config.h"
#include "device_seams.h"
#include "log.h"

std::string fix_domain_name(const std::string& text) {
    std::string out;
    for (char c : text) {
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
    return out;
}

std::string mdns_label(const std::string& hostname) {
    const std::string label = fix_domain_name(hostname);
    return label.empty() ? "encoder" : label;
}

std::string mdns_name() { return mdns_label(g_sys.hostname) + ".local"; }

void start_mdns() { log_debug_c(__FILE__, "mdns responder not built in; nothing started"); }

void reload_mdns() {
    const std::string label = fix_domain_name(g_sys.hostname);
    // an empty name would leave the device without any host name
    if (label.empty())
        log_warn_c(__FILE__, "host name empty; system host name left unchanged");
    else if (device::hostname().set_hostname(label) != 0)
        log_error_c(__FILE__, "set host name %s failed", label.c_str());
    log_debug_c(__FILE__, "mdns responder not built in; nothing reloaded");
}
