#include "network_utils.h"

#include <cstdio>
#include <string>

#include "config.h"
#include "log.h"
#include "validation.h"

void generate_onvif_address_pool() {
    for (virtual_addr_par& v : g_sys.virtual_addr) {
        v.ip = "";
        v.mac = "";
    }

    const std::string ip = g_sys.lan[0].ip;
    int a, b, c, d;
    if (!ip.empty() && is_valid_ipv4(ip) && sscanf(ip.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4) {
        for (int n = 0; n < 4; ++n) {
            int v = d <= 251 ? d + n : d - 3 + n;
            if (v < 1 || v > 254) continue;
            char text[32];
            snprintf(text, sizeof(text), "%d.%d.%d.%d", a, b, c, v);
            if (is_valid_ipv4(text))
                g_sys.virtual_addr[n].ip = text;
            else
                log_error_c(__FILE__, "Generated invalid IP address: %s", text);
        }
    }

    const std::string mac = g_sys.lan[0].mac;
    unsigned m[6];
    if (!mac.empty() && is_valid_mac_address(mac) &&
        sscanf(mac.c_str(), "%02X:%02X:%02X:%02X:%02X:%02X", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6) {
        for (int n = 0; n < 4; ++n) {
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
