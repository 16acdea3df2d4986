/*
 * Reads the monotonic clock, which wall clock changes do not move, into second and microsecond
 * pairs and measures the distance between them.
 */
#include "iperf_time.h"

#include <errno.h>
#include <time.h>

int iperf_time_now(iperf_time* t) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return errno;
    t->secs = static_cast<uint32_t>(ts.tv_sec);
    t->usecs = static_cast<uint32_t>(ts.tv_nsec / 1000);
    return 0;
}

double iperf_time_in_secs(const iperf_time* t) { return t->secs + t->usecs / 1000000.0; }

int iperf_time_diff(const iperf_time* a, const iperf_time* b, iperf_time* out) {
    // Whole microseconds in 64 bits avoid a borrow between the fields: 2 s 100000 us against 1 s
    // 900000 us gives 200000 us.
    uint64_t ua = static_cast<uint64_t>(a->secs) * 1000000 + a->usecs;
    uint64_t ub = static_cast<uint64_t>(b->secs) * 1000000 + b->usecs;
    uint64_t d = ua > ub ? ua - ub : ub - ua;
    out->secs = static_cast<uint32_t>(d / 1000000);
    out->usecs = static_cast<uint32_t>(d % 1000000);
    return ua > ub ? 0 : 1;
}
