// The ONVIF library glue against a recording double of the library: the start
// record and stream table, the restart rule, the callbacks' results, buffer
// rules, log lines and saved settings.
#include "onvif_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/font_files.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "reboot_recorder.h"
#include "rtc.h"
#include "log_capture.h"
#include "osd_test_fonts.h"
#include "osd_text.h"
#include "shell.h"
#include "tz.h"

namespace {

// What the double saw of the last start.
struct started {
    int calls = 0;
    std::vector<std::string> texts; // manufacturer .. device_mac, user, password
    // This is a shallow copy: its text members are still the caller's pointers, so tests compare
    // texts through the strings taken during the call.
    onvif_host_config record = {};
    // Copied element by element, because the next start rewrites the glue's own table in place.
    std::vector<onvif_host_stream> table;
    std::vector<std::string> tokens, names, uris;
};
started g_start;
// Start and stop share one list, so a test can check their order as well as their number.
std::vector<std::string> g_calls;
// What the double returns from the next start; a test sets an error code here to reach the failure
// branch.
int g_start_result = 0;
int g_saves = 0, g_checks = 0, g_stops = 0;

// Stands in for the library's start function. It takes its copies while the call is running, when
// the caller's pointers are still valid, and each call replaces what the previous one recorded.
int double_start(const onvif_host_config* c) {
    g_calls.push_back("onvif_start");
    ++g_start.calls;
    g_start.record = *c;
    g_start.texts.clear();
    // The order of this list is the index tests use later, so texts[6] is device_ip. A null
    // pointer becomes a visible "(null)", since building a std::string from null is undefined.
    for (const char* t : {c->manufacturer, c->model, c->firmware_version, c->serial_number, c->hardware_id,
                          c->host_name, c->device_ip, c->device_mac, c->user_name, c->user_password})
        g_start.texts.push_back(t ? t : "(null)");
    g_start.table.assign(c->stream_table, c->stream_table + c->stream_count);
    g_start.tokens.clear();
    g_start.names.clear();
    g_start.uris.clear();
    // Stored as std::string so that whole lists can be compared by content.
    for (const onvif_host_stream& e : g_start.table) {
        g_start.tokens.push_back(e.profile_token);
        g_start.names.push_back(e.profile_name);
        g_start.uris.push_back(e.stream_uri);
    }
    return g_start_result;
}

// Sets every switch a stream needs to be offered: encoder on, marked as in use, and RTSP on. The
// start test shows that missing one of them keeps a stream out of the table.
void enable_stream(int g, int s, const char* uri) {
    stream_par& st = g_group[g].stream[s];
    st.venc_enable = 1;
    st.venc_no_use = 0;
    st.rtsp_enable = 1;
    st.rtsp_uri = uri;
}

// Clearing the encoder switch is enough to keep a stream out of the table, so a test can start
// from an empty one and know the exact count it should see.
void disable_all_streams() {
    for (auto& g : g_group)
        for (auto& s : g.stream) s.venc_enable = 0;
}

// Reads the whole saved settings file as raw bytes. A file that can't be opened gives an empty
// string, the same result as an empty file.
std::string box_ini() {
    FILE* f = fopen((config_dir() + "box.ini").c_str(), "rb");
    if (!f) return std::string();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Gives each test default settings with ONVIF switched on, and routes the glue's outward actions
// to the recorders above. The recorders are globals, so they are reset for each test, and the real
// actions are put back afterwards.
class OnvifHost : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        // The values from here on are assigned after default_config(), so that the defaults can't
        // replace them.
        g_sys.onvif_enable = 1;
        g_sys.onvif_mode = 1;
        g_sys.onvif_port = 8899;
        g_sys.lan[0].dhcp_enable = 0;
        g_sys.lan[0].ip = "192.168.1.168";
        g_sys.lan[0].mac = "00:08:08:0A:1B:66";
        g_sys.rtsp_port1 = 554;
        g_sys.http_port1 = 80;
        // This has to be a reference: assigning through it changes the hooks the glue itself
        // calls, whereas a copy would leave the real ones in place.
        onvif_host_effects& e = onvif_host_effects_get();
        e.library_start = double_start;
        e.library_stop = [] { g_calls.push_back("onvif_stop"); };
        e.check_config = [] { ++g_checks; };
        e.save_config = [] { ++g_saves; };
        e.stop_get_stream = [] { ++g_stops; };
        g_start = started();
        g_calls.clear();
        g_start_result = 0;
        g_saves = g_checks = g_stops = 0;
        // The journal and the log capture come last, so that commands and lines from the set-up
        // don't end up in a test's counts.
        shell_clear_journal();
        capture_log();
    }
    // The hooks outlive the fixture, so without this the next suite in the process would still
    // call the recorders.
    void TearDown() override { onvif_host_effects_get() = onvif_host_default_effects(); }
};

