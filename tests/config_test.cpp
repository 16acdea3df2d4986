/*
 * Tests the settings store against real files below a test root. A load reads box.ini and
 * box_persistent.ini into g_sys and g_group and writes the result back, and the tests compare
 * either those globals or the saved text. Reading rules, conversion of old keys and board
 * detection are covered first, field lookup and concurrent use after that. The globals and the
 * root outlive a test, so the fixture removes files and the tests load before relying on defaults.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board_shell.h"
#include "board/modem.h"
#include "box_process.h"
#include "current_dir.h"
#include "log.h"
#include "shell.h"

namespace {

// Guards log_lines, because some tests save from several threads and the sink may then be entered
// by more than one of them.
std::mutex log_mutex;
std::vector<std::string> log_lines;
void record_log(int, const char*, const char* line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.push_back(line);
}
// Looks for a part of a line, so callers need not repeat whatever else the message contains.
bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (auto& l : log_lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

std::string root() { return test_box_root(); }
std::string box_ini() { return root() + "/box/box.ini"; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    get_lines(text.data(), unsigned(text.size()), out);
    return out;
}

// Starts each test without settings files and as a board with no identifier, second port, Wi-Fi or
// 4G module. Tests that need one of these create the matching file below /sim/board before
// loading.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        // mkdir creates a single level, so parents come before children. A directory left by an
        // earlier test makes the call fail, which does no harm and is ignored.
        mkdir((root() + "/tmp/web").c_str(), 0755);
        mkdir((root() + "/sim").c_str(), 0755);
        mkdir((root() + "/sim/board").c_str(), 0755);
        mkdir((root() + "/sim/board/net").c_str(), 0755);
        for (const char* f : {"/box/box.ini", "/box/box_persistent.ini", "/tmp/web/box.ini",
                              "/tmp/web/box_persistent.ini", "/sim/board/board_id", "/sim/board/net/eth2",
                              "/sim/board/net/wlan0", "/sim/board/g4_module"})
            unlink((root() + f).c_str());
        set_log_sink(record_log);
        std::lock_guard<std::mutex> lock(log_mutex);
        log_lines.clear();
    }
    void TearDown() override { set_log_sink(nullptr); }

    // Loads box.ini (and box_persistent.ini) and returns the box.ini written back.
    std::string load(const std::string& ini, const std::string& persistent = "") {
        // An empty text writes nothing, so load("") reads whatever box.ini is there: none right
        // after SetUp, the saved one later in a test. A test that wants defaults again has to
        // delete the file first.
        if (!ini.empty()) write_text_file(box_ini(), ini);
        if (!persistent.empty()) write_text_file(root() + "/box/box_persistent.ini", persistent);
        load_config();
        return read_text_file(box_ini());
    }
};

// Needs the whole line to match, so looking for "http_port1:8" does not succeed on
// "http_port1:80".
bool has_line(const std::string& text, const std::string& line) {
    for (auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

}  // namespace

// Fixes the defaults and the order of the saved lines. Besides the file it checks the copies
// offered for download, the file mode and the derived stream values.
TEST_F(ConfigTest, FreshStartWritesDefaultsInOrder) {
    shell_clear_journal();
    std::string ini = load("");
    auto lines = lines_of(ini);
    ASSERT_GT(lines.size(), 3000u);
    EXPECT_EQ(lines.front(), "ip0:192.168.1.168");
    EXPECT_EQ(lines[1], "netmask0:255.255.255.0");
    EXPECT_EQ(lines[11], "ip1:192.168.0.168");
    EXPECT_EQ(lines.back(), "mac0:00:08:08:0a:1b:66");
    EXPECT_EQ(ini.back(), '\n');

    // the download copies are box.ini without the MAC line
    std::string copy = read_text_file(root() + "/tmp/web/box.ini");
    // Adding the MAC line to the copy must give box.ini byte for byte, which covers content and
    // order in a single comparison.
    EXPECT_EQ(copy + "mac0:00:08:08:0a:1b:66\n", ini);
    EXPECT_EQ(read_text_file(root() + "/tmp/web/box_persistent.ini"), copy);
    EXPECT_EQ(copy.find("mac0:"), std::string::npos);

    // the file holds passwords: private to the owner
    struct stat st;
    ASSERT_EQ(stat(box_ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(shell_ran("sync"));

    // a board without identifier, second port, Wi-Fi or 4G module
    EXPECT_EQ(g_sys.deviceid, 0u);
    EXPECT_EQ(g_sys.hostname.get(), "encoder");
    EXPECT_EQ(g_sys.wifi_hostap_essid.get(), "RO_Vederor");
    EXPECT_EQ(g_sys.lan[1].dev_exist, 0u);
    EXPECT_EQ(g_sys.lan[1].mac.get(), "");
    EXPECT_EQ(g_sys.lan[1].ifname.get(), "eth2");
    // The fields are unsigned flags, so the sum is 0 only if none of them is set.
    EXPECT_EQ(g_sys.wifi_enable + g_sys.wifi_dev_exist + g_sys.g4_enable + g_sys.g4_dev_exist, 0u);
    EXPECT_TRUE(logged("default_config: dev_exist=0, 0"));

    // service ports and a few odd spellings
    for (const char* l : {"http_port1:80", "http_port2:8086", "rtsp_port1:554", "rtsp_port2:8554", "rtmp_port:1935",
                          "sadp_port:8000", "onvif_port:8899", "https_enable:0", "vi_csc_satuature:50",
                          "edid_index1:0", "edid_index3:1", "time_zone:8", "time_zone_minute:480",
                          "storage_remote_samba_addr:\\\\192.168.1.100\\share\\", "g0_agc_dbfs:-18",
                          "g2_gb28181_local_port:5062", "g2_gb28181_user_id:34020000001320000003",
                          "g2_gb28181_video_session:52000000441320000003", "g0_s0_ts_audio_track_source1:0",
                          "g0_s0_ts_audio_track_lang4:", "g0_s0_rtmp_publish_enable_2:0", "tty_cmd19:",
                          "web_port_name3:", "frp_remote_port:0", "g3_s3_osd3_scale:0"})
        EXPECT_TRUE(has_line(ini, l)) << l;

    // channel 6 (group 1, stream 2)
    for (const char* l : {"g1_s2_http_ts_uri:/6.ts", "g1_s2_rtsp_uri:/6", "g1_s2_rtsp_multicast_port:1258",
                          "g1_s2_multicast_port:1240", "g1_s2_srt_port:9006", "g1_s2_sap_name:GROUP1_STREAM2",
                          "g1_s2_http_ts_enable:0", "g1_s2_http_jpg_enable:0", "g1_s2_http_mjpg_enable:0",
                          "g2_s1_srt_publish_uri:srt://192.168.1.169:9001", "g0_s0_srt_listener_uri:srt://0.0.0.0:9000"})
        EXPECT_TRUE(has_line(ini, l)) << l;

    // streams and overlays
    const uint32_t sizes[4][2] = {{1920, 1080}, {1280, 720}, {640, 360}, {640, 360}};
    for (int s = 0; s < 4; ++s) {
        const stream_par& st = g_group[0].stream[s];
        EXPECT_EQ(st.venc_width, sizes[s][0]);
        EXPECT_EQ(st.venc_height, sizes[s][1]);
        EXPECT_EQ(st.venc_framerate, 30u);
        EXPECT_EQ(st.venc_codec, 96u);
        EXPECT_EQ(st.venc_bitrate, 3200u);
        // Without further outputs switched on, only stream 0 counts as used.
        EXPECT_EQ(st.venc_no_use, s == 0 ? 0u : 1u);
        // Overlays are stacked 52 lines apart so that they do not start on the same line: 10, 62,
        // 114 and 166. The loop looks at overlay s of stream s.
        EXPECT_EQ(st.osd[s].y, 10 + 52 * s);
        EXPECT_EQ(st.osd[s].alpha, 200);
        EXPECT_EQ(st.osd[s].enable, 0);
    }
    // Stream 0 of each of the four groups: 1920 x 1080 x 30 = 62208000, times 4.
    EXPECT_EQ(g_sys.enc_pps_used, 248832000u);
}

TEST_F(ConfigTest, RoundTripGivesIdenticalBytes) {
    std::string first = load("");
    // values that must survive, empty texts included
    g_group[1].stream[2].rtmp_uri = "";
    // Holds a two-byte UTF-8 character and markup characters, which must be stored as they are,
    // without escaping.
    g_group[0].stream[0].osd[1].txt = "caf\xC3\xA9 & <tea>";
    g_sys.ntp_server = "";
    g_sys.time_zone = -3;
    // Three and a half hours west. The hours field keeps only the whole part, -3, and the pair
    // must come back unchanged.
    g_sys.time_zone_minute = -210;
    // The largest 32-bit value, which a signed conversion on the way out or in would spoil.
    g_sys.http_port1 = 4294967295u;
    g_sys.tty_cmd[3].set({1, 2, 255});
    save_config();
    std::string second = read_text_file(box_ini());
    // Makes sure the changes reached the file; otherwise comparing the second and third text would
    // prove little.
    EXPECT_NE(first, second);
    EXPECT_TRUE(has_line(second, "tty_cmd3:1,2,255,"));

    std::string third = load(second);
    // Compared with == inside EXPECT_TRUE, so a failure does not print two texts of several
    // thousand lines.
    EXPECT_TRUE(third == second) << "the second save differs from the first";
    EXPECT_EQ(g_group[1].stream[2].rtmp_uri.get(), "");
    EXPECT_EQ(g_sys.ntp_server.get(), "");
    EXPECT_EQ(g_sys.time_zone_minute, -210);
    EXPECT_EQ(g_sys.time_zone, -3);
    EXPECT_EQ(g_sys.tty_cmd[3].get(), (std::vector<uint8_t>{1, 2, 255}));
}

TEST_F(ConfigTest, UnchangedSaveLeavesBoxIniAlone) {
    load("");
    struct stat before, after;
    ASSERT_EQ(stat(box_ini().c_str(), &before), 0);
    shell_clear_journal();
    save_config();
    ASSERT_EQ(stat(box_ini().c_str(), &after), 0);
    // An equal inode number shows that the file was not replaced by a new one, which equal content
    // alone would not tell.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(logged(box_ini() + " has the same content."));
    // The sync still runs, exactly once, even though nothing was written.
    EXPECT_EQ(shell_journal(), std::vector<std::string>{"sync"});
    // no temporary file is left behind
    std::string listing;
    run_client("ls -a " + root() + "/box", &listing);
    EXPECT_EQ(listing.find("XXXX"), std::string::npos);
    EXPECT_EQ(lines_of(listing).size(), 3u) << listing;  // ".", "..", "box.ini"
}

TEST_F(ConfigTest, ParsingRules) {
    struct parse_case {
        const char* name;
        std::string file;
        std::string key;
        std::string expected;
    };
    // The rule behind most rows: a number that does not parse completely leaves the field as it
    // was, here the default 80. An empty value also leaves a number alone but does empty a text.
    // Unsigned fields take -1 as 4294967295, while 4294967296 no longer fits 32 bits and is
    // refused. Keys must begin the line and match in full, and the first line with a key counts.
    const std::vector<parse_case> cases = {
        {"plain", "http_port1:81\n", "http_port1", "81"},
        {"crlf", "x:1\r\nhttp_port1:81\r\nrtsp_port1:555\r\n", "rtsp_port1", "555"},
        {"cr at end of file", "http_port1:81\r", "http_port1", "81"},
        {"no final lf", "ntp_server:time.example", "ntp_server", "time.example"},
        {"leading empty line", "\nhttp_port1:81\n", "http_port1", "81"},
        {"comment hash", "#http_port1:81\n", "http_port1", "80"},
        {"comment semicolon", ";http_port1:81\nhttp_port1:82\n", "http_port1", "82"},
        {"comment bang", "!http_port1:81\n", "http_port1", "80"},
        {"first line wins", "http_port1:81\nhttp_port1:82\n", "http_port1", "81"},
        {"space before key", " http_port1:81\n", "http_port1", "80"},
        {"space before value", "http_port1: 81\n", "http_port1", "80"},
        {"trailing junk", "http_port1:81x\n", "http_port1", "80"},
        {"minus one wraps", "http_port1:-1\n", "http_port1", "4294967295"},
        {"plus sign", "http_port1:+81\n", "http_port1", "81"},
        {"above 32 bits", "http_port1:4294967296\n", "http_port1", "80"},
        {"empty number unchanged", "http_port1:\n", "http_port1", "80"},
        {"sign alone", "http_port1:-\n", "http_port1", "80"},
        {"signed negative", "audio_cache:-250\n", "audio_cache", "-250"},
        {"signed overflow", "audio_cache:2147483648\n", "audio_cache", "0"},
        {"signed minimum", "audio_cache:-2147483648\n", "audio_cache", "-2147483648"},
        {"text keeps blanks", "ntp_server: a b \n", "ntp_server", " a b "},
        {"empty text is empty", "ntp_server:\n", "ntp_server", ""},
        {"key is a prefix of another", "http_port1_enable:0\n", "http_port1", "80"},
        {"colon in text", "g0_s0_rtsp_uri:rtsp://a:b@h/x\n", "g0_s0_rtsp_uri", "rtsp://a:b@h/x"},
        {"atomic field", "g3_vi_cap_width:1280\n", "g3_vi_cap_width", "1280"},
    };
    // A file of its own, read through read_config, so these rows test the parser without the check
    // and the save that a full load brings.
    const std::string path = root() + "/box/case.ini";
    for (const auto& c : cases) {
        config_field f = find_config_field(c.key);
        ASSERT_TRUE(f) << c.name;
        write_text_file(path, c.file);
        // Must come before the read: a refused line leaves the field alone, so without the reset
        // it would show the value of the previous row.
        default_config();
        read_config(path);
        EXPECT_EQ(config_field_text(f), c.expected) << c.name;
    }
    unlink(path.c_str());
}

TEST_F(ConfigTest, BoxIniWinsOverPersistentFile) {
    // Port 1 is in both files and port 2 only in the persistent one, so 81 and 8087 together show
    // that both are read and that box.ini takes precedence key by key.
    load("http_port1:81\n", "http_port1:82\nhttp_port2:8087\n");
    EXPECT_EQ(g_sys.http_port1, 81u);
    EXPECT_EQ(g_sys.http_port2, 8087u);
    // the persistent file is never written
    EXPECT_EQ(read_text_file(root() + "/box/box_persistent.ini"), "http_port1:82\nhttp_port2:8087\n");
}

// Fixture files of older versions and special keys -> lines saved back.
TEST_F(ConfigTest, SpecialReadingRules) {
    struct rule_case {
        const char* name;
        std::string file;
        // Lines the saved file must contain, usually the new key with the converted value.
        std::vector<std::string> present;
        // Lines that must be gone, mostly old keys: they are read once and saved under their new
        // name, so they do not come back at the next load.
        std::vector<std::string> absent;
    };
    // Some conversions worked out: AGC levels 0 to 100 map evenly to -42 to -12 dBFS, so 50 gives
    // -42 + 15 = -27, and 500 is cut to 100 first. 330 minutes give 330 / 60 = 5 whole hours,
    // whereas 100 minutes are not accepted and the hours decide: 8 x 60 = 480. In a byte list the
    // empty entry is skipped and 300 keeps its low byte, 300 - 256 = 44. Where old and new key are
    // both present, look at the row: the new one usually wins, but not for the RTMP target.
    const std::vector<rule_case> cases = {
        {"legacy ip", "ip:10.0.0.5\nnetmask:255.0.0.0\ngateway:10.0.0.1\ndhcp_enable:1\n",
         {"ip0:10.0.0.5", "netmask0:255.0.0.0", "gateway0:10.0.0.1", "dhcp_enable0:1"},
         {"ip:10.0.0.5", "netmask:255.0.0.0"}},
        {"indexed key wins", "ip0:10.0.0.6\nip:10.0.0.5\n", {"ip0:10.0.0.6"}, {}},
        {"legacy mac and mac1", "mac:00:11:22:33:44:55\nmac1:00:11:22:33:44:56\n", {"mac0:00:11:22:33:44:55"},
         {"mac1:00:11:22:33:44:56", "mac:00:11:22:33:44:55"}},
        {"legacy csc", "csc_enable:1\ncsc_luminance:70\nvi_csc_luminance:60\ncsc_hue:40\n",
         {"vi_csc_enable:1", "vi_csc_luminance:60", "vi_csc_hue:40"}, {"csc_enable:1"}},
        {"legacy samba", "storage_remote_user:bob\nstorage_remote_pass:pw\nstorage_remote_samba_pass:pw2\n",
         {"storage_remote_samba_user:bob", "storage_remote_samba_pass:pw2"}, {"storage_remote_user:bob"}},
        {"cycle record", "cycle_record:1\ndisk_overwrite_oldest:0\n", {"disk_overwrite_oldest:1"}, {"cycle_record:1"}},
        {"cycle record empty", "cycle_record:\n", {"disk_overwrite_oldest:0"}, {}},
        {"legacy schedule",
         "schedule_record_enable:1\nschedule_record_weekdays:62\nschedule_record_start0:60\nschedule_record_end0:120\n",
         {"schedule_record_seg_enable0:1", "schedule_record_seg_enable1:0", "schedule_record_seg_enable2:0",
          "schedule_record_weekdays0:62", "schedule_record_weekdays1:62", "schedule_record_weekdays2:62"},
         {"schedule_record_enable:1"}},
        {"segment line wins over legacy",
         "schedule_record_enable:1\nschedule_record_seg_enable0:0\nschedule_record_start0:60\n"
         "schedule_record_end0:120\nschedule_record_weekdays0:3\nschedule_record_weekdays:62\n",
         {"schedule_record_seg_enable0:0", "schedule_record_weekdays0:3", "schedule_record_weekdays1:62"}, {}},
        {"segment enables fall back to off", "schedule_record_seg_enable1:1\n",
         {"schedule_record_seg_enable0:0", "schedule_record_seg_enable1:1"}, {}},
        {"agc level 100", "g1_agc_level:100\n", {"g1_agc_dbfs:-12", "g0_agc_dbfs:-18"}, {"g1_agc_level:100"}},
        {"agc level 50", "g2_agc_level:50\n", {"g2_agc_dbfs:-27"}, {}},
        {"agc level 0 and clamp", "g0_agc_level:0\ng3_agc_level:500\n", {"g0_agc_dbfs:-42", "g3_agc_dbfs:-12"}, {}},
        {"agc dbfs present", "g1_agc_level:100\ng1_agc_dbfs:-20\n", {"g1_agc_dbfs:-20"}, {}},
        {"legacy rtmp target", "g0_s1_rtmp_publish_enable_0:0\ng0_s1_rtmp_publish_uri_0:rtmp://a/b\n"
                               "g0_s1_rtmp_publish_enable:1\ng0_s1_rtmp_publish_uri:rtmp://c/d\n",
         {"g0_s1_rtmp_publish_enable_0:1", "g0_s1_rtmp_publish_uri_0:rtmp://c/d"}, {"g0_s1_rtmp_publish_enable:1"}},
        {"legacy rtmp empty values", "g0_s1_rtmp_publish_enable:x\ng0_s1_rtmp_publish_uri:\n",
         {"g0_s1_rtmp_publish_enable_0:0", "g0_s1_rtmp_publish_uri_0:"}, {}},
        {"legacy webrtc", "g0_s0_webrtc_p2p_enable:0\ng0_s0_webrtc_p2p_max_clients:9\ng0_s1_webrtc_p2p_enable:1\n"
                          "g0_s1_webrtc_p2p_http_enable:0\n",
         {"g0_s0_webrtc_p2p_http_enable:0", "g0_s0_webrtc_p2p_http_max_clients:9", "g0_s1_webrtc_p2p_http_enable:0"},
         {"g0_s0_webrtc_p2p_enable:0"}},
        {"frp remote port", "frp_remote_port:6000\n", {"frp_remote_port:6000", "frp_chn0_remote_port:6000"}, {}},
        {"frp channel wins", "frp_remote_port:6000\nfrp_chn0_remote_port:6001\n",
         {"frp_remote_port:6001", "frp_chn0_remote_port:6001"}, {}},
        {"tz minutes", "time_zone_minute:330\n", {"time_zone:5", "time_zone_minute:330"}, {}},
        {"tz minutes not accepted", "time_zone_minute:100\ntime_zone:8\n", {"time_zone:8", "time_zone_minute:480"}, {}},
        {"tz hours only", "time_zone:-5\n", {"time_zone:-5", "time_zone_minute:-300"}, {}},
        {"tz hours not accepted", "time_zone:20\n", {"time_zone:8", "time_zone_minute:480"}, {}},
        {"per-stream audio keys ignored", "g0_s0_aenc_codec:4\n", {"g0_aenc_codec:0"}, {"g0_s0_aenc_codec:4"}},
        {"byte list", "tty_cmd0:1,2,,300,\n", {"tty_cmd0:1,2,44,"}, {}},
    };
    for (const auto& c : cases) {
        unlink(box_ini().c_str());
        std::string out = load(c.file);
        for (auto& l : c.present) EXPECT_TRUE(has_line(out, l)) << c.name << ": " << l;
        for (auto& l : c.absent) EXPECT_FALSE(has_line(out, l)) << c.name << ": " << l;
    }
}

TEST_F(ConfigTest, MissingFileStillAppliesTimeZoneRule) {
    default_config();
    g_sys.time_zone = 2;
    g_sys.time_zone_minute = 330;
    // The two values disagree and no file supplies minutes, so the hours decide: 2 x 60 = 120
    // replaces 330.
    read_config(root() + "/box/no_such_file.ini");
    EXPECT_EQ(g_sys.time_zone_minute, 120);
    EXPECT_EQ(g_sys.time_zone, 2);
}

TEST_F(ConfigTest, BoardFilesDecideIdentityAndModules) {
    // identifier bytes 3..7 = 0A 00 5C 00 01
    write_text_file(root() + "/sim/board/board_id", "1122330A005C0001\n");
    write_text_file(root() + "/sim/board/net/eth2", "00:1A:2B:3C:4D:5E\n");
    write_text_file(root() + "/sim/board/net/wlan0", "00:1A:2B:3C:4D:5F\n");
    write_text_file(root() + "/sim/board/g4_module", "");
    // The declared module answers on the USB bus and its port.
    sim_answer_usb_and_wifi();
    // The simulated modem must be running before the load, because that is when the module is
    // looked for; it can stop once the load has returned.
    sim_modem_start();
    std::string ini = load("");
    sim_modem_stop();
    // The identifier bytes follow the leading 00, but a zero byte is replaced by hex 10 plus its
    // index. Bytes 3 to 7 are 0A 00 5C 00 01, so bytes 4 and 6 become 14 and 16.
    EXPECT_EQ(lines_of(ini).back(), "mac0:00:0A:14:5C:16:01");
    // The device number comes from the last two identifier bytes, 00 01, and is appended to the
    // host name and the hotspot name.
    EXPECT_EQ(g_sys.deviceid, 1u);
    EXPECT_EQ(g_sys.hostname.get(), "encoder1");
    EXPECT_EQ(g_sys.wifi_hostap_essid.get(), "RO_Vederor_1");
    EXPECT_EQ(g_sys.lan[1].dev_exist, 1u);
    EXPECT_EQ(g_sys.lan[1].mac.get(), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(g_sys.wifi_dev_exist, 1u);
    EXPECT_EQ(g_sys.wifi_enable, 1u);
    EXPECT_EQ(g_sys.wifi_mac.get(), "00:1A:2B:3C:4D:5F");
    EXPECT_EQ(g_sys.g4_dev_exist, 1u);
    EXPECT_EQ(g_sys.g4_enable, 1u);
    EXPECT_TRUE(logged("default_config: dev_exist=1, 1"));
    // device number 258 -> RO_Vederor_258 (on a fresh configuration)
    unlink(box_ini().c_str());
    write_text_file(root() + "/sim/board/board_id", "0000000000000102");
    load("");
    EXPECT_EQ(g_sys.wifi_hostap_essid.get(), "RO_Vederor_258");
    // Bytes 3, 4 and 5 are zero here and become 13, 14 and 15, while 01 and 02 are used directly.
    EXPECT_EQ(g_sys.lan[0].mac.get(), "00:13:14:15:01:02");
}

TEST_F(ConfigTest, SmallHelpers) {
    g_sys.wdt_enable = 0;  // from the command line: no load or save touches it
    load("");
    EXPECT_EQ(g_sys.wdt_enable, 0u);
    g_sys.wdt_enable = 1;
    g_sys.onvif_location = "";
    EXPECT_EQ(onvif_location_scope(), "city/Morvale");
    g_sys.onvif_location = "city/Elsewhere";
    EXPECT_EQ(onvif_location_scope(), "city/Elsewhere");

    // Both groups get the same audio input, so the different answers below come from the group
    // number. With the FPGA flag file present, group 2 is not forced either.
    g_group[2].aenc_input = 1;
    g_group[1].aenc_input = 1;
    EXPECT_TRUE(should_force_audio_enable(2));
    EXPECT_FALSE(should_force_audio_enable(1));
    write_text_file(root() + "/box/fpga_version_flag", "");
    EXPECT_FALSE(should_force_audio_enable(2));
    unlink((root() + "/box/fpga_version_flag").c_str());
}

TEST_F(ConfigTest, RegistryServesNamesWithoutPrefixes) {
    load("");
    // The name is given without its prefix and the position as group and stream. Group 1, stream 2
    // is channel 1 x 4 + 2 = 6, hence "/6".
    config_field f = find_stream_field("rtsp_uri", 1, 2);
    ASSERT_TRUE(f);
    EXPECT_EQ(config_field_text(f), "/6");
    EXPECT_TRUE(config_field_set(find_osd_field("font_size", 3, 3, 3), "40"));
    EXPECT_EQ(g_group[3].stream[3].osd[3].font_size, 40);
    // "12k" is refused as a whole and not read as 12, so the earlier bit rate must still be there.
    EXPECT_FALSE(config_field_set(find_group_field("aenc_bitrate", 0), "12k"));
    EXPECT_EQ(g_group[0].aenc_bitrate, 128000u);
    // Groups run from 0 to 3. An index beyond that gives an empty field, which tests as false,
    // instead of one that points past the array.
    EXPECT_FALSE(find_stream_field("rtsp_uri", 4, 0));
    EXPECT_FALSE(find_config_field("mac0"));  // read only, written apart
    EXPECT_FALSE(find_config_field("no_such_key"));
}

// A web thread replaces texts while other threads read them.
TEST_F(ConfigTest, TextsAreSafeAgainstConcurrentWriters) {
    safe_text t("start");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Switches between a short and a long text, so the length and usually the storage change
        // with each write. A read without protection would be likely to show a mixture or freed
        // memory.
        for (int i = 0; i < 20000; ++i) t = (i % 2) ? std::string(200, 'a') : std::string("short");
        stop = true;
    });
    // Mismatches are counted and reported once, so a broken run does not print one failure for
    // each read.
    size_t bad = 0;
    while (!stop) {
        std::string v = t;
        if (v != "short" && v != "start" && v != std::string(200, 'a')) ++bad;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
}

TEST_F(ConfigTest, LineBreaksNeverReachTheFile) {
    load("");
    const config_field f = find_config_field("ntp_server");
    // Written out unchanged, this value would add a second line to box.ini and set another key at
    // the next load. The setter therefore refuses it and keeps the old text.
    EXPECT_FALSE(config_field_set(f, "pool\nhttp_port1:81"));
    EXPECT_FALSE(config_field_set(f, "pool\r"));
    EXPECT_FALSE(config_field_set(f, "a\tb"));
    EXPECT_EQ(g_sys.ntp_server.get(), "pool.ntp.org");
    // a text set by code that did not check it is cut at the break
    g_sys.ntp_server = "pool\nhttp_port1:81";
    save_config();
    std::string ini = read_text_file(box_ini());
    EXPECT_TRUE(has_line(ini, "ntp_server:pool"));
    EXPECT_FALSE(has_line(ini, "http_port1:81"));
}

// Saves from several threads while a web thread changes texts: every box.ini
// that lands is whole (read back, it ends with the MAC line).
TEST_F(ConfigTest, ConcurrentSavesNeverInterleave) {
    load("");
    std::atomic<bool> stop{false};
    std::thread web([&] {
        // The text grows from 0 to 499 characters and starts again, so the saved files differ in
        // length and a mixture of two would be noticed at its end.
        for (int i = 0; !stop; ++i) g_sys.user3 = std::string(size_t(i % 500), 'x');
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t)
        savers.emplace_back([] {
            for (int i = 0; i < 5; ++i) save_config();
        });
    for (int i = 0; i < 20; ++i) {
        std::string ini = read_text_file(box_ini());
        auto lines = lines_of(ini);
        // front() and back() must not be called on an empty vector, so this check has to come
        // before them.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "ip0:192.168.1.168");
        EXPECT_EQ(lines.back(), "mac0:00:08:08:0a:1b:66");
    }
    // The savers are joined before the writer is told to stop, so texts keep changing until the
    // last save is done.
    for (auto& s : savers) s.join();
    stop = true;
    web.join();
    auto lines = lines_of(read_text_file(box_ini()));
    EXPECT_EQ(lines.back(), "mac0:00:08:08:0a:1b:66");
}

// Each thread changes a setting and saves: box.ini only ever moves forward
// (an older snapshot never lands after a newer one) and ends at the last.
TEST_F(ConfigTest, SavesNeverGoBackwards) {
    load("");
    // Covers the change but not the save. Threads can therefore reach save_config in a different
    // order than they changed the value, which is the situation under test.
    std::mutex change;
    // Starting above the stored value keeps a read of the original file from looking like a step
    // backwards. Three threads with 20 steps each take it to 1060.
    uint32_t last = 1000; // above the stored value
    std::atomic<bool> done{false};
    // Filled by the reader thread alone and looked at after it has been joined, so it needs no
    // lock.
    std::vector<uint32_t> seen;
    std::thread reader([&] {
        while (!done) {
            for (auto& l : lines_of(read_text_file(box_ini())))
                if (l.compare(0, 15, "g0_s0_venc_gop:") == 0) seen.push_back(uint32_t(std::stoul(l.substr(15))));
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t)
        savers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                {
                    std::lock_guard<std::mutex> lock(change);
                    g_group[0].stream[0].venc_gop = ++last;
                }
                save_config();
            }
        });
    for (auto& s : savers) s.join();
    done = true;
    reader.join();
    // Equal neighbours are fine, since the reader often sees the same file twice; only a smaller
    // value means that an older snapshot replaced a newer one.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_GE(seen[i], seen[i - 1]) << "read " << i;
    // All savers have finished, so the file must hold the last value even if the thread that set
    // it was not the last one to save.
    EXPECT_TRUE(has_line(read_text_file(box_ini()), "g0_s0_venc_gop:" + std::to_string(last)));
}
