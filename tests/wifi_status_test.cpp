// The station's state, the scan list and the module table, read from the
// simulated board's files through the shell seam (nothing is executed).
#include "wifi_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "board/board_shell.h"
#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "shell.h"

namespace {

using lines = std::vector<std::string>;

// An empty name gives the board directory itself with a trailing slash, which SetUp relies on to
// wipe the whole tree in one command.
std::string board(const std::string& name) { return test_box_root() + "/sim/board/" + name; }

const char* const k_header = "bssid / frequency / signal level / flags / ssid\n";

// Gives each test a board made only of the files it writes itself, plus a wlan0 that is present
// and switched on. A test then changes one file or one g_sys flag and looks at the result and at
// the shell journal, which shows the commands that were asked for.
class WifiStatus : public ::testing::Test {
protected:
    void SetUp() override {
        // The board is a directory on disk, so files written by an earlier test would still answer
        // here. The tree has to be wiped before wlan0's address is written into it.
        run_client("rm -rf '" + board("") + "' && mkdir -p '" + board("net") + "' '" + board("wifi") + "'");
        write_text_file(board("net/wlan0"), "02:1a:11:f0:5c:21\n");
        default_config();
        g_sys.wifi_ifname = "wlan0";
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
        // A module index stays once it has been found, so without this reset a test could see the
        // chip of an earlier one; ModuleTable relies on the same call halfway through.
        wifi_status_reset();
        sim_answer_usb_and_wifi();
        shell_clear_script();
        // Cleared last, so that a test's counts start from zero whatever the steps above have run.
        shell_clear_journal();
    }

    // Counts the journal entries that begin with the prefix, so a command is found whatever
    // arguments follow. Each comparison adds 0 or 1, and a command shorter than the prefix adds 0.
    static size_t ran(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& c : shell_journal()) n += c.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};

// Builds the text expected for one entry. The ssid goes in as given, so callers pass it already
// decoded and XML-escaped, as in "Guest &amp; Visitors".
std::string ap(int id, const std::string& mac, const std::string& freq, const std::string& level,
               const std::string& ssid) {
    return "<ap id=\"" + std::to_string(id) + "\">\r\n<mac>" + mac + "</mac>\r\n<frequency>" + freq +
           "</frequency>\r\n<level>" + level + "</level>\r\n<ssid>" + ssid + "</ssid>\r\n</ap>\r\n";
}

// With an empty argument this is the document of a list without entries, not an empty string.
std::string list(const std::string& aps) { return "<wifi>\r\n" + aps + "</wifi>\r\n"; }

} // namespace

TEST(WifiStatusText, ReplaceSsid) {
    // Each pair holds the text before and after. An escape takes four characters, and a zero byte
    // is dropped: "a\x00b" leaves "ab". If dropping leaves nothing, the name becomes "Hidden
    // Network", whereas a name that was empty from the start stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"Office", "Office"},
        {"", ""},
        {"Caf\\xc3\\xa9", "Caf\xc3\xa9"},
        {"\\x00\\x00\\x00", "Hidden Network"},
        {"a\\x00b", "ab"},
        {"\\x4g!", "\x04!"},         // the leading hex digits of the two
        {"\\xg1", "Hidden Network"}, // no digit reads 0, dropped
        {"\\x41\\x42", "AB"},
        {"tail\\x", "tail\\x"}, // escapes cut by the end stay as they stand
        {"tail\\x4", "tail\\x4"},
        {"\\x41\\x", "A\\x"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) {
        std::string ssid = c.first;
        replace_ssid(ssid);
        EXPECT_EQ(ssid, c.second) << c.first;
    }
}

