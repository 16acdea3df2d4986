// The advanced settings page: (stored fixture, arguments) -> (stored values,
// services called in order, shell journal), the services applied while the
// arguments are read and the apply order after the save.
#include "advanced_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "services_recorder.h"
#include "settings_values.h"
#include "shell.h"
#include "tz.h"

namespace {

using strings = std::vector<std::string>;
// Sent back in place of a password or token, the mask must leave the stored secret as it is: "tok"
// and "p" survive it in the table.
const std::string M = SECRET_MASK;

// One row of ArgumentTable: a starting state, a request and the expected outcome. Both string
// lists are compared whole and in order, so an additional or missing entry fails the row.
struct page_case {
    const char* name;
    std::function<void()> fixture;  // on top of the defaults
    // May be empty: the rows with untyped frp channels send nothing and check what the page
    // corrects by itself.
    http_args args;
    // Pairs of setting name and expected text. "=" expects the value held before the page ran,
    // which is how a refused argument shows. Settings left out are not compared: the "apply order"
    // row changes four of them and lists none.
    stored_values stored;  // after the page
    strings calls;
    // Each row expects at least one "sync". The read-only root row expects a second one just
    // before the remount, the read-write row does not.
    strings shell;
    // Also used for state outside the settings, such as the TZ environment variable. Null when
    // there is nothing more to check.
    std::function<void()> more;  // memory-only fields
};

// Gives both tests a recorder of service calls and puts process-wide state back afterwards,
// because the log level and TZ outlive a single test.
class AdvancedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is ignored on purpose of repetition: a directory left by an earlier test
        // makes mkdir fail without harm.
        mkdir((test_box_root() + "/box").c_str(), 0755);
        set_log_level(LOG_ERROR);
    }
    void TearDown() override {
        set_log_level(LOG_INFO);
        // The time zone rows change the offset and the TZ variable of the whole process. The
        // offset goes back to 0 first and is then applied to the environment, so later tests do
        // not depend on this one.
        set_sys_time_zone_minutes(0);
        tz_apply_setenv();
    }
    services_recorder recorder;
};

