// check_config through the whole store: fixture box.ini lines -> lines the
// store writes back after the check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "shell.h"

namespace {

std::string root() { return test_box_root(); }
std::string box_ini() { return root() + "/box/box.ini"; }

// Splits with the store's own get_lines, so the tests see line ends the way the reader does.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    get_lines(text.data(), unsigned(text.size()), out);
    return out;
}
// Compares whole lines, so an expected "g0_agc_enable:1" is not satisfied by a longer value such
// as "g0_agc_enable:10".
bool has_line(const std::string& text, const std::string& line) {
    for (auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// The sinks installed in these tests capture nothing, so what they receive has to be kept at
// namespace scope. SetUp empties it for each test.
std::vector<std::string> log_lines;
void record_log(int, const char*, const char* line) { log_lines.push_back(line); }

// Gives each test a test root without settings, certificates or marker files, and routes the log
// into log_lines. Tests then either go through load(), or change g_group and g_sys directly and
// call check_config() themselves.
class ConfigCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        mkdir((root() + "/tmp/web").c_str(), 0755);
        // Several of these files act by merely existing: fpga_version_flag changes the stream
        // height, tvp5150 the audio input and agora.za528 whether a settings file is written. One
        // left over from an earlier test would change the results of the next.
        for (const char* f : {"/box/box.ini", "/box/box_persistent.ini", "/box/public.crt", "/box/private.key",
                              "/tmp/public.crt", "/tmp/private.key", "/tmp/agora.za528", "/tmp/agora.di524",
                              "/tmp/agora_vi_venc.ini", "/box/fpga_version_flag", "/dev/tvp5150"})
            unlink((root() + f).c_str());
        log_lines.clear();
        set_log_sink(record_log);
    }
    // Takes record_log out again, so later tests do not append to log_lines.
    void TearDown() override { set_log_sink(nullptr); }
    // Runs one full cycle: the given lines become box.ini, load_config reads and checks them, and
    // the text it wrote back is returned. Keys missing from `ini` end up with default values, so a
    // case has to spell out only what it changes. The old file is deleted first, so even an empty
    // `ini` starts from an empty file.
    std::string load(const std::string& ini) {
        unlink(box_ini().c_str());
        write_text_file(box_ini(), ini);
        load_config();
        return read_text_file(box_ini());
    }
};

}  // namespace

