// Late joiners of one RTMP channel: start data, client states and when each
// viewer goes live.
#include "rtmp_stream_state.h"

#include <gtest/gtest.h>

#include "log.h"

namespace {

std::vector<uint8_t> tag(uint8_t type, uint32_t ts, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> t = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size()),
                              uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ts >> 24), 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    uint32_t prev = uint32_t(body.size() + 11);
    for (int i = 3; i >= 0; --i) t.push_back(uint8_t(prev >> (8 * i)));
    return t;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

const std::vector<uint8_t> k_file_header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
const std::vector<uint8_t> k_meta = tag(18, 0, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 5});
// AVC sequence header with 4-byte NAL lengths.
const std::vector<uint8_t> k_avc_seq = tag(9, 0, {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 1, 0x67, 1, 0x68});
const std::vector<uint8_t> k_aac_seq = tag(8, 0, {0xaf, 0, 0x11, 0x90});
const std::vector<uint8_t> k_block = cat({k_file_header, k_meta, k_avc_seq, k_aac_seq});

// A key frame whose NAL units are SPS, PPS, IDR: the start data carries the IDR alone.
std::vector<uint8_t> key_frame(uint32_t ts) {
    return tag(9, ts, {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x67, 1, 0, 0, 0, 2, 0x68, 1, 0, 0, 0, 3, 0x65, 0x88, uint8_t(ts)});
}
std::vector<uint8_t> inter_frame(uint32_t ts) { return tag(9, ts, {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9a}); }

std::vector<uint8_t> bytes(const axis::shared_buffer& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

// One message of a start as a player reads it.
struct message {
    uint8_t type;
    uint32_t timestamp;
    std::vector<uint8_t> payload;
    bool operator==(const message& o) const {
        return type == o.type && timestamp == o.timestamp && payload == o.payload;
    }
};

// What a tag becomes in a start: its data as a message at `ts`.
message of_tag(const std::vector<uint8_t>& t, uint32_t ts) {
    return {t[0], ts, std::vector<uint8_t>(t.begin() + 11, t.end() - 4)};
}

// The messages of a start's pieces, read back as a player does: a format 0
// header each, continuation chunks of 4096 bytes.
std::vector<message> messages(const rtmp_start& start) {
    std::vector<uint8_t> all;
    for (const auto& p : start.pieces) all.insert(all.end(), p.data(), p.data() + p.size());
    std::vector<message> out;
    size_t at = 0;
    while (at + 12 <= all.size()) {
        message m;
        m.timestamp = (uint32_t(all[at + 1]) << 16) | (uint32_t(all[at + 2]) << 8) | all[at + 3];
        size_t len = (size_t(all[at + 4]) << 16) | (size_t(all[at + 5]) << 8) | all[at + 6];
        m.type = all[at + 7];
        at += 12;
        while (m.payload.size() < len && at < all.size()) {
            if (!m.payload.empty()) ++at; // continuation header
            size_t n = std::min<size_t>({len - m.payload.size(), 4096, all.size() - at});
            m.payload.insert(m.payload.end(), all.begin() + long(at), all.begin() + long(at + n));
            at += n;
        }
        out.push_back(m);
    }
    EXPECT_EQ(at, all.size()) << "whole messages only";
    return out;
}

// Records the starts per viewer.
struct viewers {
    rtmp_stream_state::start_sender sender() {
        return [this](uint32_t id, const rtmp_start& start) { starts[id].push_back(start); };
    }
    std::map<uint32_t, std::vector<rtmp_start>> starts;
};

int state_of(rtmp_stream_state& s, uint32_t id) {
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.clients.find(id);
    return it == s.clients.end() ? -1 : it->second;
}

std::vector<uint32_t> live(rtmp_stream_state& s) {
    std::vector<uint32_t> v;
    s.live_clients(v);
    return v;
}

// One live tag through the state: who got start data.
std::vector<uint32_t> deliver(rtmp_stream_state& s, const std::vector<uint8_t>& t, bool key, bool audio_only = false,
                              std::vector<uint32_t>* to = nullptr, rtmp_start* start = nullptr) {
    axis::shared_buffer b;
    b.assign(t.data(), t.size());
    std::vector<uint32_t> starting, live;
    rtmp_start st;
    s.on_tag(b, key ? 1 : (t[0] == 9 ? 0 : 2), audio_only, starting, st, live);
    if (to) *to = live;
    if (start) *start = st;
    return starting;
}

std::vector<std::string> g_lines;
void capture(int, const char*, const char* line) { g_lines.push_back(line); }

} // namespace

