// A record file cut from the middle of a live stream starts near 0 once its
// pieces pass the timeline: fMP4 fragments and MPEG-TS packets made by
// ffmpeg, read back by ffprobe.
#include "record_timeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bytes read_file(const std::string& path) {
    std::string s = read_text_file(path);
    return bytes(s.begin(), s.end());
}

// ffprobe's start time and duration of a file.
std::pair<double, double> start_and_duration(const std::string& path) {
    std::string out;
    run_client("ffprobe -v error -show_entries format=start_time,duration -of csv=p=0 '" + path + "'", &out);
    double start = -1, duration = -1;
    sscanf(out.c_str(), "%lf,%lf", &start, &duration);
    return {start, duration};
}

class record_timeline_test : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("timeline"); }
    void TearDown() override { remove_tree(dir); }
    // 8 s of 30 fps video with a key frame every second, and AAC sound.
    bytes make(const std::string& name, const std::string& format_args) {
        const std::string path = dir + "/" + name;
        EXPECT_EQ(run_client("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -f lavfi -i "
                             "sine=r=48000 -t 8 -c:v libx264 -g 30 -keyint_min 30 -c:a aac " +
                                 format_args + " '" + path + "'",
                             nullptr, 60),
                  0);
        return read_file(path);
    }
    std::string dir;
};

TEST_F(record_timeline_test, fmp4_fragments_from_the_middle_start_near_zero) {
    bytes live = make("live.mp4", "-movflags frag_keyframe+empty_moov+default_base_moof -f mp4");
    // Top-level boxes: the initialisation segment, then moof+mdat pairs.
    std::vector<std::pair<size_t, size_t>> boxes;
    for (size_t at = 0; at + 8 <= live.size();) {
        size_t size = be32(live.data() + at);
        ASSERT_GE(size, 8u);
        boxes.push_back({at, size});
        at += size;
    }
    ASSERT_GE(boxes.size(), 2u + 2 * 6);
    const size_t init_end = boxes[1].first + boxes[1].second; // ftyp, moov
    // A file cut at the fifth key frame, written in three pieces per fragment pair.
    record_timeline t;
    t.reset();
    t.set_mp4_init(live.data(), init_end);
    bytes file(live.begin(), live.begin() + init_end);
    for (size_t b = 2 + 2 * 5; b + 1 < boxes.size(); b += 2) {
        bytes fragment(live.begin() + boxes[b].first, live.begin() + boxes[b + 1].first + boxes[b + 1].second);
        t.rebase_mp4(fragment.data(), fragment.size());
        file.insert(file.end(), fragment.begin(), fragment.end());
    }
    const std::string path = dir + "/cut.mp4";
    write_text_file(path, std::string(file.begin(), file.end()));
    auto sd = start_and_duration(path);
    EXPECT_GE(sd.first, 0.0);
    EXPECT_LT(sd.first, 0.05);
    EXPECT_NEAR(sd.second, 3.0, 0.1);
    std::string out;
    EXPECT_EQ(run_client("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &out, 60), 0);
    EXPECT_EQ(out, "");
}

TEST_F(record_timeline_test, ts_packets_from_the_middle_start_near_zero) {
    bytes live = make("live.ts", "-x264-params repeat-headers=1 -f mpegts");
    ASSERT_EQ(live.size() % 188, 0u);
    // Cut where a key frame of the second half starts: a packet of the video
    // PID (ffmpeg's first, 0x100) that starts a unit with the random-access flag.
    size_t cut = 0;
    for (size_t at = live.size() / 188 / 2 * 188; at + 188 <= live.size() && !cut; at += 188) {
        const uint8_t* p = live.data() + at;
        const unsigned pid = (p[1] & 0x1f) << 8 | p[2];
        if (pid == 0x100 && (p[1] & 0x40) && (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x40)) cut = at;
    }
    ASSERT_NE(cut, 0u);
    record_timeline t;
    t.reset();
    bytes file;
    // The writer gets the stream in chunks of seven packets.
    for (size_t at = cut; at < live.size(); at += 7 * 188) {
        bytes chunk(live.begin() + at, live.begin() + std::min(live.size(), at + 7 * 188));
        t.rebase_ts(chunk.data(), chunk.size());
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    const std::string path = dir + "/cut.ts";
    write_text_file(path, std::string(file.begin(), file.end()));
    auto before = start_and_duration(dir + "/live.ts");
    auto sd = start_and_duration(path);
    EXPECT_GE(sd.first, 0.0);
    EXPECT_LT(sd.first, 1.0) << "at most the muxer's delay";
    EXPECT_LT(sd.second, before.second - 2.0);
    std::string out;
    EXPECT_EQ(run_client("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &out, 60), 0);
    EXPECT_EQ(out, "");
}

} // namespace