TEST_F(ConfigCheckTest, FixtureFilesGiveCheckedLines) {
    // One row of the table: `file` is the complete box.ini to load, and `name` appears in the
    // failure message so that the row can be found.
    struct check_case {
        const char* name;
        std::string file;
        // Lines that must appear in the saved file, compared whole. Other lines are not looked at,
        // so a row may trigger further corrections without listing them.
        std::vector<std::string> expected;
    };
    // Values are corrected in different ways, depending on the key. Some go to the nearest limit:
    // AAC at 400000 becomes 320000. Some fall back to a default: MP3 at 400000 becomes 128000.
    // AC-3 rates move up to the next allowed step, so 100000 becomes 112000. Others depend on a
    // second key: a capture x of 1920 lies outside a 1920 wide picture and becomes 0, while y at
    // 100 stays. When adding a row, find out which of these rules applies before writing the
    // expected line.
    const std::vector<check_case> cases = {
        {"ac3 rounding", "g0_aenc_codec:7\ng0_aenc_bitrate:100000\ng0_aenc_samplerate:44000\n"
                         "g0_aenc_samplerate_same_as_input:0\n",
         {"g0_aenc_bitrate:112000", "g0_aenc_samplerate:44100", "g0_rtsp_g711:1"}},
        {"ac3 above table", "g1_aenc_codec:7\ng1_aenc_bitrate:700000\n", {"g1_aenc_bitrate:640000"}},
        {"ac3 zero", "g1_aenc_codec:7\ng1_aenc_bitrate:0\n", {"g1_aenc_bitrate:128000"}},
        {"mp3 out of range", "g0_aenc_codec:4\ng0_aenc_bitrate:400000\n", {"g0_aenc_bitrate:128000"}},
        {"aac clamped", "g0_aenc_codec:0\ng0_aenc_bitrate:400000\n", {"g0_aenc_bitrate:320000"}},
        {"he-aac v2 clamped", "g0_aenc_codec:2\ng0_aenc_bitrate:1000\n", {"g0_aenc_bitrate:16000"}},
        {"opus sample rate", "g2_aenc_codec:10\ng2_aenc_samplerate:44100\ng2_aenc_samplerate_same_as_input:0\n",
         {"g2_aenc_samplerate:48000"}},
        {"audio ranges", "g0_digital_vol_db:-50\ng1_digital_vol_db:13\ng0_agc_dbfs:-50\ng0_denoise_db:5\n"
                         "g0_analog_vol:100\ng0_agc_enable:7\n",
         {"g0_digital_vol_db:-50", "g1_digital_vol_db:0", "g0_agc_dbfs:-18", "g0_denoise_db:15", "g0_analog_vol:10",
          "g0_agc_enable:1"}},
        {"srt switches on http ts", "g0_s1_srt_enable:1\n", {"g0_s1_http_ts_enable:1"}},
        {"mjpeg loses container outputs",
         "g0_s1_venc_codec:1002\ng0_s1_http_flv_enable:1\ng0_s1_http_ts_enable:1\ng0_s1_srt_publish_enable:1\n"
         "g0_s1_rtmp_publish_enable_2:1\ng0_s1_multicast_enable:1\n",
         {"g0_s1_http_jpg_enable:1", "g0_s1_http_mjpg_enable:1", "g0_s1_http_flv_enable:0", "g0_s1_http_ts_enable:0",
          "g0_s1_srt_publish_enable:0", "g0_s1_rtmp_publish_enable_2:0", "g0_s1_multicast_enable:0"}},
        {"mjpeg keeps rtp multicast", "rtp_multicast:1\ng0_s1_venc_codec:1002\ng0_s1_multicast_enable:1\n",
         {"g0_s1_multicast_enable:1"}},
        {"capture limits per group", "g0_vi_cap_width:3840\ng0_vi_cap_height:2160\ng3_vi_cap_width:3840\n"
                                     "g3_vi_cap_height:2160\ng1_vi_cap_width:0\ng1_vi_cap_framerate:0\n",
         {"g0_vi_cap_width:3840", "g0_vi_cap_height:2160", "g3_vi_cap_width:1920", "g3_vi_cap_height:1080",
          "g1_vi_cap_width:1920", "g1_vi_cap_framerate:60"}},
        {"capture origin outside window", "g0_vi_cap_x:1920\ng0_vi_cap_y:100\n", {"g0_vi_cap_x:0", "g0_vi_cap_y:100"}},
        {"mux rate drives bit rate", "g0_s0_venc_ts_muxrate:10000\n",
         {"g0_s0_venc_bitrate:7564", "g0_s0_venc_rc_mode:0", "g0_s0_venc_ts_rc_mode:13"}},
        {"mux rate ratio out of range", "g0_s0_venc_ts_muxrate:100\ng0_s0_venc_ts_rc_mode:5\n",
         {"g0_s0_venc_ts_rc_mode:13", "g0_s0_venc_bitrate:15"}},
        {"pids move off the pmt", "g0_s0_venc_ts_pmt_start_pid:16\ng0_s0_ts_video_pid:32\ng0_s0_ts_audio_pid:32\n"
                                  "g0_s0_venc_ts_start_pid:32\ng0_s0_ts_audio_track_count:5\n",
         {"g0_s0_venc_ts_pmt_start_pid:32", "g0_s0_ts_video_pid:52", "g0_s0_ts_audio_pid:42",
          "g0_s0_venc_ts_start_pid:33", "g0_s0_ts_audio_track_count:1"}},
        {"rtmp play paths", "g0_s0_rtmp_uri:live/0\ng0_s1_rtmp_uri://a//b\ng0_s2_rtmp_uri:abc\ng0_s3_rtmp_uri:/\n"
                            "g1_s0_rtmp_uri:\n",
         {"g0_s0_rtmp_uri:/live/0", "g0_s1_rtmp_uri:/a/b", "g0_s2_rtmp_uri:/live/abc", "g0_s3_rtmp_uri:/",
          "g1_s0_rtmp_uri:"}},
        {"free gb28181 port", "g1_gb28181_local_port:0\n", {"g1_gb28181_local_port:5061"}},
        {"gb28181 port skips clashes", "g1_gb28181_local_port:70000\nhttp_port2:5061\n",
         {"g1_gb28181_local_port:5064"}},
        {"gb28181 forces g711", "g2_gb28181_enable:1\ng3_gb28181_enable:2\ng2_gb28181_server_port:0\n",
         {"g2_rtsp_g711:1", "g2_rtsp_g711_8k:1", "g3_gb28181_enable:0", "g2_gb28181_server_port:5060"}},
        {"overlay limits", "g0_s0_osd0_alpha:-1\ng0_s0_osd1_alpha:300\ng0_s0_osd2_font_size:100\ng0_s0_osd3_x:-5\n"
                           "g0_s1_osd0_blk_size:0\ng0_s1_osd1_blk_size:9\ng0_s1_osd2_time_format:\n"
                           "g0_s1_osd3_weekday_language:English\ng0_s2_osd0_meter_w:9999\ng0_s2_osd0_w:9999\n",
         {"g0_s0_osd0_alpha:200", "g0_s0_osd1_alpha:255", "g0_s0_osd2_font_size:72", "g0_s0_osd3_x:10",
          "g0_s1_osd0_blk_size:1", "g0_s1_osd1_blk_size:3", "g0_s1_osd2_time_format:{YYYY}-{MM}-{DD} {HH}:{mm}:{ss}",
          "g0_s1_osd3_weekday_language:english", "g0_s2_osd0_meter_w:512", "g0_s2_osd0_w:640"}},
        {"https", "https_enable:2\nhttps_port2:554\nhttps_port1_enable:5\n",
         {"https_enable:0", "https_port2:0", "https_port1_enable:0"}},
        {"socks5 bad host and half credentials",
         "socks5_proxy_enable:1\nsocks5_proxy_host:a;b\nsocks5_proxy_user:u\nsocks5_proxy_port:0\n",
         {"socks5_proxy_enable:0", "socks5_proxy_user:", "socks5_proxy_port:1080"}},
        {"socks5 good", "socks5_proxy_enable:1\nsocks5_proxy_host:proxy.example.com\nsocks5_proxy_user:u\n"
                        "socks5_proxy_pass:p\n",
         {"socks5_proxy_enable:1", "socks5_proxy_user:u", "socks5_proxy_pass:p"}},
        {"hotspot channel 5 GHz", "wifi_hostap_hw_mode:a\nwifi_hostap_channel:6\n", {"wifi_hostap_channel:36"}},
        {"hotspot channel 2.4 GHz", "wifi_hostap_channel:20\n", {"wifi_hostap_channel:12"}},
        {"route order without 4G", "route_order:2\n", {"route_order:1"}},
        {"service ports", "sadp_port:0\nonvif_port:65536\nrtmp_port:0\nonvif_mode:3\nrtsp_port2:8086\n",
         {"sadp_port:8000", "onvif_port:8899", "rtmp_port:1935", "onvif_mode:1", "rtsp_port2:0"}},
        {"broadcast re-addressing is on only at 1", "broadcast_set_ip_enable:2\n", {"broadcast_set_ip_enable:0"}},
        {"ts_once", "ts_once:0\n", {"ts_once:1"}},
        {"ts_once above", "ts_once:200\n", {"ts_once:128"}},
        {"receiver colour", "ite_csc_y_scale:5\ngsv2011_brightness:-200\ngsv2011_contrast:500\n",
         {"ite_csc_y_scale:10", "gsv2011_brightness:-128", "gsv2011_contrast:200"}},
        {"quantisers", "min_qp:0\nmax_qp:3\ng0_s0_venc_min_qp:40\ng0_s0_venc_max_qp:2\n",
         {"min_qp:5", "max_qp:15", "g0_s0_venc_min_qp:5", "g0_s0_venc_max_qp:15"}},
        {"max qp capped", "min_qp:35\ng0_s0_venc_min_qp:35\ng0_s0_venc_max_qp:30\n", {"max_qp:42", "g0_s0_venc_max_qp:45"}},
        {"old scaler defaults", "vpss_contrast:8\nvpss_ie_strength:0\nvpss_sf_strength:24\nvpss_tf_strength:12\n"
                                "vpss_cf_strength:12\nvpss_ctf_strength:16\nvpss_cvbs_strength:24\n",
         {"vpss_contrast:8", "vpss_ie_strength:8", "vpss_sf_strength:0", "vpss_cvbs_strength:0"}},
        {"scaler ranges", "vpss_contrast:64\nvpss_ie_strength:17\n", {"vpss_contrast:8", "vpss_ie_strength:4"}},
        {"colour conversion off resets input", "vi_csc_enable:0\nvi_csc_hue:70\nvo_csc_enable:3\nvo_csc_hue:101\n",
         {"vi_csc_hue:50", "vo_csc_enable:1", "vo_csc_hue:50"}},
        {"colour conversion on", "vi_csc_enable:1\nvi_csc_hue:70\nvi_csc_contrast:101\n",
         {"vi_csc_hue:70", "vi_csc_contrast:50"}},
        {"schedules", "schedule_record_weekdays0:255\nschedule_record_start1:1500\nschedule_record_seg_enable2:5\n"
                      "schedule_record_g3_end2:1440\n",
         {"schedule_record_weekdays0:127", "schedule_record_start1:0", "schedule_record_seg_enable2:1",
          "schedule_record_g3_end2:0"}},
        {"fmp4 paths", "g0_s0_http_hls_fmp4_enable:1\ng0_s0_http_hls_fmp4_uri:/a.mp4\ng0_s0_http_fmp4_uri:/b.m3u8\n",
         {"g0_s0_http_hls_fmp4_uri:/a.m3u8", "g0_s0_http_fmp4_uri:/b.mp4"}},
        {"hls upload", "g0_s0_hls_publish_enable:1\n",
         {"g0_s0_http_hls_enable:1", "hls_splitter_time:4", "hls_buffer_number:3"}},
        {"hls upload elsewhere", "g0_s0_hls_publish_enable:1\ng0_s0_hls_publish_uri:https://cdn.example.org/up\n",
         {"g0_s0_http_hls_enable:1", "hls_splitter_time:3"}},
        {"icecast needs mp3", "g0_s0_icecast_publish_enable:1\ng1_aenc_codec:4\ng1_s0_icecast_publish_enable:1\n",
         {"g0_s0_icecast_publish_enable:0", "g1_s0_icecast_publish_enable:1"}},
        {"alirtc region", "g0_s0_alirtc_publish_region:xx\ng0_s1_alirtc_publish_region:sg\n",
         {"g0_s0_alirtc_publish_region:auto", "g0_s1_alirtc_publish_region:sg"}},
        {"srt listener address", "g0_s1_srt_listener_uri:\ng0_s1_srt_port:7001\n",
         {"g0_s1_srt_listener_uri:srt://0.0.0.0:7001"}},
        {"stream limits", "g0_s1_venc_prefer_width:3840\ng0_s1_venc_prefer_height:2160\ng0_s0_venc_gop:0\n"
                          "g0_s0_venc_mjpeg_qfactor:5\ng0_s0_venc_profile:5\ng0_s0_venc_rc_mode:3\n",
         {"g0_s1_venc_prefer_width:3840", "g0_s0_venc_gop:1", "g0_s0_venc_mjpeg_qfactor:10", "g0_s0_venc_profile:2",
          "g0_s0_venc_rc_mode:1"}},
        {"h265 profile", "g0_s0_venc_codec:265\ng0_s0_venc_profile:1\n", {"g0_s0_venc_profile:0"}},
        {"rotation needs 420", "g0_vi_rotate:1\n", {"g0_vi_rotate:0"}},
        {"streams 2 and 3 never follow the input", "g0_s2_venc_width_height_same_as_input:1\n",
         {"g0_s2_venc_width_height_same_as_input:0"}},
    };
    // Each row goes through its own load, so no row builds on the settings of the one before. The
    // GB28181 port rows show why that matters: port 0 for group 1 becomes 5061, but with
    // http_port2 on 5061 the result is 5064.
    for (auto& c : cases) {
        std::string out = load(c.file);
        // EXPECT rather than ASSERT, so one wrong line does not hide the remaining lines and rows.
        for (auto& l : c.expected) EXPECT_TRUE(has_line(out, l)) << c.name << ": " << l;
    }
}

