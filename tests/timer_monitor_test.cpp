// The supervision loop on a fake platform and a fake clock: the phases of the
// pass count, the input watch with its requests, the indicators, the daily
// restart, the weekly record schedule, the clock-jump rule, the status lines
// and the gateway probe; then the request flags and the audio ticks.
#include "timer_monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "shell.h"

namespace {

// Calls in the order in which the fakes received them. Nothing empties it between passes, so a
// test clears it before the pass whose calls it wants to compare.
std::vector<std::string> g_calls;
// What the ViQuery fake reports for each group. g_int is a running count: a test raises it before
// a pass to play a delivering input, and leaves it alone to play a stalled one.
unsigned g_int[4], g_rate[4];
// The fake wall clock. It stands still until a test sets it, so many passes may run at the same
// instant; g_uptime is separate and does not follow it.
time_t g_now;
uint64_t g_uptime;
bool g_clock_valid;
uint32_t g_start;
int g_rtmp_status;

void rec(const std::string& what) { g_calls.push_back(what); }

// Turns the name into both the hook to replace and the text to record. It needs a local variable
// called c in scope, and suits hooks that take no argument and return nothing.
#define REC(name) c.name = [] { rec(#name); }

timer_monitor_calls recording_calls() {
    // Starting from the defaults keeps each hook that is not replaced below at its normal function
    // instead of leaving it unset.
    timer_monitor_calls c = timer_monitor_default_calls();
    c.ViQuery = [](int g, unsigned& n, unsigned& r) {
        n = g_int[g];
        r = g_rate[g];
    };
    c.RestartAi = [](int g) { rec("RestartAi " + std::to_string(g)); };
    c.NotifyNoSignalToInputDriver = [](int g) { rec("Notify " + std::to_string(g)); };
    c.EnableUserPic = [](int g) { rec("EnableUserPic " + std::to_string(g)); };
    c.DisableUserPic = [](int g) { rec("DisableUserPic " + std::to_string(g)); };
    c.video_led = [](int g, bool on) { rec("video_led " + std::to_string(g) + " " + std::to_string(on)); };
    c.audio_led = [](int g, bool on) { rec("audio_led " + std::to_string(g) + " " + std::to_string(on)); };
    REC(feed_dog);
    c.wifi_led = [](bool on) { rec("wifi_led " + std::to_string(on)); };
    REC(query_4g_status);
    c.g4_flux = [](const std::string& ifname, uint32_t&, uint32_t&) { rec("g4_flux " + ifname); };
    REC(cpu_usage_tick);
    REC(adaptor_update);
    c.reboot_d5 = [] {
        rec("reboot_d5");
        return 0;
    };
    // Only notes the request and leaves g_sys.scheduled_recording as it was. The schedule test
    // relies on this: the state changes when the test itself plays the part of the code that
    // applies the request.
    c.schedule_record_group = [](unsigned g, unsigned on) {
        rec("schedule_record_group " + std::to_string(g) + " " + std::to_string(on));
    };
    REC(sap_send);
    REC(start_time);
    c.get_start_time = [] { return g_start; };
    REC(StopGetStream);
    REC(led_next_txt);
    REC(arping_d);
    REC(check_remserial);
    REC(check_frp);
    REC(check_vga_auto_adjust_at_startup);
    c.get_rtmp_status = [](int ch) {
        rec("get_rtmp_status " + std::to_string(ch));
        return g_rtmp_status;
    };
    REC(resolver_reinit);
    REC(start_ping);
    // The fixed readings here and below (7, 45, 1000 of 2000, and 3) come back in the expected
    // texts of the status line test, so change both together.
    c.get_cpu_usage = [] { return 7; };
    c.GetJunctionTemperature = [] { return 45; };
    c.get_memory_info = [](int& a, int& t) {
        a = 1000;
        t = 2000;
    };
    c.get_ping_status = [] { return 3; };
    REC(speeds_log);
    REC(start_ntp);
    c.log_top_system_threads_if_cpu_high = [](double t, int n, int ms) {
        // The threshold arrives as a double and is cut to an int, so 70.0 is recorded as "70" and
        // the expected text needs no decimals.
        rec("log_top " + std::to_string((int)t) + " " + std::to_string(n) + " " + std::to_string(ms));
    };
    c.now = [] { return g_now; };
    c.run_timer = [] { return g_uptime; };
    c.clock_is_valid = [] { return g_clock_valid; };
    return c;
}

// 2024-01-01 was a Monday.
time_t utc(int year, int month, int day, int hour, int minute) {
    // The zeroed struct leaves the seconds at 0. The year counts from 1900 and the month from 0,
    // so January 2024 is stored as 124 and 0; timegm then reads the fields as UTC whatever TZ
    // says.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

// Matches the whole recorded text, arguments included: "video_led 1 1" does not count "video_led 1
// 0". For matching by the start of the text there is calls_with.
size_t count_of(const std::string& what) { return (size_t)std::count(g_calls.begin(), g_calls.end(), what); }

// Puts the fakes, the fake clock and the parts of the global g_sys and g_group that these tests
// change into a known state before each test. Each test then makes its own timer_monitor, so
// counters kept inside the monitor start afresh as well.
class TimerMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root(); // before any path is resolved
        // With a zero offset, local time equals the times built by utc(), so a schedule of 22:00
        // means the same on any build machine. tzset makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        timer_monitor_calls_get() = recording_calls();
        g_calls.clear();
        // The globals outlive a test, so inputs, publishing flags and recording states are put
        // back for each of the four groups. The two Clear calls also take any request left
        // pending, which would otherwise show up as a request of the next test.
        for (int g = 0; g < 4; ++g) {
            g_int[g] = g_rate[g] = 0;
            g_group[g].vi_input_exist = 0;
            g_group[g].vi_no_signal = 0;
            g_sys.scheduled_recording[g] = 0;
            for (int s = 0; s < 4; ++s)
                for (auto& e : g_group[g].stream[s].rtmp_publish_enable) e = 0;
            ClearResetGroup(g);
            ClearRestartVi(g);
        }
        g_sys.no_sig_pic_always = 0;
        g_sys.wifi_enable = g_sys.wifi_dev_exist = g_sys.wifi_ap_mode = 0;
        g_sys.g4_ifname = "usb0";
        g_sys.schedule_restart_enable = 0;
        // Minutes since midnight: 180 is 03:00, the time the daily restart cases are built around.
        g_sys.schedule_restart_time = 180;
        // Two different arrays share this loop: the three segments of the keys without a group
        // number, and the three per-group schedules, whose index 0 stands for group 1.
        for (int i = 0; i < 3; ++i) {
            g_sys.schedule_record_seg_enable[i] = 0;
            g_sys.schedule_record_g[i] = record_schedule_par();
        }
        g_now = utc(2024, 1, 1, 12, 0);
        g_uptime = 1000;
        g_clock_valid = true;
        // The same moment as g_now, so the first look of the clock-jump rule finds no difference
        // and tests about other things see no pipeline rebuild.
        g_start = (uint32_t)g_now;
        g_rtmp_status = 0;
        atick_clear();
    }
    // Gives the real hooks back, so that a later test without this fixture does not run on the
    // fakes.
    void TearDown() override { timer_monitor_calls_get() = timer_monitor_default_calls(); }

