/*
 * Follows the simulated inputs from their state to the receiver reports and on to the settings of
 * a group. The first test compares reports directly; the others start the monitor, write or remove
 * an input's control file and call mpp::input_get to have the input probed. The outcome shows in
 * the fields of g_group and in the reset request that ClearResetGroup picks up. The monitor works
 * in its own time, so the tests wait for its socket before the first probe and then poll for
 * results.
 */
#include "board/receiver_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "box_process.h"
#include "config.h"
#include "timer_monitor.h"

namespace {

TEST(ReceiverDriver, ReportsWhatAReceiverMeasures) {
    struct row {
        const char* name;
        int input;
        mpp::input_state in;
        int port, width, height;
        unsigned rate;
        int interlaced, audio;
    };
    mpp::input_state p1080;
    p1080.width = 1920;
    p1080.height = 1080;
    p1080.fps = 60;
    mpp::input_state i1080 = p1080;
    // Reported by fields, 25 frames of 1080 lines become 50 fields of 540 lines.
    i1080.fps = 25;
    i1080.interlaced = true;
    mpp::input_state absent = p1080;
    // Size and rate stay filled in, so the zeros expected in the report come from the absence
    // alone.
    absent.present = false;
    mpp::input_state mute = p1080;
    mute.audio = mpp::audio_mode::off;
    const row rows[] = {
        {"progressive", 0, p1080, 3, 1920, 1080, 60, 0, 1},
        {"interlaced by fields", 1, i1080, 2, 1920, 540, 50, 1, 1},
        {"absent is no signal", 2, absent, 1, 0, 0, 0, 0, 0},
        {"no audio", 3, mute, 0, 1920, 1080, 60, 0, 0},
    };
    // Ports run opposite to inputs: input 0 is port 3 and input 3 is port 0.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        receiver_report rep = board::receiver_report_for(r.input, r.in);
        EXPECT_EQ(rep.port, r.port);
        EXPECT_EQ(rep.width, r.width);
        EXPECT_EQ(rep.height, r.height);
        EXPECT_EQ(rep.rate, r.rate);
        EXPECT_EQ(rep.interlaced, r.interlaced);
        EXPECT_EQ(rep.audio, r.audio);
    }
    // Inputs end at 3, so 4 has no port and is refused.
    EXPECT_EQ(board::receiver_report_input(4, p1080), -1);
}

// A change of the board's control file reaches the monitor, which rebuilds
// the group once; an unchanged format does not rebuild again.
TEST(ReceiverDriver, ControlFileChangeRebuildsTheGroup) {
    std::string root = test_box_root();
    default_config();
    mkdir((root + "/sim").c_str(), 0755);
    // The group starts at 1280x720 and 30 frames, so the 1920x1080 at 50 written below is a real
    // change of format.
    g_group[2].vi_cap_width = 1280;
    g_group[2].vi_cap_height = 720;
    g_group[2].vi_cap_framerate = 30;
    g_group[2].vi_cap_interlaced = 0;
    g_group[2].ai_samplerate = 48000;
    // Drops a request left from before, which would otherwise pass for the one this test waits
    // for.
    ClearResetGroup(2);
    it66021_monitor::get().start();
    for (int i = 0; i < 300 && access(receiver_monitor_socket().c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Asks every 10 ms until a reset request turns up or the time runs out. Seeing a request also
    // clears it, so the next call can only report a new one.
    auto reset_seen = [](int ms = 2000) {
        for (int i = 0; i < ms / 10; i++) {
            if (ClearResetGroup(2)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    write_text_file(root + "/sim/input2.conf", "width=1920\nheight=1080\nfps=50\n");
    mpp::input_get(2);
    EXPECT_TRUE(reset_seen());
    EXPECT_EQ(g_group[2].vi_cap_width, 1920u);
    EXPECT_EQ(g_group[2].vi_cap_framerate, 50u);

    // Only the audio changes: reported, but the format is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text_file(root + "/sim/input2.conf", "width=1920\nheight=1080\nfps=50\naudio=silence\n");
    mpp::input_get(2);
    EXPECT_FALSE(reset_seen(300));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text_file(root + "/sim/input2.conf", "present=0\n");
    // Set by hand, so that the 0 awaited below can only come from the report of the lost signal.
    g_group[2].vi_input_exist = 1;
    mpp::input_get(2);
    for (int i = 0; i < 200 && g_group[2].vi_input_exist != 0u; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_group[2].vi_input_exist, 0u);
    // Losing the signal marks the input as gone but does not ask for a rebuild.
    EXPECT_FALSE(ClearResetGroup(2));
    it66021_monitor::get().stop();
}

// Without a control file an input is the default one, and the driver
// announces it once at the first probe, as a receiver does at power-up:
// otherwise the group would stay on its no-signal picture for ever.
TEST(ReceiverDriver, DefaultInputIsAnnouncedOnce) {
    std::string root = test_box_root();
    default_config();
    unlink((root + "/sim/input1.conf").c_str());
    // Starts as absent, so a 1 can only come from the announcement.
    g_group[1].vi_input_exist = 0;
    ClearResetGroup(1);
    it66021_monitor::get().start();
    for (int i = 0; i < 300 && access(receiver_monitor_socket().c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mpp::input_get(1);
    for (int i = 0; i < 200 && g_group[1].vi_input_exist == 0u; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_group[1].vi_input_exist, 1u);
    EXPECT_EQ(g_group[1].vi_cap_width, 1280u);
    // Later probes of the unchanged default announce nothing more.
    g_group[1].vi_input_exist = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mpp::input_get(1);
    // Nothing is expected to happen, so there is nothing to poll for; the pause gives a wrong
    // announcement time to arrive before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_group[1].vi_input_exist, 0u);
    it66021_monitor::get().stop();
}

} // namespace