// Covers values that check_config computes from other settings: frame rate, encoded size, whether
// a stream is in use, and the total encoder load.
TEST_F(ConfigCheckTest, DerivedStreamState) {
    // Each group serves a different purpose. Group 0 has a 4K capture at 50 frames, an MJPEG
    // stream 1 and SRT on stream 2. Group 1 is interlaced at 25. Group 3 asks for 4K, which it may
    // not have, and for rotation, which needs the 420 pixel format set in the same text.
    load("g0_vi_cap_framerate:50\ng0_s0_venc_prefer_framerate:3000000\n"
         "g1_vi_cap_framerate:25\ng1_vi_cap_interlaced:1\ng1_s0_venc_prefer_framerate:6000000\n"
         "g0_s1_venc_codec:1002\ng0_s1_http_flv_enable:1\n"
         "g0_s2_srt_enable:1\n"
         "vi_pixel_format:420\ng3_vi_rotate:1\n"
         "g3_vi_cap_width:3840\ng3_vi_cap_height:2160\ng0_vi_cap_width:3840\ng0_vi_cap_height:2160\n");
    EXPECT_EQ(g_group[0].stream[0].venc_framerate, 25u);
    // An interlaced capture at 25 counts as 50 here, so the stream may run at twice the capture
    // setting. The end of this test switches that doubling off.
    EXPECT_EQ(g_group[1].stream[0].venc_framerate, 50u);

    const stream_par& mj = g_group[0].stream[1];
    EXPECT_EQ(mj.venc_no_use, 0u);  // JPEG and MJPEG over HTTP always count
    EXPECT_EQ(g_group[0].flv_audio_needed, 1u);
    // SRT switches on the stream's HTTP TS output, and a stream with an output counts as used.
    // Stream 3 has none and stays unused.
    EXPECT_EQ(g_group[0].stream[2].venc_no_use, 0u);
    EXPECT_EQ(g_group[0].stream[3].venc_no_use, 1u);
    // venc_enable stays 1 even for streams that nothing uses; venc_no_use alone tells the two
    // apart.
    for (const group_par& g : g_group)
        for (const stream_par& st : g.stream) EXPECT_EQ(st.venc_enable, 1u);

    // group 3: capture 1920x1080, stream 1 1280x720 turned
    EXPECT_EQ(g_group[3].vi_cap_width, 1920u);
    EXPECT_EQ(g_group[3].stream[1].venc_width, 720u);
    EXPECT_EQ(g_group[3].stream[1].venc_height, 1280u);
    // group 0 keeps its 4K capture; stream 0 follows it
    EXPECT_EQ(g_group[0].stream[0].venc_width, 3840u);

    // streams 0 of groups 0..2 and stream 1/2 of group 0 plus stream 0 of group 3
    uint64_t expected = 0;
    // Recomputes the load from the derived sizes and rates instead of a fixed number. Unused
    // streams add nothing. The first factor is widened to 64 bits so that the products and the sum
    // cannot wrap before the comparison.
    for (const group_par& g : g_group)
        for (const stream_par& st : g.stream)
            if (!st.venc_no_use) expected += uint64_t(st.venc_width) * st.venc_height * st.venc_framerate;
    EXPECT_EQ(g_sys.enc_pps_used, uint32_t(expected));
    bool logged = false;
    for (auto& l : log_lines)
        if (l.find("enable venc 2") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);

    // deinterlaced by another method: the interlaced rate is not doubled
    g_sys.deinterlacing_algorithm = 1;
    check_config();
    EXPECT_EQ(g_group[1].stream[0].venc_framerate, 25u);
}

