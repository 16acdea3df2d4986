#pragma once
// System and hardware clock: set through the appliance's "date" and "hwclock"
// commands, which the shell seam only records on the simulated board.
#include <cstdint>

struct rtc_time_t {
    int year, month, day, hour, minute, second;
};

// Start-up: the floor date, then the hardware clock when it holds a real time.
void rtc_sync_hwclock();
// Platform hook of start-up.
void rtc_to_sys();
void tm_to_sys(rtc_time_t& t);
void rtc_write_hwclock(unsigned int& seconds);

// Whether the wall clock is known to be right: set by a plausible hardware
// clock, by time synchronisation or by an operator's time setting. The daily
// restart and the record schedule act only while it is set, because the
// start-up floor date would otherwise look like a real time.
bool clock_is_valid();
void set_clock_valid(bool valid);

// Sets the system clock to a UTC time ("date -u -s", logged at info under
// the caller's source path) and marks it valid, only when every field is
// plausible: year 2018 to 9999, month 1 to 12, day 1 to 31, hour 0 to 23,
// minute 0 to 59, second 0 to 60. False, with nothing run, otherwise. The
// hardware clock is not written.
bool set_utc_clock(const rtc_time_t& utc, const char* caller);

// Platform hook of the web page's time setting: rtc_write_hwclock.
void set_sys_time(unsigned int& seconds);
