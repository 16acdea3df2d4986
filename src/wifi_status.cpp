#include "wifi_status.h"

#include <cstdio>

#include "current_dir.h"
#include "local_addr.h"
#include "log.h"
#include "net_config.h"

// No USB Wi-Fi module is detected on this board.
const char* get_wifi_module_name() { return nullptr; }
const char* get_wifi_module_bands() { return nullptr; }
const char* get_wifi_module_channels() { return nullptr; }

void wifi_status(std::string&, std::string&, std::string&, std::string&, std::string&) {}

std::string wifi_xml() { return "<wifi>\r\n</wifi>\r\n"; }

bool mac_dev_exist(const std::string& ifname, std::string& mac) {
    unsigned char bytes[6];
#ifdef BOX_SIMULATED_BOARD
    // The board's interfaces are files; the host's own are none of its business.
    const bool name_ok = !ifname.empty() && ifname.size() < 16 && ifname.find('/') == std::string::npos;
    const std::string text = name_ok ? file2string(box_path("/sim/board/net/" + ifname)) : std::string();
    unsigned v[6];
    char end;
    if (text.empty() || sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                               &end) < 6) {
        log_error_c(__FILE__, "%s: Get Local MAC Fail!(ioctl)", ifname.c_str());
        return false;
    }
    for (int i = 0; i < 6; ++i) bytes[i] = (unsigned char)v[i];
#else
    if (!local_mac(bytes, ifname)) return false;
#endif
    mac = mac2string(bytes);
    return true;
}

bool wifi_ok(std::string&) { return false; }
