/*
 * Checks that format reports arriving on a serial line end up as capture settings and reset
 * requests for the right group. The parser is tried alone first; most SerialMonitor tests then
 * push bytes until a "#" ends a message, and look at g_group, the captured log and
 * ClearResetGroup. The last test sends the same kind of bytes through a simulated port and its
 * reader thread. ClearResetGroup takes the request away when it returns true, so a later call
 * tells whether a new one was made.
 */
#include "input_monitor_uart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "circular_buffer.h"
#include "config.h"
#include "device_seams.h"
#include "group_settings.h"
#include "input_monitor_it66021x4.h"
#include "log.h"
#include "log_capture.h"
#include "timer_monitor.h"
#include "tty.h"

namespace {

void feed(const std::string& bytes) {
    for (unsigned char c : bytes) push_serial_uart3(c);
}

class SerialMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        for (int g = 0; g < 4; g++) {
            reset_capture_group(g);
            // MessagesBecomeCaptureSettings leaves this at 1 for group 1, so it is cleared for the
            // tests that follow.
            g_group[g].vi_half_height = 0;
        }
        g_sys.deinterlacing_algorithm = 0;
        set_log_level(LOG_DEBUG);
        capture_log();
    }
    void TearDown() override { set_log_sink(nullptr); }
};

TEST(SerialMessage, ParsesOrDrops) {
    // A row with ok false leaves the other fields at zero and they are not compared. In
    // "0,1920*1080I60P," the "P" is taken as the scan letter, so nothing is left after it to read
    // as a rate and the rate is 0.
    struct row {
        const char* text;
        bool ok;
        int group, w, h, rate;
        unsigned scan;
    } rows[] = {
        {"0,1920*1080P60,", true, 0, 1920, 1080, 60, scan_progressive},
        {"x3,720*576I25,", true, 3, 720, 576, 25, scan_interlaced},
        {"1,1920*1080B60,", true, 1, 1920, 1080, 60, scan_half_height},
        {"noise2,1280*720P50,tail", true, 2, 1280, 720, 50, scan_progressive},
        {"2,0*0P0,", true, 2, 0, 0, 0, scan_progressive},
        {"0,1920*1080I60P,", true, 0, 1920, 1080, 0, scan_progressive}, // "P" wins over "I"
        {"0,abc*defP,", true, 0, 0, 0, 0, scan_progressive},         // numbers that do not parse read 0
        {"7,1920*1080P60,", false},                                   // group 7
        {"x,1920*1080P60,", false},                                   // no digit before the comma
        {",1920*1080P60,", false},                                    // no group character
        {"1920*1080P60", false},                                      // no comma
        {"0,1920*1080P60", false},                                    // one comma
        {"0,1920x1080P60,", false},                                   // no "*"
        {"0,1920*1080X60,", false},                                   // no scan letter
        {"0,1", false},                                               // too short for a message
        {"0,P*1080,", false},                                         // the letter must follow the "*"
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        uart3_report out;
        bool ok = parse_uart3_message(r.text, strlen(r.text), out);
        ASSERT_EQ(ok, r.ok);
        if (!ok) continue;
        EXPECT_EQ(out.group, r.group);
        EXPECT_EQ(out.width, r.w);
        EXPECT_EQ(out.height, r.h);
        EXPECT_EQ(out.rate, r.rate);
        EXPECT_EQ(out.scan, r.scan);
    }
}

TEST_F(SerialMonitor, MessagesBecomeCaptureSettings) {
    feed("0,1920*1080P60,#");
    EXPECT_TRUE(ClearResetGroup(0));
    EXPECT_EQ(g_group[0].vi_cap_width, 1920u);
    EXPECT_EQ(g_group[0].vi_cap_height, 1080u);
    EXPECT_EQ(g_group[0].vi_cap_framerate, 60u);
    EXPECT_EQ(g_group[0].vi_cap_interlaced, 0u);
    EXPECT_EQ(g_group[0].vi_input_exist, 1u);
    EXPECT_EQ(count_captured("0,1920*1080P60\n"), 1u);
    EXPECT_EQ(count_captured("Request Reset Group 0"), 1u);

    // The same report again: nothing logged, nothing rebuilt.
    feed("0,1920*1080P60,#");
    EXPECT_FALSE(ClearResetGroup(0));
    EXPECT_EQ(count_captured("0,1920*1080P60\n"), 1u);

    feed("x3,720*576I25,#");
    EXPECT_TRUE(ClearResetGroup(3));
    EXPECT_EQ(g_group[3].vi_cap_height, 576u);
    EXPECT_EQ(g_group[3].vi_cap_framerate, 25u);
    EXPECT_EQ(g_group[3].vi_cap_interlaced, 1u);

    feed("1,1920*1080B60,#");
    EXPECT_TRUE(ClearResetGroup(1));
    // Scan "B" halves the height, 1080 / 2 = 540, and the log line checked below shows the halved
    // value as well.
    EXPECT_EQ(g_group[1].vi_cap_height, 540u);
    EXPECT_EQ(g_group[1].vi_cap_interlaced, 0u);
    EXPECT_EQ(g_group[1].vi_half_height, 1u);
    EXPECT_EQ(count_captured("1,1920*540P60\n"), 1u);

    // Preset to 1 so the next check proves that a 0*0 report clears it. Losing the input makes no
    // reset request and keeps the stored width.
    g_group[2].vi_input_exist = 1;
    feed("2,0*0P0,#");
    EXPECT_EQ(g_group[2].vi_input_exist, 0u);
    EXPECT_FALSE(ClearResetGroup(2));
    EXPECT_EQ(g_group[2].vi_cap_width, 1280u);
}

