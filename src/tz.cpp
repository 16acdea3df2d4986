/*
 * Keeps the device's UTC offset in minutes, east positive, and turns it into the texts its
 * consumers read. An offset enters through set_sys_time_zone_minutes, which takes table values
 * alone, and is read back through get_sys_time_zone_minutes, from which the process's TZ variable
 * and the /etc/TZ text are built. Those zone texts carry the POSIX sign, opposite to the stored
 * one. parse_time_zone_offset_minutes goes from text to minutes and leaves the settings alone.
 */
#include "tz.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "log.h"

namespace {

const int valid_offsets[] = {-720, -660, -600, -570, -540, -480, -420, -360, -300, -240, -210, -180, -120,
                             -60,  0,    60,   120,  180,  210,  240,  270,  300,  330,  345,  360,  390,
                             420,  480,  525,  540,  570,  600,  630,  660,  720,  765,  780,  840};

} // namespace

bool is_valid_time_zone_minute(int minutes) {
    for (int v : valid_offsets)
        if (v == minutes) return true;
    return false;
}

// An unsupported offset leaves both settings untouched. The hour field is cut toward zero, so 330
// is kept as 5 and -210 as -3; the full offset is in the minute field.
void set_sys_time_zone_minutes(int minutes) {
    if (!is_valid_time_zone_minute(minutes)) return;
    __atomic_store_n(&g_sys.time_zone_minute, minutes, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_sys.time_zone, minutes / 60, __ATOMIC_SEQ_CST);
}

int get_sys_time_zone_minutes() {
    int minutes = __atomic_load_n(&g_sys.time_zone_minute, __ATOMIC_SEQ_CST);
    // The hour field counts only when the minute field holds no supported offset.
    if (is_valid_time_zone_minute(minutes)) return minutes;
    return __atomic_load_n(&g_sys.time_zone, __ATOMIC_SEQ_CST) * 60;
}

std::string format_utc_offset_text(int minutes) {
    if (minutes == 0) return "UTC";
    int a = minutes < 0 ? -minutes : minutes;
    char buf[32];
    snprintf(buf, sizeof buf, "UTC%c%02d:%02d", minutes > 0 ? '+' : '-', a / 60, a % 60);
    return buf;
}

std::string format_hls_offset_text(int minutes) {
    int a = minutes < 0 ? -minutes : minutes;
    char buf[32];
    snprintf(buf, sizeof buf, "%c%02d%02d", minutes >= 0 ? '+' : '-', a / 60, a % 60);
    return buf;
}

std::string format_tz_text(const std::string& zone, int minutes, bool with_seconds) {
    int a = minutes < 0 ? -minutes : minutes;
    // POSIX counts zones west of Greenwich as positive, so the sign flips: 330 with zone UTC gives
    // "UTC-5:30".
    char sign = minutes >= 0 ? '-' : '+';
    char buf[64];
    if (with_seconds)
        snprintf(buf, sizeof buf, "%s%c%d:%02d:00", zone.c_str(), sign, a / 60, a % 60);
    else
        snprintf(buf, sizeof buf, "%s%c%d:%02d", zone.c_str(), sign, a / 60, a % 60);
    return buf;
}

std::string format_posix_tz_text(int minutes) { return format_tz_text("UTC", minutes, false); }
std::string format_onvif_tz_text(int minutes) { return format_tz_text("CST", minutes, true); }

bool parse_time_zone_offset_minutes(const char* text, int& minutes) {
    if (text == nullptr || *text == 0) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    std::string zone;
    while (isalpha((unsigned char)*p)) zone += *p++;
    int sign = 1;
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        sign = -1;
        ++p;
    }
    if (!isdigit((unsigned char)*p)) return false;
    long hours = 0;
    while (isdigit((unsigned char)*p)) {
        hours = hours * 10 + (*p++ - '0');
        if (hours > 100000) return false; // far beyond any offset; keeps the arithmetic bounded
    }
    auto two_digits = [&](int& out) {
        // p[1] is read only after p[0] proved to be a digit, so the check cannot run past the
        // terminator.
        if (!isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p[1])) return false;
        out = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        return true;
    };
    int mins = 0, secs = 0;
    if (*p == ':') {
        ++p;
        if (!two_digits(mins)) return false;
        if (*p == ':') {
            ++p;
            if (!two_digits(secs)) return false;
        }
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != 0) return false;
    if (mins > 59 || secs != 0) return false;
    long value = sign * (hours * 60 + mins);
    // Zone names other than UTC and GMT, an empty one included, are read with the POSIX sign:
    // "CST-8:00:00" gives -480 here and becomes 480, while "UTC+8" stays 480.
    if (strcasecmp(zone.c_str(), "UTC") != 0 && strcasecmp(zone.c_str(), "GMT") != 0) value = -value;
    // Written before the table check, so minutes can change even when the result is false.
    minutes = (int)value;
    return is_valid_time_zone_minute(minutes);
}

void tz_apply_setenv() {
    setenv("TZ", format_tz_text("UTC", get_sys_time_zone_minutes(), false).c_str(), 1);
    tzset();
}

void tz_apply_etc_file() {
    std::string text = format_tz_text("ABC", get_sys_time_zone_minutes(), false) + "\n";
    if (file2string(box_path("/etc/TZ")) == text) return;
    log_info_c(__FILE__, "%s", text.c_str());
    // The zone file is the system's: written through the clock seam.
    device::clocks().set_time_zone(text);
}

void check_sys_tz() { tz_apply_setenv(); }
