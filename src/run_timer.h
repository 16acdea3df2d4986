#pragma once
// Uptime and local time texts, and the seconds counter of the "run_timer"
// thread, which does not follow wall-clock changes.
#include <atomic>
#include <cstdint>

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
const char* runtime_short();

const char* local_time();
const char* local_time_with_ms();
const char* local_time_without_year();
const char* local_time_with_week();
const char* get_week(int weekday);
uint32_t min_of_day();
