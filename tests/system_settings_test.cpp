// The system settings page: (stored fixture, arguments) -> (stored values,
// reply, services called in order, shell and host-name journals),
// set_port_if_free, and no secret in the log.
#include "system_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "log.h"
#include "log_capture.h"
#include "services_recorder.h"
#include "settings_values.h"
#include "shell.h"

namespace {

using strings = std::vector<std::string>;
// Feeds argument sets to set_system_settings() and compares what it leaves behind: the global
// settings, the reply, the recorded service calls and the shell and host-name journals. These are
// global state, so a row is valid only after fresh() has reset them, its fixture has been applied
// and the recorder cleared, in that order. The table test covers the rules for single arguments
// and the order in which services are restarted; the tests after it read the saved files, search
// the log for secrets and call the port helper directly.
const std::string M = SECRET_MASK;

// One row is one page request. The fields are filled by position, so their order here is the order
// in the table; a row that ends early leaves "more" empty.
struct page_case {
    // Shown through SCOPED_TRACE in each failure message, and the only way to tell which row
    // failed, as all rows share the same check lines.
    const char* name;
    // May be nullptr when the state left by fresh() is enough. It is stored as a function because
    // it has to run after the reset, not while the table is being built.
    std::function<void()> fixture;  // on top of the defaults
    http_args args;
    // Keyed by stored name, which can differ from the argument name: the argument "ip" is checked
    // as "ip0" and "rtsp_g711" as "g0_rtsp_g711". The value "=" is used where an argument must be
    // refused and the setting keeps what it held before the call.
    stored_values stored;  // after the page
    // "failed" speaks of the login change only. Rows with a wrong old password still expect
    // save_config and the other arguments stored.
    std::string reply;
    // Compared whole and in order, so an unexpected extra restart fails a row just as a missing
    // one does. Most services follow save_config, but the address pool and the no-audio policy are
    // expected before it.
    strings calls;
    strings shell;  // after save_config's "sync"
    // For what the stored values do not cover, such as fields held only in memory, the MAC address
    // or the host-name journal. It runs last in a row, after the page call.
    std::function<void()> more;  // memory-only fields and other journals
};

// What clear_wifi runs (tmp_dir() is read only once BOX_ROOT is set).
strings clear_wifi_commands() {
    // Compared text for text and in this order with the shell journal. The interface name is
    // written out, so the rows using this list rely on the default Wi-Fi interface being wlan0.
    return {"ps | grep 'udhcpc -i wlan0 ' | grep -v 'grep'", "killall udhcpd", "killall hostapd",
            "killall wpa_supplicant", "rm " + tmp_dir() + "wlan0_dhcp_ip", "ifconfig wlan0 down"};
}

// Creates the directory for the saved configuration and keeps the log quiet while many requests
// run. The reset is not part of SetUp because the table test needs it once per row, not once per
// test.
class SystemSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is not checked, so a directory left by an earlier test does no harm.
        mkdir((test_box_root() + "/box").c_str(), 0755);
        set_log_level(LOG_ERROR);
    }
    // The log level is global to the process, so it is put back for the tests that follow.
    void TearDown() override { set_log_level(LOG_INFO); }

    // Gives every row the same starting point. Without it a value stored by one row would decide
    // the outcome of the next, for example whether a port is free or a service counts as changed.
    static void fresh() {
        default_config();
        // Without an adapter or a cellular module the page ignores those arguments. Rows that test
        // them set the flag in their own fixture.
        g_sys.wifi_dev_exist = 0;
        g_sys.g4_dev_exist = 0;
        // Mode 0 selects the built-in responder; the rows for the library set 1 or 2.
        g_sys.onvif_mode = 0;
        // The rows that give a right old password, and those that expect the login unchanged,
        // depend on this exact value.
        g_sys.html_password = "cujeg";
        // The row with a refused host name of 128 characters expects to find this name again.
        g_sys.hostname = "encoder";
        // Both journals grow across calls and are compared whole, so entries of the previous row
        // would fail the next.
        shell_clear_journal();
        device::sim::hostname().reset();
    }
    services_recorder recorder;
};