    // The calls of one pass that match one of `prefixes`.
    static std::vector<std::string> calls_with(const std::vector<std::string>& prefixes) {
        // Compares only the beginning of each call, so "video_led" finds the calls of all groups.
        // The result keeps the order of recording, which lets a test check order as well as
        // content.
        std::vector<std::string> out;
        for (auto& c : g_calls)
            for (auto& p : prefixes)
                if (c.compare(0, p.size(), p) == 0) {
                    out.push_back(c);
                    // A call that fits two prefixes must still appear once in the result.
                    break;
                }
        return out;
    }
};

TEST_F(TimerMonitorTest, PhasesFollowThePassCount) {
    timer_monitor m;
    std::set<uint32_t> five, ten, two_minutes, twenty_minutes, flux;
    // 1330 passes reach the 20-minute phase twice, at 128 and at 1328, so the period is checked
    // and not just the first hit. The shorter phases repeat many times in the same range.
    for (uint32_t count = 1; count <= 1330; ++count) {
        g_calls.clear();
        m.pass(count);
        ASSERT_EQ(count_of("feed_dog"), 1u) << count;
        ASSERT_EQ(count_of("query_4g_status"), 1u) << count;
        if (count_of("sap_send")) five.insert(count);
        if (count_of("check_frp")) ten.insert(count);
        if (count_of("speeds_log")) two_minutes.insert(count);
        if (count_of("start_ntp")) twenty_minutes.insert(count);
        // The interface name comes from g4_ifname, set to "usb0" in SetUp, so this also checks
        // that the configured name is handed on.
        if (count_of("g4_flux usb0")) flux.insert(count);
    }
    for (uint32_t count = 1; count <= 1330; ++count) {
        EXPECT_EQ(five.count(count), count % 5 == 3 ? 1u : 0u) << count;
        EXPECT_EQ(ten.count(count), count % 10 == 8 ? 1u : 0u) << count;
        EXPECT_EQ(two_minutes.count(count), count % 120 == 28 ? 1u : 0u) << count;
        EXPECT_EQ(twenty_minutes.count(count), count % 1200 == 128 ? 1u : 0u) << count;
        EXPECT_EQ(flux.count(count), count % 3 == 0 ? 1u : 0u) << count;
    }
    EXPECT_EQ(*five.begin(), 3u);
    EXPECT_EQ(*ten.begin(), 8u);
    EXPECT_EQ(*two_minutes.begin(), 28u);
    EXPECT_EQ(*twenty_minutes.begin(), 128u);

    // The order of the duties within one pass that runs every block but the
    // 20-minute one (the input watch is left out here).
    timer_monitor fresh;
    g_calls.clear();
    // 148 leaves 3 when divided by 5, 8 by 10 and 28 by 120, so those three blocks meet in this
    // pass. Divided by 1200 it leaves 148, not 128, so the 20-minute block stays out.
    fresh.pass(148);
    std::vector<std::string> want = {"audio_led 0 0",
                                     "feed_dog",
                                     "query_4g_status",
                                     "cpu_usage_tick",
                                     "adaptor_update",
                                     "sap_send",
                                     "led_next_txt",
                                     "arping_d",
                                     "check_remserial",
                                     "check_frp",
                                     "check_vga_auto_adjust_at_startup",
                                     "speeds_log"};
    std::vector<std::string> got;
    // Calls with an argument have a space in their text and are dropped, which removes the
    // per-group calls of the input watch. audio_led is let through by name because its place at
    // the head of the pass is part of the expected order.
    for (auto& c : g_calls)
        if (c.find(' ') == std::string::npos || c.compare(0, 9, "audio_led") == 0) got.push_back(c);
    EXPECT_EQ(got, want);
    g_calls.clear();
    // 1328 is 1200 + 128, the second hit of the 20-minute phase. The thread log must follow
    // start_ntp directly and carry the arguments 70, 6 and 250.
    fresh.pass(1328);
    EXPECT_EQ(calls_with({"start_ntp", "log_top"}), (std::vector<std::string>{"start_ntp", "log_top 70 6 250"}));
}

