// The real program on the simulated board: ffmpeg plays an RTSP stream over
// interleaved TCP for longer than its session timeout (60 s: a keep-alive
// every 30 s), its receiver reports and GET_PARAMETER keep-alives share the
// connection with the media, and every keep-alive gets its reply.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

// CSeq values of the requests ffmpeg sent with `method` ("Sending:" blocks of
// its trace log).
std::vector<std::string> sent_cseqs(const std::string& log, const std::string& method) {
    std::vector<std::string> out;
    for (size_t p = log.find("Sending:\n" + method + " "); p != std::string::npos;
         p = log.find("Sending:\n" + method + " ", p + 1)) {
        size_t c = log.find("\nCSeq: ", p);
        if (c == std::string::npos) break;
        c += 7;
        out.push_back(log.substr(c, log.find_first_of("\r\n", c) - c));
    }
    return out;
}

TEST(RtspKeepAlive, TcpPlayerOutlivesTheSessionTimeout) {
    int port = free_tcp_port();
    box_process box({{"rtsp_port1", std::to_string(port)},
                     {"rtsp_port2_enable", "0"},
                     {"http_port1", std::to_string(free_tcp_port())},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"g0_s0_venc_gop", "15"}});
    mkdir((box.root() + "/sim").c_str(), 0755);
    write_text_file(box.root() + "/sim/input0.conf", "width=320\nheight=240\nfps=30\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("rtsp:" + std::to_string(port), 30000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(port, 60000));

    // The packetiser describes the stream from its first parameter sets: a
    // loaded machine may take a few seconds to encode them.
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/0";
    bool described = false;
    for (int i = 0; i < 30 && !described; ++i) {
        described = run_client("timeout 10 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name " +
                                   url + " | grep -q h264",
                               nullptr, 15) == 0;
        if (!described) usleep(500000);
    }
    ASSERT_TRUE(described) << box.log();

    // The trace level shows every request sent and every reply line read.
    std::string trace = box.root() + "/ffmpeg.txt", out;
    int status = run_client("timeout 120 ffmpeg -nostdin -loglevel trace -rtsp_transport tcp -i " + url +
                                " -t 65 -f null - > " + trace + " 2>&1",
                            &out, 130);
    std::string log = read_text_file(trace);
    ASSERT_EQ(status, 0) << out << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);

    std::vector<std::string> keep_alives = sent_cseqs(log, "GET_PARAMETER");
    EXPECT_GE(keep_alives.size(), 2u) << "the session timeout passed twice over";
    for (const std::string& cseq : keep_alives)
        EXPECT_NE(log.find("line='CSeq: " + cseq + "'"), std::string::npos) << "keep-alive " << cseq << " unanswered";
    size_t v = log.find("(video): ");
    ASSERT_NE(v, std::string::npos);
    EXPECT_GE(std::atoi(log.c_str() + v + 9), 900) << log.substr(v, 80);
    EXPECT_EQ(box.log().find("Rtsp Unknow"), std::string::npos) << box.log();
    box.stop();
}

} // namespace
