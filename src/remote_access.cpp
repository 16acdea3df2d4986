#include "remote_access.h"

#include <atomic>
#include <mutex>

#include "check_route.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "route_manager.h"
#include "shell.h"
#include "validation.h"

namespace {

// Serialises the start/stop decisions of the web, main and supervision
// threads.
std::mutex g_apply;
// The uplinks_all_private() answer the services were last applied with:
// -1 never applied, else 0 or 1.
std::atomic<int> g_applied_private{-1};

const char* const stop_dropbear = "killall dropbear 2>/dev/null";
const char* const stop_telnet = "killall telnetd";

void apply(uint32_t setting, bool all_private, void (*start)(), const char* stop_cmd) {
    if (setting == 2 || (setting == 1 && all_private))
        start();
    else
        box_system(stop_cmd);
}

}  // namespace

bool uplinks_all_private() {
    // Wi-Fi reads "0.0.0.0" while off; the 4G lease text outlives the
    // module being switched off, so it counts only while 4G is on.
    const bool g4_on = g_sys.g4_dev_exist && g_sys.g4_enable;
    for (const std::string& address : {get_ip(), get_wifi_ip(), g4_on ? g4_ip() : std::string()})
        if (is_public_ip(address)) return false;
    return true;
}

void start_sshd() { box_system(runtime_dir() + "dropbear/run &"); }
void stop_sshd() { box_system(stop_dropbear); }
void start_telnetd() { box_system("telnetd &"); }
void stop_telnetd() { box_system(stop_telnet); }

void sshd_service() {
    std::lock_guard<std::mutex> lock(g_apply);
    const bool all_private = uplinks_all_private();
    g_applied_private = all_private;
    apply(g_sys.sshd_enable, all_private, start_sshd, stop_dropbear);
}

void telnetd_service() {
    std::lock_guard<std::mutex> lock(g_apply);
    const bool all_private = uplinks_all_private();
    g_applied_private = all_private;
    apply(g_sys.telnetd_enable, all_private, start_telnetd, stop_telnet);
}

void remote_access_uplinks_changed() {
    std::lock_guard<std::mutex> lock(g_apply);
    const bool all_private = uplinks_all_private();
    const int before = g_applied_private.exchange(all_private);
    // Start-up applies the services itself; only a change is acted on.
    if (before < 0 || before == int(all_private)) return;
    const bool ssh = g_sys.sshd_enable == 1, telnet = g_sys.telnetd_enable == 1;
    if (!ssh && !telnet) return;
    log_info_c(__FILE__, "uplink addresses now %s; ssh/telnet policy applied again",
               all_private ? "all private" : "public");
    if (ssh) apply(1, all_private, start_sshd, stop_dropbear);
    if (telnet) apply(1, all_private, start_telnetd, stop_telnet);
}
