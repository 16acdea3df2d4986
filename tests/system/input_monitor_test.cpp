// The board variants' input monitors in the real program: the input
// microcontroller's serial reports (FPGA boards) and the composite decoder
// (composite boards) reach the log and the rebuild path.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "box_process.h"

namespace {

// A pty whose slave side is the board's serial device under `root`.
int make_serial_port(const std::string& root, const std::string& device) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    char slave[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0 ||
        symlink(slave, (root + device).c_str()) != 0) {
        close(master);
        return -1;
    }
    return master;
}

TEST(InputMonitors, SerialReportsOnFpgaBoards) {
    box_process box;
    write_text_file(box.root() + "/box/fpga_version_flag", "1\n");
    int master = make_serial_port(box.root(), "/dev/ttyAMA3");
    ASSERT_GE(master, 0);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("box: ", 30000)) << box.log();
    // Noise, then one report split over two writes.
    const char* parts[] = {"\r\n??", "0,1920*108", "0P60,#"};
    for (const char* p : parts) {
        ASSERT_EQ(write(master, p, strlen(p)), static_cast<ssize_t>(strlen(p)));
        usleep(50000);
    }
    EXPECT_TRUE(box.wait_for_log("0,1920*1080P60", 30000)) << box.log();
    EXPECT_EQ(box.log().find("open /dev/ttyAMA3 failed"), std::string::npos);
    box.stop();
    close(master);
}

// Default boards: the simulated receiver driver reports each change of an
// input's control file; a new format rebuilds that group.
TEST(InputMonitors, ReceiverReportsRebuildTheGroup) {
    box_process box;
    mkdir((box.root() + "/sim").c_str(), 0755);
    write_text_file(box.root() + "/sim/input1.conf", "width=1920\nheight=1080\nfps=50\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("driver: 1.v:1920x1080p@50 a:1 c:0", 30000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("1.v:1920x1080p@50 a:48000 c:0", 30000)) << box.log();
    // The group's outputs are set up again, now with the input's audio.
    EXPECT_TRUE(box.wait_for_log("group 1, stream 0, mp.audio_enable 1, g.ai.samplerate 48000, hdmi_audio_exist 1",
                                 30000))
        << box.log();

    usleep(300000);
    write_text_file(box.root() + "/sim/input1.conf", "width=1280\nheight=720\nfps=25\ninterlaced=1\n");
    EXPECT_TRUE(box.wait_for_log("driver: 1.v:1280x360i@50 a:1 c:0", 30000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("1.v:1280x360i@50 a:48000 c:0", 30000)) << box.log();
    box.stop();
}

// A format the configuration check clamps (input 3 wider than its group may
// capture): the receiver reports it again at every change of the control
// file, and only the first report rebuilds the group.
TEST(InputMonitors, RepeatedClampedReportRebuildsOnce) {
    box_process box;
    mkdir((box.root() + "/sim").c_str(), 0755);
    const std::string conf = box.root() + "/sim/input3.conf";
    const std::string format = "width=2560\nheight=1440\nfps=15\n";
    write_text_file(conf, format);
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("3.v:2560x1440p@30 a:48000", 30000)) << box.log();
    // Each build of the group's outputs logs this once.
    const std::string started = "group 3, stream 0, mp.audio_enable";
    auto starts = [&] {
        const std::string log = box.log();
        size_t n = 0;
        for (size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(box.wait_for_log(started, 30000)) << box.log();
    size_t settled = starts();
    for (int quiet = 0; quiet < 4; ++quiet) { // two seconds without a new start
        usleep(500000);
        if (starts() != settled) {
            settled = starts();
            quiet = -1;
        }
    }
    for (int repeat = 0; repeat < 3; ++repeat) {
        write_text_file(conf + ".new", format); // the same format, a new file: a new report
        rename((conf + ".new").c_str(), conf.c_str());
        usleep(700000); // the board looks four times a second
    }
    usleep(1500000);
    EXPECT_EQ(starts(), settled) << box.log();
    box.stop();
}

TEST(InputMonitors, CompositeDecoderState) {
    box_process box;
    write_text_file(box.root() + "/dev/tvp5150", "1\n");
    ASSERT_TRUE(box.start());
    EXPECT_TRUE(box.wait_for_log("cvbs input check", 30000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("cvbs changed: NTSC(1)", 30000)) << box.log();
    box.stop();
}

} // namespace