TEST_F(ConfigCheckTest, SecondCallIsStable) {
    // The load already contains the first check. AC-3 on group 1 makes that check set rtsp_g711,
    // and the path "live//x" gains its leading slash and loses the doubled one.
    std::string first = load("g1_aenc_codec:7\ng0_s0_rtmp_uri:live//x\n");
    check_config();
    // rtsp_g711_8k follows the rtsp_g711 that the first call set
    EXPECT_EQ(g_group[1].rtsp_g711_8k, 1u);
    // A further check must leave the corrected values alone: "/live/x" has to stay as it is and
    // not gain another slash.
    check_config();
    save_config();
    std::string third = read_text_file(box_ini());
    EXPECT_TRUE(has_line(third, "g1_rtsp_g711_8k:1"));
    EXPECT_TRUE(has_line(third, "g0_s0_rtmp_uri:/live/x"));
}

// Other threads (a pipeline build, the pages) read the settings while the
// check runs: each sample, taken at every line the check logs, shows only
// final values. A port clash makes the GB28181 port scan say so once.
struct watched {
    // Set to 1 before the sampled check starts and expected to be 1 afterwards, so a 0 in a sample
    // means the check cleared the live field before working it out again.
    uint32_t g711_8k;
    // Stream 0 of each group. Those streams are in use, so a 1 here would be an intermediate value
    // that a pipeline build could take for the result.
    uint32_t no_use[4];
};
// Filled by the log sink, which captures nothing and so can only reach a variable at namespace
// scope.
std::vector<watched> samples;