// Three streams meet all the conditions and two miss one each, so the count, the tokens and the
// order of the table show both what is offered and how slots are filled: by group, then by stream,
// with no gaps.
TEST_F(OnvifHost, StartFillsRecordAndStreamTable) {
    disable_all_streams();
    enable_stream(0, 0, "/0");
    enable_stream(0, 1, "/1");
    enable_stream(2, 3, "/11");
    g_group[1].stream[2].venc_enable = 1; // RTSP off: not offered
    g_group[1].stream[2].rtsp_enable = 0;
    g_group[3].stream[0].venc_enable = 1; // not in use: not offered
    g_group[3].stream[0].rtsp_enable = 1;
    g_group[3].stream[0].venc_no_use = 1;
    g_group[2].stream[3].venc_codec = 265;
    g_group[2].stream[3].venc_width = 1280;
    g_group[2].stream[3].venc_height = 720;
    g_group[2].stream[3].venc_framerate = 25;
    g_group[2].stream[3].venc_bitrate = 2048;
    // A port other than 554 makes the port appear in the stream URIs checked below.
    g_sys.rtsp_port1 = 8554;
    g_sys.http_port1 = 8080;
    g_sys.hostname = "encoder";
    g_sys.html_username = "admin";
    g_sys.html_password = "secret";

    start_onvif_service();
    ASSERT_EQ(g_start.calls, 1);
    EXPECT_EQ(g_start.texts, (std::vector<std::string>{"Morvale", "H.26x Encoder", "2.22", "00:08:08:0A:1B:66", "1.0",
                                                       "encoder", "192.168.1.168", "00:08:08:0A:1B:66", "admin",
                                                       "secret"}));
    EXPECT_EQ(g_start.record.http_port, 8080);
    EXPECT_EQ(g_start.record.rtsp_port, 8554);
    EXPECT_EQ(g_start.record.stream_count, 3);
    EXPECT_EQ(g_start.record.service_port, 8899);
    EXPECT_EQ(g_start.record.service_mode, 1);
    EXPECT_EQ(g_start.record.discovery_enable, 1);
    // The record points at the glue's own table rather than at a temporary, so the entries stay
    // readable after the start call has returned.
    EXPECT_EQ(g_start.record.stream_table, onvif_host_stream_table());
    EXPECT_EQ(g_start.tokens, (std::vector<std::string>{"profile_0_0", "profile_0_1", "profile_2_3"}));
    EXPECT_EQ(g_start.names, (std::vector<std::string>{"Stream 0-0", "Stream 0-1", "Stream 2-3"}));
    EXPECT_EQ(g_start.uris[2], "rtsp://192.168.1.168:8554/11");
    const onvif_host_stream& e = g_start.table[2];
    // Two indexes are checked in one number: group 2 and stream 3 give 2 * 100 + 3 * 10 = 230.
    EXPECT_EQ(e.group_index * 100 + e.stream_index * 10, 230);
    // With four streams to a group, group 2 and stream 3 give 2 * 4 + 3 = 11.
    EXPECT_EQ(e.channel_id, 11);
    EXPECT_EQ(e.is_h265, 1);
    // Width and height in one number: 1280 * 10000 + 720 = 12800720.
    EXPECT_EQ(e.video_width * 10000 + e.video_height, 12800720);
    EXPECT_EQ(e.video_framerate, 25);
    EXPECT_EQ(e.video_bitrate, 2048);
    EXPECT_EQ(count_captured("onvif_start request: mode=1 port=8899 streams=3 discovery=1"), 1u);
    EXPECT_EQ(count_captured("onvif_start ok: port=8899 streams=3"), 1u);

    // A later start with fewer streams leaves the slots past its count alone;
    // an address that is no address gives loopback; a failure is logged.
    g_group[0].stream[1].venc_enable = 0;
    g_sys.lan[0].ip = "";
    g_sys.onvif_mode = 2;
    // The double returns this code, and the failure line checked below prints it as ret=-2.
    g_start_result = ONVIF_ERR_BIND;
    start_onvif_service();
    EXPECT_EQ(g_start.record.stream_count, 2);
    EXPECT_EQ(g_start.texts[6], "127.0.0.1");
    // With stream 0-1 gone, stream 2-3 moves up from slot 2 to slot 1.
    EXPECT_EQ(g_start.uris[1], "rtsp://127.0.0.1:8554/11");
    // Slot 2 keeps its entry from the first start, so readers of the table must go by stream_count
    // and not by what a slot holds.
    EXPECT_STREQ(onvif_host_stream_table()[2].profile_token, "profile_2_3");
    EXPECT_EQ(count_captured("onvif_start failed: mode=2 port=8899 ret=-2"), 1u);
}

