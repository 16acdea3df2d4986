// Interface presence comes from the simulated board's files, never from the
// host's interfaces.
#include "wifi_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "box_process.h"
#include "log_capture.h"

TEST(WifiStatus, InterfacePresenceFromTheBoard) {
    const std::string dir = test_box_root() + "/sim/board/net";
    run_client("mkdir -p '" + dir + "'");
    write_text_file(dir + "/wlan0", "00:1a:2b:3c:4d:5f\n");
    write_text_file(dir + "/eth2", "not a mac\n");
    capture_log();
    std::string mac = "kept";
    EXPECT_TRUE(mac_dev_exist("wlan0", mac));
    EXPECT_EQ(mac, "00:1A:2B:3C:4D:5F");
    mac = "kept";
    EXPECT_FALSE(mac_dev_exist("eth2", mac));
    // the host's loopback is no interface of the board
    EXPECT_FALSE(mac_dev_exist("lo", mac));
    EXPECT_FALSE(mac_dev_exist("../../etc/passwd", mac));
    EXPECT_EQ(mac, "kept");
    EXPECT_EQ(count_captured("lo: Get Local MAC Fail!"), 1u);
}