TEST_F(TimerMonitorTest, InputWatchPicturesIndicatorsAndCaptureRestarts) {
    // 0: present and delivering; 1: present, capture stalled from the start;
    // 2: delivering but the receiver reports no input; 3: absent and still.
    g_group[0].vi_input_exist = 1;
    // g_int[1] is never raised during the loop, so this group claims an input whose count stands
    // at 0. That is the one combination here that leads to a capture restart.
    g_group[1].vi_input_exist = 1;
    capture_log();
    timer_monitor m;
    // Passes in which a capture restart was asked for, by group. For group 1 the first is due at
    // no-signal second 10 + 1 = 11, and the next ones at 71 and 131, so 140 passes show three of
    // them.
    std::vector<uint32_t> restart_passes[4];
    for (uint32_t pass = 1; pass <= 140; ++pass) {
        g_int[0] += 30;
        g_int[2] += 30;
        g_calls.clear();
        m.pass(pass);
        // Reading the flag also takes it, so each request lands in the list once. Left pending,
        // one request would seem to be raised in each following pass.
        for (int g = 0; g < 4; ++g)
            if (ClearRestartVi(g)) restart_passes[g].push_back(pass);
        EXPECT_EQ(calls_with({"video_led"}),
                  (std::vector<std::string>{"video_led 0 1", "video_led 1 0", "video_led 2 0", "video_led 3 0"}))
            << pass;
        EXPECT_EQ(
            calls_with({"DisableUserPic", "EnableUserPic"}),
            (std::vector<std::string>{"DisableUserPic 0", "EnableUserPic 1", "EnableUserPic 2", "EnableUserPic 3"}))
            << pass;
        // The audio capture restarts only when a group's signal changes.
        EXPECT_EQ(calls_with({"RestartAi"}),
                  pass == 1 ? (std::vector<std::string>{"RestartAi 1", "RestartAi 2", "RestartAi 3"})
                            : std::vector<std::string>{})
            << pass;
        // A missing signal may ask for a capture restart but never for a reset of the whole group;
        // that request has its own flag.
        ASSERT_FALSE(ClearResetGroup(0) || ClearResetGroup(1) || ClearResetGroup(2) || ClearResetGroup(3));
    }
    EXPECT_EQ(g_group[0].vi_no_signal.load(), 0u);
    for (int g = 1; g < 4; ++g) EXPECT_EQ(g_group[g].vi_no_signal.load(), 1u) << g;
    // At no-signal second 10 + group and every 60 s after; never without an input.
    EXPECT_EQ(restart_passes[1], (std::vector<uint32_t>{11, 71, 131}));
    // Group 0 has a signal, and groups 2 and 3 have no input reported, so restarting their capture
    // could bring nothing back.
    EXPECT_TRUE(restart_passes[0].empty() && restart_passes[2].empty() && restart_passes[3].empty());
    // The text without a number fits the line of any group. Equal counts therefore mean that the
    // three lines of group 1 are the only ones.
    EXPECT_EQ(count_captured("action_x4 RestartVi 1"), 3u);
    EXPECT_EQ(count_captured("action_x4 RestartVi"), 3u);

    // The stalled capture comes back: signal, picture off, audio restarted.
    g_int[0] += 30;
    // It is the change of the count that makes a signal, not its size: going from 0 to 7 is
    // enough.
    g_int[1] = 7;
    g_calls.clear();
    m.pass(141);
    EXPECT_EQ(calls_with({"RestartAi"}), std::vector<std::string>{"RestartAi 1"});
    EXPECT_EQ(count_of("DisableUserPic 1"), 1u);
    EXPECT_EQ(count_of("video_led 1 1"), 1u);
    EXPECT_EQ(g_group[1].vi_no_signal.load(), 0u);
    // A count that stays put again is no signal from the next pass on, and
    // the no-signal seconds start again from 0.
    for (uint32_t pass = 142; pass <= 152; ++pass) {
        // Group 0 keeps delivering while group 1 stays at 7. Pass 142 is group 1's first no-signal
        // second, so second 11 falls on pass 152. Had the seconds run on from before, the next
        // request would have come at 131 + 60 = 191.
        g_int[0] += 30;
        m.pass(pass);
        EXPECT_EQ(ClearRestartVi(1), pass == 152) << pass;
    }

    // With "no_sig_pic_always" the picture is shown over a live input too.
    g_sys.no_sig_pic_always = 1;
    g_int[0] += 30;
    g_calls.clear();
    m.pass(153);
    // The picture is first switched off because of the signal and then on again because of the
    // setting. The order matters: reversed, the pass would end with the picture off.
    EXPECT_EQ(calls_with({"DisableUserPic 0", "EnableUserPic 0"}),
              (std::vector<std::string>{"DisableUserPic 0", "EnableUserPic 0"}));
}