TEST_F(ConfigCheckTest, OtherThreadsSeeNoTransientValue) {
    // GB28181 on group 1 turns on both G.711 settings although the file says rtsp_g711:0. The two
    // services on port 8554 provide the port clash.
    load("http_port2:8554\nrtsp_port1:8554\ng1_gb28181_enable:1\ng1_rtsp_g711:0\n");
    // The samples are compared with 1 below, so the value must already be 1 before the check that
    // is being watched.
    ASSERT_EQ(g_group[1].rtsp_g711_8k, 1u);
    g_group[1].gb28181_local_port = 0; // unset again, as a page may store it
    samples.clear();
    log_lines.clear();
    // Sampling inside the sink takes the place of a second thread: it runs in the middle of
    // check_config, at the same points each time, so the result does not depend on scheduling.
    set_log_sink([](int, const char*, const char* line) {
        log_lines.push_back(line);
        samples.push_back({g_group[1].rtsp_g711_8k, {}});
        for (int g = 0; g < 4; ++g) samples.back().no_use[g] = g_group[g].stream[0].venc_no_use;
    });
    check_config();
    // Without a logged line there would be no samples, and the loop below would pass without
    // having checked anything.
    ASSERT_FALSE(samples.empty());
    for (const watched& w : samples) {
        EXPECT_EQ(w.g711_8k, 1u);
        for (int g = 0; g < 4; ++g) EXPECT_EQ(w.no_use[g], 0u) << "group " << g;
    }
    EXPECT_EQ(g_group[1].gb28181_local_port, 5061); // none free: the group's first
    size_t scan_lines = 0;
    // The comparison adds 1 for a matching line and 0 otherwise. The scan may report its failure
    // once, not once for each port it tried.
    for (auto& l : log_lines) scan_lines += l.find("gb28181_local_port") != std::string::npos;
    EXPECT_EQ(scan_lines, 1u);
    // An upper bound on the whole check, so that a message repeated for each stream or port is
    // noticed without fixing the exact number of lines.
    EXPECT_LT(log_lines.size(), 20u);
}

