// The supplicant and access point files made from the settings, and the
// commands that bring the station's address or the access point up (only
// journalled here).
#include "wifi_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/hostap_files.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log_capture.h"
#include "route_manager.h"
#include "shell.h"

namespace {

using lines = std::vector<std::string>;

// Uses `lstat`, so a symbolic link is reported as a link and not as the file it points to; the
// check that a link was replaced depends on this. A missing path gives 0, which matches no file
// type.
mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Gives each test default settings with a Wi-Fi station enabled on wlan0, an empty command journal
// and no `ip_tables_names` file, so NAT commands appear only in a test that creates the file
// itself. The settings are global, so without this reset one test's profiles would carry over into
// the next.
class WifiConfig : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.wifi_ifname = "wlan0";
        g_sys.wifi_dev_exist = g_sys.wifi_enable = 1;
        g_sys.wifi_ap_mode = 0;
        g_sys.wifi_index = 0;
        unlink(box_path("/proc/net/ip_tables_names").c_str());
        shell_clear_script();
        shell_clear_journal();
        capture_log("wifi_config");
    }
    static std::string conf() { return tmp_dir() + "wpa_supplicant.conf"; }
    static std::string ini() { return tmp_dir() + "hostapd.ini"; }
};

// The line that heads the supplicant file, and its whole content when no profile is usable.
const std::string k_control = "ctrl_interface=/var/run/wpa_supplicant\n";

} // namespace

TEST(WifiConfigText, NetworkBlocks) {
    // The two longest accepted keys: 63 characters are still a pass phrase and are written in
    // quotes, while 64 hex digits are a raw key and are written without them.
    const std::string psk63(63, 'p'), hex64 = std::string(32, 'a') + std::string(32, '9');
    struct row {
        std::string ssid, psk, bssid;
        std::string block; // empty: refused
    };
    // The rows pin these rules. An SSID has at most 32 bytes; one with quotes, backslashes,
    // control characters or non-ASCII bytes is written as bare hex, so a\b becomes 615c62 and
    // cannot break out of its line. A pass phrase has no such escape and is refused instead. The
    // BSSID is used only for a name that is not UTF-8 and has a pass phrase; an open network or a
    // valid UTF-8 name keeps its hex SSID.
    const row cases[] = {
        {"Office", "", "", "network={\nssid=\"Office\"\nkey_mgmt=NONE\n}\n"},
        {"Office", "12345678", "", "network={\nssid=\"Office\"\nscan_ssid=1\npsk=\"12345678\"\n}\n"},
        {"Office", "1234567", "", ""}, // 7 characters: refused, not opened
        {"Office", psk63, "", "network={\nssid=\"Office\"\nscan_ssid=1\npsk=\"" + psk63 + "\"\n}\n"},
        {"Office", hex64, "", "network={\nssid=\"Office\"\nscan_ssid=1\npsk=" + hex64 + "\n}\n"},
        {"Office", std::string(63, 'a') + "g", "", ""}, // 64 characters but not hex
        {"Office", psk63 + "pp", "", ""},
        {"Office", "pass\"word", "", ""},
        {"Office", "password\r\n}\nnetwork={", "", ""},
        {"Office", "pass\xc3\xa9word", "", ""},
        {"Say \"hi\"", "12345678", "", "network={\nssid=5361792022686922\nscan_ssid=1\npsk=\"12345678\"\n}\n"},
        {"a\\b", "", "", "network={\nssid=615c62\nkey_mgmt=NONE\n}\n"},
        {"Lab\r\nnetwork={", "12345678", "",
         "network={\nssid=4c61620d0a6e6574776f726b3d7b\nscan_ssid=1\npsk=\"12345678\"\n}\n"},
        {"a\\x41", "", "", "network={\nssid=615c783431\nkey_mgmt=NONE\n}\n"},
        // Not UTF-8: named by its BSSID when it has one, else by the hex SSID.
        {"Caf\xe9", "12345678", "14:cc:20:5a:91:02",
         "network={\nbssid=14:cc:20:5a:91:02\nscan_ssid=1\npsk=\"12345678\"\n}\n"},
        {"Caf\xe9", "12345678", "", "network={\nssid=436166e9\nscan_ssid=1\npsk=\"12345678\"\n}\n"},
        {"Caf\xe9", "12345678", "14:cc:20:5a:91:02\nnetwork={", ""},
        {"Caf\xe9", "", "14:cc:20:5a:91:02", "network={\nssid=436166e9\nkey_mgmt=NONE\n}\n"},
        {"Caf\xc3\xa9", "12345678", "14:cc:20:5a:91:02",
         "network={\nssid=436166c3a9\nscan_ssid=1\npsk=\"12345678\"\n}\n"},
        {std::string(32, 's'), "", "", "network={\nssid=\"" + std::string(32, 's') + "\"\nkey_mgmt=NONE\n}\n"},
        {std::string(33, 's'), "", "", ""},
    };
    for (const row& c : cases) {
        // The marker shows that a refusal leaves the output string alone. The function returns
        // null on success and the reason otherwise.
        std::string block = "untouched";
        const char* why = wpa_network_block(c.ssid, c.psk, c.bssid, block);
        if (!c.block.empty()) {
            EXPECT_EQ(why, nullptr) << c.ssid << " / " << c.psk;
            EXPECT_EQ(block, c.block) << c.ssid << " / " << c.psk;
        } else {
            EXPECT_NE(why, nullptr) << c.ssid << " / " << c.psk;
            EXPECT_EQ(block, "untouched");
        }
    }
}