TEST_F(TimerMonitorTest, SdiFrameRateErrorsResetTheGroup) {
    // The presence of this node below the test root is what makes the board count as an SDI board,
    // so each case creates or removes an empty file there.
    const std::string sdi_node = test_box_root() + "/dev/gs2971a";
    struct {
        bool sdi;
        unsigned rate;
        std::vector<uint32_t> resets;
    } cases[] = {
        {true, 40, {30, 80, 130}}, // wrong for SDI
        {true, 10, {30, 80, 130}}, // too slow anywhere
        {true, 0, {}},             // no rate is no error
        {true, 60, {}},
        {false, 40, {}}, // a frame-rate error resets only SDI boards
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sdi) + " " + std::to_string(c.rate));
        if (c.sdi)
            write_text_file(sdi_node, "");
        else
            unlink(sdi_node.c_str());
        // Capture starts again for each case, so the count at the end covers this case alone.
        capture_log();
        g_group[3].vi_input_exist = 1;
        g_rate[3] = c.rate;
        // A new monitor for each case, so frame-rate errors counted in one case cannot bring
        // forward a reset in the next.
        timer_monitor m;
        std::vector<uint32_t> resets;
        for (uint32_t pass = 1; pass <= 140; ++pass) {
            // The count keeps moving, so the input has a signal throughout and the frame rate is
            // the only thing that can lead to a reset. For the wrong rates the requests come at
            // pass 30 and then 50 passes apart.
            g_int[3] += 40;
            m.pass(pass);
            if (ClearResetGroup(3)) resets.push_back(pass);
        }
        EXPECT_EQ(resets, c.resets);
        EXPECT_EQ(count_captured("action_x4 RequestResetGroup 3"), c.resets.size());
    }
    // A node left behind would turn the board of later tests into an SDI board.
    unlink(sdi_node.c_str());
}

TEST_F(TimerMonitorTest, IndicatorsOfAudioAndWifi) {
    timer_monitor m;
    std::vector<std::string> audio, wifi;
    for (uint32_t pass = 1; pass <= 4; ++pass) {
        // One tick before pass 2 lights the indicator for that pass only. In pass 3 it is dark
        // again, because no further tick has arrived since.
        if (pass == 2) atick(0);
        g_sys.wifi_ap_mode = g_sys.wifi_dev_exist = 1;
        g_sys.wifi_enable = pass != 4; // station or disabled: no blinking
        g_calls.clear();
        m.pass(pass);
        for (auto& c : calls_with({"audio_led"})) audio.push_back(c);
        for (auto& c : calls_with({"wifi_led"})) wifi.push_back(c);
    }
    EXPECT_EQ(audio, (std::vector<std::string>{"audio_led 0 0", "audio_led 0 1", "audio_led 0 0", "audio_led 0 0"}));
    // Three entries for four passes: the lamp changes state in passes 1 to 3, and in pass 4, with
    // wifi_enable at 0, it is not touched at all.
    EXPECT_EQ(wifi, (std::vector<std::string>{"wifi_led 1", "wifi_led 0", "wifi_led 1"}));
}

