// Late-join start bytes of an FLV channel and the tag helpers behind them.
#include "flv_stream_state.h"

#include <gtest/gtest.h>

#include <set>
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

std::vector<uint8_t> bytes_of(const axis::shared_buffer& b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

std::vector<uint8_t> bytes_of(const std::vector<axis::shared_buffer>& pieces) {
    std::vector<uint8_t> all;
    for (const auto& p : pieces) all.insert(all.end(), p.data(), p.data() + p.size());
    return all;
}

// What one unit does: the viewers it starts (with their start) and those it goes to live.
struct unit_result {
    std::set<unsigned> starting, live;
    std::vector<uint8_t> start;
};
unit_result unit(flv_stream_state& s, const std::vector<uint8_t>& bytes, int kind, bool audio_only = false) {
    axis::shared_buffer b(bytes.data(), bytes.size());
    unit_result r;
    std::vector<axis::shared_buffer> start;
    s.on_unit(b, kind, audio_only, r.starting, start, r.live);
    r.start = bytes_of(start);
    return r;
}

TEST(FlvStreamState, StartBytesFollowHeaderAndKeyFrames) {
    flv_stream_state s;
    auto key = avc_key({sps, pps, sei, idr});
    // A key frame before any header block changes nothing.
    s.update_video_i(key.data(), key.size());
    EXPECT_FALSE(s.start_ready);
    EXPECT_EQ(s.start_data.size(), 0u);

    auto block = cat({header, meta, avc_seq, aac_seq});
    s.update_info(block.data(), block.size(), false);
    EXPECT_FALSE(s.start_ready); // a video stream needs its key frame

    s.update_video_i(key.data(), key.size());
    EXPECT_TRUE(s.start_ready);
    auto want = cat({header, meta, avc_seq, aac_seq, avc_key({idr})});
    EXPECT_EQ(bytes_of(s.start_data), want);

    // Audio-only: the header alone is a start.
    s.update_info(block.data(), block.size(), true);
    EXPECT_TRUE(s.start_ready);
    EXPECT_EQ(s.start_data.size(), block.size());
}

// A viewer joining between key frames gets the key frame and every tag since
// and is live at once; one joining before any key frame waits for it.
TEST(FlvStreamState, LateJoinersGetTheGroupOfPicturesSoFar) {
    flv_stream_state s;
    auto block = cat({header, meta, avc_seq, aac_seq});
    auto key = avc_key({sps, pps, idr});
    auto inter = tag(9, {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9a}, 40);
    auto audio = tag(8, {0xaf, 1, 0x21}, 50);
    std::vector<std::vector<uint8_t>> sent;
    auto send_to = [&](const std::vector<axis::shared_buffer>& b) { sent.push_back(bytes_of(b)); };

    EXPECT_TRUE(unit(s, block, 3).live.empty());
    s.add_client(1, send_to); // nothing to start with yet
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(s.clients[1], CLIENT_WAITING);
    EXPECT_TRUE(unit(s, inter, 0).live.empty());

    auto r = unit(s, key, 1);
    EXPECT_EQ(r.starting, std::set<unsigned>{1});
    EXPECT_TRUE(r.live.empty()) << "the key frame is inside its start";
    const auto start = cat({header, meta, avc_seq, aac_seq, avc_key({idr})});
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(unit(s, inter, 0).live, std::set<unsigned>{1});
    EXPECT_EQ(unit(s, audio, 2).live, std::set<unsigned>{1});

    s.add_client(2, send_to);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], cat({start, inter, audio}));
    EXPECT_EQ(s.clients[2], CLIENT_LIVE);
    EXPECT_EQ(unit(s, inter, 0).live, (std::set<unsigned>{1, 2}));

    // The next key frame starts the kept group over.
    auto key2 = avc_key({idr});
    EXPECT_EQ(unit(s, key2, 1).live, (std::set<unsigned>{1, 2}));
    s.add_client(3, send_to);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], cat({header, meta, avc_seq, aac_seq, key2}));

    // A new header block: live viewers stay live, new ones wait for a key frame.
    unit(s, block, 3);
    s.add_client(4, send_to);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(s.clients[4], CLIENT_WAITING);
    EXPECT_EQ(unit(s, inter, 0).live, (std::set<unsigned>{1, 2, 3}));
}

