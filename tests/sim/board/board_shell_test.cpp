// The simulated board's answers to the shell seam: read from its files at
// every call, never from the host.
#include "board/board_shell.h"

#include <gtest/gtest.h>

#include "box_process.h"
#include "shell.h"

namespace {

std::string board(const std::string& name) { return test_box_root() + "/sim/board/" + name; }

std::string output_of(const std::string& cmd) {
    std::string out;
    system_result(cmd, out);
    return out;
}

} // namespace

TEST(BoardShell, WpaCliNeedsTheInterfaceAndAnswersFromTheScan) {
    sim_answer_usb_and_wifi();
    run_client("rm -rf '" + board("") + "' && mkdir -p '" + board("net") + "' '" + board("wifi") + "'");
    shell_clear_script();

    // No wlan0 on the board: wpa_cli cannot reach a supplicant.
    EXPECT_EQ(box_system("./wpa_cli -iwlan0 scan"), 255);
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 status").find("Failed to connect"), 0u);

    write_text_file(board("net/wlan0"), "02:1A:11:F0:5C:21\n");
    EXPECT_EQ(box_system("./wpa_cli -iwlan0 scan"), 0);
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 status"), "wpa_state=DISCONNECTED\naddress=02:1a:11:f0:5c:21\n");
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 scan_r"), "bssid / frequency / signal level / flags / ssid\n");

    run_client("cp '" BOX_SOURCE_DIR "/sim/board/fixtures/wifi_scan_r' '" + board("wifi/scan_r") + "'");
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 scan_r"), read_text_file(board("wifi/scan_r")));
    // bss: that row's values; any letter case; unknown BSSID: nothing.
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 bss F2:9F:C2:11:40:AA"),
              "id=3\nbssid=f2:9f:c2:11:40:aa\nfreq=2412\nlevel=-71\nflags=[ESS]\nssid=Guest & Visitors\n");
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 bss 00:00:00:00:00:01"), "");
    // Another interface of the board is another supplicant.
    EXPECT_EQ(box_system("./wpa_cli -iwlan1 scan"), 255);

    // A scripted reply still wins over the board.
    shell_script("./wpa_cli -iwlan0 status", 0, "wpa_state=COMPLETED\n");
    EXPECT_EQ(output_of("./wpa_cli -iwlan0 status"), "wpa_state=COMPLETED\n");
    shell_clear_script();
}

TEST(BoardShell, LsusbListsTheBoardsModules) {
    sim_answer_usb_and_wifi();
    run_client("rm -rf '" + board("") + "' && mkdir -p '" + board("") + "'");
    EXPECT_EQ(output_of("lsusb"), "");
    run_client("cp '" BOX_SOURCE_DIR "/sim/board/fixtures/lsusb' '" + board("lsusb") + "'");
    EXPECT_NE(output_of("lsusb").find("ID 0bda:b82c "), std::string::npos);
    // Only the plain command is the board's; anything else goes unanswered.
    EXPECT_EQ(output_of("lsusb -t"), "");
    std::string out = "kept";
    system_result("lsusb", out, 4);
    EXPECT_EQ(out, "keptBus ");
}