// Walks one table through the page. Rows are independent of each other, so a new rule can be added
// as a new row at any place.
TEST_F(SystemSettings, ArgumentTable) {
    // The fixtures and extra checks run later than this line, but they capture a reference to the
    // global settings, so they see the state after each reset.
    sys_par& s = g_sys;
    const std::string S = "save_config";
    // Many rows pin the edge of a range. A TTL of 0 becomes 1 and 300 becomes 128; a speed of 50
    // becomes 100 while 101 becomes 1000; port 0 and port 65536 are refused and leave the old
    // port. Note the two ways of handling bad input: some numbers are replaced by a usable one,
    // others are dropped, and the reply is "succeed" in both cases.
    const std::vector<page_case> cases = {
        // plain port switches: one stays enabled
        {"only port 1 on: it stays", [&] { s.http_port1_enable = 1, s.http_port2_enable = 0; },
         {{"http_port1_enable", "0"}}, {{"http_port1_enable", "1"}}, "succeed", {S}, {}},
        {"both on: port 1 off", [&] { s.http_port1_enable = 1, s.http_port2_enable = 1; },
         {{"http_port1_enable", "0"}}, {{"http_port1_enable", "0"}}, "succeed", {S}, {}},
        {"2 is not 1", [&] { s.http_port2_enable = 0; }, {{"http_port2_enable", "2"}}, {{"http_port2_enable", "0"}},
         "succeed", {S}, {}},
        {"HTTPS on with both ports off takes port 1",
         [&] { s.https_enable = 0, s.https_port1_enable = 0, s.https_port2_enable = 0; }, {{"https_enable", "1"}},
         {{"https_enable", "1"}, {"https_port1_enable", "1"}, {"https_port2_enable", "0"}}, "succeed", {S}, {}},
        {"HTTPS port stays while HTTPS is on alone",
         [&] { s.https_enable = 1, s.https_port1_enable = 1, s.https_port2_enable = 0; },
         {{"https_port1_enable", "0"}}, {{"https_port1_enable", "1"}}, "succeed", {S}, {}},
        {"HTTPS port off once HTTPS is off", [&] { s.https_port1_enable = 1, s.https_port2_enable = 0; },
         {{"https_enable", "0"}, {"https_port1_enable", "0"}}, {{"https_port1_enable", "0"}}, "succeed", {S}, {}},
        // port clashes
        {"port of another service refused", nullptr, {{"http_port1", "554"}},
         {{"http_port1", "="}}, "succeed", {S}, {}},
        {"fixed system ports refused", nullptr, {{"http_port1", "22"}, {"http_port2", "445"}, {"rtmp_port", "139"}},
         {{"http_port1", "="}, {"http_port2", "="}, {"rtmp_port", "="}}, "succeed", {S}, {}},
        {"free port stored, 0 and 65536 refused", nullptr,
         {{"http_port2", "8081"}, {"sadp_port", "0"}, {"onvif_port", "65536"}},
         {{"http_port2", "8081"}, {"sadp_port", "="}, {"onvif_port", "="}}, "succeed", {S}, {}},
        // ONVIF: the library restarts whenever it ran or is to run; the built-in
        // responder's discovery starts when that responder is switched on
        {"ONVIF port with the built-in responder", nullptr, {{"onvif_port", "8898"}}, {{"onvif_port", "8898"}},
         "succeed", {S}, {}},
        {"ONVIF port in library mode", [&] { s.onvif_mode = 1; }, {{"onvif_port", "8898"}},
         {{"onvif_port", "8898"}}, "succeed", {S, "restart_onvif_service"}, {}},
        {"ONVIF unchanged in library mode", [&] { s.onvif_mode = 1, s.onvif_enable = 1; },
         {{"onvif_enable", "1"}}, {}, "succeed", {S}, {}},
        {"library switched off", [&] { s.onvif_mode = 2, s.onvif_enable = 1; }, {{"onvif_enable", "0"}},
         {{"onvif_enable", "0"}}, "succeed", {S, "restart_onvif_service"}, {}},
        {"library switched on", [&] { s.onvif_mode = 2, s.onvif_enable = 0; }, {{"onvif_enable", "1"}},
         {{"onvif_enable", "1"}}, "succeed", {S, "restart_onvif_service"}, {}},
        {"built-in responder switched on", [&] { s.onvif_enable = 0; }, {{"onvif_enable", "1"}},
         {{"onvif_enable", "1"}}, "succeed", {S, "start_discover_respond"}, {}},
        {"library port while ONVIF is off", [&] { s.onvif_mode = 1, s.onvif_enable = 0; }, {{"onvif_port", "8898"}},
         {{"onvif_port", "8898"}}, "succeed", {S}, {}},
        {"virtual addresses rebuild the pool", nullptr, {{"onvif_virtual_address_enable", "1"}},
         {{"onvif_virtual_address_enable", "1"}}, "succeed", {"generate_onvif_address_pool", S}, {}},
        {"virtual addresses off", [&] { s.onvif_virtual_address_enable = 1; },
         {{"onvif_virtual_address_enable", "5"}}, {{"onvif_virtual_address_enable", "0"}}, "succeed", {S}, {}},
        // proxy
        {"proxy host 0 clears", [&] { s.socks5_proxy_host = "p.example.com"; }, {{"socks5_proxy_host", "0"}},
         {{"socks5_proxy_host", ""}}, "succeed", {S}, {}},
        {"proxy host with a shell character refused", nullptr, {{"socks5_proxy_host", "p.example.com;reboot"}},
         {{"socks5_proxy_host", "="}}, "succeed", {S}, {}},
        {"proxy host", nullptr, {{"socks5_proxy_host", "10.0.0.9"}, {"socks5_proxy_port", "1080"}},
         {{"socks5_proxy_host", "10.0.0.9"}, {"socks5_proxy_port", "1080"}}, "succeed", {S}, {}},
        {"proxy user of 256 characters refused", nullptr, {{"socks5_proxy_user", std::string(256, 'u')}},
         {{"socks5_proxy_user", "="}}, "succeed", {S}, {}},
        // secrets: the mask keeps the stored value, "0" clears
        {"masks come back", [&] { s.https_private_pass = "keypass", s.socks5_proxy_pass = "proxypass"; },
         {{"https_private_pass", M}, {"socks5_proxy_pass", M}},
         {{"https_private_pass", "keypass"}, {"socks5_proxy_pass", "proxypass"}}, "succeed", {S}, {}},
        {"0 clears the key pass phrase", [&] { s.https_private_pass = "keypass"; }, {{"https_private_pass", "0"}},
         {{"https_private_pass", ""}}, "succeed", {S}, {}},
        // transport and diagnostics normalisation
        {"numbers normalised", nullptr,
         {{"udp_ttl", "0"}, {"udp_sock_buf_size", "0"}, {"rtsp_udp_sock_buf_size", "99999999"},
          {"trtc_log_level", "9"}, {"alirtc_log_level", "2"}, {"eth_speed", "50"}, {"ts_over_rtsp", "4"}},
         {{"udp_ttl", "1"}, {"udp_sock_buf_size", "1048576"}, {"rtsp_udp_sock_buf_size", "20971520"},
          {"trtc_log_level", "5"}, {"alirtc_log_level", "7"}, {"eth_speed", "100"}, {"ts_over_rtsp", "1"}},
         "succeed", {S}, {}},
        {"TTL above 255, speed above 100", nullptr, {{"udp_ttl", "300"}, {"eth_speed", "101"}},
         {{"udp_ttl", "128"}, {"eth_speed", "1000"}}, "succeed", {S}, {}},
        {"memory-only fields clamped", nullptr,
         {{"strong_cbr_mux_max_delay_us", "1"}, {"strong_cbr_cpb_size_90k", "999999"}, {"debug_off_stream", "3"},
          {"edid_index2", "4"}},
         {{"edid_index2", "4"}}, "succeed", {S}, {},
         [&] {
             // The row sends 1, below the lower bound, and gets the bound itself.
             EXPECT_EQ(s.strong_cbr_mux_max_delay_us, 50000u);
             // Here the upper bound applies: 999999 is cut to 270000.
             EXPECT_EQ(s.strong_cbr_cpb_size_90k, 270000u);
             // A switch rather than a number: 3 is stored as 1.
             EXPECT_EQ(s.debug_off_stream, 1u);
         }},
        {"no-audio reboot policy when its truth changes", [&] { s.noaudio_reboot = 0; },
         {{"noaudio_reboot", "2"}}, {{"noaudio_reboot", "2"}}, "succeed", {"ApplyNoAudioRebootPolicy(0)", S}, {}},
        {"no-audio reboot from 2 to 1: no policy call", [&] { s.noaudio_reboot = 2; }, {{"noaudio_reboot", "1"}},
         {{"noaudio_reboot", "1"}}, "succeed", {S}, {}},
        {"G.711 switches of group 0", nullptr, {{"rtsp_g711", "9"}, {"audio_left_right", "3"}},
         {{"g0_rtsp_g711", "1"}, {"g0_audio_left_right", "3"}, {"g1_rtsp_g711", "="}}, "succeed", {S}, {}},
        // login, language, names
        {"wrong old password: failed, the rest saved", nullptr,
         {{"old_password", "nope"}, {"html_password", "newpass"}, {"hostname", "-My_Host--01-"}},
         {{"html_password", "cujeg"}, {"hostname", "MyHost-01"}}, "failed", {S, "reload_mdns"}, {},
         [] { EXPECT_EQ(device::sim::hostname().journal(), strings{"set_hostname MyHost-01"}); }},
        {"right old password", nullptr, {{"old_password", "cujeg"}, {"html_password", "newpass"}},
         {{"html_password", "newpass"}}, "succeed", {S}, {}},
        {"new password without the old one: failed", nullptr, {{"html_password", "newpass"}},
         {{"html_password", "cujeg"}}, "failed", {S}, {}},
        {"stored password or its mask sent back without the old one: no change", nullptr,
         {{"html_password", M}, {"html_username", "admin"}}, {{"html_password", "cujeg"}}, "succeed", {S}, {}},
        {"the mask as old password is no password", nullptr, {{"old_password", M}, {"html_password", "x"}},
         {{"html_password", "cujeg"}}, "failed", {S}, {}},
        {"empty user name refused", nullptr, {{"html_username", ""}}, {{"html_username", "="}}, "succeed", {S}, {}},
        {"new user name without the old password: failed", nullptr, {{"html_username", "root"}},
         {{"html_username", "admin"}}, "failed", {S}, {}},
        {"new user name with a wrong old password: failed", nullptr,
         {{"html_username", "root"}, {"old_password", "nope"}}, {{"html_username", "admin"}}, "failed", {S}, {}},
        {"new user name and password with the old password", nullptr,
         {{"html_username", "root"}, {"old_password", "cujeg"}, {"html_password", "newpass"}},
         {{"html_username", "root"}, {"html_password", "newpass"}}, "succeed", {S}, {}},
        {"same host name: nothing reloaded", nullptr, {{"hostname", "en-coder"}, {"dev_type", std::string(64, 'd')}},
         {{"hostname", "en-coder"}, {"dev_type", "="}}, "succeed", {S, "reload_mdns"}, {}},
        {"host name of other characters: empty, never set on the system", nullptr, {{"hostname", "_#_"}},
         {{"hostname", ""}}, "succeed", {S, "reload_mdns"}, {},
         [] { EXPECT_TRUE(device::sim::hostname().journal().empty()); }},
        {"host name of 128 characters refused", nullptr, {{"hostname", std::string(128, 'h')}},
         {{"hostname", "encoder"}}, "succeed", {S}, {}},
        {"language", nullptr, {{"language", "klingon"}}, {{"language", "="}}, "succeed", {S}, {}},
        // LAN ports
        {"LAN port 0", nullptr,
         {{"ip", "10.1.2.3"}, {"netmask", "255.255.0.0"}, {"gateway", "10.1.0.256"}, {"mac", "00-11-22-aa-BB-cc"},
          {"ipv6", "fd00::5"}, {"ipv6_prefix_len", "129"}, {"ipv6_gateway", "1:2:3:4:5:6::1:2:3:4:5:6"},
          {"dhcp_enable", "7"}},
         {{"ip0", "10.1.2.3"}, {"netmask0", "255.255.0.0"}, {"gateway0", "="},
          {"ipv60", "fd00::5"}, {"ipv6_prefix_len0", "="}, {"ipv6_gateway0", "="}, {"dhcp_enable0", "1"}},
         "succeed", {S}, {}, [&] { EXPECT_EQ(s.lan[0].mac.get(), "00-11-22-aa-BB-cc"); }},
        {"0 clears port 0's IPv6, not port 1's", [&] { s.lan[0].ipv6 = "fd00::1", s.lan[1].ipv6 = "fd00::2"; },
         {{"ipv6", "0"}, {"ip61", "0"}, {"ip6_subnet_size1", "64"}, {"mac1", "00:11:22:33:44"}},
         {{"ipv60", ""}, {"ipv61", "fd00::2"}, {"ipv6_prefix_len1", "64"}}, "succeed", {S}, {},
         [&] { EXPECT_EQ(s.lan[1].mac.get(), ""); }},
        {"line breaks refused", nullptr, {{"dev_type", "a\nb"}, {"nat_addr", "x\r"}},
         {{"dev_type", "="}, {"nat_addr", "="}}, "succeed", {S}, {}},
        {"one-character NAT address stores the empty text", [&] { s.nat_addr = "1.2.3.4"; }, {{"nat_addr", "x"}},
         {{"nat_addr", ""}}, "succeed", {S}, {}},
        // cellular: only with a module
        {"no module: cellular ignored", nullptr, {{"g4_apn", "internet"}}, {{"g4_apn", "="}}, "succeed", {S}, {}},
        {"cellular with a module", [&] { s.g4_dev_exist = 1, s.g4_password = "old"; },
         {{"g4_apn", "internet"}, {"g4_username", "u"}, {"g4_password", M}, {"g4_simcard_id", "2"}},
         {{"g4_apn", "internet"}, {"g4_username", "u"}, {"g4_password", "old"}, {"g4_simcard_id", "="}},
         "succeed", {S}, {}},
        {"no cellular user: password cleared", [&] { s.g4_dev_exist = 1, s.g4_username = "u", s.g4_password = "p"; },
         {{"g4_username", "0"}, {"g4_password", "new"}}, {{"g4_username", ""}, {"g4_password", ""}}, "succeed", {S},
         {}},
        // Wi-Fi: only with an adapter; changes restart it
        {"no adapter: Wi-Fi ignored", nullptr, {{"wifi_enable", "1"}, {"wifi_hostap_essid", "ap"}},
         {{"wifi_hostap_essid", "="}}, "succeed", {S}, {}},
        {"access point pass phrase of 7 characters refused", [&] { s.wifi_dev_exist = 1; },
         {{"wifi_hostap_psk", "1234567"}}, {{"wifi_hostap_psk", "="}}, "succeed", {S}, {}},
        {"access point settings restart Wi-Fi", [&] { s.wifi_dev_exist = 1; },
         {{"wifi_hostap_psk", "12345678"}, {"wifi_hostap_channel", "162"}},
         {{"wifi_hostap_psk", "12345678"}, {"wifi_hostap_channel", "="}}, "succeed", {S, "clear_wifi", "start_wifi_manager"}, clear_wifi_commands()},
        {"the mask keeps the access point pass phrase", [&] { s.wifi_dev_exist = 1, s.wifi_hostap_psk = "secret99"; },
         {{"wifi_hostap_psk", M}}, {{"wifi_hostap_psk", "secret99"}}, "succeed", {S}, {}},
        {"same values: no restart", [&] { s.wifi_dev_exist = 1, s.wifi_enable = 1; },
         {{"wifi_enable", "3"}, {"wifi_index", "0"}}, {{"wifi_enable", "1"}}, "succeed", {S}, {}},
        {"entry 2 without a network name is deleted",
         [&] { s.wifi_dev_exist = 1, s.ap[2].essid = "home", s.ap[2].psk = "pw"; }, {{"wifi_index", "2"}},
         {{"ap2_essid", ""}, {"ap2_psk", ""}}, "succeed", {S, "clear_wifi", "start_wifi_manager"},
         clear_wifi_commands()},
        {"empty entry 2 deleted: no restart", [&] { s.wifi_dev_exist = 1; }, {{"wifi_index", "2"}}, {}, "succeed",
         {S}, {}},
        {"entry 0 is never deleted", [&] { s.wifi_dev_exist = 1, s.ap[0].essid = "home"; }, {{"wifi_index", "0"}},
         {{"ap0_essid", "home"}}, "succeed", {S}, {}},
        {"index out of range selects entry 0",
         [&] { s.wifi_dev_exist = 1, s.ap[0].essid = "home", s.ap[0].psk = "pw"; },
         {{"wifi_index", "5"}, {"wifi_essid", "home"}},
         {{"ap0_essid", "home"}, {"ap0_psk", ""}}, "succeed", {S}, {}},  // clearing alone is no change
        {"network of entry 1 with its pass phrase and address", [&] { s.wifi_dev_exist = 1; },
         {{"wifi_index", "1"}, {"wifi_essid", "office"}, {"wifi_psk", "pass1234"}, {"wifi_ip", "192.168.5.9"},
          {"wifi_bssid", "aa:bb:cc:dd:ee:ff"}},
         {{"ap1_essid", "office"}, {"ap1_psk", "pass1234"}, {"ap1_ip", "192.168.5.9"},
          {"ap1_bssid", "aa:bb:cc:dd:ee:ff"}, {"ap0_essid", "="}},
         "succeed", {S, "clear_wifi", "start_wifi_manager"}, clear_wifi_commands()},
        // every restart, in order
        {"apply order", [&] { s.wifi_dev_exist = 1, s.onvif_mode = 2; },
         {{"onvif_port", "8898"}, {"hostname", "cam"}, {"wifi_hostap_essid", "x"}},
         {{"hostname", "cam"}}, "succeed", {S, "reload_mdns", "clear_wifi", "start_wifi_manager", "restart_onvif_service"}, clear_wifi_commands()},
    };
    for (const auto& c : cases) {
        // Lives to the end of the loop body, so it labels the failures of this row only.
        SCOPED_TRACE(c.name);
        // Reset first, then the fixture; the other way round would wipe the row's preparation.
        fresh();
        if (c.fixture) c.fixture();
        // Built after the fixture and before the page call, the only moment at which the values
        // that must stay unchanged can still be seen.
        const stored_check stored(c.stored);
        // Drops the calls of the previous row, as one recorder serves the whole table.
        recorder.clear();
        EXPECT_EQ(set_system_settings(c.args), c.reply);
        // EXPECT is used rather than ASSERT in this loop, so one wrong row does not hide the
        // results of the rows after it.
        stored.verify();
        EXPECT_EQ(recorder.calls(), c.calls);
        strings shell = c.shell;
        // Every row expects save_config, and its command comes ahead of those of a Wi-Fi restart
        // because the settings are saved before services are touched. A restart row therefore
        // expects "sync" followed by the clear_wifi list.
        shell.insert(shell.begin(), "sync");  // save_config's
        EXPECT_EQ(shell_journal(), shell);
        if (c.more) c.more();
    }
}

