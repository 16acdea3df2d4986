// Uptime and local time texts, the minute of the day and the run timer.
#include "run_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "thread_registry.h"

namespace {

void set_tz(const char* tz) {
    // tzset makes the C library read TZ again. The setting holds for the whole process, so a test
    // that changes zone puts UTC0 back at its end.
    setenv("TZ", tz, 1);
    tzset();
}

// timegm reads the fields as UTC whatever TZ says, so the instants stay the same when a test
// switches zones. struct tm counts months from 0 and years from 1900: June 2018 is stored as 5 and
// 118.
time_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

TEST(RunTimerTest, UptimeText) {
    // Years, months and days are elapsed amounts, so they start at 0, not 1. 40 days are 31 for
    // the first month plus 9, hence 0000-01-09; 365 days and 61 s make one year, no months and
    // 00:01:01.
    struct {
        uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "0000-00-00 00:00:00"},
        {26 * 3600, "0000-00-01 02:00:00"},
        {40 * 86400, "0000-01-09 00:00:00"}, // January has 31 days
        {365 * 86400 + 61, "0001-00-00 00:01:01"},
        {86399, "0000-00-00 23:59:59"},
    };
    for (auto& c : cases) EXPECT_EQ(runtime_text(c.seconds), c.text) << c.seconds;

    start_time();
    // One second of slack here and below, as the clock may tick between start_time and the reads.
    EXPECT_LE(runtime_s(), 1u);
    EXPECT_NEAR((double)get_start_time(), (double)time(nullptr), 1.0);
    EXPECT_TRUE(std::regex_match(runtime(), std::regex(R"(0000-00-00 00:00:0[01])"))) << runtime();
    EXPECT_TRUE(std::regex_match(runtime_short(), std::regex(R"(00:00:0[01])"))) << runtime_short();
}

TEST(RunTimerTest, MinuteOfDayIsLocalAndOffBeforeJune2018) {
    set_tz("UTC0");
    // (uint32_t)-1 is the answer for times before June 2018. From then on it is hours x 60 +
    // minutes with the seconds dropped: 23:59:30 gives 23 x 60 + 59 = 1439.
    struct {
        time_t when;
        uint32_t minute;
    } cases[] = {
        {utc(2018, 5, 31, 12, 0), (uint32_t)-1},
        {utc(2017, 12, 1, 12, 0), (uint32_t)-1},
        {utc(2018, 6, 1, 0, 0), 0},
        {utc(2026, 1, 10, 23, 59, 30), 1439},
        {utc(2026, 1, 10, 3, 0), 180},
    };
    for (auto& c : cases) EXPECT_EQ(min_of_day_at(c.when), c.minute) << c.when;

    // Local time: at 16:00 UTC on 31 May 2018 it is already June in UTC+8.
    set_tz("UTC-8:00");
    // POSIX offsets count westward, so UTC-8:00 is eight hours ahead of UTC. 16:00 becomes 00:00
    // on 1 June, minute 0, while 15:59 is still 23:59 on 31 May.
    EXPECT_EQ(min_of_day_at(utc(2018, 5, 31, 16, 0)), 0u);
    EXPECT_EQ(min_of_day_at(utc(2018, 5, 31, 15, 59)), (uint32_t)-1);
    set_tz("UTC0");
}

TEST(RunTimerTest, LocalTimeTexts) {
    EXPECT_TRUE(std::regex_match(local_time(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(local_time_with_ms(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3})")));
    EXPECT_TRUE(std::regex_match(local_time_without_year(), std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(local_time_with_week(),
                                 std::regex(R"(\d{4}年\d\d月\d\d日 星期(一|二|三|四|五|六|日) \d\d:\d\d:\d\d)")))
        << local_time_with_week();
    const char* names[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日", "星期日"};
    // 0 and 7 both name Sunday, and the out-of-range -1 falls back to it as well.
    int days[] = {0, 1, 2, 3, 4, 5, 6, 7, -1};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(get_week(days[i]), names[i]) << days[i];
}

TEST(RunTimerTest, CounterAdvancesOnItsOwnRegisteredThread) {
    start_run_timer();
    start_run_timer(); // a second start adds no second thread
    // The deadline keeps a counter that does not move from hanging the test; steady_clock ignores
    // changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (run_timer() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t at_two = run_timer();
    EXPECT_GE(at_two, 2u);
    int named = 0;
    // Each comparison adds 0 or 1, so after two starts exactly one registry entry may carry this
    // name.
    for (auto& kv : g_ids.snapshot()) named += kv.second.name == "run_timer";
    EXPECT_EQ(named, 1);
}

} // namespace