TEST(WifiStatusText, IsAnsi) {
    // The lead byte sets how many continuation bytes must follow: \xc3 wants one, so \xc3\x28
    // fails because 0x28 is none, and \xc3 alone fails because the text ends first. The last case
    // passes its length, since a plain literal would stop at the NUL and test only "a".
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"Office 2", true},
        {"Caf\xc3\xa9", true},
        {"\xe4\xb8\xad\xe6\x96\x87", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf8\x88\x80\x80\x80", true}, // lead bytes may announce up to five
        {"\xfc\x84\x80\x80\x80\x80", true},
        {"Caf\xe9", false},
        {"\xc3", false}, // open at the end
        {"\xe4\xb8", false},
        {"\x80", false},
        {"\xbf", false},
        {"\xfe\x80\x80\x80\x80\x80\x80", false},
        {"\xff", false},
        {"\xc3\x28", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ansi(c.first), c.second) << c.first;
}

TEST(WifiStatusText, Left2Right) {
    // The marker value separates two outcomes: a key that is not found leaves the output alone,
    // while a key with an empty value sets it to "".
    std::string out = "kept";
    left2right("wpa_state=COMPLETED\nssid=x\n", "wpa_state=", out);
    EXPECT_EQ(out, "COMPLETED");
    out = "kept";
    left2right("ssid=x", "ssid=", out); // no line feed after it
    EXPECT_EQ(out, "kept");
    left2right("a=1\n", "b=", out);
    EXPECT_EQ(out, "kept");
    // The line feed in the key ties it to the start of a line; a bare "ssid=" also occurs inside
    // "bssid=aa".
    left2right("bssid=aa\nssid=\n", "\nssid=", out);
    EXPECT_EQ(out, "");
}

TEST(WifiStatusText, ScanRender) {
    // Five tab-separated fields in the order of k_header. The flags have no element in the output.
    const std::string office = "14:cc:20:5a:91:02\t2437\t-41\t[WPA2-PSK-CCMP][ESS]\tOffice";
    const std::string guest = "f2:9f:c2:11:40:aa\t2412\t-71\t[ESS]\tGuest & \"Visitors\"";
    const std::string guest_xml = ap(1, "f2:9f:c2:11:40:aa", "2412", "-71", "Guest &amp; &quot;Visitors&quot;");
    struct row {
        const char* what;
        lines input;
        std::string expected;
    };
    // The input is the lines after the header. Two kinds of bad line differ: one with an empty
    // name, a sixth field or a BSSID of the wrong length is skipped and the list goes on, while a
    // short or blank line ends it. Ids count the entries written, not the lines read, so after a
    // skipped first line the next entry still gets id 0.
    const row cases[] = {
        {"header only", {""}, list("")},
        {"nothing at all", {}, list("")},
        {"hidden network",
         {"3a:07:16:c4:22:19\t5745\t-77\t[ESS]\t", office},
         list(ap(0, "14:cc:20:5a:91:02", "2437", "-41", "Office"))},
        {"escaped zeros",
         {"3a:07:16:c4:22:19\t5745\t-77\t[ESS]\t\\x00\\x00\\x00\\x00"},
         list(ap(0, "3a:07:16:c4:22:19", "5745", "-77", "Hidden Network"))},
        {"six fields skipped",
         {office + "\textra", office, guest, ""},
         list(ap(0, "14:cc:20:5a:91:02", "2437", "-41", "Office") + guest_xml)},
        {"short line ends the list",
         {office, "short line", guest},
         list(ap(0, "14:cc:20:5a:91:02", "2437", "-41", "Office"))},
        {"blank line ends the list", {office, "", guest}, list(ap(0, "14:cc:20:5a:91:02", "2437", "-41", "Office"))},
        {"BSSID of another length",
         {"14:cc:20:5a:91:2\t2437\t-41\t[ESS]\tShort", guest},
         list(ap(0, "f2:9f:c2:11:40:aa", "2412", "-71", "Guest &amp; &quot;Visitors&quot;"))},
        {"escaped name",
         {"9c:53:22:0e:7d:10\t2462\t-63\t[ESS]\tCaf\\xc3\\xa9 <Terrasse>"},
         list(ap(0, "9c:53:22:0e:7d:10", "2462", "-63", "Caf\xc3\xa9 &lt;Terrasse&gt;"))},
    };
    for (const row& c : cases) EXPECT_EQ(wifi_scan_render(c.input), c.expected) << c.what;
}