// A group of pictures past the limit is not kept: joiners wait for the next
// key frame instead of getting a start with a hole.
TEST(FlvStreamState, GroupOfPicturesPastTheLimitMakesJoinersWait) {
    flv_stream_state s;
    auto block = cat({header, meta, avc_seq, aac_seq});
    unit(s, block, 3);
    unit(s, avc_key({idr}), 1);
    const std::vector<uint8_t> big = tag(9, std::vector<uint8_t>(1u << 20, 0x27), 40);
    for (uint64_t sent = 0; sent <= k_gop_cache_limit; sent += big.size()) unit(s, big, 0);
    EXPECT_FALSE(s.start_ready);
    EXPECT_TRUE(s.start.empty());
    int sends = 0;
    s.add_client(1, [&](const std::vector<axis::shared_buffer>&) { ++sends; });
    EXPECT_EQ(sends, 0);
    unit(s, big, 0);
    EXPECT_FALSE(s.start_ready);
    auto r = unit(s, avc_key({idr}), 1);
    EXPECT_EQ(r.starting, std::set<unsigned>{1});
    EXPECT_EQ(r.start, cat({header, meta, avc_seq, aac_seq, avc_key({idr})}));
}

// Joiners of one group of pictures share its start: every tag is copied into
// a piece once, whatever the number of joiners, and a later joiner gets the
// same pieces again plus one for the tags that came since.
TEST(FlvStreamState, JoinersShareOneStartBuiltOncePerGroup) {
    flv_stream_state s;
    auto block = cat({header, meta, avc_seq, aac_seq});
    auto key = avc_key({idr});
    // Tags of 40 KiB: several make a piece, the pieces stay few.
    const std::vector<uint8_t> inter = tag(9, std::vector<uint8_t>(40u << 10, 0x27), 40);
    unit(s, block, 3);
    unit(s, key, 1);
    for (int i = 0; i < 20; ++i) unit(s, inter, 0);

    std::vector<std::vector<axis::shared_buffer>> starts;
    auto keep = [&](const std::vector<axis::shared_buffer>& pieces) { starts.push_back(pieces); };
    for (unsigned id = 1; id <= 50; ++id) s.add_client(id, keep);
    ASSERT_EQ(starts.size(), 50u);
    std::vector<uint8_t> want = cat({header, meta, avc_seq, aac_seq, key});
    for (int i = 0; i < 20; ++i) want.insert(want.end(), inter.begin(), inter.end());
    EXPECT_EQ(bytes_of(starts[0]), want);
    EXPECT_LE(starts[0].size(), 4u);
    for (const auto& p : starts[0]) EXPECT_LE(p.size(), k_start_piece_bytes);
    for (const auto& other : starts) {
        ASSERT_EQ(other.size(), starts[0].size());
        for (size_t i = 0; i < other.size(); ++i) EXPECT_EQ(other[i].data(), starts[0][i].data()) << "piece " << i;
    }
    // The state and every joiner hold the same bytes: 50 joiners cost no copy.
    EXPECT_EQ(starts[0][0].use_count(), 51);

    auto audio = tag(8, {0xaf, 1, 0x21}, 50);
    unit(s, audio, 2);
    s.add_client(51, keep);
    ASSERT_EQ(starts.back().size(), starts[0].size() + 1);
    for (size_t i = 0; i < starts[0].size(); ++i) EXPECT_EQ(starts.back()[i].data(), starts[0][i].data());
    EXPECT_EQ(bytes_of(starts.back()), cat({want, audio}));

    // The next key frame begins a new start; the old pieces live on only in
    // the queues that hold them.
    unit(s, key, 1);
    s.add_client(52, keep);
    EXPECT_EQ(bytes_of(starts.back()), cat({header, meta, avc_seq, aac_seq, key}));
    EXPECT_EQ(starts[0][0].use_count(), 51);
}

} // namespace