TEST_F(OnvifHost, AudioOfTheStreamTable) {
    // For G.711 the table's bitrate is eight bits per sample: 16000 * 8 = 128000 and 8000 * 8 =
    // 64000. A rate of 0 falls back to 8000. The AAC row sets the 8 kHz flag as well, to show that
    // it has no effect there, and takes its rate and bitrate straight from the encoder settings.
    struct row {
        const char* name;
        uint32_t g711, g711_8k, mu, rate, bitrate;
        int mode, table_rate, table_bitrate;
    } rows[] = {
        {"G.711 A-law at 16 kHz", 1, 0, 0, 16000, 0, 0, 16000, 128000},
        {"G.711 forced to 8 kHz", 1, 1, 0, 16000, 0, 0, 8000, 64000},
        {"G.711 mu-law, no rate", 1, 0, 1, 0, 0, 1, 8000, 64000},
        {"AAC", 0, 1, 0, 48000, 128000, 2, 48000, 128000},
    };
    disable_all_streams();
    enable_stream(1, 0, "/4");
    // Each row assigns all five audio settings, so nothing carries over from the row before.
    for (const row& r : rows) {
        group_par& g = g_group[1];
        g.rtsp_g711 = r.g711;
        g.rtsp_g711_8k = r.g711_8k;
        g.rtsp_g711_mu = r.mu;
        g.aenc_samplerate = r.rate;
        g.aenc_bitrate = r.bitrate;
        start_onvif_service();
        // Stops the test before the lines below index an empty table.
        ASSERT_EQ(g_start.table.size(), 1u) << r.name;
        EXPECT_EQ(g_start.table[0].audio_mode, r.mode) << r.name;
        EXPECT_EQ(g_start.table[0].audio_samplerate, r.table_rate) << r.name;
        EXPECT_EQ(g_start.table[0].audio_bitrate, r.table_bitrate) << r.name;
    }
}

// The stop call is expected even when the service is disabled, so turning ONVIF off and restarting
// shuts a running library down. Only modes 1 and 2 go on to a start, and only with the enable flag
// set.
TEST_F(OnvifHost, RestartAlwaysStopsFirstAndStartsOnlyInALibraryMode) {
    struct row {
        uint32_t enable, mode;
        std::vector<std::string> calls;
    } rows[] = {
        {1, 0, {"onvif_stop"}},
        {0, 1, {"onvif_stop"}},
        {1, 3, {"onvif_stop"}},
        {1, 1, {"onvif_stop", "onvif_start"}},
        {1, 2, {"onvif_stop", "onvif_start"}},
    };
    for (const row& r : rows) {
        g_calls.clear();
        g_sys.onvif_enable = r.enable;
        g_sys.onvif_mode = r.mode;
        restart_onvif_service();
        // Comparing the whole list catches a wrong order and an extra call as well as a missing
        // one.
        EXPECT_EQ(g_calls, r.calls) << "enable " << r.enable << " mode " << r.mode;
    }
}