TEST_F(WifiStatus, ScanListFromTheBoard) {
    EXPECT_EQ(wifi_xml(), "<wifi>\r\n</wifi>\r\n"); // before the first scan
    run_client("cp '" BOX_SOURCE_DIR "/sim/board/fixtures/wifi_scan_r' '" + board("wifi/scan_r") + "'");
    wifi_scan_r();
    // One call costs exactly one command, and the interface name in it comes from
    // g_sys.wifi_ifname.
    EXPECT_EQ(ran("./wpa_cli -iwlan0 scan_r"), 1u);
    EXPECT_EQ(wifi_xml(), list(ap(0, "14:cc:20:5a:91:02", "2437", "-41", "Office") +
                               ap(1, "14:cc:20:5a:91:03", "5180", "-48", "Office-5G") +
                               ap(2, "9c:53:22:0e:7d:10", "2462", "-63", "Caf\xc3\xa9 Terrasse") +
                               ap(3, "f2:9f:c2:11:40:aa", "2412", "-71", "Guest &amp; Visitors") +
                               ap(4, "3a:07:16:c4:22:19", "5745", "-77", "Hidden Network")));

    // Re-read at every call; the header alone publishes an empty list.
    write_text_file(board("wifi/scan_r"), k_header);
    wifi_scan_r();
    EXPECT_EQ(wifi_xml(), list(""));

    // Output without a line feed keeps the list; so does Wi-Fi switched off
    // (no command at all).
    write_text_file(board("wifi/scan_r"), "14:cc:20:5a:91:02\t2437\t-41\t[ESS]\tOffice");
    wifi_scan_r();
    // The file does hold a network, so an empty list here is the one published before, not a fresh
    // result.
    EXPECT_EQ(wifi_xml(), list(""));
    // This output is complete and would give one entry, so the list can only stay empty because of
    // the flag set next.
    write_text_file(board("wifi/scan_r"), std::string(k_header) + "14:cc:20:5a:91:02\t2437\t-41\t[ESS]\tOffice\n");
    g_sys.wifi_enable = 0;
    shell_clear_journal();
    wifi_scan_r();
    wifi_scan();
    EXPECT_EQ(shell_journal(), lines{});
    EXPECT_EQ(wifi_xml(), list(""));
}

TEST_F(WifiStatus, ScanOutputReadUpToTheLimit) {
    // Far more than 64 KiB of results: the list ends at the last whole line
    // within the limit.
    const std::string row = "14:cc:20:5a:91:02\t2437\t-41\t[WPA2-PSK-CCMP][ESS]\tNetwork number 00000\n";
    // The header counts toward the limit too, which is why it is subtracted below before dividing
    // by the row size.
    std::string text = k_header;
    while (text.size() < 3 * wifi_tool_output_limit) text += row;
    write_text_file(board("wifi/scan_r"), text);
    wifi_scan_r();
    const std::string xml = wifi_xml();
    // For a limit of 65536, the header takes 48 bytes and a row 69: 65488 / 69 gives 949 whole
    // rows, with ids 0 to 948. The 7 bytes left over belong to a cut row, which must not show up
    // as an entry.
    const size_t whole = (wifi_tool_output_limit - strlen(k_header)) / row.size();
    EXPECT_NE(xml.find("<ap id=\"" + std::to_string(whole - 1) + "\">"), std::string::npos);
    EXPECT_EQ(xml.find("<ap id=\"" + std::to_string(whole) + "\">"), std::string::npos);
    // The last 16 characters are the two closing tags with their line ends, 7 + 9, so the cut
    // leaves the document well formed.
    EXPECT_EQ(xml.substr(xml.size() - 16), "</ap>\r\n</wifi>\r\n");
}

