#pragma once
// The time-zone model: a UTC offset in minutes restricted to the offsets the
// appliance supports, and its text forms for each consumer.
#include <string>

bool is_valid_time_zone_minute(int minutes);
void set_sys_time_zone_minutes(int minutes);
int get_sys_time_zone_minutes();
std::string format_utc_offset_text(int minutes);   // "UTC", "UTC+05:30"
std::string format_hls_offset_text(int minutes);   // "+0800"
std::string format_tz_text(const std::string& zone, int minutes, bool with_seconds);
std::string format_posix_tz_text(int minutes);
std::string format_onvif_tz_text(int minutes);     // "CST-8:00:00"
bool parse_time_zone_offset_minutes(const char* text, int& minutes);
// TZ of this process from the offset in force.
void tz_apply_setenv();
// Writes /etc/TZ when its text changed.
void tz_apply_etc_file();
// Platform hook of start-up: the process time zone from the settings.
void check_sys_tz();
