/*
 * Sets the system and hardware clocks by running commands and keeps one atomic flag telling
 * whether the wall clock can be believed. Start-up sets a floor date that the hardware clock may
 * replace; later settings arrive as UTC fields or Unix seconds.
 */
#include "rtc.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "log.h"
#include "shell.h"

namespace {
std::atomic<bool> g_clock_valid{false};
}

bool clock_is_valid() { return g_clock_valid.load(); }
void set_clock_valid(bool valid) { g_clock_valid.store(valid); }

void rtc_sync_hwclock() {
    const char* floor_cmd = "date -s 2026.01.10-10:10:10";
    log_info_c(__FILE__, "%s", floor_cmd);
    box_system(floor_cmd);
    std::string out;
    system_result("hwclock -r", out);
    // No output or a 1970 date means the hardware clock holds no real time; the floor date then
    // stays and the flag is not raised.
    if (!out.empty() && out.find("1970") == std::string::npos) {
        box_system("hwclock -s -u");
        set_clock_valid(true);
    }
}

void rtc_to_sys() { rtc_sync_hwclock(); }

void tm_to_sys(rtc_time_t& t) {
    if ((unsigned)t.year <= 2017u) return;
    char cmd[128];
    snprintf(cmd, sizeof cmd, "date -s %04d.%02d.%02d-%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    log_info_c(__FILE__, "%s", cmd);
    box_system(cmd);
}

bool set_utc_clock(const rtc_time_t& t, const char* caller) {
    const int v[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
    static const int lo[6] = {2018, 1, 1, 0, 0, 0}, hi[6] = {9999, 12, 31, 23, 59, 60};
    for (int i = 0; i < 6; ++i)
        if (v[i] < lo[i] || v[i] > hi[i]) return false;
    // A day the month does not have would be carried into the next month.
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    // The range check above keeps the index within 0 to 11. February 2024 allows 28 + 1 = 29 days;
    // 2100 divides by 100 but not by 400 and allows 28.
    if (t.day > days[t.month - 1] + (t.month == 2 && leap ? 1 : 0)) return false;
    char cmd[128];
    snprintf(cmd, sizeof cmd, "date -u -s %04d.%02d.%02d-%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    log_info_c(caller, "%s", cmd);
    box_system(cmd);
    set_clock_valid(true);
    return true;
}

void rtc_write_hwclock(unsigned int& seconds) {
    time_t when = (time_t)seconds;
    struct tm tm_local;
    // tm_to_sys runs "date -s" without -u, which expects local time, hence this conversion.
    if (localtime_r(&when, &tm_local)) {
        rtc_time_t t{tm_local.tm_year + 1900, tm_local.tm_mon + 1, tm_local.tm_mday,
                     tm_local.tm_hour,        tm_local.tm_min,     tm_local.tm_sec};
        tm_to_sys(t);
        if ((unsigned)t.year > 2017u) set_clock_valid(true);
    }
    box_system("hwclock -w --utc");
}

void set_sys_time(unsigned int& seconds) { rtc_write_hwclock(seconds); }