TEST_F(WifiStatus, ReadersGetWholeListsWhilePublished) {
    // The web thread reads while the scan thread publishes: every read is one
    // complete list (run under ASan/TSan to see a freed text).
    const std::string a = list(ap(0, "14:cc:20:5a:91:02", "2437", "-41", std::string(300, 'a')));
    const std::string b = list(ap(0, "f2:9f:c2:11:40:aa", "2412", "-71", std::string(500, 'b')));
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        // Odd rounds publish a, and the last round is 19999, which is why the final check expects
        // a.
        for (int i = 0; i < 20000; ++i) wifi_scan_push(i % 2 ? a : b);
        done = true;
    });
    size_t reads = 0, bad = 0;
    // Reading goes on until the publisher has finished and at least 1000 reads were made, so a
    // fast publisher cannot leave the loop almost without work.
    while (!done || reads < 1000) {
        const std::string seen = wifi_xml();
        // The empty list also counts as whole, because a read may come before the first push.
        bad += seen != a && seen != b && seen != list("");
        ++reads;
    }
    // The thread holds references to a, b and done, so it must end before they go out of scope.
    publisher.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(wifi_xml(), a); // the last one published
}

TEST_F(WifiStatus, StationStateFromWpaCli) {
    run_client("cp '" BOX_SOURCE_DIR "/sim/board/fixtures/wifi_scan_r' '" + board("wifi/scan_r") + "'");
    std::string ssid = "kept";
    capture_log("wifi_status");
    // No status file: the board's station is not connected.
    EXPECT_FALSE(wifi_ok(ssid));
    EXPECT_EQ(ssid, "kept");
    EXPECT_EQ(count_captured("wifi state=DISCONNECTED"), 1u);

    write_text_file(board("wifi/status"),
                    "bssid=9c:53:22:0e:7d:10\nfreq=2462\nssid=Caf\\xc3\\xa9 Terrasse\nid=1\nmode=station\n"
                    "pairwise_cipher=CCMP\nkey_mgmt=WPA2-PSK\nwpa_state=COMPLETED\nip_address=192.168.3.41\n"
                    "address=02:1a:11:f0:5c:21\n");
    ssid.clear();
    EXPECT_TRUE(wifi_ok(ssid));
    EXPECT_EQ(ssid, "Caf\\xc3\\xa9 Terrasse"); // as wpa_cli prints it

    std::string state, name, address, freq, level;
    shell_clear_journal();
    // The status text has no signal level, so a second command asks for the access point by the
    // BSSID just read; -63 is its level in the scan fixture. Unlike wifi_ok, this call returns the
    // name decoded.
    wifi_status(state, name, address, freq, level);
    EXPECT_EQ(state, "COMPLETED");
    EXPECT_EQ(name, "Caf\xc3\xa9 Terrasse");
    EXPECT_EQ(address, "192.168.3.41");
    EXPECT_EQ(freq, "2462");
    EXPECT_EQ(level, "-63");
    EXPECT_EQ(shell_journal(), (lines{"./wpa_cli -iwlan0 status", "./wpa_cli -iwlan0 bss 9c:53:22:0e:7d:10"}));

    // A BSSID that is no MAC address never reaches a command.
    write_text_file(board("wifi/status"), "bssid=00:11:22;reboot;#\nwpa_state=SCANNING\n");
    shell_clear_journal();
    // Markers again: this status has no freq line and its BSSID is refused, so no second command
    // runs and freq must come back as it was.
    freq = level = "kept";
    wifi_status(state, name, address, freq, level);
    EXPECT_EQ(state, "SCANNING");
    EXPECT_EQ(name, "Caf\xc3\xa9 Terrasse"); // not reported: untouched
    EXPECT_EQ(freq, "kept");
    EXPECT_EQ(shell_journal(), lines{"./wpa_cli -iwlan0 status"});

    // Module gone: nothing runs, nothing changes.
    g_sys.wifi_dev_exist = 0;
    shell_clear_journal();
    state = "kept";
    wifi_status(state, name, address, freq, level);
    EXPECT_FALSE(wifi_ok(ssid));
    EXPECT_EQ(state, "kept");
    EXPECT_EQ(shell_journal(), lines{});
}

