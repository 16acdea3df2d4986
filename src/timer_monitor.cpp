#include "timer_monitor.h"

#include <resolv.h>
#include <signal.h>
#include <unistd.h>

#include <boost/thread.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "check_route.h"
#include "disk.h"
#include "dog.h"
#include "front_panel.h"
#include "frp.h"
#include "g4_manager.h"
#include "log.h"
#include "muxer_manager.h"
#include "ntp.h"
#include "ping_status.h"
#include "push_speeds.h"
#include "remserial.h"
#include "route_manager.h"
#include "rtc.h"
#include "run_timer.h"
#include "sap.h"
#include "shell.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_user_pic.h"
#include "ssxxx_venc.h"
#include "sys.h"
#include "system_util.h"
#include "thread_registry.h"
#include "tty.h"
#include "validation.h"

namespace {

// One word per group, 0 or 1; taken with an exchange so a request raised
// while the pump serves the previous one is never lost.
std::atomic<uint64_t> g_reset_request[4];
std::atomic<uint64_t> g_restart_vi_request[4];
// Audio frames per group: counted by the pump, cleared by the main loop, read
// by the supervision loop.
std::atomic<uint32_t> g_atick[4];

bool valid_group(int group) { return group >= 0 && group < 4; }

bool any_rtmp_publish(const stream_par& s) {
    return s.rtmp_publish_enable[0] != 0 || s.rtmp_publish_enable[1] != 0 || s.rtmp_publish_enable[2] != 0;
}

} // namespace

// ---------------------------------------------------------------- calls

timer_monitor_calls timer_monitor_default_calls() {
    timer_monitor_calls c;
    c.ViQuery = ViQuery;
    c.IsVideoFpsError = IsVideoFpsError;
    c.ShouldResetGroupOnVideoFpsError = ShouldResetGroupOnVideoFpsError;
    c.GetVideoIntMonitorAction = GetVideoIntMonitorAction;
    c.RestartAi = RestartAi;
    c.NotifyNoSignalToInputDriver = NotifyNoSignalToInputDriver;
    c.EnableUserPic = EnableUserPic;
    c.DisableUserPic = DisableUserPic;
    c.video_led = video_led;
    c.audio_led = audio_led;
    c.feed_dog = feed_dog;
    c.wifi_led = wifi_led;
    c.query_4g_status = query_4g_status;
    c.g4_flux = g4_flux;
    c.cpu_usage_tick = [] { cpu_usage_tick(); };
    c.adaptor_update = adaptor_update;
    c.reboot_d5 = reboot_d5;
    c.schedule_record_group = schedule_record_group;
    c.sap_send = sap_send;
    c.start_time = start_time;
    c.get_start_time = get_start_time;
    c.StopGetStream = StopGetStream;
    c.led_next_txt = led_next_txt;
    c.arping_d = arping_d;
    c.check_remserial = check_remserial;
    c.check_frp = check_frp;
    c.check_vga_auto_adjust_at_startup = check_vga_auto_adjust_at_startup;
    c.get_rtmp_status = [](int channel) { return get_rtmp_status(channel); };
    c.resolver_reinit = [] { res_init(); };
    c.start_ping = start_ping;
    c.get_cpu_usage = get_cpu_usage;
    c.GetJunctionTemperature = GetJunctionTemperature;
    c.get_memory_info = [](int& available_kb, int& total_kb) { get_memory_info(available_kb, total_kb); };
    c.get_ping_status = get_ping_status;
    c.speeds_log = speeds_log;
    c.start_ntp = start_ntp;
    c.log_top_system_threads_if_cpu_high = log_top_system_threads_if_cpu_high;
    c.now = [] { return time(nullptr); };
    c.run_timer = run_timer;
    c.clock_is_valid = clock_is_valid;
    return c;
}

timer_monitor_calls& timer_monitor_calls_get() {
    static timer_monitor_calls calls = timer_monitor_default_calls();
    return calls;
}

// ---------------------------------------------------------------- the loop

timer_monitor& timer_monitor::get() {
    static timer_monitor instance;
    return instance;
}

void start_timer_monitor() {
    timer_monitor& m = timer_monitor::get();
    m.run.store(1);
    // One loop for the life of the process: a second one would feed the
    // watchdog and request restarts twice.
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    m.thread = std::make_shared<boost::thread>([&m] { m.thread_loop(); });
}

void start_gpio_manager() {}