TEST(TimerMonitorSchedule, SegmentsOverWeekdaysAndMidnight) {
    // Days are numbered as in tm_wday, with Sunday as 0, and bit d of the weekdays mask stands for
    // day d. Monday alone is therefore 1u << 1.
    const int mon = 1, tue = 2, sun = 0;
    auto at = [](int h, int m) { return h * 60 + m; };
    // A segment that crosses midnight belongs to the day it starts on. For 1320 to 360 on Tuesday
    // at 03:00, minute 180 lies before the end, so Monday's bit decides and the result is 1; on
    // Monday at 03:00 it is Sunday's bit, and the result is 0. The last rows use start = end, the
    // whole day, so there the enable flag or the weekday bits alone decide.
    struct {
        uint32_t enable, weekdays, start, end;
        int day, now, want;
    } cases[] = {
        // 22:00 to 06:00, Monday only: Monday night and the early Tuesday
        {1, 1u << mon, 1320, 360, mon, at(23, 0), 1},
        {1, 1u << mon, 1320, 360, mon, at(22, 0), 1}, // start is inclusive
        {1, 1u << mon, 1320, 360, mon, at(21, 59), 0},
        {1, 1u << mon, 1320, 360, tue, at(3, 0), 1},
        {1, 1u << mon, 1320, 360, tue, at(5, 59), 1},
        {1, 1u << mon, 1320, 360, tue, at(6, 0), 0}, // end is exclusive
        {1, 1u << mon, 1320, 360, mon, at(3, 0), 0}, // Monday morning belongs to Sunday
        {1, 1u << mon, 1320, 360, sun, at(23, 0), 0},
        {1, 1u << mon, 1320, 360, tue, at(23, 0), 0},
        // start = end: the whole day
        {1, 1u << mon, 480, 480, mon, at(0, 0), 1},
        {1, 1u << mon, 480, 480, mon, at(23, 59), 1},
        {1, 1u << mon, 480, 480, tue, at(8, 0), 0},
        // plain segment
        {1, 1u << mon, 480, 540, mon, at(8, 0), 1},
        {1, 1u << mon, 480, 540, mon, at(8, 59), 1},
        {1, 1u << mon, 480, 540, mon, at(9, 0), 0},
        {1, 1u << mon, 480, 540, mon, at(7, 59), 0},
        // switched off; weekday bits above 6 name no day
        {0, 127, 0, 0, mon, at(12, 0), 0},
        {1, 0x80, 0, 0, sun, at(12, 0), 0},
        {1, 0xFFFFFF80u, 0, 0, 6, at(12, 0), 0},
        {1, 0xFF, 0, 0, 6, at(12, 0), 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end) + " day " + std::to_string(c.day) + " at " +
                     std::to_string(c.now));
        record_schedule_par p;
        p.seg_enable[1] = c.enable; // the middle segment, the others off
        p.weekdays[1] = c.weekdays;
        p.start[1] = c.start;
        p.end[1] = c.end;
        EXPECT_EQ(schedule_record_result(p, c.day, c.now), c.want);
    }
    // Any of the three segments makes the result.
    record_schedule_par p;
    p.seg_enable[0] = p.seg_enable[2] = 1;
    p.weekdays[0] = p.weekdays[2] = 127;
    p.start[0] = 60, p.end[0] = 120;
    p.start[2] = 600, p.end[2] = 660;
    // Minute 630 lies in the third segment, 600 to 660. Minute 300 falls between the end of the
    // first at 120 and the start of the third, so no segment covers it.
    EXPECT_EQ(schedule_record_result(p, 3, 630), 1);
    EXPECT_EQ(schedule_record_result(p, 3, 300), 0);
}

