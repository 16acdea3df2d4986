#include "gb28181/ps_packer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "media_fixture.h"

namespace {

// ffprobe's reading of a program stream file: "codec,decoded frames" of the
// video, then "audio,..." when it found the audio stream (FFmpeg 5.1's reader
// does not know the G.711 stream type: it cannot decode or count it).
std::string probe(const std::string& path) {
    std::string out;
    run_client("ffprobe -v quiet -f mpeg -select_streams v -count_frames -show_entries stream=codec_name,nb_read_frames "
               "-of csv=p=0 '" + path + "'",
               &out);
    run_client("ffprobe -v quiet -f mpeg -select_streams a -count_packets -show_entries "
               "stream=codec_type,nb_read_packets -of csv=p=0 '" + path + "'",
               &out);
    return out;
}

struct ps_case {
    int payload_type;
    uint8_t stream_type;
    const char* codec;
};

}  // namespace

// Each access unit is one pack that a real reader takes apart again, with
// the stream type from the stream map; G.711 packs ride along.
TEST(ps_packer, packs_decode_with_ffprobe) {
    std::string dir = make_temp_dir("ps");
    for (const ps_case& c : {ps_case{96, ps_type_h264, "h264"}, ps_case{265, ps_type_h265, "hevc"}}) {
        video_options vo;
        vo.payload_type = c.payload_type;
        vo.frames = 12;
        vo.gop = 6;
        auto frames = make_video_frames(vo);
        std::vector<uint8_t> ps;
        int pictures = 0;
        for (auto& f : frames) {
            if (f.frame_type == 2) continue;
            ++pictures;
            uint64_t pts = (f.pts - frames[0].pts) * 90 / 1000;
            bool key = ps_is_key_frame(f.data.data(), f.data.size(), c.payload_type == 265);
            EXPECT_EQ(key, f.frame_type == 1);
            ps_pack_video(ps, f.data.data(), f.data.size(), pts, c.stream_type, key);
            std::vector<uint8_t> alaw(160, 0xd5);
            ps_pack_audio(ps, alaw.data(), alaw.size(), pts, c.stream_type, false);
        }
        std::string path = dir + "/" + c.codec + ".ps";
        write_text_file(path, std::string(ps.begin(), ps.end()));
        std::string out = probe(path);
        EXPECT_EQ(out.find(std::string(c.codec) + "," + std::to_string(pictures) + "\naudio,"), 0u) << out;
    }
    remove_tree(dir);
}

// A unit larger than one PES packet is split; RTP packets stay within the
// payload limit, the first starts with the pack header and only the last
// carries the marker.
TEST(ps_packer, large_units_and_rtp_packets) {
    std::vector<uint8_t> unit(200000, 0x11);
    unit[0] = unit[1] = unit[2] = 0;
    unit[3] = 1;
    unit[4] = 0x65;
    std::vector<uint8_t> ps;
    ps_pack_video(ps, unit.data(), unit.size(), 90000, ps_type_h264, true);
    size_t pes_count = 0;
    for (size_t i = 0; i + 4 <= ps.size(); ++i)
        if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == 0xe0) ++pes_count;
    EXPECT_EQ(pes_count, 4u);  // 200000 bytes in packets of at most 65532

    rtp_sequence seq;
    seq.seq = 65534;
    seq.ssrc = 0x01020304;
    std::vector<std::vector<uint8_t>> packets;
    rtp_packetize(seq, ps, 123456, [&](const uint8_t* p, size_t n) { packets.emplace_back(p, p + n); });
    size_t total = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        ASSERT_LE(p.size(), 12 + k_rtp_payload_max);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x80, i + 1 == packets.size() ? 0x80 : 0);
        EXPECT_EQ(p[1] & 0x7f, 96);
        EXPECT_EQ((p[2] << 8) | p[3], static_cast<int>((65534 + i) & 0xffff));
        EXPECT_EQ((p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7], 123456);
        EXPECT_EQ(p[11], 4);
        total += p.size() - 12;
    }
    EXPECT_EQ(total, ps.size());
    EXPECT_EQ(packets[0][12 + 3], 0xba);
}
