// The board's "hwclock -r" on the simulated board reads the simulated
// hardware clock, so start-up finds a set clock only when the board has one.
#include "board/hwclock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "box_process.h"
#include "device_seams.h"
#include "rtc.h"
#include "shell.h"

namespace {

TEST(SimHwclock, StartUpTakesTheSimulatedHardwareClock) {
    const std::string rtc = test_box_root() + "/dev/rtc0";
    setenv("TZ", "UTC0", 1);
    tzset();
    shell_clear_script();
    sim_answer_hwclock();
    struct {
        const char* rtc0; // null: no hardware clock
        const char* printed;
        bool valid;
    } cases[] = {
        {"1741082400\n", "Tue Mar  4 10:00:00 2025  0.000000 seconds\n", true},
        {"12\n", "Thu Jan  1 00:00:12 1970  0.000000 seconds\n", false}, // a clock that lost its time
        {nullptr, "", false},
        {"garbage\n", "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.rtc0 ? c.rtc0 : "none");
        if (c.rtc0)
            write_text_file(rtc, c.rtc0);
        else
            unlink(rtc.c_str());
        std::string out;
        system_result("hwclock -r", out);
        EXPECT_EQ(out, c.printed);
        set_clock_valid(false);
        shell_clear_journal();
        rtc_to_sys();
        EXPECT_EQ(clock_is_valid(), c.valid);
        EXPECT_EQ(shell_ran("hwclock -s -u"), c.valid);
    }
    // A test's own script still wins over the board's answer.
    shell_script("hwclock -r", 0, "scripted\n");
    std::string out;
    system_result("hwclock -r", out);
    EXPECT_EQ(out, "scripted\n");
    shell_clear_script();
    shell_board_answer("hwclock -r", nullptr);
    unlink(rtc.c_str());
}

} // namespace
