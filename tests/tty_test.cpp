/*
 * Exercises the serial links against a simulated port, where the test holds the far end and sees
 * the bytes the code writes. A test normally creates the port, starts the link, and checks entry
 * 1, the line settings or the received bytes; the links are stopped before the far end is closed.
 * Further tests cover lines that must stay closed, a line that hangs up, the routing of received
 * bytes by kind, and the infrared echo command, which needs no port at all.
 */
#include "tty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "log.h"
#include "log_capture.h"

namespace {

// Whatever arrives at the far end within `ms`.
std::string read_far_end(int master, int ms = 300) {
    std::string got;
    char buf[64];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        ms = 50;
    }
    return got;
}

// User plus system time of the whole process, so work done by the reader thread is counted
// although the test thread calls this.
double cpu_seconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class SerialLinks : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        device::sim::serial().reset();
        capture_log();
    }
    void TearDown() override {
        // The links stop first, so that no reader is still on the port when its far end is closed.
        stop_tty_links();
        set_log_sink(nullptr);
        if (master_ >= 0) close(master_);
    }
    void open_line() {
        // The port must exist before the link is started, because a missing line is logged and
        // stays closed.
        master_ = device::sim::serial().create_port("/dev/ttyAMA3");
        ASSERT_GE(master_, 0);
        start_tty_uart3();
        ASSERT_TRUE(tty_is_open(1));
    }
    int master_ = -1;
};

TEST_F(SerialLinks, LineOpensAt115200Raw) {
    open_line();
    struct termios t;
    ASSERT_TRUE(device::sim::serial().applied("/dev/ttyAMA3", t));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // VMIN 1 with VTIME 0 makes a read block until at least one byte is there, with no timeout.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(t.c_cflag & CREAD, 0u); // control flags kept as the line had them
    EXPECT_FALSE(tty_is_open(0));
    EXPECT_FALSE(tty_is_open(2));
}

TEST_F(SerialLinks, CommandsGoOutOnTheOpenLine) {
    open_line();
    vga_auto_adjust();
    EXPECT_EQ(read_far_end(master_), "\x21");
    led_off_slow();
    EXPECT_EQ(read_far_end(master_), "\x10\x20\x30");
    const unsigned char ab[] = {'a', 'b'};
    write_serial_port(1, ab, 2);
    // Length 1, so only 'a' goes out. It shares the line with entry 1, which is why the far end
    // reads "aba" in total.
    write_serial_port_4g_led(ab, 1);
    write_serial_port(3, ab, 2);           // no such entry
    write_serial_port(0, ab, 2);           // entry 0 never opens
    write_serial_port_ir_echo(ab, 2);      // does nothing
    EXPECT_EQ(read_far_end(master_), "aba");
    // Not a VGA board: neither the start-up adjustment nor the reset is sent.
    g_sys.vga_auto_adjust_at_startup = 1;
    check_vga_auto_adjust_at_startup();
    reset_tty_v59();
    start_tty_v59();
    EXPECT_EQ(read_far_end(master_, 100), "");
    EXPECT_TRUE(tty_is_open(1)); // the VGA starter left the line alone
}

// Nothing here reads the scaler controller's reports: its line is not
// opened, not even on a VGA board (the simulated board says it is one).
TEST_F(SerialLinks, ScalerControllerLineStaysClosed) {
    master_ = device::sim::serial().create_port("/dev/ttyAMA2");
    ASSERT_GE(master_, 0);
    // The mere presence of this file makes is_vga() true. It is removed again below so that later
    // tests see an ordinary board.
    const std::string vga = box_root() + "/sim/board/vga";
    mkdir((box_root() + "/sim").c_str(), 0755);
    mkdir((box_root() + "/sim/board").c_str(), 0755);
    write_text_file(vga, "");
    ASSERT_TRUE(is_vga());
    start_tty_v59();
    unlink(vga.c_str());
    EXPECT_FALSE(tty_is_open(1));
    struct termios t;
    EXPECT_FALSE(device::sim::serial().applied("/dev/ttyAMA2", t));
    // No failure in the log and no settings applied together show that the line was not even
    // tried, rather than tried and refused.
    EXPECT_EQ(count_captured("open /dev/ttyAMA2 failed"), 0u);
}

TEST_F(SerialLinks, MissingLineIsLoggedAndStaysClosed) {
    // An earlier test may have left the port's name behind, and the open would then not fail for
    // the reason meant here.
    unlink((box_root() + "/dev/ttyAMA3").c_str());
    start_tty_uart3();
    EXPECT_GT(count_captured("open /dev/ttyAMA3 failed"), 0u);
    EXPECT_FALSE(tty_is_open(1));
    vga_auto_adjust(); // nothing to write to, nothing happens
}

TEST_F(SerialLinks, HungUpLineDoesNotSpinTheReader) {
    open_line();
    close(master_);
    // Keeps TearDown from closing the same descriptor a second time.
    master_ = -1;
    double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A reader retrying a dead line at once would burn the whole interval.
    EXPECT_LT(cpu_seconds() - before, 0.3);
    EXPECT_TRUE(tty_is_open(1));
}

// The handler is a plain function pointer and cannot capture anything, so the received bytes are
// kept in a global that the test clears first.
std::vector<unsigned char> g_board_bytes;
void board_handler(unsigned char b) { g_board_bytes.push_back(b); }

TEST_F(SerialLinks, BytesGoToTheHandlerOfTheirKind) {
    g_board_bytes.clear();
    void (*saved)(unsigned char) = push_serial_4g_led_or_vga;
    push_serial_4g_led_or_vga = board_handler;
    push_serial(1, 0x41);
    push_serial(3, 0x42);
    push_serial(0, 0x43);
    push_serial_4g_led_or_vga = saved;
    // Only the byte of kind 1 reaches this handler; those of kinds 3 and 0 must not.
    EXPECT_EQ(g_board_bytes, (std::vector<unsigned char>{0x41}));
}

// Type 1 arms a code and type 2 asks whether it is the armed one; types 0 and 7 just answer 0. The
// steps share state, so their order matters. Code 20 is refused and leaves 5 armed, while 19 is
// accepted and replaces it, so the last question for 5 fails.
TEST(IrEcho, ArmedCodeAnswers) {
    struct step {
        unsigned type, code;
        int result;
    } steps[] = {{1, 5, 0}, {2, 5, 0}, {2, 6, -1}, {1, 20, -1}, {2, 5, 0}, {0, 3, 0}, {7, 3, 0}, {1, 19, 0}, {2, 19, 0},
                 {2, 5, -1}};
    for (const step& s : steps) {
        SCOPED_TRACE(std::to_string(s.type) + "," + std::to_string(s.code));
        EXPECT_EQ(ir_echo_cmd(s.type, s.code), s.result);
    }
}

} // namespace