TEST_F(ConfigCheckTest, HalfHeightInputOnFpgaBoard) {
    load("");
    // Only the file's presence counts, so it is written empty. With it, a half-height input of 540
    // lines is encoded at 540 x 2 = 1080; once it is gone, the next check goes back to 540.
    write_text_file(root() + "/box/fpga_version_flag", "");
    // Set after the load, because the check must take these from memory as it would for an input
    // detected at run time.
    g_group[1].vi_cap_width = 1920;
    g_group[1].vi_cap_height = 540;
    g_group[1].vi_half_height = 1;
    check_config();
    EXPECT_EQ(g_group[1].stream[0].venc_height, 1080u);
    unlink((root() + "/box/fpga_version_flag").c_str());
    check_config();
    EXPECT_EQ(g_group[1].stream[0].venc_height, 540u);
}

TEST_F(ConfigCheckTest, CompositeBoardUsesAnalogAudio) {
    load("");
    write_text_file(root() + "/dev/tvp5150", "");
    // A rate other than 48000 is put in first; otherwise the expectation below could hold without
    // the check having done anything.
    g_group[2].ai_samplerate = 44100;
    check_config();
    unlink((root() + "/dev/tvp5150").c_str());
    EXPECT_EQ(g_group[2].aenc_input, 1u);
    EXPECT_EQ(g_group[2].ai_samplerate, 48000u);
}

