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

TEST(InputMonitors, CompositeDecoderState) {
    box_process box;
    write_text_file(box.root() + "/dev/tvp5150", "1\n");
    ASSERT_TRUE(box.start());
    EXPECT_TRUE(box.wait_for_log("cvbs input check", 30000)) << box.log();
    EXPECT_TRUE(box.wait_for_log("cvbs changed: NTSC(1)", 30000)) << box.log();
    box.stop();
}

} // namespace