TEST_F(WifiStatus, ModuleTable) {
    // No supported module: no answer, and lsusb runs at each query.
    write_text_file(board("lsusb"), "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n");
    EXPECT_EQ(get_wifi_index(), -1);
    EXPECT_EQ(get_wifi_module_name(), nullptr);
    EXPECT_EQ(get_wifi_module_bands(), nullptr);
    EXPECT_EQ(get_wifi_module_channels(), nullptr);
    // Each of the four getters looked the module up anew, because a failed lookup is not
    // remembered.
    EXPECT_EQ(ran("lsusb"), 4u);

    // Two chips: the row that comes first in the table wins, whatever the
    // order lsusb lists them in; once found it stays.
    write_text_file(board("lsusb"), "Bus 001 Device 004: ID a69c:8d81 AIC Semiconductor\n"
                                    "Bus 001 Device 003: ID 0bda:c82c Realtek Semiconductor Corp. 802.11ac NIC\n");
    // 0bda:c82c is row 2 and a69c:8d81 is row 4, so the lower row wins although lsusb prints it
    // second.
    EXPECT_EQ(get_wifi_index(), 2);
    EXPECT_STREQ(get_wifi_module_name(), "RTL8822CU");
    EXPECT_STREQ(get_wifi_module_bands(), "2.4G,5G");
    EXPECT_STREQ(get_wifi_module_channels(), "1,2,3,4,5,6,7,8,9,10,11;36,48,149,153,161,165");
    write_text_file(board("lsusb"), "Bus 001 Device 004: ID a69c:8d81 AIC Semiconductor\n");
    // The chip of row 2 is no longer listed, yet the index stays until wifi_status_reset.
    EXPECT_EQ(get_wifi_index(), 2);

    wifi_status_reset();
    EXPECT_EQ(get_wifi_index(), 4);
    // Compared character by character, so the blanks after some of the commas belong to the
    // expected text.
    EXPECT_STREQ(get_wifi_module_channels(),
                 "1,2,3,4,5,6,7,8,9,10,11,12,13,14;36, 40, 44, 48,52,56,60,64,100,104,108,112,116,120,124,128,132,"
                 "136,140,149,153,157,161,165");

    // Without the module nothing runs.
    g_sys.wifi_dev_exist = 0;
    shell_clear_journal();
    // The flag comes before the remembered index: row 4 was found above, and the answer is still
    // -1.
    EXPECT_EQ(get_wifi_index(), -1);
    EXPECT_EQ(get_wifi_module_name(), nullptr);
    EXPECT_EQ(shell_journal(), lines{});
}

TEST_F(WifiStatus, InterfacePresenceFromTheBoard) {
    const std::string dir = test_box_root() + "/sim/board/net";
    run_client("mkdir -p '" + dir + "'");
    write_text_file(dir + "/wlan0", "00:1a:2b:3c:4d:5f\n");
    // This file exists but holds no address, unlike "lo" below, which has no file at all; the log
    // counts at the end tell the two cases apart.
    write_text_file(dir + "/eth2", "not a mac\n");
    capture_log();
    std::string mac = "kept";
    EXPECT_TRUE(mac_dev_exist("wlan0", mac));
    // The board's file has the address in lower case; the caller gets it in upper case.
    EXPECT_EQ(mac, "00:1A:2B:3C:4D:5F");
    mac = "kept";
    EXPECT_FALSE(mac_dev_exist("eth2", mac));
    // the host's loopback is no interface of the board
    EXPECT_FALSE(mac_dev_exist("lo", mac));
    EXPECT_FALSE(mac_dev_exist("../../etc/passwd", mac));
    EXPECT_EQ(mac, "kept");
    // An interface the board lacks is no failure; a fact it cannot read is.
    EXPECT_EQ(count_captured("lo: Get Local MAC Fail!"), 0u);
    EXPECT_EQ(count_captured("eth2: Get Local MAC Fail!"), 1u);
}