TEST_F(WifiConfig, SupplicantFileFromTheProfiles) {
    // Three empty profiles: the control line alone (no open catch-all).
    EXPECT_EQ(wpa_supplicant_text(), k_control);

    // Only the middle profile is filled: the empty ones around it add no block. The pass phrase
    // has exactly 8 characters, the shortest length accepted, and contains a space.
    g_sys.ap[1].essid = "Office";
    g_sys.ap[1].psk = "8 chars!";
    EXPECT_EQ(wpa_supplicant_text(), k_control + "network={\nssid=\"Office\"\nscan_ssid=1\npsk=\"8 chars!\"\n}\n");

    // A refused profile is left out and named by number, never with its
    // pass phrase; the others stay.
    g_sys.ap[0].essid = "Lab";
    // Seven characters, one too short.
    g_sys.ap[0].psk = "secr3t!";
    g_sys.ap[2].essid = "Cafe";
    EXPECT_EQ(wpa_supplicant_text(), k_control + "network={\nssid=\"Office\"\nscan_ssid=1\npsk=\"8 chars!\"\n}\n" +
                                         "network={\nssid=\"Cafe\"\nkey_mgmt=NONE\n}\n");
    EXPECT_EQ(count_captured("wifi profile 0 left out: pass phrase shorter than 8 characters"), 1u);
    EXPECT_EQ(count_captured("secr3t!"), 0u);

    // The file: atomic, owner only, a link in its place replaced, not followed.
    const std::string victim = tmp_dir() + "victim";
    write_text_file(victim, "keep");
    unlink(conf().c_str());
    // The target already exists as a link to another file. Writing through it would overwrite
    // "keep"; putting a new file in its place leaves the victim untouched.
    ASSERT_EQ(symlink(victim.c_str(), conf().c_str()), 0);
    shell_clear_journal();
    config_wifi_wpa();
    EXPECT_EQ(read_text_file(victim), "keep");
    EXPECT_TRUE(S_ISREG(mode_of(conf())));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone, because the file holds pass phrases.
    EXPECT_EQ(mode_of(conf()) & 0777, 0600u);
    EXPECT_EQ(read_text_file(conf()), wpa_supplicant_text());
    // The interface is brought up before the supplicant starts on it, and the supplicant is given
    // the file that was just written.
    EXPECT_EQ(shell_journal(),
              (lines{"ifconfig wlan0 up", "./wpa_supplicant -Dnl80211 -iwlan0 -c " + conf() + " -d -B"}));

    // Wi-Fi off: nothing.
    g_sys.wifi_enable = 0;
    shell_clear_journal();
    config_wifi_wpa();
    EXPECT_EQ(shell_journal(), lines{});
}

