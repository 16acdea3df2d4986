/*
 * Supplies a seconds counter, the uptime and the local time as text. The counter is advanced by
 * its own thread after start_run_timer, while uptime is the system clock minus the value
 * start_time stored, so setting the clock shifts the uptime but not the counter. start_time has to
 * run before any uptime is asked for. Functions that return formatted text as const char* each
 * refill one static buffer, so a caller must copy what it wants to keep past the next call.
 */
#include "run_timer.h"

#include <sys/time.h>

#include <boost/thread.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "thread_registry.h"

namespace {

std::atomic<uint32_t> g_app_strart_time{0};

bool local_now(struct tm& out, long* usec = nullptr) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Taken from the same reading as the seconds, so the milliseconds belong to the time shown.
    if (usec) *usec = tv.tv_usec;
    time_t now = tv.tv_sec;
    return localtime_r(&now, &out) != nullptr;
}

} // namespace

run_timer_service& run_timer_service::get() {
    static run_timer_service instance;
    return instance;
}

void run_timer_service::start() {
    // exchange returns the old value, so a second start finds true and adds no second thread.
    if (running_.exchange(true)) return;
    // The detached thread uses this, which works because the service is a function static and not
    // an object with a shorter life.
    boost::thread([this] { thread_do(); }).detach();
}

void run_timer_service::thread_do() {
    thread_register("run_timer", false);
    while (running_.load()) {
        // The sleep lasts at least a second, so the count can fall slightly behind real time.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        counter_.fetch_add(1);
    }
    thread_unregister();
}

void start_run_timer() { run_timer_service::get().start(); }
uint64_t run_timer() { return run_timer_service::get().seconds(); }

void start_time() { g_app_strart_time.store((uint32_t)time(nullptr)); }
uint32_t get_start_time() { return g_app_strart_time.load(); }
uint32_t runtime_s() { return (uint32_t)time(nullptr) - g_app_strart_time.load(); }

std::string runtime_text(uint32_t elapsed_s) {
    time_t elapsed = (time_t)elapsed_s;
    struct tm t;
    // Reads the elapsed seconds as a UTC date from 1970, as local time would add the zone offset,
    // then takes the starting date off: 90061 becomes 1970-01-02 01:01:01 and prints "0000-00-01
    // 01:01:01". tm_mon counts from 0 already.
    if (gmtime_r(&elapsed, &t) == nullptr) return "0000-00-00 00:00:00";
    char text[128];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900 - 1970, t.tm_mon, t.tm_mday - 1,
             t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

const char* runtime() {
    static char text[128];
    snprintf(text, sizeof text, "%s", runtime_text(runtime_s()).c_str());
    return text;
}

const char* runtime_short() {
    static char text[128];
    time_t elapsed = (time_t)runtime_s();
    struct tm t;
    // Whole days are dropped: 90061 seconds print as "01:01:01".
    if (gmtime_r(&elapsed, &t) == nullptr)
        snprintf(text, sizeof text, "00:00:00");
    else
        snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

const char* local_time() {
    static char text[128];
    struct tm t;
    if (!local_now(t))
        snprintf(text, sizeof text, "0000-00-00 00:00:00");
    else
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

const char* local_time_with_ms() {
    static char text[128];
    struct tm t;
    long usec = 0;
    if (!local_now(t, &usec))
        snprintf(text, sizeof text, "0000-00-00 00:00:00:000");
    else
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, (int)(usec / 1000));
    return text;
}

const char* local_time_without_year() {
    static char text[128];
    struct tm t;
    if (!local_now(t))
        snprintf(text, sizeof text, "00:00:00");
    else
        snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

const char* get_week(int weekday) {
    switch (weekday) {
    case 1: return "星期一";
    case 2: return "星期二";
    case 3: return "星期三";
    case 4: return "星期四";
    case 5: return "星期五";
    case 6: return "星期六";
    // tm_wday has 0 for Sunday, which arrives here with any number outside 1..6.
    default: return "星期日";
    }
}

const char* local_time_with_week() {
    static char text[128];
    struct tm t;
    if (!local_now(t))
        snprintf(text, sizeof text, "0000-00-00 00:00:00");
    else
        snprintf(text, sizeof text, "%04d年%02d月%02d日 %s %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 get_week(t.tm_wday), t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

uint32_t min_of_day_at(time_t when) {
    struct tm t;
    // The largest uint32_t marks an unusable time; it cannot be mistaken for a minute of the day,
    // which is 0..1439.
    if (localtime_r(&when, &t) == nullptr) return (uint32_t)-1;
    int year = t.tm_year + 1900;
    // Before June 2018 the clock has not been set.
    if (year < 2018 || (year == 2018 && t.tm_mon + 1 < 6)) return (uint32_t)-1;
    // 13:05 gives 785.
    return (uint32_t)(t.tm_hour * 60 + t.tm_min);
}

uint32_t min_of_day() { return min_of_day_at(time(nullptr)); }
