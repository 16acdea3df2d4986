#include "timer_monitor.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "log.h"
#include "sap.h"
#include "thread_registry.h"

namespace {

// One word per group, 0 or 1; taken with an exchange so a request raised
// while the pump serves the previous one is never lost.
std::atomic<uint64_t> g_reset_request[4];
std::atomic<uint64_t> g_restart_vi_request[4];
uint32_t g_atick[4];

bool valid_group(int group) { return group >= 0 && group < 4; }

} // namespace

void start_timer_monitor() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    // Runs for the life of the process, which ends by _exit.
    std::thread([] {
        thread_register("timer", false);
        for (;;) {
            sleep(5);
            sap_send();
        }
    }).detach();
}

void start_gpio_manager() {}

void RequestResetGroup(int group) {
    if (valid_group(group)) g_reset_request[group].exchange(1);
}

bool ClearResetGroup(int group) { return valid_group(group) && g_reset_request[group].exchange(0) != 0; }

void RequestRestartVi(int group) {
    if (valid_group(group)) g_restart_vi_request[group].exchange(1);
}

bool ClearRestartVi(int group) { return valid_group(group) && g_restart_vi_request[group].exchange(0) != 0; }

void atick(int group) {
    if (valid_group(group)) g_atick[group]++;
}

void atick_clear() {
    for (auto& t : g_atick) t = 0;
}

uint32_t get_atick(int group) { return valid_group(group) ? g_atick[group] : 0; }
