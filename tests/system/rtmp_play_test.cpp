// The real program on the simulated board: every stream whose RTMP output is
// enabled plays over RTMP with ffprobe and rtmpdump, under its own path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "box_process.h"

namespace {

// Starts the program on a simulated board with two RTMP streams enabled, then pulls them with
// external clients and checks the decoded output. Ports are picked at run time and put into the
// settings, so the same number serves the log check, the port wait and the client URLs. Playback
// begins only once the port accepts connections. One stream has no configured path and is reached
// at /live/0; the other's "cams//two " must answer at /cams/two, with the doubled slash and
// trailing space gone.
TEST(RtmpPlay, EnabledStreamsPlayWithRealClients) {
    int port = free_tcp_port();
    box_process box({{"rtmp_port", std::to_string(port)},
                     {"http_port1", std::to_string(free_tcp_port())},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"g0_s0_rtmp_enable", "1"},
                     {"g0_s0_venc_gop", "15"},
                     {"g2_s1_rtmp_enable", "1"},
                     {"g2_s1_rtmp_uri", "cams//two "}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "width=320\nheight=240\nfps=30\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("rtmp:" + std::to_string(port), 30000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(port, 60000));
    const std::string base = "rtmp://127.0.0.1:" + std::to_string(port);

    for (const std::string& path : {std::string("/live/0"), std::string("/cams/two")}) {
        std::string out;
        // The 15000000 is in microseconds, so a stalled read gives up after 15 s, inside the 30 s
        // process limit.
        ASSERT_EQ(run_client("timeout 30 ffprobe -v error -rw_timeout 15000000 -select_streams v -read_intervals %+#20 "
                             "-show_entries stream=codec_name:frame=pict_type -of csv=p=0 " + base + path,
                             &out, 40), 0) << path << "\n" << out << box.log();
        // Frames first, then the stream line. A late joiner decodes at once:
        // the stored key frame comes first.
        EXPECT_EQ(out.compare(0, 2, "I\n"), 0) << path << "\n" << out;
        EXPECT_NE(out.find("\nh264\n"), std::string::npos) << path << "\n" << out;
        // Reading stops after 20 packets: 20 frame lines plus one stream line make 21 newlines.
        EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 21) << path << "\n" << out;
    }

    std::string none;
    // A path no stream was given must make ffprobe fail.
    EXPECT_NE(run_client("timeout 20 ffprobe -v error -rw_timeout 5000000 " + base + "/live/1", &none, 30), 0);
    EXPECT_NE(box.log().find("on_rtmp_accept"), std::string::npos);

    if (run_client("command -v rtmpdump") == 0) {
        std::string file = box.root() + "/dump.flv", out;
        // The live stream has no end, so timeout cuts the dump after 4 s; the exit status is
        // therefore ignored and the file judged instead.
        run_client("timeout 4 rtmpdump -q -v -m 10 -r " + base + "/cams/two -o " + file, &out, 30);
        out.clear();
        EXPECT_EQ(run_client("ffprobe -v error -count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames "
                             "-of csv=p=0 " + file, &out), 0) << out;
        EXPECT_EQ(out.compare(0, 5, "h264,"), 0) << out;
        // The line reads like "h264,95", so offset 5 is the first digit of the count. At 30 fps,
        // 30 frames is about one second of video.
        EXPECT_GE(std::atoi(out.c_str() + 5), 30) << out;
    }
    box.stop();
}

} // namespace
