// The real program on the simulated board: the pass builds the pipeline,
// and what the pump carries comes out of an HTTP MPEG-TS output as a
// 30 fps H.264 stream with regular key frames (read with ffprobe).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

TEST(StreamPump, EncodedGroupReachesTheHttpOutput) {
    int port = free_tcp_port();
    box_process box({{"http_port1", std::to_string(port)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"g0_s0_venc_gop", "15"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf",
                        "width=320\nheight=240\nfps=30\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("vb size:801Mbyte", 60000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("group:3, stream:0, vi_framerate:30, venc_framerate:30", 30000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(port, 60000));

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/0.ts";
    std::string packets;
    ASSERT_EQ(run_client("timeout 60 ffprobe -v error -analyzeduration 500000 -select_streams v -read_intervals %+#120 "
                         "-show_entries stream=codec_name,width,height:packet=pts_time,flags -of csv " + url,
                         &packets, 90), 0) << packets;
    EXPECT_NE(packets.find("stream,h264,320,240"), std::string::npos) << packets;

    std::vector<double> pts;
    std::vector<size_t> keys;
    std::istringstream in(packets);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "packet,") != 0) continue;
        line = line.substr(7);
        size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        pts.push_back(std::stod(line.substr(0, comma)));
        if (line[comma + 1] == 'K') keys.push_back(pts.size() - 1);
    }
    ASSERT_GE(pts.size(), 100u) << packets;
    // A busy machine loses frames, as a real one would (a starved capture
    // thread, a slow viewer): what is usual counts. Frames a frame time
    // apart, never closer; key frames every 15 frames, never further.
    std::vector<double> steps;
    for (size_t i = 1; i < pts.size(); ++i) steps.push_back(pts[i] - pts[i - 1]);
    EXPECT_NEAR(median(steps), 1.0 / 30, 0.004) << packets;
    for (double step : steps) EXPECT_GT(step, 1.0 / 30 - 0.004) << packets;
    ASSERT_GE(keys.size(), 6u) << packets;
    std::vector<double> gops;
    for (size_t i = 1; i < keys.size(); ++i) {
        gops.push_back(double(keys[i] - keys[i - 1]));
        EXPECT_LE(keys[i] - keys[i - 1], 15u) << packets;
    }
    EXPECT_EQ(median(gops), 15.0) << packets;
    box.stop();
}

} // namespace