TEST(RtmpParseFlvTags, SplitsWholeTagsOnly) {
    struct {
        const char* what;
        std::vector<uint8_t> block;
        bool ok;
        size_t tags;
    } cases[] = {
        {"three tags", k_block, true, 3},
        {"file header alone", k_file_header, true, 0},
        {"shorter than a file header", std::vector<uint8_t>(k_file_header.begin(), k_file_header.end() - 1), false, 0},
        {"trailing bytes", cat({k_block, {1, 2, 3}}), false, 0},
        {"cut inside the last tag", std::vector<uint8_t>(k_block.begin(), k_block.end() - 20), false, 0},
        {"size running past the end", cat({k_file_header, {9, 0, 0x10, 0}, std::vector<uint8_t>(51, 0)}), false, 0},
    };
    for (auto& c : cases) {
        std::vector<axis::shared_buffer> out(2);
        EXPECT_EQ(parse_flv_tags(out, c.block.data(), c.block.size()), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(out.size(), c.tags) << c.what;
        }
    }
    std::vector<axis::shared_buffer> out;
    ASSERT_TRUE(parse_flv_tags(out, k_block.data(), k_block.size()));
    EXPECT_EQ(bytes(out[0]), k_meta);
    EXPECT_EQ(bytes(out[1]), k_avc_seq);
    EXPECT_EQ(bytes(out[2]), k_aac_seq);
    EXPECT_FALSE(parse_flv_tags(out, nullptr, 20));
}

TEST(RtmpStreamState, BadHeaderBlockLeavesNoStartData) {
    rtmp_stream_state s;
    viewers v;
    s.update_info(k_block.data(), k_block.size(), false);
    auto key = key_frame(1000);
    s.update_video_i(key.data(), key.size());
    ASSERT_TRUE(s.start_ready);

    g_lines.clear();
    set_log_sink(capture);
    auto bad = cat({k_block, {0, 0}});
    s.update_info(bad.data(), bad.size(), false);
    set_log_sink(nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("rtmp_stream_state update_info parse failed, size:" + std::to_string(bad.size())),
              std::string::npos);
    // A key frame without a header block changes nothing.
    s.update_video_i(key.data(), key.size());
    EXPECT_FALSE(s.start_ready);
    EXPECT_TRUE(s.start_data.empty());
    s.add_client(7, v.sender());
    EXPECT_TRUE(v.starts.empty());
    EXPECT_EQ(state_of(s, 7), CLIENT_WAITING);
    EXPECT_TRUE(deliver(s, key, true).empty());
    // The next valid header block and key frame start it.
    s.update_info(k_block.data(), k_block.size(), false);
    EXPECT_EQ(deliver(s, key_frame(2000), true), std::vector<uint32_t>{7});
    EXPECT_EQ(live(s), std::vector<uint32_t>{7});
}