TEST_F(TimerMonitorTest, WeeklyScheduleQueuesUntilAppliedAndOnlyOnASetClock) {
    // Group 2's own segment 22:00-06:00 on Mondays; group 0 uses the keys
    // without a group number.
    g_sys.schedule_record_g[1].seg_enable[0] = 1;
    // Index 1 of this array is group 2: group 0 has no entry here and takes the keys without a
    // group number.
    g_sys.schedule_record_g[1].weekdays[0] = 1u << 1;
    g_sys.schedule_record_g[1].start[0] = 1320;
    g_sys.schedule_record_g[1].end[0] = 360;
    g_sys.schedule_record_seg_enable[2] = 1;
    g_sys.schedule_record_weekdays[2] = 127;
    g_sys.schedule_record_start[2] = 0;
    g_sys.schedule_record_end[2] = 60;
    timer_monitor m;
    // Each count passed in below, apart from 24, leaves 3 when divided by 5 and so falls in the
    // phase that looks at the schedule.
    auto queued = [&](uint32_t count) {
        g_calls.clear();
        m.pass(count);
        return calls_with({"schedule_record_group"});
    };
    g_now = utc(2024, 1, 1, 23, 0); // Monday
    // 23:00 is minute 1380, inside 1320 to 1440 for group 2 but outside group 0's hour of 0 to 60.
    EXPECT_EQ(queued(3), std::vector<std::string>{"schedule_record_group 2 1"});
    EXPECT_EQ(queued(8), std::vector<std::string>{"schedule_record_group 2 1"}); // not applied yet
    // Plays the recorder having carried out the request. Wanted and actual state now agree, so the
    // next look has nothing to queue.
    g_sys.scheduled_recording[2] = 1;
    EXPECT_TRUE(queued(13).empty());
    g_now = utc(2024, 1, 2, 0, 30); // Tuesday: group 0's hour too
    // Group 2 is still inside its Monday night segment and already recording, so only group 0,
    // whose hour runs from 00:00 to 01:00, is queued.
    EXPECT_EQ(queued(18), std::vector<std::string>{"schedule_record_group 0 1"});
    g_now = utc(2024, 1, 2, 6, 0);
    g_sys.scheduled_recording[0] = 1;
    // Minute 360 is the exclusive end for group 2, and group 0's hour is over. Both are recording,
    // so both get an off request, the lower group first.
    EXPECT_EQ(queued(23), (std::vector<std::string>{"schedule_record_group 0 0", "schedule_record_group 2 0"}));
    // Not in a pass outside the 5-second phase.
    EXPECT_TRUE(queued(24).empty());

    // An unset clock, or a date before June 2018, never records.
    g_sys.scheduled_recording[0] = g_sys.scheduled_recording[2] = 0;
    g_now = utc(2024, 1, 1, 23, 0);
    g_clock_valid = false;
    EXPECT_TRUE(queued(28).empty());
    g_clock_valid = true;
    // 31 May and 1 June 2018 were a Thursday and a Friday. With Monday alone enabled the segment
    // would be off on both days, and the date limit would not be what is tested.
    g_sys.schedule_record_g[1].weekdays[0] = 127;
    g_now = utc(2018, 5, 31, 23, 0);
    EXPECT_TRUE(queued(33).empty());
    g_now = utc(2018, 6, 1, 23, 0);
    EXPECT_EQ(queued(38), std::vector<std::string>{"schedule_record_group 2 1"});
}

TEST_F(TimerMonitorTest, DailyRestartNeedsASetClockAndTwoMinutesOfUptime) {
    // The clock must be in the exact restart minute: 02:59 and 03:01 do nothing. The uptime limit
    // includes 120, and without it a box that is up again before 03:01 would restart once more.
    struct {
        uint32_t enable;
        bool clock_valid;
        uint64_t uptime;
        time_t now;
        bool restarts;
    } cases[] = {
        {1, true, 121, utc(2024, 3, 5, 3, 0), true},
        {1, true, 120, utc(2024, 3, 5, 3, 0), true},
        {1, true, 119, utc(2024, 3, 5, 3, 0), false},  // back within the restart minute
        {1, false, 121, utc(2024, 3, 5, 3, 0), false}, // the start-up floor date is no time
        {1, true, 121, utc(2024, 3, 5, 3, 1), false},
        {1, true, 121, utc(2024, 3, 5, 2, 59), false},
        {0, true, 121, utc(2024, 3, 5, 3, 0), false},
        {1, true, 121, utc(2018, 5, 31, 3, 0), false}, // before June 2018
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enable) + " " + std::to_string(c.clock_valid) + " " + std::to_string(c.uptime) +
                     " " + std::to_string((long long)c.now));
        g_sys.schedule_restart_enable = c.enable;
        g_clock_valid = c.clock_valid;
        g_uptime = c.uptime;
        g_now = c.now;
        timer_monitor m;
        g_calls.clear();
        // Pass 3 is the first one in the 5-second phase. The pass after it runs with the same
        // clock and settings, so a missing call there is due to the phase alone.
        m.pass(3);
        EXPECT_EQ(count_of("reboot_d5"), c.restarts ? 1u : 0u);
        g_calls.clear();
        m.pass(4); // only the 5-second phase looks
        EXPECT_EQ(count_of("reboot_d5"), 0u);
    }
}

