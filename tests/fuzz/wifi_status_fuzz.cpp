// The station's status comes from the Wi-Fi tool and names networks chosen
// by strangers: the status parser, the SSID decoder, the UTF-8 test and the
// supplicant block writer must take any bytes, and only a MAC address may
// reach the follow-up command line.
//
// Input: the "wpa_cli status" output; the same bytes, split at the first two
// 0x01 bytes, are also the SSID, pass phrase and BSSID of a profile.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "shell.h"
#include "validation.h"
#include "wifi_config.h"
#include "wifi_status.h"

namespace {

bool setup() {
    unsetenv("BOX_SHELL_EXECUTE");
    unsetenv("BOX_ROOT");
    set_log_level(LOG_ERROR);
    default_config();
    g_sys.wifi_ifname = "wlan0";
    g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
    shell_script("./wpa_cli -iwlan0 bss ", 0, "id=0\nfreq=2412\nlevel=-40\n");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    shell_script("./wpa_cli -iwlan0 status", 0, text);
    shell_clear_journal();
    std::string state, ssid, address, freq, level;
    wifi_status(state, ssid, address, freq, level);
    for (const std::string& cmd : shell_journal()) {
        const std::string bss = "./wpa_cli -iwlan0 bss ";
        if (cmd.compare(0, bss.size(), bss) == 0 && !is_valid_mac_address(cmd.substr(bss.size()))) abort();
    }
    std::string raw;
    wifi_ok(raw);

    std::string decoded = text;
    replace_ssid(decoded);
    if (decoded.size() > text.size() && decoded != "Hidden Network") abort();
    is_ansi(text);

    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '\x01' && parts.size() < 3)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    parts.resize(3);
    std::string block;
    if (!wpa_network_block(parts[0], parts[1], parts[2], block)) {
        // A block is always exactly its own lines: no value adds one.
        size_t newlines = 0;
        for (char c : block) newlines += c == '\n';
        if (newlines != 4 && newlines != 5) abort();
        for (char c : block)
            if (c == '\r' || c == '\0') abort();
    }
    shell_clear_journal();
    return 0;
}