// Formats the configuration check clamps: one rebuild, then repeats of the
// message rebuild nothing.
TEST_F(SerialMonitor, RepeatedClampedFormatRequestsOneReset) {
    // Group 0 is held to 3840x2160, groups 2 and 3 to 1920x1080, and a rate of 240 becomes 60.
    // Comparing a repeated 7680*4320 directly with the stored 3840*2160 would find a difference
    // every time and request a reset for every repeat.
    const struct {
        const char* message;
        int group;
        uint32_t w, h, rate;
    } cases[] = {
        {"0,7680*4320P30,#", 0, 3840, 2160, 30},
        {"3,3840*2160P60,#", 3, 1920, 1080, 60},
        {"2,2560*1600P30,#", 2, 1920, 1080, 30},
        {"1,1920*1080P240,#", 1, 1920, 1080, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        feed(c.message);
        EXPECT_TRUE(ClearResetGroup(c.group));
        EXPECT_EQ(g_group[c.group].vi_cap_width, c.w);
        EXPECT_EQ(g_group[c.group].vi_cap_height, c.h);
        EXPECT_EQ(g_group[c.group].vi_cap_framerate, c.rate);
        for (int repeat = 0; repeat < 3; ++repeat) {
            feed(c.message);
            EXPECT_FALSE(ClearResetGroup(c.group));
        }
    }
}

TEST_F(SerialMonitor, FieldRateDoubledForFieldDeinterlacing) {
    // Value 2 turns 25 into 50, and the doubled rate is also what the log line shows.
    g_sys.deinterlacing_algorithm = 2;
    feed("x3,720*576I25,#");
    EXPECT_TRUE(ClearResetGroup(3));
    EXPECT_EQ(g_group[3].vi_cap_framerate, 50u);
    EXPECT_EQ(count_captured("3,720*576I50\n"), 1u);
}

TEST_F(SerialMonitor, BadGroupsAndMalformedMessagesChangeNothing) {
    feed("7,1920*1080P60,#");
    feed("x,1920*1080P60,#"); // would have been group 0
    feed("1920*1080P60#");
    feed("0,1920x1080P60,#");
    feed("#");
    // Group 7 must not be folded onto a valid group, so all four are checked for a request and for
    // their defaults.
    for (int g = 0; g < 4; g++) {
        EXPECT_FALSE(ClearResetGroup(g));
        EXPECT_EQ(g_group[g].vi_cap_width, 1280u);
        EXPECT_EQ(g_group[g].vi_input_exist, 0u);
    }
}

TEST_F(SerialMonitor, MessageOverSeveralChunksAfterNoise) {
    // Noise without "#" stays and is parsed with the message: the group is
    // still the character before the first comma.
    feed("\x01\xff garbage 1");
    feed(",1280*72");
    feed("0P50,#");
    EXPECT_TRUE(ClearResetGroup(1));
    EXPECT_EQ(g_group[1].vi_cap_framerate, 50u);

    // Every message is taken out whole, whether or not it parses.
    circular_buffer b(64);
    b.in("junk", 4);
    check_msg_uart3(b);
    EXPECT_EQ(b.size(), 0u);
}

// The whole path: bytes written at the far end of the pty reach the parser
// through the "tty_read" thread, in whatever chunks they arrive.
TEST_F(SerialMonitor, SerialLineDrivesGroupResets) {
    int master = device::sim::serial().create_port("/dev/ttyAMA3");
    ASSERT_GE(master, 0);
    start_tty_uart3();
    ASSERT_TRUE(tty_is_open(1));

    // The boot text has no comma, so the first comma is the one after "2" and picks group 2. The
    // first report is spread over four chunks and the second over two.
    const char* chunks[] = {"\r\nboot v1.2\r\n", "2,38", "40*2160P", "30", ",#", "3,720*4", "80I30,#"};
    for (const char* c : chunks) {
        ASSERT_EQ(write(master, c, strlen(c)), static_cast<ssize_t>(strlen(c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Polls for up to 300 x 10 ms, about 3 seconds, as the reader thread makes the request.
    // Success consumes it, so a group can be awaited once per request.
    auto reset_seen = [](int g) {
        for (int i = 0; i < 300; i++) {
            if (ClearResetGroup(g)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(reset_seen(2));
    ASSERT_TRUE(reset_seen(3));
    // check_config keeps groups 2 and 3 within 1920x1080.
    EXPECT_EQ(g_group[2].vi_cap_framerate, 30u);
    EXPECT_EQ(g_group[3].vi_cap_height, 480u);
    EXPECT_EQ(g_group[3].vi_cap_interlaced, 1u);
    // The log shows the size as reported, 3840*2160, and not the clamped one, unlike the halved
    // height and the doubled rate, which do appear in their log lines.
    EXPECT_EQ(count_captured("2,3840*2160P30\n"), 1u);

    stop_tty_links();
    EXPECT_FALSE(tty_is_open(1));
    close(master);
}

} // namespace
