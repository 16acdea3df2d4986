// System and hardware clock commands, and the "clock is valid" flag.
#include "rtc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "shell.h"

namespace {

// Fixture that gives each test the same start: UTC, no recorded or scripted shell commands, and a
// clock marked invalid. The tests drive the clock functions and compare the command lines left in
// the shell journal, in order.
class RtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        shell_clear_journal();
        shell_clear_script();
        set_clock_valid(false);
    }
    void TearDown() override { shell_clear_script(); }
};

TEST_F(RtcTest, StartUpTakesTheHardwareClockOnlyWhenItHoldsATime) {
    struct {
        const char* hwclock_output;
        bool taken;
    } cases[] = {
        {"", false},
        {"Thu Jan  1 00:00:12 1970  0.000000 seconds\n", false},
        {"2025-03-04 10:00:00.123456+00:00\n", true},
    };
    // SetUp runs once per test, not once per case, so the journal and the flag are reset here or
    // they would carry over from the case before.
    for (auto& c : cases) {
        SCOPED_TRACE(c.hwclock_output);
        shell_clear_journal();
        set_clock_valid(false);
        shell_script("hwclock -r", 0, c.hwclock_output);
        rtc_to_sys();
        std::vector<std::string> expected = {"date -s 2026.01.10-10:10:10", "hwclock -r"};
        if (c.taken) expected.push_back("hwclock -s -u");
        EXPECT_EQ(shell_journal(), expected);
        // The floor date is no real time: only a plausible hardware clock
        // makes the clock valid.
        EXPECT_EQ(clock_is_valid(), c.taken);
    }
}

TEST_F(RtcTest, SetsTheSystemClockOnlyAfter2017) {
    // This is the last second that is refused. No command may be issued for it, while a date in
    // 2018 goes through.
    rtc_time_t old{2017, 12, 31, 23, 59, 59};
    tm_to_sys(old);
    EXPECT_TRUE(shell_journal().empty());
    rtc_time_t t{2018, 2, 3, 4, 5, 6};
    tm_to_sys(t);
    EXPECT_EQ(shell_journal(), std::vector<std::string>{"date -s 2018.02.03-04:05:06"});
}

TEST_F(RtcTest, ManualTimeWritesTheHardwareClockAndValidatesTheClock) {
    // The hardware clock is written even for 2016, but a date that old must not mark the clock
    // valid.
    unsigned int y2016 = (unsigned int)1456790400; // 2016-03-01 00:00:00 UTC
    rtc_write_hwclock(y2016);
    EXPECT_EQ(shell_journal(), std::vector<std::string>{"hwclock -w --utc"});
    EXPECT_FALSE(clock_is_valid());

    shell_clear_journal();
    unsigned int y2025 = (unsigned int)1741082400; // 2025-03-04 10:00:00 UTC
    set_sys_time(y2025);
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{"date -s 2025.03.04-10:00:00", "hwclock -w --utc"}));
    EXPECT_TRUE(clock_is_valid());
}

} // namespace
