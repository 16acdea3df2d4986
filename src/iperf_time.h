#pragma once
// Time values of the monotonic clock, for the pacing of the UDP senders.
#include <cstdint>

struct iperf_time {
    uint32_t secs = 0;
    uint32_t usecs = 0;
};

// 0, or the clock's error number.
int iperf_time_now(iperf_time* t);
double iperf_time_in_secs(const iperf_time* t);
// out = |a - b|; returns 1 when a is not later than b, else 0.
int iperf_time_diff(const iperf_time* a, const iperf_time* b, iperf_time* out);