TEST(RtmpStreamState, JoiningBeforeAndBetweenKeyFrames) {
    rtmp_stream_state s;
    viewers v;
    s.update_info(k_block.data(), k_block.size(), false);
    // Before the first key frame: nothing yet.
    s.add_client(1, v.sender());
    EXPECT_EQ(state_of(s, 1), CLIENT_WAITING);
    EXPECT_TRUE(deliver(s, inter_frame(960), false).empty());
    EXPECT_TRUE(live(s).empty());

    // The first key frame starts it: header tags, then the key frame cut to
    // its slice, all at timestamp 0; the key frame's time is the viewer's 0.
    std::vector<uint32_t> to;
    rtmp_start start;
    EXPECT_EQ(deliver(s, key_frame(1000), true, false, &to, &start), std::vector<uint32_t>{1});
    EXPECT_TRUE(to.empty()) << "the key frame is inside its start";
    const std::vector<message> head = {
        of_tag(k_meta, 0), of_tag(k_avc_seq, 0), of_tag(k_aac_seq, 0),
        of_tag(tag(9, 1000, {0x17, 1, 0, 0, 0, 0, 0, 0, 3, 0x65, 0x88, uint8_t(1000)}), 0)};
    EXPECT_EQ(messages(start), head);
    EXPECT_TRUE(start.timeline_started);
    EXPECT_EQ(start.base_ts, 1000u);
    EXPECT_EQ(live(s), std::vector<uint32_t>{1});

    // Two viewers join between key frames: the key frame and every tag since
    // at once, live at once.
    auto audio = tag(8, 1050, {0xaf, 1, 0x21});
    deliver(s, inter_frame(1040), false, false, &to);
    EXPECT_EQ(to, std::vector<uint32_t>{1});
    deliver(s, audio, false);
    s.add_client(2, v.sender());
    s.add_client(3, v.sender());
    ASSERT_EQ(v.starts[2].size(), 1u);
    ASSERT_EQ(v.starts[3].size(), 1u);
    std::vector<message> want = head;
    want.push_back(of_tag(inter_frame(1040), 40));
    want.push_back(of_tag(audio, 50));
    EXPECT_EQ(messages(v.starts[2][0]), want);
    EXPECT_EQ(v.starts[2][0].pieces[0].data(), start.pieces[0].data()) << "the start is shared, not copied";
    ASSERT_EQ(v.starts[3][0].pieces.size(), v.starts[2][0].pieces.size());
    for (size_t i = 0; i < v.starts[2][0].pieces.size(); ++i)
        EXPECT_EQ(v.starts[3][0].pieces[i].data(), v.starts[2][0].pieces[i].data());
    EXPECT_EQ(state_of(s, 2), CLIENT_LIVE);
    EXPECT_TRUE(deliver(s, inter_frame(1080), false, false, &to).empty());
    EXPECT_EQ(to, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(deliver(s, key_frame(2000), true, false, &to).empty());
    EXPECT_EQ(to, (std::vector<uint32_t>{1, 2, 3}));
    // The kept tags start over at the key frame.
    s.add_client(4, v.sender());
    ASSERT_EQ(v.starts[4].size(), 1u);
    EXPECT_EQ(messages(v.starts[4][0]).size(), 4u);
    EXPECT_EQ(v.starts[4][0].base_ts, 2000u);

    s.remove_client(2);
    EXPECT_EQ(live(s), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(state_of(s, 2), -1);
}

TEST(RtmpStreamState, NewHeaderBlockMakesJoinersWaitForTheKeyFrame) {
    rtmp_stream_state s;
    viewers v;
    s.update_info(k_block.data(), k_block.size(), false);
    deliver(s, key_frame(0), true);
    s.add_client(1, v.sender());
    s.update_info(k_block.data(), k_block.size(), false);
    s.add_client(2, v.sender());
    EXPECT_EQ(state_of(s, 1), CLIENT_LIVE);
    EXPECT_EQ(state_of(s, 2), CLIENT_WAITING);
    EXPECT_TRUE(deliver(s, inter_frame(40), false).empty());
    EXPECT_EQ(deliver(s, key_frame(3000), true), std::vector<uint32_t>{2});
}

// A group of pictures past the limit is not kept: joiners wait for the next
// key frame instead of getting a start with a hole.
TEST(RtmpStreamState, GroupOfPicturesPastTheLimitMakesJoinersWait) {
    rtmp_stream_state s;
    viewers v;
    s.update_info(k_block.data(), k_block.size(), false);
    deliver(s, key_frame(0), true);
    std::vector<uint8_t> body(1u << 20, 0x27);
    const auto big = tag(9, 40, body);
    for (uint64_t sent = 0; sent <= k_gop_cache_limit; sent += big.size()) deliver(s, big, false);
    EXPECT_FALSE(s.start_ready);
    s.add_client(1, v.sender());
    EXPECT_TRUE(v.starts.empty());
    EXPECT_EQ(deliver(s, key_frame(2000), true), std::vector<uint32_t>{1});
}

TEST(RtmpStreamState, AudioOnlyViewersAreLiveAtOnce) {
    rtmp_stream_state s;
    viewers v;
    s.add_client(1, v.sender());
    EXPECT_EQ(state_of(s, 1), CLIENT_WAITING);
    auto block = cat({k_file_header, k_meta, k_aac_seq});
    s.update_info(block.data(), block.size(), true);
    EXPECT_TRUE(s.start_ready);
    // With the next tag of any kind, which goes to it too.
    std::vector<uint32_t> to;
    EXPECT_EQ(deliver(s, tag(8, 20, {0xaf, 1, 0x21}), false, true, &to), std::vector<uint32_t>{1});
    EXPECT_EQ(to, std::vector<uint32_t>{1});
    s.add_client(2, v.sender());
    ASSERT_EQ(v.starts[2].size(), 1u);
    EXPECT_EQ(messages(v.starts[2][0]).size(), 2u) << "audio tags are not kept";
    EXPECT_FALSE(v.starts[2][0].timeline_started);
    EXPECT_EQ(live(s), (std::vector<uint32_t>{1, 2}));
}

// Joiners of one group of pictures share its messages: each tag becomes a
// message once, in pieces every joiner holds by reference; a later joiner
// gets the same pieces and one more for the tags since.
TEST(RtmpStreamState, JoinersShareOneStartBuiltOncePerGroup) {
    rtmp_stream_state s;
    viewers v;
    s.update_info(k_block.data(), k_block.size(), false);
    deliver(s, key_frame(1000), true);
    const auto big = tag(9, 1040, std::vector<uint8_t>(40u << 10, 0x27));
    for (int i = 0; i < 20; ++i) deliver(s, big, false);
    for (uint32_t id = 1; id <= 50; ++id) s.add_client(id, v.sender());
    const rtmp_start& first = v.starts[1][0];
    EXPECT_EQ(messages(first).size(), 24u);
    EXPECT_EQ(messages(first).back(), of_tag(big, 40));
    EXPECT_LE(first.pieces.size(), 5u);
    for (uint32_t id = 2; id <= 50; ++id) {
        ASSERT_EQ(v.starts[id][0].pieces.size(), first.pieces.size());
        for (size_t i = 0; i < first.pieces.size(); ++i)
            EXPECT_EQ(v.starts[id][0].pieces[i].data(), first.pieces[i].data());
    }
    EXPECT_EQ(first.pieces[0].use_count(), 51);
    deliver(s, tag(8, 1100, {0xaf, 1, 0x21}), false);
    s.add_client(51, v.sender());
    const rtmp_start& later = v.starts[51][0];
    ASSERT_EQ(later.pieces.size(), first.pieces.size() + 1);
    EXPECT_EQ(later.pieces[0].data(), first.pieces[0].data());
    EXPECT_EQ(messages(later).back(), of_tag(tag(8, 1100, {0xaf, 1, 0x21}), 100));
}
