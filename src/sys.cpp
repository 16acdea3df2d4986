#include "sys.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "current_dir.h"
#include "device_seams.h"
#include "log.h"
#include "shell.h"

namespace {

// The reboot commands themselves go through the reboot seam (on the device
// it runs them; the simulated board logs and records the request); the rest
// is ordinary shell work.
int reboot_sequence(const char* reboot_cmd, void (*exit_fn)(), const char* fallback_cmd) {
    clear_wifi();
    box_system("sync");
    box_system("ls /");
    device::reboot().reboot(reboot_cmd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int result = box_system("mount -o remount,ro /");
    exit_fn();
    device::reboot().reboot(fallback_cmd);
    return result;
}

} // namespace

void kill_wifi_udhcpc() {
    std::string out;
    system_result("ps | grep 'udhcpc -i wlan0 ' | grep -v 'grep'", out);
    log_debug_c(__FILE__, "ps_result: %s", out.c_str());
    if (out.size() <= 20) return;
    int pid = atoi(out.c_str()); // atoi skips the leading white space
    // A list that does not start with a process id reads 0, and "kill -9 0"
    // would end this whole process group.
    if (pid <= 0) return;
    char cmd[32];
    snprintf(cmd, sizeof cmd, "kill -9 %d", pid);
    log_debug_c(__FILE__, "%s", cmd);
    box_system(cmd);
}

void clear_wifi() {
    kill_wifi_udhcpc();
    box_system("killall udhcpd");
    box_system("killall hostapd");
    box_system("killall wpa_supplicant");
    box_system("rm " + tmp_dir() + "wlan0_dhcp_ip");
    box_system("ifconfig wlan0 down");
}

void delay_exit() {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    log_info_c(__FILE__, "exit 0.5s");
    device::reboot().exit_process(0);
}

void delay_exit_d3() {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    log_info_c(__FILE__, "exit 3s");
    device::reboot().exit_process(0);
}

void exit_now() { std::thread(delay_exit).detach(); }
void exit_d3() { std::thread(delay_exit_d3).detach(); }

int reboot_now() { return reboot_sequence("reboot -d 2 &", exit_now, "reboot -f -d 120 &"); }
int reboot_d5() { return reboot_sequence("reboot -d 6 &", exit_d3, "reboot -f -d 150 &"); }
