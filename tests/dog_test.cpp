// The hardware watchdog through the watchdog seam: opened once by the first
// feed, a failure logged once and never retried, nothing at all with -w 0,
// and the magic close; then the simulated watchdog of the board.
#include "dog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "device_seams.h"
#include "log_capture.h"

namespace {

struct fake_watchdog : device::watchdog_control {
    int opens = 0, keepalives = 0, magic = 0, closes = 0;
    bool open_fails = false;
    int magic_result = 1;
    bool open = false;
    int open_device() override {
        ++opens;
        if (open_fails) return -1;
        open = true;
        return 0;
    }
    bool is_open() const override { return open; }
    int keepalive() override {
        ++keepalives;
        return 0;
    }
    int write_magic_close() override {
        ++magic;
        return magic_result;
    }
    void close_device() override {
        ++closes;
        open = false;
    }
};

class DogTest : public ::testing::Test {
protected:
    void SetUp() override {
        device::set_watchdog(&wd);
        g_sys.wdt_enable = 1;
        capture_log("dog");
    }
    void TearDown() override { device::set_watchdog(nullptr); }
    fake_watchdog wd;
};

TEST_F(DogTest, FirstFeedOpensAndFeedsThenEveryFeedKeepsAlive) {
    {
        dog d;
        d.feed();
        EXPECT_EQ(wd.opens, 1);
        EXPECT_EQ(wd.keepalives, 2); // one at the opening, one of the feed
        for (int i = 0; i < 5; ++i) d.feed();
        EXPECT_EQ(wd.opens, 1);
        EXPECT_EQ(wd.keepalives, 7);
        EXPECT_TRUE(d.is_open());
    }
    EXPECT_EQ(wd.closes, 1); // the descriptor is closed with the instance
    EXPECT_TRUE(captured_lines().empty());
}

TEST_F(DogTest, OpenFailureIsLoggedOnceAndNeverRetried) {
    wd.open_fails = true;
    dog d;
    for (int i = 0; i < 10; ++i) d.feed();
    EXPECT_EQ(wd.opens, 1);
    EXPECT_EQ(wd.keepalives, 0);
    EXPECT_EQ(count_captured("open watchdog failed."), 1u);
    d.stop();
    EXPECT_EQ(wd.magic, 0); // nothing open, nothing to close
}

TEST_F(DogTest, DisabledFromTheCommandLineNeverOpens) {
    g_sys.wdt_enable = 0;
    dog d;
    for (int i = 0; i < 3; ++i) d.feed();
    d.stop();
    EXPECT_EQ(wd.opens + wd.keepalives + wd.magic, 0);
}

TEST_F(DogTest, StopWritesTheMagicCloseAndEndsTheFeeding) {
    dog d;
    d.feed();
    d.stop();
    EXPECT_EQ(wd.magic, 1);
    int fed = wd.keepalives;
    d.feed();
    EXPECT_EQ(wd.keepalives, fed);
    EXPECT_TRUE(captured_lines().empty());

    fake_watchdog failing;
    failing.magic_result = -1;
    device::set_watchdog(&failing);
    dog d2;
    d2.feed();
    d2.stop();
    EXPECT_EQ(count_captured("watchdog magic close write failed"), 1u);
    device::set_watchdog(&wd);
}

TEST_F(DogTest, TheProcessWatchdogExistsFromTheFirstFeed) {
    stop_dog(); // before any feed: nothing to stop
    EXPECT_EQ(wd.opens + wd.magic, 0);
    feed_dog();
    EXPECT_EQ(wd.opens, 1);
    stop_dog();
    EXPECT_EQ(wd.magic, 1);
    int fed = wd.keepalives;
    feed_dog();
    EXPECT_EQ(wd.keepalives, fed);
}

// The board's simulated watchdog: a file under BOX_ROOT stands for the
// device; the keep-alive count is kept in a board file that tests of the
// whole program read; without the file the watchdog cannot open.
TEST(DogSimulatedBoard, KeepalivesAreCountedInTheBoardFile) {
    const std::string root = test_box_root();
    device::set_watchdog(nullptr);
    device::sim::watchdog().reset();
    g_sys.wdt_enable = 1;
    unlink((root + "/dev/watchdog").c_str());
    capture_log("dog");
    {
        dog missing;
        missing.feed();
        EXPECT_FALSE(missing.is_open());
        EXPECT_EQ(count_captured("open watchdog failed."), 1u);
    }
    write_text_file(root + "/dev/watchdog", "");
    device::sim::watchdog().reset();
    {
        dog d;
        for (int i = 0; i < 3; ++i) d.feed();
        EXPECT_EQ(read_text_file(root + "/sim/board/watchdog_keepalives"), "4\n");
        d.stop();
        EXPECT_EQ(read_text_file(root + "/dev/watchdog"), "V");
    }
    device::sim::watchdog().reset();
}

} // namespace