// Every getter: -1 and not a byte written for a missing buffer or a size of
// 0 or less; a short buffer gets the text cut and terminated.
TEST_F(OnvifHost, GetterBufferRules) {
    g_sys.hostname = "encoder-7";
    g_sys.onvif_location = "";
    g_sys.html_username = "admin";
    g_sys.html_password = "pass";
    // Both flags are needed for the second port's address; clearing dev_exist further down is
    // enough to have it refused.
    g_sys.lan[1].enable = 1;
    g_sys.lan[1].dev_exist = 1;
    g_sys.lan[1].ip = "10.0.0.7";
    g_sys.onvif_virtual_address_enable = 1;
    // Entry 2 of the virtual addresses stands for group 2. That is why the URI getters below,
    // given this address and stream 1, answer from g_group[2].stream[1].
    g_sys.virtual_addr[2].ip = "192.168.1.170";
    g_sys.virtual_addr[2].mac = "00:08:08:0A:1B:68";
    g_group[2].stream[1].rtsp_enable = 1;
    g_group[2].stream[1].rtsp_uri = "/9";
    g_group[2].stream[1].http_jpg_enable = 1;
    g_group[2].stream[1].http_jpg_uri = "/9.jpg";
    g_group[0].stream[0].osd[2].enable = 1;
    g_group[0].stream[0].osd[2].txt = "Studio A";

    struct row {
        const char* name;
        // The common shape lets one loop test every getter. Those with more arguments are wrapped
        // in lambdas without captures, which convert to this plain function pointer.
        int (*get)(char*, int);
        const char* full;
    } rows[] = {
        {"hostname", onvif_host_get_hostname, "encoder-7"},
        {"location", onvif_host_get_location, "city/Morvale"},
        {"username", onvif_host_get_username, "admin"},
        {"password", onvif_host_get_password, "pass"},
        {"ip", onvif_host_get_ip, "192.168.1.168"},
        {"phy1 ip", onvif_host_get_phy1_ip, "10.0.0.7"},
        {"mac by ip", [](char* b, int n) { return onvif_host_get_mac_by_ip("192.168.1.170", b, n); },
         "00:08:08:0A:1B:68"},
        {"stream uri", [](char* b, int n) { return onvif_host_get_stream_uri_by_ip("192.168.1.170", 1, b, n); },
         "rtsp://192.168.1.170/9"},
        {"snapshot uri", [](char* b, int n) { return onvif_host_get_snapshot_uri("192.168.1.170", 1, b, n); },
         "http://192.168.1.170:80/9.jpg"},
        {"osd text", [](char* b, int n) { return onvif_host_get_osd_text(0, 2, b, n); }, "Studio A"},
        {"virtual ip", [](char* b, int n) {
             // This getter fills two buffers. The other one is valid here, so a refusal can only
             // come from the buffer under test.
             char mac[32];
             return onvif_host_get_virtual_address(2, b, n, mac, sizeof mac);
         },
         "192.168.1.170"},
        {"virtual mac", [](char* b, int n) {
             char ip[32];
             return onvif_host_get_virtual_address(2, ip, sizeof ip, b, n);
         },
         "00:08:08:0A:1B:68"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char buf[64];
        // The filler makes a stray write visible, even a lone terminator.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(r.get(nullptr, 64), -1);
        EXPECT_EQ(r.get(buf, 0), -1);
        EXPECT_EQ(r.get(buf, -5), -1);
        EXPECT_EQ(buf[0], 'x');
        ASSERT_EQ(r.get(buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.full);
        memset(buf, 'x', sizeof buf);
        // Size 4 leaves room for three characters and the terminator, so "encoder-7" becomes
        // "enc". The result is still 0: callers aren't told that the text was cut.
        ASSERT_EQ(r.get(buf, 4), 0);
        EXPECT_STREQ(buf, std::string(r.full).substr(0, 3).c_str());
        // Index 4 is the first byte past the size that was passed in.
        EXPECT_EQ(buf[4], 'x');
    }

    // Refusals that have nothing to do with the buffer.
    char buf[64];
    char mac[64];
    int x = 0, y = 0;
    g_sys.lan[1].dev_exist = 0;
    g_group[2].stream[0].rtsp_enable = 0;
    g_group[2].stream[0].http_jpg_enable = 0;
    EXPECT_EQ(onvif_host_get_phy1_ip(buf, sizeof buf), -1);
    EXPECT_EQ(onvif_host_get_wifi_ip(buf, sizeof buf), -1); // Wi-Fi off
    EXPECT_EQ(onvif_host_get_virtual_address(4, buf, sizeof buf, mac, sizeof mac), -1);
    EXPECT_EQ(onvif_host_get_virtual_address(1, buf, sizeof buf, mac, sizeof mac), -1); // empty entry
    EXPECT_EQ(onvif_host_get_mac_by_ip(nullptr, buf, sizeof buf), -1);
    // Stream numbers run from 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(onvif_host_get_stream_uri_by_ip("192.168.1.170", 4, buf, sizeof buf), -1);
    EXPECT_EQ(onvif_host_get_stream_uri_by_ip("192.168.1.170", 0, buf, sizeof buf), -1); // RTSP off
    EXPECT_EQ(onvif_host_get_snapshot_uri("192.168.1.170", 0, buf, sizeof buf), -1);     // JPEG off
    EXPECT_EQ(onvif_host_get_osd_text(0, 1, buf, sizeof buf), -1);                       // overlay off
    EXPECT_EQ(onvif_host_get_osd_text(4, 2, buf, sizeof buf), -1);
    // One missing output pointer is enough for a refusal, even though the other is valid.
    EXPECT_EQ(onvif_host_get_osd_position(0, 2, nullptr, &y), -1);
    EXPECT_EQ(onvif_host_get_osd_position(0, 4, &x, &y), -1);
    // An address that can't be matched falls back to group 0 rather than to an error, so the
    // caller always has a usable index.
    EXPECT_EQ(onvif_host_find_group_by_ip(nullptr), 0);
    EXPECT_EQ(onvif_host_find_group_by_ip("192.168.1.170"), 2);
    EXPECT_EQ(onvif_host_get_max_group(), 4);
    EXPECT_EQ(onvif_host_virtual_address_enabled(), 1);
    // With DHCP on the first port, entry 2 is refused, although the table above read it
    // successfully with DHCP off.
    g_sys.lan[0].dhcp_enable = 1;
    EXPECT_EQ(onvif_host_get_virtual_address(2, buf, sizeof buf, mac, sizeof mac), -1);
}

// Port 554 is the RTSP default and is left out of the URI, while any other port is written. An
// IPv6 address gets brackets, since its own colons would otherwise run into the port. None of
// these addresses is a virtual one, so group 0 answers.
TEST_F(OnvifHost, StreamUriByAddressCarriesPortAndBrackets) {
    g_group[0].stream[2].rtsp_enable = 1;
    g_group[0].stream[2].rtsp_uri = "/2";
    struct row {
        const char* address;
        uint32_t port;
        const char* uri;
    } rows[] = {
        {"192.168.1.168", 554, "rtsp://192.168.1.168/2"},
        {"192.168.1.168", 8554, "rtsp://192.168.1.168:8554/2"},
        {"fe80::1", 8554, "rtsp://[fe80::1]:8554/2"},
    };
    for (const row& r : rows) {
        g_sys.rtsp_port1 = r.port;
        char buf[128];
        ASSERT_EQ(onvif_host_get_stream_uri_by_ip(r.address, 2, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.uri);
    }
}

// Only a plausible time is set, and a time set makes the clock count as
// known (the daily restart and the record schedule wait for that).
TEST_F(OnvifHost, SetDatetimeChecksTheFieldsAndMarksTheClockValid) {
    // Each row breaks one rule. The last four test the calendar rather than plain ranges: 2023 is
    // no leap year, 2100 is divisible by 100 but not by 400, April has 30 days, and February never
    // has 30.
    const struct {
        int v[6]; // year, month, day, hour, minute, second
    } refused[] = {{{2017, 12, 31, 23, 59, 59}}, {{10000, 1, 1, 0, 0, 0}}, {{2024, 0, 9, 8, 7, 6}},
                   {{2024, 13, 9, 8, 7, 6}},     {{2024, 3, 0, 8, 7, 6}},    {{2024, 3, 32, 8, 7, 6}},
                   {{2024, 3, 9, -1, 7, 6}},     {{2024, 3, 9, 24, 7, 6}},   {{2024, 3, 9, 8, 60, 6}},
                   {{2024, 3, 9, 8, 7, 61}},     {{2024, 3, 9, 8, -7, 6}},   {{2023, 2, 29, 8, 7, 6}},
                   {{2100, 2, 29, 8, 7, 6}},     {{2024, 4, 31, 8, 7, 6}},   {{2024, 2, 30, 8, 7, 6}}};
    // Starts from an unknown clock, so that the check after the refusals means something.
    set_clock_valid(false);
    for (const auto& r : refused)
        EXPECT_EQ(onvif_host_set_datetime(r.v[0], r.v[1], r.v[2], r.v[3], r.v[4], r.v[5]), -1);
    EXPECT_TRUE(shell_journal().empty());
    EXPECT_FALSE(clock_is_valid());
    EXPECT_EQ(onvif_host_set_datetime(2024, 3, 9, 8, 7, 6), 0);
    // A real leap day at the last second of the day must pass, so the day check can't simply stop
    // at 28.
    EXPECT_EQ(onvif_host_set_datetime(2028, 2, 29, 23, 59, 59), 0);
    EXPECT_EQ(shell_journal(),
              (std::vector<std::string>{"date -u -s 2024.03.09-08:07:06", "date -u -s 2028.02.29-23:59:59"}));
    EXPECT_EQ(count_captured("date -u -s 2024.03.09-08:07:06"), 1u);
    EXPECT_TRUE(clock_is_valid());
    onvif_host_set_datetime(2016, 12, 31, 23, 59, 60); // a refused one leaves it known
    EXPECT_TRUE(clock_is_valid());
    // The flag is global, so it is cleared again for the tests that follow.
    set_clock_valid(false);
}

// The save counter runs through the whole test: it must rise by one for each request that changes
// something and stay put for repeats, nulls and refusals.
TEST_F(OnvifHost, SettersSaveChangesAndRefuseOutsideText) {
    g_sys.hostname = "encoder";
    g_sys.onvif_location = "city/Morvale";

    onvif_host_set_scopes("encoder", "city/Morvale"); // nothing new
    onvif_host_set_hostname("encoder");
    onvif_host_set_hostname(nullptr);
    EXPECT_EQ(g_saves, 0);
    EXPECT_TRUE(captured_lines().empty());

    onvif_host_set_scopes(nullptr, "");
    EXPECT_EQ(g_sys.onvif_location.get(), "city/Morvale");
    EXPECT_EQ(g_saves, 0);
    onvif_host_set_scopes("cam-1", "room/7");
    // Two changed values in one request cost one save, not two.
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(count_captured("onvif SetScopes: hostname=cam-1 location=room/7"), 1u);
    onvif_host_set_scopes(nullptr, "");
    EXPECT_EQ(g_sys.onvif_location.get(), "city/Morvale");
    EXPECT_EQ(g_saves, 2);

    onvif_host_set_hostname("cam-2");
    EXPECT_EQ(g_sys.hostname.get(), "cam-2");
    EXPECT_EQ(count_captured("onvif SetHostname: cam-2"), 1u);
    EXPECT_EQ(g_saves, 3);

    // A space, a line break, a leading hyphen, a shell separator and an empty label between dots:
    // each name breaks one rule.
    const char* bad_names[] = {"bad name", "a\nb", "-lead", "x;reboot", "dot..dot"};
    for (const char* name : bad_names) {
        onvif_host_set_hostname(name);
        // The same names go through both setters, which is why each setter's refusal line is
        // counted five times below.
        onvif_host_set_scopes(name, nullptr);
    }
    onvif_host_set_scopes(nullptr, "line\nfeed");
    onvif_host_set_scopes(nullptr, std::string(129, 'l').c_str());
    EXPECT_EQ(g_sys.hostname.get(), "cam-2");
    EXPECT_EQ(g_sys.onvif_location.get(), "city/Morvale");
    EXPECT_EQ(g_saves, 3);
    EXPECT_EQ(count_captured("onvif SetHostname: host name refused"), 5u);
    EXPECT_EQ(count_captured("onvif SetScopes: host name refused"), 5u);
    EXPECT_EQ(count_captured("onvif SetScopes: location refused"), 2u);

    // The offset is kept in minutes: 5 * 60 + 30 = 330.
    onvif_host_set_timezone("UTC+05:30");
    EXPECT_EQ(g_sys.time_zone_minute, 330);
    EXPECT_EQ(g_saves, 4);
    EXPECT_EQ(count_captured("onvif SetTimezone: UTC+05:30 -> time_zone_minute=330"), 1u);
    onvif_host_set_timezone("UTC+05:30");
    onvif_host_set_timezone("not a zone");
    onvif_host_set_timezone("");
    EXPECT_EQ(g_saves, 4);
    // The time zone outlives the test, so it is set back to zero and applied again.
    set_sys_time_zone_minutes(0);
    check_sys_tz();
}

// ---- overlays

class OnvifHostOsd : public OnvifHost {
protected:
    // Runs once, before any SetUp, so it has to prepare the box directory itself. The fonts are
    // needed because placing a text overlay depends on its rendered size.
    static void SetUpTestSuite() {
        test_box_root();
        ASSERT_EQ(sim_lay_font_files(test_fonts_dir()), 16);
    }
    // The base set-up must come first, as it loads the defaults these values replace. All four
    // streams get identical overlays and differ only in size, so any difference after a request
    // comes from scaling.
    void SetUp() override {
        OnvifHost::SetUp();
        const int widths[4] = {1920, 1280, 640, 0};
        const int heights[4] = {1080, 720, 360, 0};
        for (int s = 0; s < 4; ++s) {
            stream_par& st = g_group[1].stream[s];
            st.venc_width = widths[s];
            st.venc_height = heights[s];
            for (osd_par& o : st.osd) {
                o.enable = 0;
                o.type = 1;
                o.x = o.y = 10;
                o.font_size = 32;
                o.alpha = 200;
                o.color = 0xFFFFFF;
                o.bcolor = 0;
                o.txt = "";
            }
        }
    }
    // Passes its arguments straight through. Each value follows its has_ flag, except the text,
    // which comes before has_text. A value whose flag is 0 is ignored.
    static void set(int group, int overlay, int has_enable, int enable, const char* text, int has_text, int has_type,
                    int type, int has_x, int x, int has_y, int y, int has_font, int font, int has_color, int color,
                    int has_bcolor, int bcolor, int has_alpha, int alpha) {
        onvif_host_set_osd(group, overlay, has_enable, enable, text, has_text, has_type, type, has_x, x, has_y, y,
                           has_font, font, has_color, color, has_bcolor, bcolor, has_alpha, alpha);
    }
};

// The position is given in stream 0's pixels and scaled by width: 960 * 1280 / 1920 = 640 and 960
// * 640 / 1920 = 320. The request has no enable value and the overlay starts off, yet it must end
// up on.
TEST_F(OnvifHostOsd, PositionScalesToEveryStreamAndSwitchesOn) {
    set(1, 2, 0, 0, nullptr, 0, 0, 0, 1, 960, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const int expected_x[4] = {960, 640, 320, 960}; // stream 3 has no size: unscaled
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(g_group[1].stream[s].osd[2].x, expected_x[s]) << s;
        EXPECT_EQ(g_group[1].stream[s].osd[2].y, 10) << s;
        EXPECT_EQ(g_group[1].stream[s].osd[2].enable, 1) << s;
    }
    // One request touches four streams but leads to one check, one save and one stop.
    EXPECT_EQ(g_checks, 1);
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(count_captured("host: SetOSD[1:2] applied en=1 type=1 x=960 y=10 font=32 color=0xFFFFFF "
                             "bcolor=0x000000 alpha=200 text_len=0"),
              1u);
    EXPECT_EQ(count_captured("host: SetOSD[1:2] synced_streams=4/4"), 1u);

    // The same again changes nothing: no save, no restart.
    set(1, 2, 0, 0, nullptr, 0, 0, 0, 1, 960, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(g_stops, 1);
}

TEST_F(OnvifHostOsd, TextPositionIsItsCentre) {
    for (int s = 0; s < 4; ++s) {
        g_group[1].stream[s].osd[0].type = 0;
        g_group[1].stream[s].osd[0].txt = "Studio";
    }
    axis::shared_buffer bitmap;
    // Renders the same text at the fixture's font size, to learn the width and height the glue has
    // to work with.
    ASSERT_EQ(txt_to_argb32(32, "Studio", bitmap, 0xFFFFFF, 0, 0, "utf-8"), 0);
    const int half_w = bitmap.meta[5] / 2, half_h = bitmap.meta[6] / 2;
    set(1, 0, 0, 0, nullptr, 0, 0, 0, 1, 960, 1, 540, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_group[1].stream[0].osd[0].x, 960 - half_w);
    EXPECT_EQ(g_group[1].stream[0].osd[0].y, 540 - half_h);
    // The centre is scaled first, 960 to 640, and then half the text width is taken off unscaled,
    // because the font size is the same on every stream.
    EXPECT_EQ(g_group[1].stream[1].osd[0].x, 640 - half_w);
    EXPECT_EQ(g_group[1].stream[1].osd[0].y, 360 - half_h);
    // Near the corner the text stops at the edge.
    set(1, 0, 0, 0, nullptr, 0, 0, 0, 1, 4, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0);
    // Half the text is wider than 4 pixels, so the subtraction would go below zero; the result is
    // held at 0.
    EXPECT_EQ(g_group[1].stream[0].osd[0].x, 0);
    EXPECT_EQ(g_group[1].stream[0].osd[0].y, 0);
    EXPECT_EQ(g_stops, 2);
}

TEST_F(OnvifHostOsd, ValuesAreNormalised) {
    // Only stream 0 starts switched on, but the loop below expects all four on, although the
    // request carries no enable value.
    g_group[1].stream[0].osd[1].enable = 1;
    set(1, 9, 0, 0, "Live", 1, 1, 13, 0, 0, 0, 0, 1, 100, 1, 0xF1F1F1, 0, 0, 1, -5); // overlay 9 -> 1
    for (int s = 0; s < 4; ++s) {
        const osd_par& o = g_group[1].stream[s].osd[1];
        // Out-of-range numbers are pulled to the nearest limit instead of refused: a font of 100
        // becomes 72 and an alpha of -5 becomes 0.
        EXPECT_EQ(o.font_size, 72) << s;
        EXPECT_EQ(o.alpha, 0) << s;
        EXPECT_EQ(o.type, 1) << s; // 13 is no type the library may set
        EXPECT_EQ(o.color, 0xF2F2F2u) << s;
        EXPECT_EQ(o.txt.get(), "Live") << s;
        EXPECT_EQ(o.enable, 1) << s;
    }
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(count_captured("host: SetOSD[1:1] synced_streams=4/4"), 1u);

    set(1, 1, 1, 5, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); // enable 5 is on: nothing new
    EXPECT_EQ(g_stops, 1);
    set(1, 1, 1, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Looks at a stream other than the first, to show that switching off also reaches the rest of
    // the group.
    EXPECT_EQ(g_group[1].stream[2].osd[1].enable, 0);
    EXPECT_EQ(g_stops, 2);

    // A group outside 0..3 and outside text change nothing.
    set(4, 1, 1, 1, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    set(1, 1, 0, 0, "two\nlines", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    set(1, 1, 0, 0, std::string(129, 't').c_str(), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(g_group[1].stream[0].osd[1].txt.get(), "Live");
    EXPECT_EQ(g_stops, 2);
    // The two bad texts account for both lines; the request for group 4 adds none.
    EXPECT_EQ(count_captured("host: SetOSD[1:1] text refused"), 2u);
}

// ---- reboot and factory reset

reboot_recorder g_reboots; // outlives the detached exit threads

// Three requests each end in a detached thread that asks for a restart. The recorder takes the
// place of the real device, so these arrive as events.
TEST_F(OnvifHost, RebootAndFactoryResets) {
    device::set_reboot(&g_reboots);
    g_reboots.clear();
    // The two files differ, so the content of the saved one shows whether the factory copy has
    // replaced it.
    string2file(config_dir() + "box.ini", "hostname:changed\n");
    string2file(runtime_dir() + "box.ini", "hostname:factory\n");

    onvif_host_factory_reset(0);
    EXPECT_EQ(count_captured("onvif SetSystemFactoryDefault: Soft"), 1u);
    // A soft reset leaves the saved settings as they were.
    EXPECT_EQ(box_ini(), "hostname:changed\n");

    onvif_host_reboot();
    EXPECT_EQ(count_captured("onvif SystemReboot"), 1u);

    onvif_host_factory_reset(1);
    EXPECT_EQ(count_captured("onvif SetSystemFactoryDefault: Hard"), 1u);
    EXPECT_EQ(box_ini(), "hostname:factory\n");
    struct stat st;
    ASSERT_EQ(stat((config_dir() + "box.ini").c_str(), &st), 0);
    // The restored file must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(shell_ran("rm " + config_dir() + "logo*.*"));
    // The settings file must be restored without a shell copy; only the logo removal goes through
    // the shell.
    EXPECT_FALSE(shell_ran("cp "));

    // The soft reset, the reboot and the hard reset make three exits. Waiting for them has to come
    // before the recorder is removed, or a late thread would reach the real device.
    ASSERT_TRUE(g_reboots.wait_for_exits(3, 15000));
    size_t reboots = 0;
    for (const std::string& e : g_reboots.events()) reboots += e.compare(0, 7, "reboot ") == 0;
    EXPECT_GE(reboots, 3u);
    device::set_reboot(nullptr);
}

TEST_F(OnvifHost, LogCallbackLevels) {
    onvif_host_log(0, "bad thing");
    onvif_host_log(1, "fine thing");
    onvif_host_log(7, nullptr);
    std::vector<std::string> lines = captured_lines();
    // The null message still produces a line, and so does the unknown level 7.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("bad thing"), std::string::npos);
    EXPECT_NE(lines[0].find("onvif"), std::string::npos);
}

} // namespace
