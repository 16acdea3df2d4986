// The output settings page: (stored fixture, arguments) -> (stored values,
// apply action), the precedence of the apply decision, and the whole page
// through the web server's handler down to box.ini.
#include "output_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "http_service.h"
#include "log.h"
#include "settings_values.h"
#include "web_manager.h"

namespace {

// The text that stands in for a secret. Rows send it back as a browser would after loading the
// page, and expect either the stored secret or the mask itself.
const std::string M = SECRET_MASK;

// One row of the argument table. fixture and more may be empty and are then skipped.
struct page_case {
    const char* name;
    std::function<void()> fixture;  // on top of the defaults
    http_args args;
    // Maps a settings key to the text expected after the write. "=" means the value from before
    // the write, including what the fixture set.
    stored_values stored;  // after the rows
    output_action action;
    // Fields such as venc_level do not reach the settings file, so they are compared directly in
    // g_group instead of through stored.
    std::function<void()> more;  // checks of memory-only fields
};

void fresh_defaults() {
    default_config();
    // A fixed device id makes the UUID row predictable: the third group, 4a6b, is replaced by
    // 1234.
    g_sys.deviceid = 0x1234;
}

// Each test starts from default settings, and the table tests reset them again for each row,
// because the page writes straight into the global settings.
class OutputSettings : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        fresh_defaults();
    }
};