TEST_F(WifiConfig, ProfileAddressOfTheJoinedNetwork) {
    int discover = 0;
    // The callback holds a reference to the local counter, so the default calls have to be put
    // back before this test returns.
    route_manager_calls_get().restart_discover_respond = [&] { ++discover; };
    g_sys.onvif_mode = 0;
    g_sys.ap[0].essid = "Office";
    g_sys.ap[0].dhcp_enable = 1;
    g_sys.ap[1].essid = "Caf\xc3\xa9";
    g_sys.ap[1].dhcp_enable = 0;
    g_sys.ap[1].ip = "192.168.3.41";
    g_sys.ap[1].netmask = "255.255.255.0";

    // Static profile, matched by the decoded name: address, then a refresh
    // that runs in full.
    capture_log("");
    // The name arrives with its non-ASCII bytes as escape text: the C++ literal holds a backslash,
    // an x and two hex digits for each byte. Decoded, they are the two bytes stored in profile 1,
    // so the profile is found.
    config_wifi_ip("Caf\\xc3\\xa9");
    EXPECT_EQ(g_sys.wifi_index.load(), 1u);
    EXPECT_EQ(shell_journal(), lines{"ifconfig wlan0 192.168.3.41 netmask 255.255.255.0\n"});
    EXPECT_EQ(count_captured("ifconfig wlan0 192.168.3.41 netmask 255.255.255.0"), 1u);
    // Runs the refresh that the address change asked for; the counter shows that it got as far as
    // restarting discovery.
    adaptor_update();
    EXPECT_EQ(discover, 1);

    // DHCP profile: the profile's address too, then a DHCP client.
    shell_clear_journal();
    config_wifi_ip("Office");
    EXPECT_EQ(g_sys.wifi_index.load(), 0u);
    lines seen = shell_journal();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "ifconfig wlan0 192.168.0.168 netmask 255.255.255.0\n");
    // `find` returning 0 means the command starts with this text; the arguments after it are left
    // open.
    EXPECT_EQ(seen[1].find("udhcpc -i wlan0 -s " + runtime_dir() + "udhcpc.script "), 0u) << seen[1];

    // An address that is no address stays out of the command line.
    g_sys.ap[0].ip = "1.2.3.4;reboot";
    // Only the `ifconfig` command is dropped, as its address would reach a shell; the DHCP client
    // still starts, so one command remains.
    shell_clear_journal();
    config_wifi_ip("Office");
    seen = shell_journal();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].compare(0, 15, "udhcpc -i wlan0"), 0);

    // No profile of that name: nothing.
    shell_clear_journal();
    config_wifi_ip("Elsewhere");
    EXPECT_EQ(shell_journal(), lines{});
    // Still 0 from the "Office" call before: an unknown name leaves the current profile alone.
    EXPECT_EQ(g_sys.wifi_index.load(), 0u);
    route_manager_calls_get() = route_manager_default_calls();
}

TEST_F(WifiConfig, HostapTemplate) {
    // Each value contains the placeholder of the other, so replacing one field after another over
    // the whole text would put the pass phrase into the network name.
    g_sys.wifi_hostap_essid = "Encoder %%password%%";
    g_sys.wifi_hostap_psk = "s3cret-pass %%ssid%%";
    g_sys.wifi_hostap_channel = 11;
    g_sys.wifi_hostap_hw_mode = "g";
    // Inserted values are never searched again: the name does not leak the
    // pass phrase, and the pass phrase keeps its own text.
    EXPECT_EQ(hostap_config_text("ssid=%%ssid%%\nignore=%%ssid%%\nwpa_passphrase=%%password%%\n"
                                 "channel=%%channel%%\nhw_mode=%%hw_mode%%\n%%other%%%%ssid"),
              "ssid=Encoder %%password%%\nignore=Encoder %%password%%\nwpa_passphrase=s3cret-pass %%ssid%%\n"
              "channel=11\nhw_mode=g\n%%other%%%%ssid");
    EXPECT_EQ(hostap_config_text(""), "");

    // The shipped template carries the four fields.
    const std::string tmpl = hostapd_template_text();
    // The newline put in front ties each match to the start of a line, so a commented-out field or
    // a longer key ending in the same word does not count.
    for (const char* field :
         {"ssid=%%ssid%%\n", "wpa_passphrase=%%password%%\n", "channel=%%channel%%\n", "hw_mode=%%hw_mode%%\n"})
        EXPECT_NE(tmpl.find(std::string("\n") + field), std::string::npos) << field;
    // The DHCP pool lies beside the access point's address.
    const std::string dhcp = udhcpd_conf_text("/tmp/");
    EXPECT_EQ(g_sys.wifi_ap_mode_ip.get(), "192.168.8.8");
    for (const char* line :
         {"\ninterface wlan0\n", "\nstart 192.168.8.100\n", "\nend 192.168.8.199\n", "\noption subnet 255.255.255.0\n",
          "\noption router 192.168.8.8\n", "\nlease_file /tmp/udhcpd.leases\n"})
        EXPECT_NE(dhcp.find(line), std::string::npos) << line;
}

