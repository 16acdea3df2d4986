// The live outputs of the real program on the simulated board, read by real
// players: late joiners of HTTP-FLV and RTMP decode from their first picture
// without a freeze, HLS lists each segment's real duration, fMP4 timestamps
// rise with no warning from the muxers, and after a codec change saved
// without a restart every output keeps the codec that runs (the new one after
// the restart).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

constexpr double frame_s = 1.0 / 30;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Presentation times of the pictures a player decodes in its first 3 s.
std::vector<double> decoded_times(const std::string& url) {
    std::string out;
    run_client("timeout 30 ffprobe -v error -rw_timeout 15000000 -select_streams v -read_intervals %+3 "
               "-show_entries frame=pts_time -of csv=p=0 '" + url + "'",
               &out, 40);
    std::vector<double> t;
    for (const std::string& l : lines_of(out)) {
        char* end = nullptr;
        double v = strtod(l.c_str(), &end);
        if (!l.empty() && end == l.c_str() + l.size()) t.push_back(v);
    }
    return t;
}

// The video codec a player finds, and whether pictures come.
std::string codec_of(const std::string& url, const std::string& options = "") {
    std::string out;
    run_client("timeout 20 ffprobe -v error -rw_timeout 10000000 " + options +
                   " -select_streams v -read_intervals %+1 -count_frames -show_entries stream=codec_name,nb_read_frames "
                   "-of csv=p=0 '" + url + "'",
               &out, 30);
    for (const std::string& l : lines_of(out)) {
        size_t comma = l.find(',');
        if (comma != std::string::npos && atoi(l.c_str() + comma + 1) > 0) return l.substr(0, comma);
    }
    return "none: " + out;
}

template <typename done_test>
bool wait_until(done_test done, int ms) {
    for (int waited = 0; waited < ms && !done(); waited += 200) usleep(200000);
    return done();
}

TEST(LiveOutputs, LateJoinersHlsFmp4AndASavedCodecChange) {
    const int http = free_tcp_port(), rtsp = free_tcp_port(), rtmp = free_tcp_port();
    box_process box({{"http_port1", std::to_string(http)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(rtsp)},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port", std::to_string(rtmp)},
                     {"hls_splitter_time", "3"},
                     {"g0_s0_venc_gop", "30"},
                     {"g0_s0_http_flv_enable", "1"},
                     {"g0_s0_rtmp_enable", "1"},
                     {"g0_s0_http_hls_enable", "1"},
                     {"g0_s0_http_fmp4_enable", "1"},
                     {"g1_s0_venc_gop", "60"},
                     {"g1_s0_http_hls_enable", "1"},
                     {"g2_s0_venc_gop", "90"},
                     {"g2_s0_http_hls_enable", "1"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        n < 3 ? "width=320\nheight=240\nfps=30\n" : "present=0\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(http, 60000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(rtmp, 60000)) << box.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(http);
    const std::string rtmp_url = "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/0";
    const std::string rtsp_url = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/0";
    ASSERT_TRUE(wait_until([&] { return codec_of(base + "/0.flv") == "h264"; }, 60000)) << box.log();

    // Late joiners, half a GOP after a key frame and later: every picture
    // from the first on, none missing.
    for (const std::string& url : {base + "/0.flv", rtmp_url, base + "/0.flv", rtmp_url}) {
        SCOPED_TRACE(url);
        usleep(400000);
        std::vector<double> t = decoded_times(url);
        ASSERT_GE(t.size(), 45u);
        double gap = 0;
        for (size_t i = 1; i < t.size(); ++i) gap = std::max(gap, t[i] - t[i - 1]);
        EXPECT_LE(gap, 2 * frame_s + 0.005) << "a freeze of " << gap << " s";
    }

    // fMP4: decode times rise per track and the muxers warn about nothing.
    std::string out;
    run_client("timeout 20 ffmpeg -nostdin -v warning -rw_timeout 10000000 -i '" + base + "/0.mp4' -t 3 -f null -",
               &out, 30);
    EXPECT_EQ(out.find("monoton"), std::string::npos) << out;
    EXPECT_EQ(out.find("DTS"), std::string::npos) << out;

    // HLS at GOP 1, 2 and 3 s under a 3 s cut: each EXTINF is its segment's
    // duration within a frame, the target duration covers the longest.
    for (int channel : {0, 4, 8}) {
        SCOPED_TRACE(channel);
        const std::string list_url = base + "/" + std::to_string(channel) + ".m3u8";
        std::string list;
        ASSERT_TRUE(wait_until(
            [&] {
                list.clear();
                run_client("curl -s -m 10 '" + list_url + "'", &list, 15);
                return std::count(list.begin(), list.end(), '\n') >= 9;  // three segments
            },
            60000))
            << list;
        double target = 0, extinf = -1;
        for (const std::string& l : lines_of(list)) {
            if (l.compare(0, 22, "#EXT-X-TARGETDURATION:") == 0) target = atof(l.c_str() + 22);
            if (l.compare(0, 8, "#EXTINF:") == 0) extinf = atof(l.c_str() + 8);
            if (l.empty() || l[0] == '#' || extinf < 0) continue;
            const std::string file = box.root() + "/segment.ts";
            ASSERT_EQ(run_client("curl -s -m 10 -o '" + file + "' '" + base + "/" + l + "'"), 0);
            std::string count;
            run_client("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
                       "-of csv=p=0 '" + file + "'",
                       &count);
            const double lasts = atoi(count.c_str()) * frame_s;
            EXPECT_NEAR(extinf, lasts, frame_s + 0.002) << l << "\n" << list;
            EXPECT_LE(extinf, target + 0.5) << list;
            extinf = -1;
        }
    }
    for (const std::string& l : lines_of(box.log()))
        if (l.find(" libav:") != std::string::npos && l.find("[info") == std::string::npos &&
            l.find("[debug") == std::string::npos)
            ADD_FAILURE() << l;

    // A codec saved without a restart: every output keeps the running one.
    std::string reply;
    run_client("curl -s -m 10 '" + base + "/set_output?user=admin&pass=cujeg&input=0&output=0&venc_codec=265&"
               "save_config_only=1'",
               &reply, 15);
    ASSERT_EQ(reply, "succeed");
    usleep(1500000);
    struct output {
        std::string url, options;
    };
    const std::vector<output> outputs = {{base + "/0.ts", ""},
                                         {base + "/0.flv", ""},
                                         {rtmp_url, ""},
                                         {rtsp_url, "-rtsp_transport tcp"},
                                         {rtsp_url, "-rtsp_transport udp"}};
    for (const output& o : outputs) EXPECT_EQ(codec_of(o.url, o.options), "h264") << o.url << " " << o.options;
    // After the restart: the new codec everywhere.
    reply.clear();
    run_client("curl -s -m 10 '" + base + "/set_output?user=admin&pass=cujeg&force_restart=1'", &reply, 15);
    ASSERT_EQ(reply, "succeed");
    for (const output& o : outputs)
        EXPECT_TRUE(wait_until([&] { return codec_of(o.url, o.options) == "hevc"; }, 60000)) << o.url << " " << o.options;
    box.stop();
}

} // namespace