TEST_F(OutputSettings, ArgumentTable) {
    // The fixtures and checks in the rows capture these references, so they read and change the
    // same global settings that write_output_settings works on.
    stream_par& s00 = g_group[0].stream[0];
    group_par& g0 = g_group[0];
    // From mildest to strongest: NONE leaves everything running, ENC resets the encoder, GROUP
    // resets the group and PIPE restarts the pipeline.
    const output_action ENC = output_action::reset_encoder, GROUP = output_action::reset_group,
                        PIPE = output_action::restart_pipeline, NONE = output_action::none;
    // A refused value does not always mean that nothing changed. Codec 100 is not stored but still
    // leads to a group reset, while width 100 is not stored and leaves ENC. Each row therefore
    // checks the stored value and the action separately. An empty request also ends in ENC, so ENC
    // is the result when no argument asked for more.
    const std::vector<page_case> cases = {
        // selection
        {"no selectors: group 0 stream 0", nullptr, {{"venc_gop", "20"}}, {{"g0_s0_venc_gop", "20"}}, ENC},
        {"selectors clamped", nullptr,
         {{"input", "7"}, {"output", "-2"}, {"venc_gop", "40"}},
         {{"g3_s0_venc_gop", "40"}, {"g0_s0_venc_gop", "="}}, ENC},
        {"selectors in range", nullptr,
         {{"input", "2"}, {"output", "1"}, {"venc_codec", "265"}},
         {{"g2_s1_venc_codec", "265"}, {"g0_s0_venc_codec", "="}}, GROUP},
        // encoder-only changes and what ends them
        {"bit rate alone", nullptr, {{"venc_bitrate", "2500"}}, {{"g0_s0_venc_bitrate", "2500"}}, ENC},
        {"bit rate out of the board's range", nullptr, {{"venc_bitrate", "90001"}}, {{"g0_s0_venc_bitrate", "="}},
         ENC},
        {"nothing sent", nullptr, {}, {}, ENC},
        {"codec", nullptr, {{"venc_codec", "265"}}, {{"g0_s0_venc_codec", "265"}}, GROUP},
        {"codec 100 refused but a change", nullptr, {{"venc_codec", "100"}}, {{"g0_s0_venc_codec", "="}}, GROUP},
        {"width", nullptr, {{"venc_width", "1280"}}, {{"g0_s0_venc_prefer_width", "1280"}}, GROUP},
        {"width 100 refused, no change", nullptr, {{"venc_width", "100"}}, {{"g0_s0_venc_prefer_width", "="}},
         ENC},
        {"same size as input on stream 2: not stored, still a change", nullptr,
         {{"output", "2"}, {"venc_width_height_same_as_input", "1"}},
         {{"g0_s2_venc_width_height_same_as_input", "="}}, GROUP},
        {"frame rate beyond 32 bits refused, a change", nullptr, {{"venc_framerate", "99999999999"}},
         {{"g0_s0_venc_prefer_framerate", "="}}, GROUP},
        {"cbr stability normalised", [&] { s00.venc_cbr_stable = 10; }, {{"venc_cbr_stable", "55"}},
         {{"g0_s0_venc_cbr_stable", "10"}}, ENC},
        {"cbr stability 0 stores 1", nullptr, {{"venc_cbr_stable", "0"}}, {{"g0_s0_venc_cbr_stable", "1"}}, GROUP},
        {"min_qp 32 then max_qp 30", nullptr, {{"min_qp", "32"}, {"max_qp", "30"}},
         {{"g0_s0_venc_min_qp", "32"}, {"g0_s0_venc_max_qp", "="}}, GROUP},
        {"max_qp above the stored minimum", nullptr, {{"max_qp", "45"}}, {{"g0_s0_venc_max_qp", "45"}}, GROUP},
        {"max_qp 51 refused, no change", nullptr, {{"max_qp", "51"}}, {{"g0_s0_venc_max_qp", "="}}, ENC},
        {"venc_level held in memory", nullptr, {{"venc_level", "40"}}, {}, GROUP,
         [&] { EXPECT_EQ(s00.venc_level, 40u); }},
        {"venc_level 53 refused", [&] { s00.venc_level = 41; }, {{"venc_level", "53"}}, {}, ENC,
         [&] { EXPECT_EQ(s00.venc_level, 41u); }},
        {"scene change thresholds: reals, whole text only", nullptr,
         {{"venc_scene_change_diff_threshold", "12.5"}, {"venc_scene_change_block_ratio_threshold", "0.5x"}}, {},
         ENC,
         [&] {
             // 12.5 is a complete number and is stored as a real, without being cut to an integer.
             EXPECT_EQ(s00.venc_scene_change_diff_threshold, 12.5);
             // "0.5x" has a character left over after the number, so the whole value is refused
             // and the default 0.3 stays.
             EXPECT_EQ(s00.venc_scene_change_block_ratio_threshold, 0.3);
         }},
        {"clock ratio other than 1000 stores 1001", nullptr, {{"venc_clk_ratio", "5"}}, {}, ENC,
         [&] { EXPECT_EQ(s00.venc_clk_ratio, 1001u); }},
        {"track count clamped, language cut", nullptr,
         {{"ts_audio_track_count", "9"}, {"ts_audio_track_lang2", "english"}},
         {{"g0_s0_ts_audio_track_count", "4"}, {"g0_s0_ts_audio_track_lang2", "eng"}}, GROUP},
        {"tables: a refused PID is no change", nullptr, {{"ts_pmt_start_pid", "31"}, {"ts_tables_version", "32"}},
         {{"g0_s0_venc_ts_pmt_start_pid", "="}, {"g0_s0_venc_ts_tables_version", "="}}, ENC},
        {"audio PID equal to the video PID refused", nullptr, {{"ts_video_pid", "300"}, {"ts_audio_pid", "300"}},
         {{"g0_s0_ts_video_pid", "300"}, {"g0_s0_ts_audio_pid", "="}}, GROUP},
        // group audio
        {"Opus with a bit rate", [&] { g0.aenc_samplerate = 44100; },
         {{"aenc_codec", "10"}, {"aenc_bitrate", "64000"}},
         {{"g0_aenc_codec", "10"}, {"g0_aenc_bitrate", "64000"}, {"g0_aenc_samplerate", "48000"}}, GROUP},
        {"Opus without a bit rate stores nothing", nullptr, {{"aenc_codec", "10"}},
         {{"g0_aenc_codec", "="}, {"g0_aenc_bitrate", "="}}, ENC},
        {"Opus at 300000 stores nothing, a change", nullptr, {{"aenc_codec", "10"}, {"aenc_bitrate", "300000"}},
         {{"g0_aenc_codec", "="}, {"g0_aenc_bitrate", "="}}, GROUP},
        {"AC-3 rate and sample rate normalised", [&] { g0.aenc_samplerate = 44100; },
         {{"aenc_codec", "7"}, {"aenc_bitrate", "100000"}},
         {{"g0_aenc_codec", "7"}, {"g0_aenc_bitrate", "112000"}, {"g0_aenc_samplerate", "44100"}}, GROUP},
        {"AAC with its stored rate is no change", nullptr, {{"aenc_codec", "0"}, {"aenc_bitrate", "128000"}},
         {{"g0_aenc_codec", "="}}, ENC},
        {"unknown codec stores nothing", nullptr, {{"aenc_codec", "3"}, {"aenc_bitrate", "128000"}},
         {{"g0_aenc_codec", "="}}, GROUP},
        {"new audio input rebuilds the pipeline", nullptr, {{"aenc_input", "1"}, {"venc_codec", "265"}},
         {{"g0_aenc_input", "1"}}, PIPE},
        {"stored audio input leaves the others to decide", nullptr, {{"aenc_input", "0"}, {"venc_gop", "10"}},
         {{"g0_aenc_input", "0"}}, ENC},
        {"analog volume outside the board's range", nullptr, {{"analog_vol", "87"}}, {{"g0_analog_vol", "="}}, ENC},
        {"digital volume -50 or -12..12", nullptr, {{"digital_vol", "-50"}}, {{"g0_digital_vol_db", "-50"}}, ENC},
        {"G.711 switch normalised", [&] { g0.rtsp_g711 = 1; }, {{"rtsp_g711", "5"}}, {{"g0_rtsp_g711", "1"}}, ENC},
        // GB28181
        {"gb28181_enable always resets the group", [&] { g0.gb28181_enable = 1; }, {{"gb28181_enable", "1"}},
         {{"g0_gb28181_enable", "1"}}, GROUP},
        {"gb28181 server address alone", nullptr, {{"gb28181_server_addr", "10.1.1.1"}},
         {{"g0_gb28181_server_addr", "10.1.1.1"}}, ENC},
        {"gb28181 local port clashing with the web port", nullptr, {{"gb28181_local_port", "80"}},
         {{"g0_gb28181_local_port", "="}}, ENC},
        // local stream paths
        {"path without slash", nullptr, {{"http_ts_uri", "live"}}, {{"g0_s0_http_ts_uri", "/live"}}, GROUP},
        {"path / refused, a change", nullptr, {{"http_ts_uri", "/"}}, {{"g0_s0_http_ts_uri", "="}}, GROUP},
        {"same path is no change", nullptr, {{"http_flv_uri", "/0.flv"}}, {{"g0_s0_http_flv_uri", "/0.flv"}}, ENC},
        {"new RTSP path", nullptr, {{"rtsp_uri", "cam7"}}, {{"g0_s0_rtsp_uri", "/cam7"}}, GROUP},
        {"rtsp_enable -1 refused", nullptr, {{"rtsp_enable", "-1"}}, {{"g0_s0_rtsp_enable", "="}}, GROUP},
        {"rtmp_uri /abc against /live/abc", [&] { s00.rtmp_uri = "/live/abc"; }, {{"rtmp_uri", "/abc"}},
         {{"g0_s0_rtmp_uri", "/abc"}}, ENC},
        {"rtmp_uri with a new normal form", nullptr, {{"rtmp_uri", "abc"}}, {{"g0_s0_rtmp_uri", "/abc"}}, GROUP},
        // publish targets
        {"publish URL of another scheme refused", nullptr, {{"rtmp_publish_uri_1", "http://h/app/key"}},
         {{"g0_s0_rtmp_publish_uri_1", "="}}, GROUP},
        {"unnamed target wins over target 0", nullptr,
         {{"rtmp_publish_uri", "rtmp://c/app/d"}, {"rtmp_publish_uri_0", "rtmps://a/app/b"},
          {"rtmp_publish_enable_0", "0"}, {"rtmp_publish_enable", "1"}},
         {{"g0_s0_rtmp_publish_uri_0", "rtmp://c/app/d"}, {"g0_s0_rtmp_publish_enable_0", "1"}}, GROUP},
        {"srt_port 9000", [&] { s00.srt_port = 9100; }, {{"srt_port", "9000"}},
         {{"g0_s0_srt_port", "9000"}, {"g0_s0_srt_listener_uri", "srt://0.0.0.0:9000"}}, GROUP},
        {"srt listener URL gives the port", nullptr, {{"srt_listener_uri", "srt://:9100?mode=listener"}},
         {{"g0_s0_srt_port", "9100"}, {"g0_s0_srt_listener_uri", "srt://:9100?mode=listener"}}, GROUP},
        {"srt listener URL without a port keeps the stored port", nullptr,
         {{"srt_listener_uri", "srt://?mode=listener"}},
         {{"g0_s0_srt_port", "="}, {"g0_s0_srt_listener_uri", "srt://?mode=listener"}}, GROUP},
        {"srt URLs of another scheme refused, no change", nullptr,
         {{"srt_listener_uri", "udp://:1"}, {"srt_publish_uri", "SRT://h:1"}, {"srt_enable", "7"}},
         {{"g0_s0_srt_publish_uri", "="}, {"g0_s0_srt_listener_uri", "="}, {"g0_s0_srt_enable", "="}}, ENC},
        {"HLS upload needs https", nullptr, {{"hls_publish_uri", "http://h/x"}},
         {{"g0_s0_hls_publish_uri", "="}},
         ENC},
        {"the literal 0 stores the empty text", [&] { s00.whip_publish_token = "tok"; },
         {{"whip_publish_token", "0"}, {"webrtc_p2p_ws_auth_token", "00"}},
         {{"g0_s0_whip_publish_token", ""}, {"g0_s0_webrtc_p2p_ws_auth_token", "00"}}, GROUP},
        {"AliRTC token trimmed, region checked", nullptr,
         {{"alirtc_publish_token", "  0 "}, {"alirtc_publish_region", "eu"}},
         {{"g0_s0_alirtc_publish_token", ""}, {"g0_s0_alirtc_publish_region", "auto"}}, ENC},
        {"peer-to-peer switch under its second name", nullptr, {{"output", "1"}, {"webrtc_p2p_http_enable", "1"}},
         {{"g0_s1_webrtc_p2p_http_enable", "1"}}, GROUP},
        {"signalling UUID carries the device id", nullptr,
         {{"webrtc_p2p_ws_uuid", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}},
         {{"g0_s0_webrtc_p2p_ws_uuid", "0a1b2c3d-4e5f-1234-8c7d-9e0f1a2b3c4d"}}, GROUP},
        {"nil signalling UUID refused, no change", nullptr,
         {{"webrtc_p2p_ws_uuid", "00000000-0000-0000-0000-000000000000"}}, {}, ENC},
        // the masks the read page shows come back unchanged
        {"mask round trip", [&] {
             // The row sends M wherever these values hold a secret. Each mask must turn back into
             // the stored secret, and the action stays ENC because nothing really changed.
             g0.gb28181_user_pwd = "gbsecret";
             s00.trtc_publish_user_sig = "sig";
             // Three parts of this URL are masked: the password pw, the last path element key and
             // the token t. User, host and application stay readable and must match for the
             // secrets to be put back.
             s00.rtmp_publish_uri[2] = "rtmp://u:pw@h/app/key?token=t";
             // Only the passphrase is masked here. The latency behind it shows that the rest of
             // the query survives the replacement.
             s00.srt_publish_uri = "srt://h:9000?passphrase=verysecret123&latency=200";
             s00.srt_listener_uri = "srt://0.0.0.0:9000?passphrase=othersecret99";
         },
         {{"gb28181_user_pwd", M}, {"trtc_publish_user_sig", M},
          {"rtmp_publish_uri_2", "rtmp://u:" + M + "@h/app/" + M + "?token=" + M},
          {"srt_publish_uri", "srt://h:9000?passphrase=" + M + "&latency=200"},
          {"srt_listener_uri", "srt://0.0.0.0:9000?passphrase=" + M}},
         {{"g0_gb28181_user_pwd", "gbsecret"}, {"g0_s0_trtc_publish_user_sig", "sig"},
          {"g0_s0_rtmp_publish_uri_2", "rtmp://u:pw@h/app/key?token=t"},
          {"g0_s0_srt_publish_uri", "srt://h:9000?passphrase=verysecret123&latency=200"},
          {"g0_s0_srt_listener_uri", "srt://0.0.0.0:9000?passphrase=othersecret99"}},
         ENC},
        // a mask inside a URL that changed stands for nothing: the stored
        // secret never goes to another server
        {"mask in a changed URL", [&] { s00.rtmp_publish_uri[2] = "rtmp://h/app/key"; },
         {{"rtmp_publish_uri_2", "rtmp://other/app/" + M}}, {{"g0_s0_rtmp_publish_uri_2", "rtmp://other/app/" + M}},
         GROUP},
        {"the mask of an unset secret stores the mask", nullptr, {{"whip_publish_token", M}},
         {{"g0_s0_whip_publish_token", M}}, GROUP},
        // CR, LF and other control characters
        {"line breaks refused", nullptr,
         {{"sap_name", "x\r\ng0_s0_venc_gop:1"}, {"rtsp_uri", "/a\nb"}, {"ts_service_name", "tv\x7f"}},
         {{"g0_s0_sap_name", "="}, {"g0_s0_rtsp_uri", "="}, {"g0_s0_venc_ts_service_name", "="}}, GROUP},
        // control switches
        {"save only", nullptr, {{"venc_codec", "265"}, {"save_config_only", "1"}}, {{"g0_s0_venc_codec", "265"}},
         NONE},
        {"force restart", nullptr, {{"venc_gop", "12"}, {"force_restart", "1"}}, {{"g0_s0_venc_gop", "12"}}, PIPE},
        {"both switches: saved, nothing restarts", nullptr, {{"force_restart", "1"}, {"save_config_only", "1"}}, {},
         NONE},
        {"switches at 0 are off", nullptr, {{"force_restart", "0"}, {"save_config_only", "0"}}, {}, ENC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row wrote into the global settings, so they are reset before this row's
        // fixture is applied on top.
        fresh_defaults();
        if (c.fixture) c.fixture();
        // Built after the fixture and before the write, since "=" can only be judged against the
        // values of that moment.
        const stored_check stored(c.stored);
        // Stores the accepted values and returns what the request asked for. Nothing is restarted
        // here; the action is worked out from the returned flags below.
        const output_request req = write_output_settings(c.args);
        stored.verify();
        // The cast lets a failure print both actions as numbers.
        EXPECT_EQ(int(decide_output_action(req)), int(c.action));
        if (c.more) c.more();
    }
}

// A web stream path frees its page from the login, so it must name nothing
// else: a value that would is refused and the page answers "failed".
TEST_F(OutputSettings, WebStreamPathIsAPathOfItsOwn) {
    // A web root with one real file lets the /style.css row collide with something that exists on
    // disk.
    const std::string root = make_temp_dir("webroot") + "/";
    write_text_file(root + "style.css", "body{}");
    set_web_root(root);
    // The refused rows cover pages of the server, the index page, recordings, static files, paths
    // of this or another stream, and forms that could be read as another path: percent codes, dot
    // segments, a double slash or a space.
    struct {
        const char* arg;
        const char* value;
        // A missing leading slash is added on storing, as in the accepted live/cam-1_a~.ts row.
        const char* stored; // "=": unchanged
        // Separate from stored because "=" alone is ambiguous: an empty value and the stream's own
        // path also leave the setting as it was, yet neither is a refusal.
        bool refused;
    } cases[] = {
        {"http_mjpg_uri", "/get_sys", "=", true},
        {"http_flv_uri", "/set_output", "=", true},
        {"http_ts_uri", "/", "=", true}, // the index page
        {"http_jpg_uri", "/onvif/device_service", "=", true},
        {"http_hls_uri", "/disk/20240301_090507_4.ts", "=", true},
        {"http_hls_uri", "/index.m3u8", "=", true},  // the master playlist
        {"http_private_uri", "box.ini", "=", true},
        {"http_hls_fmp4_uri", "/style.css", "=", true}, // a static file
        {"http_fmp4_uri", "/1.mp4", "=", true},         // stream 1's
        {"http_flv_uri", "/0.ts", "=", true},           // this stream's TS path
        {"http_ts_uri", "/a%2fb.ts", "=", true},
        {"http_ts_uri", "/a/../get_sys", "=", true},
        {"http_ts_uri", "//x.ts", "=", true},
        {"http_ts_uri", "/./x.ts", "=", true},
        {"http_ts_uri", "/x y.ts", "=", true},
        {"http_ts_uri", "live/cam-1_a~.ts", "/live/cam-1_a~.ts", false},
        {"http_flv_uri", "/0.flv", "/0.flv", false}, // its own path again
        {"http_ts_uri", "", "=", false},             // ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arg) + "=" + c.value);
        fresh_defaults();
        // No selectors are sent, so each value goes to group 0, stream 0, and the key is that
        // prefix with the argument name.
        const stored_values expected = {{std::string("g0_s0_") + c.arg, c.stored}};
        const stored_check stored(expected);
        const output_request req = write_output_settings({{c.arg, c.value}});
        stored.verify();
        // This flag makes the page answer "failed"; other refused values do not set it in the
        // reply test below.
        EXPECT_EQ(req.path_refused, c.refused);
    }
    // The web root is moved off the directory before the directory is removed, so later tests do
    // not look for files in a path that is gone.
    set_web_root("");
    remove_tree(root);
}

// The flags are tested in a fixed order: save only, force, encoder only, audio input, and a group
// reset when none of them holds. The flags are set by hand here, so combinations that no request
// produces can be tried as well.
TEST(OutputSettingsDecision, Precedence) {
    struct decision_case {
        bool save_only, force, encoder_only, audio_input;
        output_action action;
    };
    // The first row sets save, force and audio input together and still expects none. The second
    // sets force with encoder only and expects the full restart, so force outranks the milder
    // choice.
    const std::vector<decision_case> cases = {
        {true, true, false, true, output_action::none},
        {false, true, true, false, output_action::restart_pipeline},
        {false, false, true, true, output_action::reset_encoder},  // an unchanged request never sets the flag
        {false, false, false, true, output_action::restart_pipeline},
        {false, false, false, false, output_action::reset_group},
    };
    for (const auto& c : cases) {
        // A new request for each row keeps the flags of one row out of the next.
        output_request r;
        r.save_config_only = c.save_only;
        r.force_restart = c.force;
        r.encoder_only = c.encoder_only;
        r.audio_input_changed = c.audio_input;
        EXPECT_EQ(int(decide_output_action(r)), int(c.action));
    }
}

// The page as the web server calls it: check, save, reply.
TEST_F(OutputSettings, HandlerSavesCheckedSettingsAndAnswersSucceed) {
    // This is the file the page is expected to save to, below the test root.
    const std::string ini = test_box_root() + "/box/box.ini";
    // The result is not checked, because the directory may already be there from an earlier test.
    mkdir((test_box_root() + "/box").c_str(), 0755);
    // With the old file gone, both the content and the permission bits checked below come from
    // this test's saves.
    unlink(ini.c_str());
    set_log_level(LOG_ERROR);
    web_manager web;
    http_reply reply;
    // input 1 without an output selects group 1, stream 0. save_config_only keeps the page from
    // restarting anything, so the test needs no running pipeline.
    ASSERT_TRUE(web.set_output("/set_output",
                               {{"input", "1"},
                                {"venc_level", "40"},
                                {"venc_gop", "25"},
                                {"rtmp_uri", "abc"},
                                {"sap_name", "bad\nline"},
                                {"save_config_only", "1"}},
                               reply, "", "", 100, 80, "127.0.0.1"));
    EXPECT_EQ(reply.first, "text/html");
    // The name with the line break was refused, yet the reply is succeed: a refused value of this
    // kind does not fail the page.
    EXPECT_EQ(reply.second, "succeed");
    // A refused stream path fails the reply; the rest is still saved.
    ASSERT_TRUE(web.set_output(
        "/set_output", {{"input", "1"}, {"http_mjpg_uri", "/get_sys"}, {"venc_gop", "26"}, {"save_config_only", "1"}},
        reply, "", "", 100, 80, "127.0.0.1"));
    set_log_level(LOG_INFO);
    EXPECT_EQ(reply.second, "failed");
    // The new value arrived although the same request carried a refused path, so one refusal does
    // not undo the other arguments.
    EXPECT_EQ(g_group[1].stream[0].venc_gop, 26u);
    // The default path carries the stream's running number, 4 * 1 + 0 = 4 for group 1, stream 0.
    EXPECT_EQ(g_group[1].stream[0].http_mjpg_uri.get(), "/4.mjpg");

    const std::string text = read_text_file(ini);
    struct stat st;
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // The mask leaves just the permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The line breaks on both sides match the whole line, so neither a longer key ending in the
    // same text nor a value such as 260 can satisfy the search.
    EXPECT_NE(text.find("\ng1_s0_venc_gop:26\n"), std::string::npos);
    // check_config ran: the play path is in normal form
    EXPECT_NE(text.find("\ng1_s0_rtmp_uri:/live/abc\n"), std::string::npos);
    EXPECT_EQ(text.find("venc_level"), std::string::npos);  // memory only
    // The level sent with the first request is still in memory after the second, which did not
    // mention it.
    EXPECT_EQ(g_group[1].stream[0].venc_level, 40u);
    size_t lines = 0;
    // Steps from line to line by jumping past the next line break. The assertion inside is needed
    // for the loop to end: for a last line without a break, find gives npos, and adding 1 would
    // bring p back to 0.
    for (size_t p = 0; p < text.size(); p = text.find('\n', p) + 1) {
        const size_t end = text.find('\n', p);
        ASSERT_NE(end, std::string::npos);
        // A stored "bad\nline" would have split its entry and left a line reading just "line",
        // without a colon.
        EXPECT_NE(text.substr(p, end - p).find(':'), std::string::npos);
        ++lines;
    }
    // The file must begin with exactly the text that the settings in memory give now. Only the
    // beginning is compared, so further lines may follow it.
    EXPECT_EQ(text.compare(0, config_text().size(), config_text()), 0);
}

}  // namespace
