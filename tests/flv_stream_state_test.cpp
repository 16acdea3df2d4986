// Late-join start bytes of an FLV channel and the tag helpers behind them.
#include "flv_stream_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> tag(uint8_t type, std::vector<uint8_t> body, uint32_t ts = 0) {
    std::vector<uint8_t> t = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size()),
                              uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0, 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    size_t prev = body.size() + 11;
    for (int i = 3; i >= 0; --i) t.push_back(uint8_t(prev >> (8 * i)));
    return t;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// NAL units with 4-byte lengths.
std::vector<uint8_t> units(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> out;
    for (auto& n : nals) {
        for (int i = 3; i >= 0; --i) out.push_back(uint8_t(n.size() >> (8 * i)));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

const std::vector<uint8_t> header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
const std::vector<uint8_t> meta = tag(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0, 0, 9});
// AVC decoder configuration with lengthSizeMinusOne 3 (byte 20 of the tag).
const std::vector<uint8_t> avc_seq = tag(9, {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 0});
const std::vector<uint8_t> hevc_seq = tag(9, {0x1c, 0, 0, 0, 0, 1, 1, 0x60, 0, 0, 0});
const std::vector<uint8_t> aac_seq = tag(8, {0xaf, 0, 0x11, 0x90});
const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1e}, pps = {0x68, 0xce}, sei = {0x06, 0x05, 0x01},
                           idr = {0x65, 0x88, 0x84, 0x21};
std::vector<uint8_t> avc_key(std::initializer_list<std::vector<uint8_t>> nals, uint32_t ts = 4000) {
    std::vector<uint8_t> body = {0x17, 1, 0, 0, 0};
    std::vector<uint8_t> u = units(nals);
    body.insert(body.end(), u.begin(), u.end());
    return tag(9, body, ts);
}

TEST(FlvTagHelpers, SequenceHeaderTests) {
    EXPECT_TRUE(flv_is_video_sequence_header(avc_seq.data(), avc_seq.size()));
    EXPECT_TRUE(flv_is_video_sequence_header(hevc_seq.data(), hevc_seq.size()));
    auto ext = tag(9, {0x90, 'h', 'v', 'c', '1', 1});  // extended header, sequence start
    EXPECT_TRUE(flv_is_video_sequence_header(ext.data(), ext.size()));
    auto key = avc_key({idr});
    EXPECT_FALSE(flv_is_video_sequence_header(key.data(), key.size()));
    EXPECT_FALSE(flv_is_video_sequence_header(avc_seq.data(), avc_seq.size() - 1));  // incomplete
    EXPECT_EQ(flv_avc_nal_length_size(avc_seq.data(), avc_seq.size()), 4);
    EXPECT_EQ(flv_avc_nal_length_size(hevc_seq.data(), hevc_seq.size()), -1);
    EXPECT_TRUE(flv_is_aac_sequence_header(aac_seq.data(), aac_seq.size()));
}

TEST(FlvTagHelpers, CollectKeepsOnlyMetadataAndSequenceHeaders) {
    auto key = avc_key({idr});
    auto block = cat({header, meta, avc_seq, key});  // audio header missing: a key frame took its place
    EXPECT_EQ(flv_collect_header_tags(block.data(), block.size()), cat({header, meta, avc_seq}));
    block = cat({header, meta, avc_seq, aac_seq});
    EXPECT_EQ(flv_collect_header_tags(block.data(), block.size()), block);
    std::vector<uint8_t> tiny(header.begin(), header.begin() + 9);
    EXPECT_EQ(flv_collect_header_tags(tiny.data(), tiny.size()), tiny);
}

TEST(FlvTagHelpers, KeyFrameTrimmedToItsFirstSlice) {
    auto key = avc_key({sps, pps, sei, idr});
    std::vector<uint8_t> out;
    ASSERT_TRUE(flv_trim_to_first_slice(key.data(), key.size(), 4, out));
    EXPECT_EQ(out, avc_key({idr}));  // header bytes and timestamp kept, sizes recomputed
    // Nothing to trim, a slice first, HEVC, or a broken length: unchanged.
    auto plain = avc_key({idr, sei});
    EXPECT_FALSE(flv_trim_to_first_slice(plain.data(), plain.size(), 4, out));
    auto broken = avc_key({sps, idr});
    broken[16 + 3] = 0x7f;
    EXPECT_FALSE(flv_trim_to_first_slice(broken.data(), broken.size(), 4, out));

    axis::shared_buffer b;
    ASSERT_TRUE(flv_make_bootstrap_video_tag(b, avc_seq.data(), avc_seq.size(), key.data(), key.size()));
    EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + b.size()), avc_key({idr}));
    auto hevc_key = tag(9, {0x1c, 1, 0, 0, 0, 0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 2, 0x26, 0x01});
    ASSERT_TRUE(flv_make_bootstrap_video_tag(b, hevc_seq.data(), hevc_seq.size(), hevc_key.data(), hevc_key.size()));
    EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + b.size()), hevc_key);
    ASSERT_TRUE(flv_make_bootstrap_video_tag(b, avc_seq.data(), avc_seq.size(), nullptr, 0));
    EXPECT_EQ(b.size(), 0u);
}

TEST(FlvStreamState, StartBytesFollowHeaderAndKeyFrames) {
    flv_stream_state s;
    auto key = avc_key({sps, pps, sei, idr});
    // A key frame before any header block changes nothing.
    s.update_video_i(key.data(), key.size());
    EXPECT_FALSE(s.start_ready);
    EXPECT_EQ(s.start_data.size(), 0u);

    auto block = cat({header, meta, avc_seq, aac_seq});
    s.clients[100] = CLIENT_STARTED;
    s.clients[102] = CLIENT_STARTING;
    s.started[100] = 3;
    s.pending[102] = 3;
    s.update_info(block.data(), block.size(), false);
    EXPECT_FALSE(s.start_ready);  // a video stream needs its key frame
    EXPECT_EQ(s.clients[100], CLIENT_WAITING);
    EXPECT_EQ(s.clients[102], CLIENT_STARTING);
    EXPECT_TRUE(s.started.empty() && s.pending.empty());

    s.update_video_i(key.data(), key.size());
    EXPECT_TRUE(s.start_ready);
    EXPECT_EQ(s.key_frames, 1);
    auto want = cat({header, meta, avc_seq, aac_seq, avc_key({idr})});
    EXPECT_EQ(std::vector<uint8_t>(s.start_data.data(), s.start_data.data() + s.start_data.size()), want);
    s.update_video_i(key.data(), key.size());
    EXPECT_EQ(s.key_frames, 2);

    // Audio-only: the header alone is a start.
    s.update_info(block.data(), block.size(), true);
    EXPECT_TRUE(s.start_ready);
    EXPECT_EQ(s.key_frames, 0);
    EXPECT_EQ(s.start_data.size(), block.size());
}

} // namespace