// Checks the files rather than memory. A wrong old password keeps the login but must not stop the
// host name of the same request from being saved.
TEST_F(SystemSettings, SavedToBoxIni) {
    fresh();
    set_system_settings({{"old_password", "wrong"}, {"html_password", "x"}, {"hostname", "-My_Host--01-"}});
    const std::string ini = read_text_file(config_dir() + "box.ini");
    // The line feeds on both sides match a complete line, so neither a longer key with the same
    // ending nor a longer value can pass. The name is stored cleaned: underscores go, the double
    // hyphen becomes one, and hyphens at either end are cut, which turns "-My_Host--01-" into
    // "MyHost-01".
    EXPECT_NE(ini.find("\nhostname:MyHost-01\n"), std::string::npos);
    EXPECT_NE(ini.find("\nhtml_password:cujeg\n"), std::string::npos);
    // The whole file is compared: the cleaned name, one line feed and nothing else.
    EXPECT_EQ(read_text_file(test_box_root() + "/etc/hostname"), "MyHost-01\n");
}

// Sends a different recognisable text in each secret field, so a failure names the field that
// leaked through the line it prints.
TEST_F(SystemSettings, NoSecretInTheLog) {
    fresh();
    // With these two flags at 0 the page would ignore the Wi-Fi and cellular arguments, and their
    // secrets would never reach the code under test.
    g_sys.wifi_dev_exist = 1;
    g_sys.g4_dev_exist = 1;
    // Debug level lets the most talkative messages through; at the fixture's error level the
    // search would have little to look at.
    set_log_level(LOG_DEBUG);
    capture_log();
    // The old password is wrong on purpose of the case, so the refused login path is covered as
    // well. The cellular user name has to be present, because without a user the cellular password
    // is cleared instead of stored.
    set_system_settings({{"old_password", "OldSecret1"}, {"html_password", "NewSecret2"}, {"hostname", "h"},
                         {"wifi_hostap_psk", "ApSecret33"}, {"wifi_essid", "n"}, {"wifi_psk", "StaSecret4"},
                         {"g4_username", "u"}, {"g4_password", "CellSecret5"}, {"https_private_pass", "KeySecret6"},
                         {"socks5_proxy_pass", "ProxySecret7"}});
    set_log_level(LOG_ERROR);
    const strings lines = captured_lines();
    // Guards the loop below, which would pass without checking anything if no line had been
    // captured.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines)
        for (const char* secret : {"OldSecret1", "NewSecret2", "ApSecret33", "StaSecret4", "CellSecret5",
                                   "KeySecret6", "ProxySecret7"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Calls the helper without the page. A refusal is silent: the function leaves the referenced port
// as it was, so each step compares the port with its previous value.
TEST(SystemSettingsHelpers, SetPortIfFree) {
    default_config();
    // A reference to the real setting, since the helper writes through its first argument and
    // checks the number against the other configured ports.
    uint32_t& port = g_sys.http_port2;
    port = 81;
    // Taken by another setting in the default configuration, so 81 has to stay.
    set_port_if_free(port, 8554, "http_port2");  // the second RTSP port
    EXPECT_EQ(port, 81u);
    // Refused although no setting uses it, as the fixed system ports are barred too.
    set_port_if_free(port, 23, "http_port2");  // telnet
    EXPECT_EQ(port, 81u);
    set_port_if_free(port, 4294967377LL, "http_port2");  // 81 + 2^32
    EXPECT_EQ(port, 81u);
    // The counter-check: a port that is in range and unused is stored, so the refusals above do
    // not come from a helper that never writes.
    set_port_if_free(port, 8181, "http_port2");
    EXPECT_EQ(port, 8181u);
}

}  // namespace