TEST_F(WifiConfig, AccessPointStart) {
    ASSERT_EQ(sim_lay_hostap_files(runtime_dir()), 0);
    run_client("mkdir -p '" + box_path("/proc/net") + "'");
    // NAT commands are issued only when this file exists, so the test has to create it inside the
    // box.
    write_text_file(box_path("/proc/net/ip_tables_names"), "nat\n");
    g_sys.wifi_ap_mode = 1;
    g_sys.wifi_hostap_essid = "Encoder 7";
    g_sys.wifi_hostap_psk = "40962713";
    g_sys.wifi_hostap_channel = 6;
    g_sys.wifi_hostap_hw_mode = "g";
    g_sys.iptables_enable = 1;

    config_wifi_hostap();
    const std::string xt = runtime_dir() + "xtables-multi iptables -t nat ";
    // The order is part of the check: forwarding and NAT first, then the interface comes up, is
    // scanned and gets `hostapd`; the address is set after that, and the DHCP server starts last.
    EXPECT_EQ(shell_journal(),
              (lines{"sysctl -w net.ipv4.ip_forward=1", xt + "-A POSTROUTING -o eth0 -j MASQUERADE",
                     "ifconfig wlan0 up", "./iwlist wlan0 scanning | grep 'Frequency'", "./hostapd -B " + ini(),
                     "ifconfig wlan0 192.168.8.8", "udhcpd -fS " + runtime_dir() + "udhcpd.conf &"}));
    const std::string text = read_text_file(ini());
    for (const char* line : {"\nssid=Encoder 7\n", "\nwpa_passphrase=40962713\n", "\nchannel=6\n", "\nhw_mode=g\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // No placeholder may be left over: `hostapd` would take it as a literal value.
    EXPECT_EQ(text.find("%%"), std::string::npos);
    EXPECT_EQ(mode_of(ini()) & 0777, 0600u);

    // NAT not allowed: none added, but one is still removed.
    g_sys.iptables_enable = 0;
    // A value that is no plain address drops the `ifconfig` line only; `hostapd` and the DHCP
    // server still start.
    g_sys.wifi_ap_mode_ip = "192.168.8.8 up; reboot";
    shell_clear_journal();
    config_wifi_hostap();
    // Removal does not look at `iptables_enable`, so a rule added while NAT was allowed can still
    // be taken away after it is switched off. It turns forwarding off and deletes the same rule
    // with -D that was added with -A.
    clear_iptables();
    EXPECT_EQ(shell_journal(), (lines{"ifconfig wlan0 up", "./iwlist wlan0 scanning | grep 'Frequency'",
                                      "./hostapd -B " + ini(), "udhcpd -fS " + runtime_dir() + "udhcpd.conf &",
                                      "sysctl -w net.ipv4.ip_forward=0", xt + "-D POSTROUTING -o eth0 -j MASQUERADE"}));

    // No iptables in the kernel: neither on nor off.
    unlink(box_path("/proc/net/ip_tables_names").c_str());
    g_sys.iptables_enable = 1;
    shell_clear_journal();
    config_iptables();
    clear_iptables();
    EXPECT_EQ(shell_journal(), lines{});

    // A missing template gives an empty file.
    unlink((runtime_dir() + "hostapd.conf").c_str());
    // Returns 0, not -1: the settings are valid and only the template is gone. The old content
    // must not survive, or stale settings would be used.
    EXPECT_EQ(change_hostap_config(), 0);
    EXPECT_EQ(read_text_file(ini()), "");
}

TEST_F(WifiConfig, RefusedAccessPointSettingsStartNothing) {
    ASSERT_EQ(sim_lay_hostap_files(runtime_dir()), 0);
    struct row {
        const char *essid, *psk, *mode;
    };
    // One fault in each row: a line break in the name, an empty name, a 7-character pass phrase, a
    // carriage return in the pass phrase, an unsupported mode and a line break in the mode. A line
    // break would let a value add its own line to the file.
    const row cases[] = {
        {"Encoder\nwpa=0", "40962713", "g"}, {"", "40962713", "g"},        {"Encoder", "4096271", "g"},
        {"Encoder", "4096\r2713", "g"},      {"Encoder", "40962713", "n"}, {"Encoder", "40962713", "g\nwpa=0"},
    };
    for (const row& c : cases) {
        g_sys.wifi_hostap_essid = c.essid;
        g_sys.wifi_hostap_psk = c.psk;
        g_sys.wifi_hostap_hw_mode = c.mode;
        // Removed before each row so that its absence afterwards proves nothing was written.
        unlink(ini().c_str());
        clear_captured();
        shell_clear_journal();
        config_wifi_hostap();
        EXPECT_EQ(shell_journal(), lines{}) << c.essid << " " << c.mode;
        EXPECT_EQ(change_hostap_config(), -1);
        EXPECT_EQ(access(ini().c_str(), F_OK), -1);
        // The count covers both calls above, so the refusal is logged once in total. The pass
        // phrases in the table all begin with 4096, which lets the next check find any of them in
        // the log.
        EXPECT_EQ(count_captured("access point not started: "), 1u);
        EXPECT_EQ(count_captured("4096"), 0u);
    }
    for (const char* mode : {"a", "b", "g", "ad", "any"}) {
        g_sys.wifi_hostap_essid = "Encoder";
        g_sys.wifi_hostap_psk = std::string(63, 'k');
        g_sys.wifi_hostap_hw_mode = mode;
        EXPECT_EQ(hostap_settings_problem(), nullptr) << mode;
    }
    // One character over the limit: 63 passed with every mode above, 64 is refused.
    g_sys.wifi_hostap_psk = std::string(64, 'k');
    EXPECT_NE(hostap_settings_problem(), nullptr);
}
