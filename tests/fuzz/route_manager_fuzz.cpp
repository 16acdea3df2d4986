// Lease files hold whatever the DHCP client's script (or anyone able to
// write the temporary directory) put there: the refresh must read, check and
// apply any bytes without crashing, and only journal commands (the shell
// runner never executes outside a test sandbox).
//
// Input: the first byte picks the settings and the uplink, the rest is split
// at '|' into the address, netmask, gateway and DNS texts of its lease.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "route_manager.h"
#include "shell.h"

namespace {

void put(const std::string& path, const std::string& text, time_t mtime) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text.data(), text.size()) < 0) abort();
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    futimens(fd, times);
    close(fd);
}

std::string g_root;

bool setup() {
    unsetenv("BOX_SHELL_EXECUTE");
    // Memory-backed when possible: the replay writes some 80 000 small files.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/route_fuzz_XXXXXX";
    std::vector<char> root(pattern.begin(), pattern.end());
    root.push_back('\0');
    if (!mkdtemp(root.data())) abort();
    g_root = root.data();
    atexit([] { std::filesystem::remove_all(g_root); });
    setenv("BOX_ROOT", root.data(), 1);
    mkdir((g_root + "/tmp").c_str(), 0755);
    mkdir((g_root + "/etc").c_str(), 0755);
    set_log_level(LOG_ERROR);
    default_config();
    g_sys.lan[0].dhcp_enable = 1;
    route_manager_calls& c = route_manager_calls_get();
    c.restart_discover_respond = [] {};
    c.onvif_discovery_restart = [](int) {};
    c.led_ip = [](const char*, const char*, const char*) {};
    c.wifi_ok = [](std::string&) { return true; };
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    static time_t clock = 1000;
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    g_sys.g4_dns_order = pick & 3;
    g_sys.route_order = (pick >> 2) & 3;
    g_sys.wifi_dev_exist = g_sys.wifi_enable = (pick >> 4) & 1;
    g_sys.ap[0].dhcp_enable = (pick >> 5) & 1;
    g_sys.g4_dev_exist = g_sys.g4_enable = (pick >> 6) & 1;
    g_sys.lan[0].dhcp_enable = (pick >> 7) ^ 1;

    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '|' && parts.size() < 4)
            parts.emplace_back();
        else
            parts.back() += char(data[i]);
    }
    parts.resize(4);
    ++clock;
    // One uplink gets the lease; the address file last, as the script writes it.
    const char* const uplinks[] = {"eth0", "wlan0", "usb0", "eth0"};
    const std::string base = tmp_dir() + uplinks[pick >> 6];
    put(base + "_dhcp_mask", parts[1], clock);
    put(base + "_dhcp_route", parts[2], clock);
    put(base + "_dhcp_dns", parts[3], clock);
    put(base + "_dhcp_ip", parts[0], clock);
    adaptor_update();
    sys_route();
    g4_ip();
    get_wifi_ip();
    get_wifi_mask();
    shell_clear_journal();
    return 0;
}
