// The real program on the simulated board encodes each group's captured tone
// with the group's configured codec, and the HTTP MPEG-TS output of the
// group's first stream carries it decodably (read with ffprobe and ffmpeg).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "box_process.h"

namespace {

struct group_codec {
    int group;
    const char* aenc_codec;
    const char* codec_name;  // as ffprobe names it
};

void expect_codecs(const std::map<std::string, std::string>& extra, const std::vector<group_codec>& rows) {
    int port = free_tcp_port();
    std::map<std::string, std::string> ini = {{"http_port1", std::to_string(port)},
                                              {"http_port2_enable", "0"},
                                              {"https_port1_enable", "0"},
                                              {"https_port2_enable", "0"}};
    for (auto& kv : extra) ini[kv.first] = kv.second;
    for (auto& r : rows) {
        ini["g" + std::to_string(r.group) + "_aenc_codec"] = r.aenc_codec;
        // A key frame every second: a new viewer starts at one.
        ini["g" + std::to_string(r.group) + "_s0_venc_gop"] = "15";
    }
    box_process box(ini);
    mkdir((box.root() + "/sim").c_str(), 0755);
    for (int n = 0; n < 4; ++n)
        write_text_file(box.root() + "/sim/input" + std::to_string(n) + ".conf", "width=320\nheight=180\nfps=15\n");
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    ASSERT_TRUE(box.wait_for_log("vb size:801Mbyte", 30000)) << box.log();

    for (auto& r : rows) {
        SCOPED_TRACE(r.codec_name);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(r.group * 4) + ".ts";
        std::string probe;
        ASSERT_EQ(run_client("ffprobe -v quiet -analyzeduration 1000000 -select_streams a -show_entries stream=codec_name,sample_rate "
                             "-of csv=p=0 " + url, &probe, 30), 0) << probe;
        EXPECT_EQ(probe.substr(0, probe.find(',')), r.codec_name) << probe;
        // A second decodes without error and carry the tone, not silence.
        std::string decoded;
        ASSERT_EQ(run_client("ffmpeg -nostdin -hide_banner -analyzeduration 1000000 -i " + url +
                             " -vn -t 1 -af volumedetect -f null - 2>&1 | grep mean_volume", &decoded, 40), 0)
            << decoded;
        size_t at = decoded.find("mean_volume:");
        ASSERT_NE(at, std::string::npos) << decoded;
        double mean_db = atof(decoded.c_str() + at + 12);
        EXPECT_GT(mean_db, -40.0) << decoded;
    }
    box.stop();
}

TEST(AudioCodecs, EachGroupCarriesItsOwnCodec) {
    expect_codecs({}, {{0, "0", "aac"}, {1, "4", "mp3"}, {2, "6", "mp2"}, {3, "7", "ac3"}});
}

TEST(AudioCodecs, OpusGroupCarriesOpus) { expect_codecs({}, {{0, "10", "opus"}}); }

} // namespace
