/*
 * Builds the list of ports the device would hold if the proposed value were applied, then looks
 * for two equal entries. The proposed port takes the place of the stored value of the setting that
 * key names, so a setting cannot collide with its own old value. One function does the work
 * silently, and the other wraps it and logs a refusal.
 */
#include "port_conflicts_check.h"

#include <vector>

#include "config.h"
#include "log.h"

int port_conflicts_check_quiet(const std::string& key, unsigned int port, int group) {
    std::vector<unsigned> ports;
    auto add = [&ports](unsigned p) {
        if (p != 0) ports.push_back(p);  // an unset port collides with nothing
    };
    auto value = [&](const char* name, unsigned configured) { return key == name ? port : configured; };

    for (unsigned fixed : {23u, 22u, 445u, 139u}) add(fixed);  // telnet, SSH, SMB
    add(value("http_port1", g_sys.http_port1));
    add(value("rtsp_port1", g_sys.rtsp_port1));
    add(value("http_port2", g_sys.http_port2));
    add(value("rtsp_port2", g_sys.rtsp_port2));
    add(value("rtmp_port", g_sys.rtmp_port));
    // A switched-off HTTPS port blocks nothing, but it still enters the list when it is the
    // setting being changed.
    if (key == "https_port1" || (g_sys.https_enable && g_sys.https_port1_enable))
        add(value("https_port1", g_sys.https_port1));
    if (key == "https_port2" || (g_sys.https_enable && g_sys.https_port2_enable))
        add(value("https_port2", g_sys.https_port2));
    add(value("sadp_port", g_sys.sadp_port));
    add(value("onvif_port", g_sys.onvif_port));
    for (int g = 0; g < 4; ++g) {
        unsigned p = unsigned(g_group[g].gb28181_local_port);
        add(key == "gb28181_local_port" && g == group ? port : p);
    }

    // Zeros never entered the list, so several unset ports do not match each other here.
    for (size_t i = 0; i < ports.size(); ++i)
        for (size_t j = i + 1; j < ports.size(); ++j)
            if (ports[i] == ports[j]) return -1;
    return 0;
}

int port_conflicts_check(const std::string& key, unsigned int port, int group) {
    if (port_conflicts_check_quiet(key, port, group) == 0) return 0;
    log_error_c(__FILE__, "port_conflicts_check failed, %s=%u", key.c_str(), port);
    return -1;
}
