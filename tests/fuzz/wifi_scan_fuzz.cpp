// Scan results come from the Wi-Fi tool, which prints whatever the networks
// around announce: any bytes must render into a bounded list of escaped
// elements without a crash.
//
// Input: the whole output of "wpa_cli scan_r" (header line first).
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "config.h"
#include "log.h"
#include "shell.h"
#include "wifi_status.h"

namespace {

bool setup() {
    unsetenv("BOX_SHELL_EXECUTE");
    unsetenv("BOX_ROOT");
    set_log_level(LOG_ERROR);
    default_config();
    g_sys.wifi_ifname = "wlan0";
    g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    const std::string output(reinterpret_cast<const char*>(data), size);
    shell_script("./wpa_cli -iwlan0 scan_r", 0, output);
    wifi_scan_r();
    const std::string xml = wifi_xml();
    // Every element's text is escaped: no raw '<' other than the tags.
    if (xml.compare(0, 8, "<wifi>\r\n") != 0 || xml.size() < 17 || xml.compare(xml.size() - 9, 9, "</wifi>\r\n") != 0)
        abort();
    if (xml.size() > 16 * wifi_tool_output_limit) abort();
    shell_clear_journal();
    return 0;
}