// Bad input has different outcomes in the rows. Some values are refused and the old one stays,
// such as hls_splitter_time 21 or vo_csc_hue 101. Some are brought into range: ite_csc_y_scale 5
// is stored as 10, and a weekday mask of 255 as 127, its seven low bits. Others fall back to a
// fixed value, as onvif_mode 3 becomes 1. A refused argument does not end the request: every row
// still expects exactly one save.
TEST_F(AdvancedSettings, ArgumentTable) {
    // The fixtures and final checks work on this global object, the same one the page changes, so
    // its state carries over until default_config runs again.
    sys_par& s = g_sys;
    const std::string S = "save_config";
    // Several rows depend on how arguments combine. Valid minutes win over hours: 330 stores
    // time_zone 5, from 330 / 60, while the invalid 7 falls back to 8 hours, stored as 480
    // minutes. max_qp 30 is refused against a stored min_qp of 32 but accepted when the same
    // request brings min_qp 20. For deinterlacing only the final value counts: with 2 stored, a
    // request holding 3 under one name and 2 under the other rebuilds nothing.
    const std::vector<page_case> cases = {
        // the pipeline is rebuilt only for a new deinterlacing
        {"new deinterlacing rebuilds the pipeline", [&] { s.deinterlacing_algorithm = 1; },
         {{"deinterlacing_algorithm", "2"}}, {{"deinterlacing_algorithm", "2"}}, {S, "StopGetStream"}, {"sync"}},
        {"refused deinterlacing rebuilds nothing", [&] { s.deinterlacing_algorithm = 1; },
         {{"deinterlacing_algorithm", "7"}}, {{"deinterlacing_algorithm", "1"}}, {S}, {"sync"}},
        {"the second name wins", [&] { s.deinterlacing_algorithm = 2; },
         {{"interlaced_only_bottom", "3"}, {"deinterlacing_algorithm", "2"}}, {{"deinterlacing_algorithm", "2"}},
         {S}, {"sync"}},
        {"field to frame", nullptr, {{"field_to_frame", "5"}}, {}, {S, "StopGetStream"}, {"sync"},
         [&] { EXPECT_EQ(s.field_to_frame, 1u); }},
        {"audio only and video only together: neither", nullptr, {{"audio_only", "1"}, {"video_only", "1"}},
         {{"audio_only", "0"}, {"video_only", "0"}}, {S}, {"sync"}},
        {"muxing ranges", nullptr,
         {{"hls_splitter_time", "21"}, {"hls_buffer_number", "2"}, {"ts_once", "0"}, {"rtp_h264_packet_mode", "2"}},
         {{"hls_splitter_time", "="}, {"hls_buffer_number", "2"}, {"ts_once", "1"}, {"rtp_h264_packet_mode", "="}},
         {S}, {"sync"}},
        {"VGA adjustment at once", nullptr, {{"vga_auto_adjust", "1"}}, {}, {"vga_auto_adjust", S}, {"sync"}},
        // access and services
        {"ONVIF location 0 is the default", [&] { s.onvif_location = "x"; }, {{"onvif_location", "0"}},
         {{"onvif_location", "city/Morvale"}}, {S}, {"sync"}},
        {"ONVIF mode out of range is 1", nullptr, {{"onvif_mode", "3"}}, {{"onvif_mode", "1"}}, {S}, {"sync"}},
        {"broadcast re-addressing on", nullptr, {{"broadcast_set_ip_enable", "1"}}, {{"broadcast_set_ip_enable", "1"}},
         {S}, {"sync"}},
        {"broadcast re-addressing: only 1 is on", [&] { s.broadcast_set_ip_enable = 1; },
         {{"broadcast_set_ip_enable", "2"}}, {{"broadcast_set_ip_enable", "0"}}, {S}, {"sync"}},
        // ONVIF: every change applies at once, whichever side serves before and after
        {"ONVIF library switched off: restarted", [&] { s.onvif_mode = 1, s.onvif_enable = 1; },
         {{"onvif_enable", "0"}}, {{"onvif_enable", "0"}}, {S, "restart_onvif_service"}, {"sync"}},
        {"ONVIF library switched on: restarted", [&] { s.onvif_mode = 2, s.onvif_enable = 0; },
         {{"onvif_enable", "1"}}, {{"onvif_enable", "1"}}, {S, "restart_onvif_service"}, {"sync"}},
        {"library to built-in: library stopped, discovery on", [&] { s.onvif_mode = 1, s.onvif_enable = 1; },
         {{"onvif_mode", "0"}}, {{"onvif_mode", "0"}}, {S, "restart_onvif_service", "start_discover_respond"},
         {"sync"}},
        {"built-in to library: library started", [&] { s.onvif_mode = 0, s.onvif_enable = 1; },
         {{"onvif_mode", "2"}}, {{"onvif_mode", "2"}}, {S, "restart_onvif_service"}, {"sync"}},
        {"library mode 1 to 2: restarted", [&] { s.onvif_mode = 1, s.onvif_enable = 1; }, {{"onvif_mode", "2"}},
         {{"onvif_mode", "2"}}, {S, "restart_onvif_service"}, {"sync"}},
        {"library mode while ONVIF is off: nothing", [&] { s.onvif_mode = 1, s.onvif_enable = 0; },
         {{"onvif_mode", "2"}}, {{"onvif_mode", "2"}}, {S}, {"sync"}},
        {"built-in responder switched on: discovery on", [&] { s.onvif_mode = 0, s.onvif_enable = 0; },
         {{"onvif_enable", "1"}}, {{"onvif_enable", "1"}}, {S, "start_discover_respond"}, {"sync"}},
        {"built-in responder switched off: nothing to restart", [&] { s.onvif_mode = 0, s.onvif_enable = 1; },
         {{"onvif_enable", "0"}}, {{"onvif_enable", "0"}}, {S}, {"sync"}},
        {"ONVIF unchanged: nothing", [&] { s.onvif_mode = 1, s.onvif_enable = 1; },
         {{"onvif_enable", "1"}, {"onvif_mode", "1"}}, {}, {S}, {"sync"}},
        {"telnet with its stored value is not touched", [&] { s.telnetd_enable = 1; }, {{"telnetd_enable", "1"}},
         {}, {S}, {"sync"}},
        {"telnet and SSH at once on a new value", [&] { s.telnetd_enable = 1, s.sshd_enable = 0; },
         {{"telnetd_enable", "2"}, {"sshd_enable", "1"}, {"old_password", "cujeg"}},
         {{"telnetd_enable", "2"}, {"sshd_enable", "1"}}, {"telnetd_service", "sshd_service", S},
         {"telnetd &", runtime_dir() + "dropbear/run &", "sync"}},
        {"switches that open the device: not without the old password", [&] { s.telnetd_enable = 0; },
         {{"telnetd_enable", "1"}, {"sshd_enable", "0"}, {"http_no_auth", "1"}, {"old_password", "wrong"}},
         {{"telnetd_enable", "="}, {"sshd_enable", "="}, {"http_no_auth", "="}}, {S}, {"sync"}},
        {"mDNS switch", [&] { s.mdns_enable = 1; }, {{"mdns_enable", "0"}}, {{"mdns_enable", "0"}},
         {S, "reload_mdns"}, {"sync"}},
        // time
        {"valid time zone in minutes", nullptr, {{"time_zone_minute", "330"}, {"time_zone", "8"}},
         {{"time_zone_minute", "330"}, {"time_zone", "5"}}, {"check_sys_tz", S}, {"sync"},
         [] { EXPECT_STREQ(getenv("TZ"), format_tz_text("UTC", 330, false).c_str()); }},
        {"invalid minutes: whole hours", nullptr, {{"time_zone_minute", "7"}, {"time_zone", "8"}},
         {{"time_zone_minute", "480"}, {"time_zone", "8"}}, {"check_sys_tz", S}, {"sync"}},
        {"no valid zone: nothing applied", nullptr, {{"time_zone", "15"}}, {{"time_zone", "="}}, {S}, {"sync"}},
        {"NTP on with no server stores 0 and still starts", [&] { s.ntp_server = "pool.ntp.org"; },
         {{"ntp_server", "0"}, {"ntp_enable", "1"}}, {{"ntp_server", ""}, {"ntp_enable", "0"}}, {"start_ntp", S},
         {"sync"}},
        {"NTP server with a shell character refused", [&] { s.ntp_enable = 1; },
         {{"ntp_server", "pool.ntp.org;reboot"}, {"ntp_enable", "3"}}, {{"ntp_server", "="}, {"ntp_enable", "0"}},
         {S}, {"sync"}},
        {"Loki host checked", nullptr, {{"loki_server_addr", "$(id)"}}, {{"loki_server_addr", "="}}, {S}, {"sync"}},
        // recording and storage
        {"record type 1 stores 9", nullptr, {{"file_record_type", "1"}, {"file_split_time", "59"}},
         {{"file_record_type", "9"}, {"file_split_time", "="}}, {S}, {"sync"}},
        {"read-only root after the save", [&] { s.read_only_file_system = 0; }, {{"read_only_file_system", "1"}},
         {{"read_only_file_system", "1"}}, {S, "mount_root_readonly"}, {"sync", "sync", "mount -o remount,ro /"}},
        {"read-write root", [&] { s.read_only_file_system = 1; }, {{"read_only_file_system", "2"}},
         {{"read_only_file_system", "0"}}, {S, "mount_root_readwrite"}, {"sync", "mount -o remount,rw /"}},
        {"Samba 0 and 0 clear both",
         [&] { s.storage_remote_samba_user = "u", s.storage_remote_samba_pass = "p", s.mount_result = "failed"; },
         {{"storage_remote_samba_user", "0"}, {"storage_remote_samba_pass", "0"}},
         {{"storage_remote_samba_user", ""}, {"storage_remote_samba_pass", ""}}, {S}, {"sync"},
         [&] { EXPECT_EQ(s.mount_result.get(), ""); }},
        {"Samba password 0 with a real user", [&] { s.storage_remote_samba_pass = "p"; },
         {{"storage_remote_samba_user", "bob"}, {"storage_remote_samba_pass", "0"}},
         {{"storage_remote_samba_user", "bob"}, {"storage_remote_samba_pass", "0"}}, {S}, {"sync"}},
        {"Samba password mask keeps it, mount message stays",
         [&] { s.storage_remote_samba_pass = "p", s.mount_result = "failed"; },
         {{"storage_remote_samba_pass", M}, {"storage_type", "0"}}, {{"storage_remote_samba_pass", "p"}}, {S},
         {"sync"}, [&] { EXPECT_EQ(s.mount_result.get(), "failed"); }},
        {"new storage type clears the mount message", [&] { s.mount_result = "failed"; }, {{"storage_type", "2"}},
         {{"storage_type", "2"}}, {S}, {"sync"}, [&] { EXPECT_EQ(s.mount_result.get(), ""); }},
        // encoder limits and the rest
        {"max_qp against the stored minimum", [&] { s.min_qp = 32; }, {{"max_qp", "30"}}, {{"max_qp", "="}}, {S},
         {"sync"}},
        {"max_qp against the minimum of the same request", nullptr, {{"min_qp", "20"}, {"max_qp", "30"}},
         {{"min_qp", "20"}, {"max_qp", "30"}}, {S}, {"sync"}},
        {"clamped and ranged", nullptr,
         {{"audio_cache", "-2001"}, {"ite_csc_y_scale", "5"}, {"deblocking_alpha", "-6"}, {"udp_private_prefix", ""}},
         {{"audio_cache", "="}, {"ite_csc_y_scale", "10"}, {"deblocking_alpha", "-6"}, {"udp_private_prefix", "="}},
         {S}, {"sync"}},
        // serial bridge: stopped once
        {"bridge settings stop it once", [&] { s.remserial_baudrate = 9600; },
         {{"remserial_baudrate", "115200"}, {"remserial_remote_server", "10.0.0.5"}, {"remserial_tcp_port", "0"}},
         {{"remserial_baudrate", "115200"}, {"remserial_remote_server", "10.0.0.5"}, {"remserial_tcp_port", "="}},
         {"stop_remserial", S}, {"killall remserial", "sync"}},
        {"same bridge settings: left running", [&] { s.remserial_baudrate = 9600; },
         {{"remserial_baudrate", "9600"}, {"remserial_remote_server", "a|b"}}, {{"remserial_remote_server", "="}},
         {S}, {"sync"}},
        // reverse proxy: stopped only for a real change
        {"frp values as stored: left running",
         [&] {
             // With "tok" stored, the mask in the request is no change, and neither is frp_enable
             // 1, so the proxy must not be stopped.
             s.frp_enable = 1, s.frp_token = "tok";
             // Channel 0 must already hold the "tcp" that the request sends, or the type would be
             // a real change. An untyped channel can also stop the proxy by itself: in a later row
             // local port 22 without a type is set to 0 and frpc is stopped.
             for (auto& c : s.frp_chn) c.type = "tcp";
         },
         {{"frp_enable", "1"}, {"frp_token", M}, {"frp_chn0_type", "tcp"}}, {{"frp_token", "tok"}}, {S}, {"sync"}},
        {"untyped channel with ports 0: nothing stopped", [&] { s.frp_chn[1].type = ""; }, {}, {}, {S}, {"sync"}},
        {"untyped channel with ports: zeroed and stopped",
         [&] { s.frp_chn[2].type = "", s.frp_chn[2].local_port = 22; }, {},
         {{"frp_chn2_local_port", "0"}, {"frp_chn2_remote_port", "0"}}, {"stop_frpc", S}, {"killall frpc", "sync"}},
        {"new frp server", nullptr, {{"frp_server_addr", "frp.example.com"}, {"frp_server_port", "7000"}},
         {{"frp_server_addr", "frp.example.com"}, {"frp_server_port", "7000"}}, {"stop_frpc", S},
         {"killall frpc", "sync"}},
        // schedules
        {"weekly schedule of group 2", nullptr,
         {{"schedule_record_g2_weekdays1", "255"}, {"schedule_record_g2_start1", "1440"},
          {"schedule_record_end0", "600"}, {"schedule_record_seg_enable2", "4"}},
         {{"schedule_record_g2_weekdays1", "127"}, {"schedule_record_g2_start1", "="},
          {"schedule_record_end0", "600"}, {"schedule_record_seg_enable2", "1"}},
         {S}, {"sync"}},
        // colour: the output colour applied once
        {"output colour once", nullptr,
         {{"vo_csc_luminance", "60"}, {"vo_csc_contrast", "40"}, {"vo_csc_hue", "101"}, {"csc_luminance", "70"}},
         {{"vo_csc_luminance", "60"}, {"vo_csc_contrast", "40"}, {"vo_csc_hue", "="}, {"vi_csc_luminance", "70"}},
         {"SetOutputVideoParam(0,60,40,50,50)", S}, {"sync"}},
        {"output colour as stored: not applied", nullptr, {{"vo_csc_enable", "0"}, {"web_port_name1", "0"}},
         {{"web_port_name1", ""}}, {S}, {"sync"}},
        {"line breaks refused", nullptr, {{"user3", "a\nuser4:b"}, {"http_index_hls_uri", "/x\r"}},
         {{"user3", "="}, {"http_index_hls_uri", "="}}, {S}, {"sync"}},
        // after the save, in order
        {"apply order",
         [&] { s.onvif_mode = 2, s.onvif_enable = 0, s.mdns_enable = 0, s.read_only_file_system = 1; },
         {{"read_only_file_system", "0"}, {"deinterlacing_algorithm", "3"}, {"mdns_enable", "1"},
          {"onvif_enable", "1"}},
         {}, {S, "restart_onvif_service", "reload_mdns", "StopGetStream", "mount_root_readwrite"},
         {"sync", "mount -o remount,rw /"}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to failure messages, since all rows share the checks below.
        SCOPED_TRACE(c.name);
        // Drops what the previous row stored. It has to come before the fixture, whose values it
        // would otherwise overwrite.
        default_config();
        if (c.fixture) c.fixture();
        // Built between the fixture and the page because "=" needs the value from before the
        // request. In the row with the wrong password the fixture sets telnetd_enable to 0, and
        // that 0 is expected back.
        const stored_check stored(c.stored);
        // Recorder and journal are emptied as late as possible, so the lists hold only what the
        // page itself does and nothing from the row before or from the preparation.
        recorder.clear();
        shell_clear_journal();
        // The reply is not checked here; the next test covers "failed" and "succeed".
        set_advanced_settings(c.args);
        stored.verify();
        // Comparing the whole list also catches a service called twice: the serial bridge row
        // sends two new values and one refused one, yet expects a single stop_remserial.
        EXPECT_EQ(recorder.calls(), c.calls);
        EXPECT_EQ(shell_journal(), c.shell);
        if (c.more) c.more();
    }
}

// The reply says when a switch that opens the device was refused; the rest
// of the request still applies, and a switch sent back as stored needs no
// password.
TEST_F(AdvancedSettings, SwitchesThatOpenTheDeviceNeedTheOldPassword) {
    // The four requests below build on one another from these defaults, with no reset in between.
    default_config();
    EXPECT_EQ(set_advanced_settings({{"http_no_auth", "1"}, {"samba_enable", "1"}}), "failed");
    EXPECT_EQ(g_sys.http_no_auth, 0u);
    // samba_enable is not behind the password, so its new value shows that the refused switch did
    // not end the request.
    EXPECT_EQ(g_sys.samba_enable, 1u);
    // No password is sent, yet the reply is "succeed", because the values match what is stored.
    // http_no_auth is still 0 after the refusal above.
    EXPECT_EQ(set_advanced_settings({{"http_no_auth", "0"}, {"telnetd_enable", "0"}, {"sshd_enable", "1"}}),
              "succeed");
    // A wrong password counts the same as a missing one.
    EXPECT_EQ(set_advanced_settings({{"old_password", "wrong"}, {"telnetd_enable", "1"}}), "failed");
    EXPECT_EQ(g_sys.telnetd_enable, 0u);
    EXPECT_EQ(set_advanced_settings({{"old_password", "cujeg"}, {"telnetd_enable", "1"}, {"http_no_auth", "5"}}),
              "succeed");
    EXPECT_EQ(g_sys.telnetd_enable, 1u);
    // 5 was sent and 1 is stored. telnetd_enable behaves differently: the table expects a 2 to be
    // kept as 2.
    EXPECT_EQ(g_sys.http_no_auth, 1u);
}

}  // namespace
