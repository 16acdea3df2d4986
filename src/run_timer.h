#pragma once
// Uptime and local time texts, and the seconds counter of the "run_timer"
// thread, which does not follow wall-clock changes.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

class run_timer_service {
public:
    static run_timer_service& get();
    void start();
    uint64_t seconds() const { return counter_.load(); }

private:
    void thread_do();
    std::atomic<uint64_t> counter_{0};
    std::atomic<bool> running_{false};
};

void start_run_timer();
uint64_t run_timer();

void start_time();
uint32_t get_start_time();
uint32_t runtime_s();
const char* runtime();
// The uptime text of `elapsed_s` seconds: elapsed years, months, days and
// time of day, "0000-01-09 00:00:00" for 40 days.
std::string runtime_text(uint32_t elapsed_s);
const char* runtime_short();

const char* local_time();
const char* local_time_with_ms();
const char* local_time_without_year();
const char* local_time_with_week();
const char* get_week(int weekday);
uint32_t min_of_day();
// min_of_day at the wall-clock time `when`.
uint32_t min_of_day_at(time_t when);