TEST_F(TimerMonitorTest, ClockJumpOfMoreThan1200SecondsRebuildsThePipeline) {
    g_start = 1000000;
    timer_monitor m;
    // Each look compares the clock with the sample of the look before and then keeps the new time.
    // The second step is 1001200 - 1000000 = 1200, which is not yet a jump; the third adds 1201
    // and is one. The fourth moves the sample on to 1002406, and from there the fifth, at 1001204,
    // is 1202 back. Without that update it would be 1197 and pass unnoticed.
    struct {
        time_t now;
        bool jump;
    } steps[] = {
        {1000005, false},              // first look: the sample becomes the start time
        {1000005 + 1195, false},       // 1200 s after the start time
        {1000005 + 1195 + 1201, true}, // forward
        {1000005 + 1195 + 1201 + 5, false},
        {1000005 + 1195 + 5 - 1, true}, // back by 1202 s
        {1000005 + 1195 + 5 - 1 - 1200, false},
    };
    // Starting at 3 and adding 5 keeps each step in the phase that looks at the clock.
    uint32_t count = 3;
    for (auto& s : steps) {
        SCOPED_TRACE(std::to_string((long long)s.now));
        g_now = s.now;
        g_calls.clear();
        m.pass(count);
        count += 5;
        EXPECT_EQ(calls_with({"start_time", "StopGetStream"}),
                  s.jump ? (std::vector<std::string>{"start_time", "StopGetStream"}) : std::vector<std::string>{});
    }
}

TEST_F(TimerMonitorTest, StatusLinesAndResolverEveryTwoMinutes) {
    // Larger than a signed 32-bit number can hold, so the line comes out right only if the counter
    // is printed as unsigned.
    g_sys.net_packet_sent = 4000000000u;
    g_sys.net_packet_dropped = 2;
    g_sys.udp_packet_sent = 3;
    g_sys.udp_packet_dropped = 4;
    g_sys.udp_packet_unsent = 5;
    g_group[1].vi_input_exist = 1;
    g_group[1].vi_cap_width = 1920;
    g_group[1].vi_cap_height = 1080;
    g_group[1].vi_cap_interlaced = 1;
    g_group[0].vi_cap_interlaced = 0;
    g_int[1] = 1234;
    g_rate[1] = 50;
    capture_log("status");
    timer_monitor m;
    m.pass(28);
    std::vector<std::string> lines = captured_lines();
    // One system line, one network line and then one line for each of the four inputs, so the line
    // of input g is lines[2 + g].
    ASSERT_EQ(lines.size(), 6u);
    auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(ends_with(lines[0], "[info ] status: cpu=7% junction_temperature=45C memory=1000/2000kB")) << lines[0];
    EXPECT_TRUE(ends_with(lines[1], "status: net_status=3 sent=4000000000 dropped=2 udp_sent=3 udp_dropped=4 "
                                    "udp_unsent=5"))
        << lines[1];
    EXPECT_TRUE(ends_with(lines[3], "status: input[1]: 1920x1080i@50 exist:1 int:1234")) << lines[3];
    // The test does not set the height of group 0, so the expected text takes it from the global.
    // With the interlaced flag at 0 the letter is "p", where input 1 has "i".
    EXPECT_TRUE(ends_with(lines[2], "x" + std::to_string(g_group[0].vi_cap_height.load()) + "p@0 exist:0 int:0"))
        << lines[2];
    EXPECT_TRUE(calls_with({"get_rtmp_status", "resolver_reinit", "start_ping"}).empty());

    // Publishing streams: a group whose stream fails re-reads the resolver
    // once and goes on with the next group; any publishing stream starts the
    // reachability check.
    g_group[0].stream[1].rtmp_publish_enable[2] = 1;
    // The channel number is group * 4 + stream: these flags give channels 1 and 3 in group 0 and
    // channel 8 in group 2. The last index differs between them to show that any one enabled entry
    // makes the stream count as publishing.
    g_group[0].stream[3].rtmp_publish_enable[0] = 1;
    g_group[2].stream[0].rtmp_publish_enable[1] = 1;
    g_rtmp_status = -1;
    g_calls.clear();
    m.pass(148);
    // Channel 3 is missing because the failure of channel 1 ends the look at group 0. Two groups
    // fail, so the resolver is read twice, yet the reachability check starts once.
    EXPECT_EQ(calls_with({"get_rtmp_status", "resolver_reinit", "start_ping"}),
              (std::vector<std::string>{"get_rtmp_status 1", "resolver_reinit", "get_rtmp_status 8", "resolver_reinit",
                                        "start_ping"}));
    g_rtmp_status = 0;
    g_calls.clear();
    // 268 is 240 + 28, the next pass with the status block after 148. With no failure, group 0 is
    // looked at to the end and channel 3 appears too.
    m.pass(268);
    EXPECT_EQ(calls_with({"get_rtmp_status", "resolver_reinit", "start_ping"}),
              (std::vector<std::string>{"get_rtmp_status 1", "get_rtmp_status 3", "get_rtmp_status 8", "start_ping"}));
}

