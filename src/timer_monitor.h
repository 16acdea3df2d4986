#pragma once
// The one-second supervision loop (thread "timer") and the small services
// around it: the per-group request flags the stream pump takes, the audio
// tick counters and the gateway probe.
//
// Each pass watches the four inputs (no-signal flag and picture, capture
// restarts and group resets requested through the flags), keeps the
// indicators current, feeds the watchdog and polls the cellular module. Fixed
// phases of the pass count run the slower duties: count % 5 == 3 (uplink,
// daily restart, weekly record schedule, SAP, clock jump, OLED, gateway
// probe), count % 10 == 8 (serial bridge, reverse proxy, VGA), count % 120 ==
// 28 (resolver after RTMP failures, reachability, status lines) and count %
// 1200 == 128 (time synchronisation, busiest threads).
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "config.h"

namespace boost {
class thread;
}

// Starts the loop once; later calls only set the run flag again.
void start_timer_monitor();
// Empty start-up hook of the board's GPIO side.
void start_gpio_manager();

// Group 0..3; other numbers are ignored (Clear* answer false).
void RequestResetGroup(int group);
bool ClearResetGroup(int group);
void RequestRestartVi(int group);
bool ClearRestartVi(int group);

void atick(int group);
void atick_clear();
uint32_t get_atick(int group);

// The gateway probe of the first LAN port: with net_check set, the first five
// calls and every 360th after run "arping" and "ping" against the gateway in
// the background (through the shell seam), when the device address and the
// gateway are both IPv4 addresses.
void arping_d();
class gateway_probe {
public:
    void run();

private:
    int32_t calls_ = 0;
};

// Whether a group's weekly schedule wants recording at minute `now` (0..1439)
// of weekday `today` (0 Sunday): 1 when one of the three segments matches.
// Over midnight (start > end) the part after midnight belongs to the day the
// segment started; start == end is the whole day; the end is exclusive.
int schedule_record_result(const record_schedule_par& schedule, int today, int now);

// Every call the loop makes into the rest of the system. They default to the
// real functions; tests replace entries and restore the defaults afterwards.
struct timer_monitor_calls {
    // input watch (platform)
    void (*ViQuery)(int group, unsigned& count, unsigned& rate);
    bool (*IsVideoFpsError)(unsigned rate);
    bool (*ShouldResetGroupOnVideoFpsError)(int group);
    int (*GetVideoIntMonitorAction)();
    void (*RestartAi)(int group);
    void (*NotifyNoSignalToInputDriver)(int group);
    void (*EnableUserPic)(int group);
    void (*DisableUserPic)(int group);
    void (*video_led)(int group, bool on);
    void (*audio_led)(int group, bool on);
    // every pass
    void (*feed_dog)();
    void (*wifi_led)(bool on);
    void (*query_4g_status)();
    void (*g4_flux)(const std::string& ifname, uint32_t& in_kib, uint32_t& out_kib);
    // every 5 s
    void (*cpu_usage_tick)();
    void (*adaptor_update)();
    int (*reboot_d5)();
    void (*schedule_record_group)(unsigned group, unsigned on);
    void (*sap_send)();
    void (*start_time)();
    uint32_t (*get_start_time)();
    void (*StopGetStream)();
    void (*led_next_txt)();
    void (*arping_d)();
    // every 10 s
    void (*check_remserial)();
    void (*check_frp)();
    void (*check_vga_auto_adjust_at_startup)();
    // every 120 s
    int (*get_rtmp_status)(int channel);
    void (*resolver_reinit)(); // res_init: re-read the resolver configuration
    void (*start_ping)();
    int (*get_cpu_usage)();
    int (*GetJunctionTemperature)();
    void (*get_memory_info)(int& available_kb, int& total_kb);
    int (*get_ping_status)();
    void (*speeds_log)();
    // every 1200 s
    void (*start_ntp)();
    void (*log_top_system_threads_if_cpu_high)(double threshold, int n, int interval_ms);
    // clocks: the wall clock, seconds since start-up (not following clock
    // changes) and whether the wall clock has been set
    time_t (*now)();
    uint64_t (*run_timer)();
    bool (*clock_is_valid)();
};
timer_monitor_calls timer_monitor_default_calls();
timer_monitor_calls& timer_monitor_calls_get();

class timer_monitor {
public:
    static timer_monitor& get();
    timer_monitor() = default;

    void thread_loop();
    // One pass of the loop with pass count `count` (the first pass is 1).
    void pass(uint32_t count);

    std::atomic<uint8_t> run{0};
    std::shared_ptr<boost::thread> thread;

private:
    void watch_inputs();
    void react_to_inputs();
    void every_pass();
    void every_5s();
    void daily_restart(time_t now);
    void weekly_schedule(time_t now);
    void clock_jump(time_t now);
    void every_120s();

    uint32_t last_atick_ = 0;
    uint32_t last_clock_ = 0;
    uint32_t last_int_[4] = {};
    uint32_t fps_errors_[4] = {};
    uint32_t no_signal_s_[4] = {};
    uint32_t g4_traffic_ = 0;
    uint32_t wifi_toggle_ = 0;
};
