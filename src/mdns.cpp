#include "mdns.h"

#include <cerrno>
#include <cstring>

#include "config.h"
#include "device_seams.h"
#include "log.h"
#include "mdns_responder.h"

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

void apply_mdns_hostname() {
    // The label holds only letters, digits and dashes.
    const std::string label = fix_domain_name(g_sys.hostname);
    // An empty name would leave the device without any host name.
    if (label.empty()) {
        log_warn_c(__FILE__, "host name empty; system host name left unchanged");
        return;
    }
    log_info_c(__FILE__, "%s", ("hostname " + label).c_str());
    if (device::hostname().set_hostname(label) != 0)
        log_error_c(__FILE__, "set host name %s failed: %s", label.c_str(), strerror(errno));
}

namespace {

// The host name always; the responder only while mDNS is enabled.
void hostname_then(void (*responder)()) {
    apply_mdns_hostname();
    if (g_sys.mdns_enable)
        responder();
    else
        mdns_responder_stop();
}

}  // namespace

void start_mdns() { hostname_then(mdns_responder_start); }

void reload_mdns() { hostname_then(mdns_responder_reload); }

void stop_mdns() { mdns_responder_stop(); }
