/*
 * Feeds HDMI receiver reports to the input monitor and checks what becomes of the capture groups.
 * Most cases call apply_receiver_report directly and then read three results: the group's stored
 * format, the pending reset taken by ClearResetGroup, and the captured log lines. Others go
 * through the wire encoding, the monitor thread with its Unix socket, or a replaced report source.
 * The groups, the system settings and the log are process-wide, so the fixture puts them back to a
 * known 1280x720p30 state before each of its cases.
 */
#include "input_monitor_it66021x4.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/receiver_driver.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "group_settings.h"
#include "log.h"
#include "log_capture.h"
#include "shell.h"
#include "timer_monitor.h"
#include "tty.h"

namespace {

// Compares only the end of each line, so whatever the logger puts in front does not matter. The
// size test keeps the subtraction from wrapping on lines shorter than the text. A normalised line
// cannot be mistaken for the raw "driver:" line of the same format, as one carries a:48000 and the
// other a:1.
bool logged_line_ending(const std::string& text) {
    for (const std::string& l : captured_lines())
        if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) return true;
    return false;
}

// Polls every 10 ms, so the default 3000 gives 300 tries, and looks once more after the last
// sleep. The condition may have side effects: one caller passes ClearResetGroup, which uses up the
// request it finds.
template <typename F>
bool wait_until(F done, int ms = 3000) {
    for (int i = 0; i < ms / 10; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Every group at 1280x720p30 with a 48 kHz input and no pending reset.
void reset_groups() {
    for (int g = 0; g < 4; g++) {
        reset_capture_group(g);
        group_par& grp = g_group[g];
        grp.vi_4k_downscaled = 0;
        grp.hdmi_audio_exist = 0;
        grp.ai_samplerate = 48000;
        grp.aenc_input = 0;
        // Forget the raw line too so each case logs its own.
        resolution_output(g, "", true);
    }
    g_sys.deinterlacing_algorithm = 0;
    g_sys.video_only = 0;
    g_sys.ite_csc_in_color_mode = 0;
}

class ReceiverMonitor : public ::testing::Test {
protected:
    // Capturing starts after reset_groups, so lines logged while the groups are put back do not
    // count for the case. The device marker is removed first because it changes how 4K60 is
    // handled.
    void SetUp() override {
        root_ = test_box_root();
        unlink((root_ + "/dev/gsv2011").c_str());
        default_config();
        reset_groups();
        set_log_level(LOG_DEBUG);
        capture_log("input_monitor_it66021x4");
    }
    void TearDown() override {
        set_log_sink(nullptr);
        unlink((root_ + "/dev/gsv2011").c_str());
    }
    // An empty file under the test root is enough to select the scaling receiver.
    void gsv2011_board() {
        mkdir((root_ + "/dev").c_str(), 0755);
        write_text_file(root_ + "/dev/gsv2011", "");
    }
    std::string root_;
};

// Audio is fixed at 1 and the colour defaults to 2, which is where "a:1 c:2" in the expected raw
// lines comes from.
receiver_report report(int port, int w, int h, unsigned rate, int interlaced = 0, int color = 2) {
    receiver_report r;
    r.port = port;
    r.width = w;
    r.height = h;
    r.rate = rate;
    r.interlaced = interlaced;
    r.audio = 1;
    r.color_mode = color;
    return r;
}

// One report and all it should cause. The sizes and rate after the group number are what the group
// stores, which can differ from both log lines. The last flag is the expected return value and
// also tells whether a reset request and its log line must appear.
struct format_case {
    const char* name;
    receiver_report in;
    bool gsv2011;
    uint32_t deinterlacing;
    const char* raw_line;
    const char* normal_line; // nullptr: none
    int group;
    uint32_t w, h, rate, interlaced, downscaled;
    bool reset;
};

// Receiver port p drives group 3 - p. A 1920x540 report at 60 is one field, so it is stored as
// 1920x1080 interlaced at 30 frames, or at 60 when the deinterlacing algorithm is 2. For 720x243
// at 59, the height is first read as 240 and the rate as 60, then stored as 720x480 at 30. The 25
// fps case becomes 1280x720p30, exactly the starting state, so it alone expects no reset.
TEST_F(ReceiverMonitor, ReportsBecomeCaptureSettings) {
    const format_case cases[] = {
        {"port 0 drives group 3", report(0, 1920, 1080, 60), false, 0, "driver: 3.v:1920x1080p@60 a:1 c:2",
         "3.v:1920x1080p@60 a:48000 c:2", 3, 1920, 1080, 60, 0, 0, true},
        {"port 3 drives group 0", report(3, 1920, 1080, 50), false, 0, "driver: 0.v:1920x1080p@50 a:1 c:2",
         "0.v:1920x1080p@50 a:48000 c:2", 0, 1920, 1080, 50, 0, 0, true},
        {"field height makes it interlaced", report(3, 1920, 540, 60), false, 0, "driver: 0.v:1920x540p@60 a:1 c:2",
         "0.v:1920x540i@60 a:48000 c:2", 0, 1920, 1080, 30, 1, 0, true},
        {"field rate kept by algorithm 2", report(3, 1920, 540, 60), false, 2, "driver: 0.v:1920x540p@60 a:1 c:2",
         "0.v:1920x540i@60 a:48000 c:2", 0, 1920, 1080, 60, 1, 0, true},
        {"720x243 is NTSC", report(2, 720, 243, 59, 1), false, 0, "driver: 1.v:720x243i@59 a:1 c:2",
         "1.v:720x240i@60 a:48000 c:2", 1, 720, 480, 30, 1, 0, true},
        {"720x288 is PAL", report(2, 720, 288, 50), false, 0, "driver: 1.v:720x288p@50 a:1 c:2",
         "1.v:720x288i@50 a:48000 c:2", 1, 720, 576, 25, 1, 0, true},
        {"25 reads 30", report(1, 1280, 720, 25), false, 0, "driver: 2.v:1280x720p@25 a:1 c:2",
         "2.v:1280x720p@30 a:48000 c:2", 2, 1280, 720, 30, 0, 0, false},
        {"36 stays", report(1, 1280, 720, 36), false, 0, "driver: 2.v:1280x720p@36 a:1 c:2",
         "2.v:1280x720p@36 a:48000 c:2", 2, 1280, 720, 36, 0, 0, true},
        {"145 reads 144", report(1, 1280, 720, 145), false, 0, "driver: 2.v:1280x720p@145 a:1 c:2",
         "2.v:1280x720p@144 a:48000 c:2", 2, 1280, 720, 144, 0, 0, true},
        {"odd height rounded down", report(3, 1920, 1081, 30), false, 0, "driver: 0.v:1920x1081p@30 a:1 c:2",
         "0.v:1920x1080p@30 a:48000 c:2", 0, 1920, 1080, 30, 0, 0, true},
        {"4K60 on the scaling receiver", report(3, 3840, 2160, 60), true, 0, "driver: 0.v:3840x2160p@60 a:1 c:2",
         "0.v:1920x1080p@60 a:48000 c:2", 0, 1920, 1080, 60, 0, 1, true},
        {"4K30 on the scaling receiver", report(3, 3840, 2160, 30), true, 0, "driver: 0.v:3840x2160p@30 a:1 c:2",
         "0.v:3840x2160p@30 a:48000 c:2", 0, 3840, 2160, 30, 0, 0, true},
        {"4096 wide recorded as 3840", report(3, 4096, 2160, 30), true, 0, "driver: 0.v:4096x2160p@30 a:1 c:2",
         "0.v:4096x2160p@30 a:48000 c:2", 0, 3840, 2160, 30, 0, 0, true},
        {"4K60 elsewhere is not scaled", report(3, 3840, 2160, 60), false, 0, "driver: 0.v:3840x2160p@60 a:1 c:2",
         "0.v:3840x2160p@60 a:48000 c:2", 0, 3840, 2160, 60, 0, 0, true},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case must start from 1280x720p30, since a reset is expected only when the stored
        // format changes. The marker left by an earlier scaling case has to go as well.
        reset_groups();
        unlink((root_ + "/dev/gsv2011").c_str());
        if (c.gsv2011) gsv2011_board();
        g_sys.deinterlacing_algorithm = c.deinterlacing;
        clear_captured();
        EXPECT_EQ(apply_receiver_report(c.in), c.reset);
        const group_par& grp = g_group[c.group];
        EXPECT_EQ(grp.vi_cap_width, c.w);
        EXPECT_EQ(grp.vi_cap_height, c.h);
        EXPECT_EQ(grp.vi_cap_framerate, c.rate);
        EXPECT_EQ(grp.vi_cap_interlaced, c.interlaced);
        EXPECT_EQ(grp.vi_4k_downscaled, c.downscaled);
        EXPECT_EQ(grp.vi_input_exist, 1u);
        EXPECT_EQ(g_sys.ite_csc_in_color_mode, 2);
        // Reading the request also clears it, so this can be asked only once per report. The audio
        // flag was zeroed by reset_groups and is set only along with a reset.
        EXPECT_EQ(ClearResetGroup(c.group), c.reset);
        EXPECT_EQ(grp.hdmi_audio_exist, c.reset ? 1u : 0u);
        EXPECT_TRUE(logged_line_ending(c.raw_line));
        EXPECT_TRUE(logged_line_ending(c.normal_line));
        EXPECT_EQ(logged_line_ending("Request Reset Group " + std::to_string(c.group)), c.reset);
    }
}

TEST_F(ReceiverMonitor, RepeatsAndLostSignalRequestNothing) {
    receiver_report r = report(3, 1920, 1080, 60);
    EXPECT_TRUE(apply_receiver_report(r));
    EXPECT_TRUE(ClearResetGroup(0));
    size_t lines = captured_lines().size();
    EXPECT_FALSE(apply_receiver_report(r));
    EXPECT_FALSE(ClearResetGroup(0));
    EXPECT_EQ(captured_lines().size(), lines); // both lines logged once only

    // Signal lost: only the presence flag and the colour mode change.
    EXPECT_FALSE(apply_receiver_report(report(3, 0, 0, 0)));
    EXPECT_EQ(g_group[0].vi_input_exist, 0u);
    EXPECT_EQ(g_sys.ite_csc_in_color_mode, -1);
    EXPECT_EQ(g_group[0].vi_cap_width, 1920u);
    EXPECT_FALSE(ClearResetGroup(0));
    EXPECT_TRUE(logged_line_ending("driver: 0.v:0x0p@0 a:1 c:2"));

    // Unknown receiver ports are ignored.
    EXPECT_FALSE(apply_receiver_report(report(4, 1920, 1080, 60)));
    EXPECT_FALSE(apply_receiver_report(report(-1, 1920, 1080, 60)));
    for (int g = 0; g < 4; g++) EXPECT_FALSE(ClearResetGroup(g));
}

// Formats the configuration check clamps: the first report rebuilds the
// group at the clamped format, repeats of it rebuild nothing.
TEST_F(ReceiverMonitor, RepeatedClampedFormatRequestsOneReset) {
    // The size limit depends on the group: 3840x2160 for groups 0 and 1, 1920x1080 for groups 2
    // and 3. A rate of 240 comes down to 60.
    const struct {
        const char* name;
        receiver_report in;
        int group;
        uint32_t w, h, rate;
    } cases[] = {
        {"8K on group 0", report(3, 7680, 4320, 30), 0, 3840, 2160, 30},
        {"5K on group 1", report(2, 5120, 2880, 60), 1, 3840, 2160, 60},
        {"4K on group 2", report(1, 3840, 2160, 30), 2, 1920, 1080, 30},
        {"1440p on group 3", report(0, 2560, 1440, 60), 3, 1920, 1080, 60},
        {"240 frames a second", report(3, 1280, 720, 240), 0, 1280, 720, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_groups();
        EXPECT_TRUE(apply_receiver_report(c.in));
        EXPECT_TRUE(ClearResetGroup(c.group));
        const group_par& grp = g_group[c.group];
        EXPECT_EQ(grp.vi_cap_width, c.w);
        EXPECT_EQ(grp.vi_cap_height, c.h);
        EXPECT_EQ(grp.vi_cap_framerate, c.rate);
        // A repeat has to be judged by its clamped form. Comparing the reported 7680 with the
        // stored 3840 would find a difference each time and rebuild the group on every report.
        for (int repeat = 0; repeat < 3; ++repeat) {
            EXPECT_FALSE(apply_receiver_report(c.in));
            EXPECT_FALSE(ClearResetGroup(c.group));
        }
    }
}

TEST_F(ReceiverMonitor, WrongAudioRateRebuildsAnUnchangedFormat) {
    // The report matches the group's 1280x720p30, so the 44100 Hz rate is the only thing left that
    // can cause the reset. It is also corrected to 48000.
    g_group[1].aenc_input = 0; // HDMI audio
    g_group[1].ai_samplerate = 44100;
    EXPECT_TRUE(apply_receiver_report(report(2, 1280, 720, 30)));
    EXPECT_EQ(g_group[1].ai_samplerate, 48000u);
    EXPECT_TRUE(ClearResetGroup(1));

    // Analog input (1) or video only: the audio rate is no reason.
    g_group[2].aenc_input = 1;
    g_group[2].ai_samplerate = 44100;
    EXPECT_FALSE(apply_receiver_report(report(1, 1280, 720, 30)));
    // Group 3 still has HDMI audio selected and a wrong rate, so only the video_only setting holds
    // the reset back.
    g_sys.video_only = 1;
    g_group[3].ai_samplerate = 44100;
    EXPECT_FALSE(apply_receiver_report(report(0, 1280, 720, 30)));
}

TEST(ReceiverReport, OnlyWholeSaneReportsParse) {
    // Values go out through the encoder and back through the parser, so both must agree on the
    // layout and on the exact length.
    receiver_report r = report(2, 1920, 1080, 60, 0, 1);
    std::vector<unsigned char> wire = encode_receiver_report(r);
    ASSERT_EQ(wire.size(), receiver_report_length);
    receiver_report back;
    ASSERT_TRUE(parse_receiver_report(wire.data(), wire.size(), back));
    EXPECT_EQ(back.port, 2);
    EXPECT_EQ(back.width, 1920);
    EXPECT_EQ(back.height, 1080);
    EXPECT_EQ(back.rate, 60u);
    EXPECT_EQ(back.audio, 1);
    EXPECT_EQ(back.color_mode, 1);
    // Cut short: the old fields of a reused buffer must not be read.
    EXPECT_FALSE(parse_receiver_report(wire.data(), wire.size() - 1, back));
    EXPECT_FALSE(parse_receiver_report(wire.data(), 16, back));

    // Each entry breaks one thing: a negative or zero size, a size or rate far too large, or a
    // picture too small. The rate is unsigned, so 0xffffffff must fail as too large.
    struct bad {
        int w, h;
        unsigned rate;
    } insane[] = {{-1920, 1080, 60}, {1920, -1080, 60}, {1920, 0, 60}, {100000, 1080, 60},
                  {1920, 100000, 60}, {1920, 1080, 100000}, {1920, 1080, 0xffffffffu}, {8, 8, 60}};
    for (const bad& b : insane) {
        SCOPED_TRACE(std::to_string(b.w) + "x" + std::to_string(b.h) + "@" + std::to_string(b.rate));
        std::vector<unsigned char> w = encode_receiver_report(report(2, b.w, b.h, b.rate));
        EXPECT_FALSE(parse_receiver_report(w.data(), w.size(), back));
    }
    // No signal needs no sizes.
    std::vector<unsigned char> none = encode_receiver_report(report(2, 0, -5, 99999));
    EXPECT_TRUE(parse_receiver_report(none.data(), none.size(), back));
}

// Datagram from an address other than the driver's.
void send_from_elsewhere(const std::vector<unsigned char>& bytes, const std::string& bind_path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    if (!bind_path.empty()) {
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        // Copies one byte less than the field holds; the zeroed structure then keeps the path
        // terminated. Any old socket file must go first, or bind fails because the address is in
        // use.
        strncpy(me.sun_path, bind_path.c_str(), sizeof me.sun_path - 1);
        unlink(bind_path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, receiver_monitor_socket().c_str(), sizeof to.sun_path - 1);
    // A full send shows only that the datagram was accepted for delivery. Whether the monitor acts
    // on it is for the caller to check.
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
    // The socket file stays on disk after close, so it is removed by hand.
    if (!bind_path.empty()) unlink(bind_path.c_str());
}

TEST_F(ReceiverMonitor, ThreadTakesReportsOnlyFromTheDriver) {
    it66021_monitor& m = it66021_monitor::get();
    m.start();
    // The socket path appears only once the thread has bound it; sending earlier would fail.
    ASSERT_TRUE(wait_until([] { return access(receiver_monitor_socket().c_str(), F_OK) == 0; }));

    // Forged: unbound sender, and a sender bound at another path.
    std::vector<unsigned char> forged = encode_receiver_report(report(3, 1920, 1080, 60));
    send_from_elsewhere(forged, "");
    send_from_elsewhere(forged, tmp_dir() + "forger.sock");
    // A dropped datagram gives no sign to wait for, so the thread gets a fixed time in which it
    // could have acted wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ClearResetGroup(0));
    EXPECT_EQ(g_group[0].vi_cap_width, 1280u);

    // The driver's report goes through; its repeat does not rebuild again.
    mpp::input_state in;
    // Interlaced 1920x1080 at 25 frames travels as 1920x540 at 50 fields, as the raw line below
    // shows, and the monitor turns it back into 1080 lines at 25. The first argument here is the
    // group itself, not the receiver port: 1 ends up in group 1.
    in.width = 1920;
    in.height = 1080;
    in.fps = 25;
    in.interlaced = true;
    ASSERT_EQ(board::receiver_report_input(1, in), 0);
    // The poll that succeeds also consumes the request, so a later one for group 1 could only come
    // from the repeated report.
    ASSERT_TRUE(wait_until([] { return ClearResetGroup(1); }));
    EXPECT_EQ(g_group[1].vi_cap_width, 1920u);
    EXPECT_EQ(g_group[1].vi_cap_height, 1080u);
    EXPECT_EQ(g_group[1].vi_cap_framerate, 25u);
    EXPECT_EQ(g_group[1].vi_cap_interlaced, 1u);
    EXPECT_TRUE(logged_line_ending("driver: 1.v:1920x540i@50 a:1 c:0"));
    EXPECT_TRUE(logged_line_ending("1.v:1920x540i@50 a:48000 c:0"));
    ASSERT_EQ(board::receiver_report_input(1, in), 0);

    // An absent input is reported as no signal.
    in.present = false;
    // Set beforehand so that the change to 0 can be seen. This report is queued behind the repeat,
    // so once it has taken effect the repeat has been handled too, and the checks that no reset is
    // pending mean something.
    g_group[2].vi_input_exist = 1;
    ASSERT_EQ(board::receiver_report_input(2, in), 0);
    ASSERT_TRUE(wait_until([] { return g_group[2].vi_input_exist == 0u; }));
    EXPECT_FALSE(ClearResetGroup(1));
    EXPECT_FALSE(ClearResetGroup(2));

    m.stop();
    EXPECT_FALSE(m.is_running());
    EXPECT_NE(access(receiver_monitor_socket().c_str(), F_OK), 0);
    // Nobody listening: the driver reports failure, it does not block.
    EXPECT_EQ(board::receiver_report_input(1, in), -1);
}

TEST_F(ReceiverMonitor, SourceFailuresAreRetried) {
    // The first open fails with -1 and later ones with -2, which must give the two different log
    // lines below. Reaching a second open proves that the thread tries again after a failure.
    struct failing_source : report_source {
        std::atomic<int> opens{0};
        int open_source() override { return ++opens == 1 ? -1 : -2; }
        int receive(unsigned char*, size_t, int) override { return -1; }
        void close_source() override {}
    } source;
    set_report_source(&source);
    it66021_monitor::get().start();
    ASSERT_TRUE(wait_until([&] { return source.opens.load() >= 2; }));
    // The source is a local object, so the thread is stopped before the source is taken away. The
    // counter rises before open_source returns, so the log is read only after the stop.
    it66021_monitor::get().stop();
    set_report_source(nullptr);
    EXPECT_TRUE(logged_line_ending("create netlink socket error"));
    EXPECT_TRUE(logged_line_ending("bind netlink socket failed"));
}

// The flag file makes start_input_monitor take the FPGA path: exactly two bspmm commands in this
// order, and no it66021 thread. The journal is cleared first because the whole list is compared.
TEST_F(ReceiverMonitor, FpgaBoardsUseTheSerialLinkWithoutRunningCommands) {
    mkdir((root_ + "/box").c_str(), 0755);
    write_text_file(root_ + "/box/fpga_version_flag", "1");
    shell_clear_journal();
    start_input_monitor();
    std::vector<std::string> cmds = shell_journal();
    EXPECT_EQ(cmds, (std::vector<std::string>{"bspmm 0x010FF0078 0x1202", "bspmm 0x010FF0074 0x1202"}));
    EXPECT_FALSE(it66021_monitor::get().is_running());
    // Both the flag and the serial links would carry over into later cases in the same process.
    unlink((root_ + "/box/fpga_version_flag").c_str());
    stop_tty_links();
}

} // namespace