TEST(TimerMonitorGatewayProbe, FirstFiveCallsThenEvery360th) {
    g_sys.net_check = 1;
    g_sys.lan[0].ifname = "eth0";
    g_sys.lan[0].dhcp_enable = 0;
    g_sys.lan[0].ip = "192.168.1.168";
    g_sys.lan[0].gateway = "192.168.1.1";
    const std::vector<std::string> probe = {"arping -c 1 -w 5 -f -s 192.168.1.168 192.168.1.1 &",
                                            "ping -c 1 192.168.1.1 &"};
    gateway_probe p;
    std::vector<int> probed;
    for (int call = 1; call <= 1080; ++call) {
        // Emptied before each call, so what the journal holds afterwards comes from this call
        // alone.
        shell_clear_journal();
        p.run();
        std::vector<std::string> j = shell_journal();
        if (!j.empty()) {
            EXPECT_EQ(j, probe) << call;
            probed.push_back(call);
        }
    }
    // After the first five, a call probes when its number divides by 360, so the first gap runs
    // from 5 to 360 and is shorter than the later ones.
    EXPECT_EQ(probed, (std::vector<int>{1, 2, 3, 4, 5, 360, 720, 1080}));

    // Texts that are no IPv4 addresses never reach the shell; net_check 0
    // neither probes nor counts.
    struct {
        const char* ip;
        const char* gateway;
        uint32_t net_check;
    } refused[] = {
        {"192.168.1.168", "", 1},
        {"192.168.1.168", "0.0.0.0", 1},
        {"192.168.1.168", "192.168.1.1;reboot", 1},
        {"1.2.3.4 && reboot", "192.168.1.1", 1},
        {"192.168.1.168", "192.168.1.1", 0},
    };
    for (auto& r : refused) {
        SCOPED_TRACE(std::string(r.ip) + " " + r.gateway);
        g_sys.lan[0].ip = r.ip;
        g_sys.lan[0].gateway = r.gateway;
        g_sys.net_check = r.net_check;
        // A new probe would send on its very first call, so an empty journal means that the values
        // were refused and not that the call was skipped by its number.
        gateway_probe fresh;
        shell_clear_journal();
        fresh.run();
        EXPECT_TRUE(shell_journal().empty());
        if (r.net_check == 0) {
            g_sys.net_check = 1;
            g_sys.lan[0].ip = "192.168.1.168";
            g_sys.lan[0].gateway = "192.168.1.1";
            // Five sending calls with two commands each make 10. Had the call with net_check 0
            // been counted, these would be calls 2 to 6, the last one silent, and the journal
            // would hold 8.
            for (int i = 0; i < 5; ++i) fresh.run();
            EXPECT_EQ(shell_journal().size(), 10u) << "the refused call was not counted";
        }
    }
}

TEST(TimerMonitorFlags, RequestFlagsAreTakenOncePerGroup) {
    struct {
        void (*request)(int);
        bool (*clear)(int);
    } kinds[] = {{RequestResetGroup, ClearResetGroup}, {RequestRestartVi, ClearRestartVi}};
    for (auto& k : kinds) {
        // Takes whatever earlier tests may have left pending, since the flags are shared by the
        // whole process.
        for (int g = 0; g < 4; ++g) k.clear(g);
        EXPECT_FALSE(k.clear(2)); // nothing asked
        k.request(2);
        // The request is a flag and not a counter, so asking again before it is taken changes
        // nothing.
        k.request(2);             // two requests before one take: one rebuild
        EXPECT_FALSE(k.clear(1)); // other groups untouched
        EXPECT_FALSE(k.clear(3));
        EXPECT_TRUE(k.clear(2));
        EXPECT_FALSE(k.clear(2));
        k.request(-1); // out of range: ignored
        k.request(4);
        for (int g = 0; g < 4; ++g) EXPECT_FALSE(k.clear(g)) << g;
        // Taking a flag outside 0 to 3 answers false, so a caller gets "nothing asked" for a group
        // that does not exist.
        EXPECT_FALSE(k.clear(4));
        EXPECT_FALSE(k.clear(-1));
    }
    // The two kinds are separate.
    RequestResetGroup(0);
    EXPECT_FALSE(ClearRestartVi(0));
    EXPECT_TRUE(ClearResetGroup(0));
}

TEST(TimerMonitorFlags, AudioTicksCountAndClear) {
    atick_clear();
    atick(0);
    atick(0);
    atick(3);
    // There are counters for groups 0 to 3 only. A tick for 7 must not land in one of them, and
    // reading 7 gives 0.
    atick(7); // ignored
    EXPECT_EQ(get_atick(0), 2u);
    EXPECT_EQ(get_atick(1), 0u);
    EXPECT_EQ(get_atick(3), 1u);
    EXPECT_EQ(get_atick(7), 0u);
    atick_clear();
    for (int g = 0; g < 4; ++g) EXPECT_EQ(get_atick(g), 0u);
}

} // namespace