void timer_monitor::thread_loop() {
    thread_register("timer", false);
    signal(SIGPIPE, SIG_IGN);
    timer_monitor_calls_get().feed_dog();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint32_t count = 0;
    // Passes keep to a one-second schedule: sleeping a second after each
    // pass would stretch every period (the 5-s announcements among them) by
    // the passes' own time on a busy machine. A late pass never brings the
    // next one closer than half a second: the input watch counts the frames
    // captured in between.
    auto next = std::chrono::steady_clock::now();
    while (run.load() != 0) {
        ++count;
        next = std::max(next + std::chrono::seconds(1),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        std::this_thread::sleep_until(next);
        pass(count);
    }
    thread_unregister();
}

void timer_monitor::pass(uint32_t count) {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    watch_inputs();
    react_to_inputs();

    // Nothing advances the audio ticks today, so the indicator stays off.
    uint32_t tick = get_atick(0);
    c.audio_led(0, tick != last_atick_);
    last_atick_ = tick;

    every_pass();
    if (count % 5 == 3) every_5s();
    if (count % 10 == 8) {
        c.check_remserial();
        c.check_frp();
        c.check_vga_auto_adjust_at_startup();
    }
    if (count % 120 == 28) every_120s();
    if (count % 1200 == 128) {
        c.start_ntp();
        c.log_top_system_threads_if_cpu_high(70.0, 6, 250);
    }
}

void timer_monitor::watch_inputs() {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    for (int g = 0; g < 4; ++g) {
        group_par& grp = g_group[g];
        unsigned count = 0, rate = 0;
        c.ViQuery(g, count, rate);
        fps_errors_[g] = c.IsVideoFpsError(rate) ? fps_errors_[g] + 1 : 0;
        bool signal = count != last_int_[g] && grp.vi_input_exist.load() != 0;
        if (count != last_int_[g]) last_int_[g] = count;
        if (signal) {
            if (grp.vi_no_signal.exchange(0) == 1) c.RestartAi(g);
            c.DisableUserPic(g);
            no_signal_s_[g] = 0;
        } else {
            if (grp.vi_no_signal.exchange(1) == 0) c.RestartAi(g);
            c.NotifyNoSignalToInputDriver(g);
            c.EnableUserPic(g);
            no_signal_s_[g]++;
        }
        if (g_sys.no_sig_pic_always) c.EnableUserPic(g);
        c.video_led(g, signal);
    }
}

void timer_monitor::react_to_inputs() {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    // The one input-watch policy of this platform; the no-video and
    // no-audio reboot watches are off here, so a lost input never reboots.
    if (c.GetVideoIntMonitorAction() != 2) return;
    for (int g = 0; g < 4; ++g) {
        if (g_group[g].vi_input_exist.load() == 0) continue;
        // The receiver sees an input but the capture delivers nothing.
        if (no_signal_s_[g] % 60 == (uint32_t)g + 10) {
            log_info_c(__FILE__, "action_x4 RestartVi %d", g);
            RequestRestartVi(g);
        }
        if (c.ShouldResetGroupOnVideoFpsError(g) && fps_errors_[g] % 50 == 30) {
            log_info_c(__FILE__, "action_x4 RequestResetGroup %d", g);
            RequestResetGroup(g);
        }
    }
}

void timer_monitor::every_pass() {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    c.feed_dog();
    if (g_sys.wifi_ap_mode && g_sys.wifi_dev_exist && g_sys.wifi_enable) {
        ++wifi_toggle_;
        c.wifi_led(wifi_toggle_ % 2 == 1);
    }
    c.query_4g_status();
    if (++g4_traffic_ % 3 == 0) {
        uint32_t in_kib = 0, out_kib = 0;
        c.g4_flux(g_sys.g4_ifname.get(), in_kib, out_kib);
    }
}

void timer_monitor::every_5s() {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    c.cpu_usage_tick();
    c.adaptor_update();
    time_t now = c.now();
    daily_restart(now);
    weekly_schedule(now);
    c.sap_send();
    clock_jump(now);
    c.led_next_txt();
    c.arping_d();
}

void timer_monitor::daily_restart(time_t now) {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    if (!g_sys.schedule_restart_enable) return;
    // The start-up floor date is no real time, and a device that is back
    // within the restart minute must not restart again.
    if (!c.clock_is_valid() || c.run_timer() < 120) return;
    uint32_t minute = min_of_day_at(now);
    if (minute <= 1440 && minute == g_sys.schedule_restart_time) c.reboot_d5();
}

void timer_monitor::weekly_schedule(time_t now) {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    if (!c.clock_is_valid()) return;
    struct tm t;
    if (localtime_r(&now, &t) == nullptr) return;
    int year = t.tm_year + 1900;
    if (year <= 2017 || (year == 2018 && t.tm_mon + 1 < 6)) return;
    int minute = t.tm_hour * 60 + t.tm_min;
    for (int g = 0; g < 4; ++g) {
        int result = schedule_record_result(record_schedule_of(g), t.tm_wday, minute);
        // The writer sets the flag once it applied the change, so the
        // command is queued again until then.
        if ((uint32_t)result != g_sys.scheduled_recording[g].load()) c.schedule_record_group((unsigned)g, result);
    }
}

void timer_monitor::clock_jump(time_t now) {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    if (last_clock_ == 0) {
        last_clock_ = c.get_start_time();
        return;
    }
    uint32_t now32 = (uint32_t)now;
    int64_t diff = (int32_t)(now32 - last_clock_);
    if (std::llabs(diff) > 1200) {
        c.start_time();
        c.StopGetStream();
    }
    last_clock_ = now32;
}

void timer_monitor::every_120s() {
    const timer_monitor_calls& c = timer_monitor_calls_get();
    bool any_publish = false;
    for (int g = 0; g < 4; ++g) {
        for (int s = 0; s < 4; ++s) {
            if (!any_rtmp_publish(g_group[g].stream[s])) continue;
            any_publish = true;
            // A target that cannot connect may be a stale resolver.
            if (c.get_rtmp_status(g * 4 + s) != 0) {
                c.resolver_reinit();
                break;
            }
        }
    }
    if (any_publish) c.start_ping();

    int available = 0, total = 0;
    c.get_memory_info(available, total);
    log_info_c("status", "cpu=%d%% junction_temperature=%dC memory=%d/%dkB", c.get_cpu_usage(),
               c.GetJunctionTemperature(), available, total);
    log_info_c("status", "net_status=%d sent=%llu dropped=%llu udp_sent=%llu udp_dropped=%llu udp_unsent=%llu",
               c.get_ping_status(), (unsigned long long)g_sys.net_packet_sent.load(),
               (unsigned long long)g_sys.net_packet_dropped.load(), (unsigned long long)g_sys.udp_packet_sent.load(),
               (unsigned long long)g_sys.udp_packet_dropped.load(), (unsigned long long)g_sys.udp_packet_unsent.load());
    for (int g = 0; g < 4; ++g) {
        const group_par& grp = g_group[g];
        unsigned count = 0, rate = 0;
        c.ViQuery(g, count, rate);
        log_info_c("status", "input[%d]: %ux%u%s@%u exist:%u int:%u", g, grp.vi_cap_width.load(),
                   grp.vi_cap_height.load(), grp.vi_cap_interlaced.load() ? "i" : "p", rate, grp.vi_input_exist.load(),
                   count);
    }
    c.speeds_log();
}

// ---------------------------------------------------------------- schedule

int schedule_record_result(const record_schedule_par& schedule, int today, int now) {
    if (today < 0 || today > 6) return 0;
    int yesterday = (today + 6) % 7;
    for (int i = 0; i < 3; ++i) {
        if (schedule.seg_enable[i] == 0) continue;
        // Bits above 6 name no weekday.
        auto day = [&](int d) { return (schedule.weekdays[i] >> d & 1u) != 0; };
        int start = (int)schedule.start[i], end = (int)schedule.end[i];
        bool match;
        if (start == end)
            match = day(today);
        else if (start < end)
            match = day(today) && start <= now && now < end;
        else
            match = (day(today) && now >= start) || (day(yesterday) && now < end);
        if (match) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- gateway probe

void gateway_probe::run() {
    if (g_sys.net_check == 0) return;
    ++calls_;
    // One call every 5 s: the first five, then one every 30 minutes.
    if (calls_ > 5 && calls_ % 360 != 0) return;
    std::string gateway = get_eth0_route();
    if (gateway.empty() || gateway == "0.0.0.0") return;
    // Both texts come from the settings or the DHCP lease files: only
    // addresses reach the command line.
    std::string ip = get_ip();
    if (!is_valid_ipv4(ip) || !is_valid_ipv4(gateway)) return;
    std::string arping = "arping -c 1 -w 5 -f -s " + ip + " " + gateway + " &";
    log_debug_c(__FILE__, "%s", arping.c_str());
    box_system(arping);
    std::string ping = "ping -c 1 " + gateway + " &";
    log_debug_c(__FILE__, "%s", ping.c_str());
    box_system(ping);
}

void arping_d() {
    static gateway_probe probe;
    probe.run();
}

// ---------------------------------------------------------------- request flags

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

uint32_t get_atick(int group) { return valid_group(group) ? g_atick[group].load() : 0; }
