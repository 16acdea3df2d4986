// The stream pump's life within a pass: how other threads end it.
#include "ssxxx_venc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// Runs one pump and stops it from another thread after `stop_after_ms`.
long pump_ms_with_stop_after(int stop_after_ms) {
    std::thread stopper([stop_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
        StopGetStream();
    });
    auto t0 = clock_type::now();
    StartGetStream();
    long ms = ms_since(t0);
    stopper.join();
    return ms;
}

TEST(StreamPumpTest, StopFromAnotherThreadEndsThePassAtOnce) {
    long ms = pump_ms_with_stop_after(100);
    EXPECT_GE(ms, 90);
    EXPECT_LT(ms, 1000);
}

TEST(StreamPumpTest, StopWhileNoPumpRunsIsForgotten) {
    // Between two passes: the next pump starts anew and waits for its own stop.
    StopGetStream();
    long ms = pump_ms_with_stop_after(300);
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1300);
}

TEST(StreamPumpTest, ConcurrentStopsAllReturn) {
    std::thread a([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StopGetStream();
    });
    std::thread b([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        StopGetStream();
    });
    auto t0 = clock_type::now();
    StartGetStream();
    EXPECT_LT(ms_since(t0), 1000);
    a.join();
    b.join();
}

} // namespace