// Missing files in /box are filled from /tmp, and existing ones are kept. The certificate takes
// the second path and the key the first, so one load covers both.
TEST_F(ConfigCheckTest, CertificateAndKeyCopiedWithoutShell) {
    write_text_file(root() + "/tmp/public.crt", "CERT");
    write_text_file(root() + "/tmp/private.key", "KEY");
    write_text_file(root() + "/box/public.crt", "OWN CERT");
    // The journal collects commands from earlier work too. It is emptied right before the load, so
    // that what is examined below comes from the load alone.
    shell_clear_journal();
    load("https_enable:1\n");
    EXPECT_EQ(read_text_file(root() + "/box/public.crt"), "OWN CERT");  // present: kept
    EXPECT_EQ(read_text_file(root() + "/box/private.key"), "KEY");
    struct stat st;
    ASSERT_EQ(stat((root() + "/box/private.key").c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner only,
    // since this is a private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 can match only at the start, so it returns 0 exactly when a command
    // begins with "cp ".
    for (auto& cmd : shell_journal()) EXPECT_NE(cmd.rfind("cp ", 0), 0u) << cmd;
}

TEST_F(ConfigCheckTest, AgoraSettingsFileWhenProgramInstalled) {
    load("");
    // No agora program is in /tmp yet, so the load must not have written the settings file. One of
    // the two program names is enough to change that.
    EXPECT_NE(access((root() + "/tmp/agora_vi_venc.ini").c_str(), F_OK), 0);
    write_text_file(root() + "/tmp/agora.za528", "");
    g_group[1].stream[2].agora_publish_enable = 1;
    check_config();
    auto lines = lines_of(read_text_file(root() + "/tmp/agora_vi_venc.ini"));
    // Each group takes 5 lines of its own plus 6 for each of its 4 streams, which is 29, and 4 x
    // 29 = 116. The file is read by position below, so adding or moving a line shifts these
    // indexes.
    ASSERT_EQ(lines.size(), 116u);
    EXPECT_EQ(lines[0], "g0_vi_input_exist:1");
    EXPECT_EQ(lines[1], "g0_vi_cap_width:1920");
    EXPECT_EQ(lines[5], "g0_s0_venc_enable:1");
    EXPECT_EQ(lines[6], "g0_s0_venc_no_use:0");
    EXPECT_EQ(lines[7], "g0_s0_venc_height:1080");
    // Skips group 0 (29 lines), the 5 group lines of group 1 and its streams 0 and 1 (12 lines),
    // then takes the sixth line of stream 2: index 51.
    EXPECT_EQ(lines[29 + 5 + 6 * 2 + 5], "g1_s2_agora_publish_enable:1");
    // Publishing to Agora alone makes the stream count as used.
    EXPECT_EQ(lines[29 + 5 + 6 * 2 + 1], "g1_s2_venc_no_use:0");
}

TEST(ConfigCheckAc3, Normalisers) {
    // Zero means unset and gives 128000, while 1 is an ordinary low value and rises to the lowest
    // step, 32000. Values between steps go up, and those above the table stop at 640000.
    const std::pair<unsigned, unsigned> bitrates[] = {{0, 128000},      {1, 32000},       {32000, 32000},
                                                      {100000, 112000}, {640000, 640000}, {640001, 640000}};
    for (auto& b : bitrates) EXPECT_EQ(normalize_ac3_bitrate(b.first), b.second) << b.first;
    // Works the same way with three steps: 32001 already goes up to 44100, and 44101 to 48000.
    // Zero gives 48000, not the lowest rate.
    const std::pair<unsigned, unsigned> rates[] = {{0, 48000}, {8000, 32000}, {32000, 32000}, {32001, 44100},
                                                   {44100, 44100}, {44101, 48000}, {96000, 48000}};
    for (auto& r : rates) EXPECT_EQ(normalize_ac3_samplerate(r.first), r.second) << r.first;
}
