// Cutting the FLV byte stream into the header block and single tags.
#include "flv_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "muxer_sinks.h"

namespace {

// One call of the FLV sink, with the bytes copied out so a test can compare them after the write
// has returned. In these tests kind 3 is the header block, 1 a key frame, 2 audio and 0 any other
// video tag.
struct unit {
    int channel;
    std::vector<uint8_t> bytes;
    int kind;
};
// Filled by the sink and log callbacks during a write. They outlive the fixture object, so SetUp
// has to empty them for each test.
std::vector<unit> units;
std::vector<std::string> logs;

void record_log(int, const char*, const char* line) { logs.push_back(line); }

// The 9-byte FLV header plus the 4-byte zero "previous tag size" that precedes the first tag, 13
// bytes in all.
std::vector<uint8_t> file_header() { return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}; }

// Builds a complete tag: an 11-byte header with a 24-bit big-endian body size and zero timestamp,
// the body, then a 4-byte trailer holding body size + 11. For the 4-byte body of aac_seq the size
// bytes are 0, 0, 4, the trailer says 15 and the tag takes 19 bytes.
std::vector<uint8_t> tag(uint8_t type, std::vector<uint8_t> body) {
    std::vector<uint8_t> t = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size()), 0, 0, 0, 0, 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    size_t prev = body.size() + 11;
    for (int i = 3; i >= 0; --i) t.push_back(uint8_t(prev >> (8 * i)));
    return t;
}

const std::vector<uint8_t> meta = tag(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 8, 0, 0, 0, 0, 0, 0, 9});
// The second body byte separates setup from media: 0 here and in aac_seq marks a sequence header,
// 1 in key, inter and audio marks coded data.
const std::vector<uint8_t> avc_seq = tag(9, {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 0});
const std::vector<uint8_t> aac_seq = tag(8, {0xaf, 0, 0x11, 0x90});
const std::vector<uint8_t> key = tag(9, {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88});
const std::vector<uint8_t> inter = tag(9, {0x27, 1, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9a});
const std::vector<uint8_t> audio = tag(8, {0xaf, 1, 0x21, 0x10, 0x04});

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Feeds the bytes in chunks of at most piece bytes, the last one possibly shorter. piece must not
// be 0, or the loop would never advance; empty input makes no call at all.
int write(int channel, const std::vector<uint8_t>& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        // The opaque pointer carries the channel number itself and is not an address.
        ffmpeg_flv_write(reinterpret_cast<void*>(intptr_t(channel)), const_cast<uint8_t*>(bytes.data() + at), int(n));
    }
    return 0;
}

class FlvSplitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        units.clear();
        logs.clear();
        // The copy must be taken before the sink is replaced, because TearDown puts it back for
        // whatever runs next in this process.
        saved = muxer_sinks_get();
        muxer_sinks_get().flv = [](int ch, unsigned char* d, int n, int kind) { units.push_back({ch, {d, d + n}, kind}); };
        set_log_sink(record_log);
        g_sys.audio_only = 0;
        g_sys.video_only = 0;
        // A nonzero sample rate makes the splitter expect an audio sequence header, so by default
        // the header block holds three tags.
        g_group[0].ai_samplerate = 48000;
        g_group[1].ai_samplerate = 48000;
        flv_splitter_reset();
    }
    void TearDown() override {
        set_log_sink(nullptr);
        muxer_sinks_get() = saved;
        flv_splitter_reset();
    }
    muxer_sinks saved{};
};

TEST_F(FlvSplitterTest, HeaderBlockThenSingleTagsWhateverTheWriteSizes) {
    const std::vector<uint8_t> stream = cat({file_header(), meta, avc_seq, aac_seq, key, audio, inter});
    // Whole, byte by byte, and in pieces that never line up with the tags.
    // The file header is taken from a first write of at least 13 bytes, so
    // the piece sizes start there.
    for (size_t first : {stream.size(), size_t(13), size_t(20)}) {
        for (size_t piece : {size_t(1), size_t(7), size_t(64)}) {
            SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(piece));
            // The same channel is used for all nine combinations, so it must forget the previous
            // stream before it can take a file header again.
            flv_splitter_reset_chn(1);
            units.clear();
            std::vector<uint8_t> head(stream.begin(), stream.begin() + first);
            // Empty when the first write took the whole stream. With 20 bytes, that write ends 7
            // bytes into the 11-byte header of meta.
            std::vector<uint8_t> rest(stream.begin() + first, stream.end());
            write(1, head, head.size());
            write(1, rest, piece);
            ASSERT_EQ(units.size(), 4u);
            EXPECT_EQ(units[0].kind, 3);
            EXPECT_EQ(units[0].bytes, cat({file_header(), meta, avc_seq, aac_seq}));
            EXPECT_EQ(units[1].kind, 1);
            EXPECT_EQ(units[1].bytes, key);
            EXPECT_EQ(units[2].kind, 2);
            EXPECT_EQ(units[2].bytes, audio);
            EXPECT_EQ(units[3].kind, 0);
            EXPECT_EQ(units[3].bytes, inter);
            for (auto& u : units) EXPECT_EQ(u.channel, 1);
        }
    }
    EXPECT_GE(logs.size(), 1u);
    EXPECT_NE(logs[0].find("flv init, group 0, stream 1, have_audio 1, ai.samplerate 48000"), std::string::npos) << logs[0];
}

TEST_F(FlvSplitterTest, MissingAudioSequenceHeaderTakesTheFirstMediaTag) {
    // The header block is closed by tag count, not by tag type: with three tags expected, key
    // fills the place of the absent audio header and only inter is left to come out alone.
    write(0, cat({file_header(), meta, avc_seq, key, inter}), 1000);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].kind, 3);
    EXPECT_EQ(units[0].bytes, cat({file_header(), meta, avc_seq, key}));
    EXPECT_EQ(units[1].kind, 0);
}

TEST_F(FlvSplitterTest, HeaderTagCountFollowsTheSettings) {
    struct row {
        unsigned audio_only, video_only, rate;
        size_t tags;
    };
    // The count is one for metadata, plus one unless audio_only, plus one unless video_only is set
    // or the rate is 0. Tags are still taken in order of arrival, so the audio-only row puts
    // avc_seq, not aac_seq, in the block.
    const row rows[] = {{0, 0, 48000, 3}, {0, 0, 0, 2}, {1, 0, 48000, 2}, {0, 1, 48000, 2}, {1, 1, 48000, 1}};
    for (const row& r : rows) {
        g_sys.audio_only = r.audio_only;
        g_sys.video_only = r.video_only;
        // Channel 5 takes its settings from group 1, while channel 1 is logged as group 0.
        g_group[1].ai_samplerate = r.rate;
        flv_splitter_reset(1);
        units.clear();
        write(5, cat({file_header(), meta, avc_seq, aac_seq, key}), 1000);
        ASSERT_FALSE(units.empty());
        std::vector<uint8_t> want = file_header();
        const std::vector<uint8_t>* order[] = {&meta, &avc_seq, &aac_seq, &key};
        for (size_t i = 0; i < r.tags; ++i) want.insert(want.end(), order[i]->begin(), order[i]->end());
        EXPECT_EQ(units[0].bytes, want) << r.audio_only << r.video_only << r.rate;
        // Tags not absorbed by the block arrive singly: with one header tag, the other three
        // follow it, giving four units.
        EXPECT_EQ(units.size(), 1 + (4 - r.tags));
    }
}

TEST_F(FlvSplitterTest, KeyFrameTestCoversTheExtendedHeader) {
    struct row {
        uint8_t b;
        int kind;
    };
    // The frame type is in bits 4 to 6, and bit 7 flags the extended header. 0x90 therefore gives
    // 1, a key frame, and 0xa0 gives 2, whereas a plain shift by four would yield 9 and 10.
    const row rows[] = {{0x17, 1}, {0x1c, 1}, {0x27, 0}, {0x90, 1}, {0xa0, 0}, {0x91, 1}};
    write(2, cat({file_header(), meta, avc_seq, aac_seq}), 1000);
    for (const row& r : rows) {
        units.clear();
        write(2, tag(9, {r.b, 1, 0, 0, 0}), 100);
        ASSERT_EQ(units.size(), 1u);
        EXPECT_EQ(units[0].kind, r.kind) << int(r.b);
    }
}

TEST_F(FlvSplitterTest, ResetDropsAPartialTagAndTakesANewFileHeader) {
    write(3, cat({file_header(), meta, avc_seq, aac_seq}), 1000);
    // Nine bytes do not even complete the 11-byte tag header. Left in the buffer, they would be
    // joined to the next stream and shift its framing.
    write(3, std::vector<uint8_t>(key.begin(), key.begin() + 9), 9);
    flv_splitter_reset_chn(3);
    units.clear();
    write(3, cat({file_header(), meta, avc_seq, aac_seq, inter}), 1000);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].bytes, cat({file_header(), meta, avc_seq, aac_seq}));
    EXPECT_EQ(units[1].bytes, inter);
}

TEST_F(FlvSplitterTest, LargeTagGrowsTheRingInsteadOfBeingDropped) {
    write(4, cat({file_header(), meta, avc_seq, aac_seq}), 1000);
    std::vector<uint8_t> body(1 << 20, 0x55);  // 8x the ring's start size
    // Gives the filler body a key frame's first byte.
    body[0] = 0x17;
    std::vector<uint8_t> big = tag(9, body);
    write(4, big, big.size());
    // A small tag after the large one shows that framing is still aligned once the ring has grown.
    write(4, inter, inter.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].bytes, big);
    EXPECT_EQ(units[2].bytes, inter);
}

TEST_F(FlvSplitterTest, UnitBeyondTheRingCapResetsTheSplitterWithALogLine) {
    write(6, cat({file_header(), meta, avc_seq, aac_seq}), 1000);
    // Sixteen bytes more than 64 MiB in a single write, so growing the ring cannot make room.
    std::vector<uint8_t> huge((64u << 20) + 16, 0);
    logs.clear();
    ffmpeg_flv_write(reinterpret_cast<void*>(intptr_t(6)), huge.data(), int(huge.size()));
    ASSERT_EQ(logs.size(), 2u);  // the ring's refusal, then ours
    EXPECT_NE(logs[1].find("flv splitter 6"), std::string::npos) << logs[1];
    // Framing starts over with the next file header.
    units.clear();
    // No explicit reset comes before this write: the overflow itself must have put the channel
    // back to expecting a file header.
    write(6, cat({file_header(), meta, avc_seq, aac_seq, key}), 1000);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].kind, 3);
    EXPECT_EQ(units[1].bytes, key);
}

TEST_F(FlvSplitterTest, ChannelsOutsideTheTableAreIgnored) {
    // Channel 16 lies past the table, so nothing may reach the sink.
    ffmpeg_flv_write(reinterpret_cast<void*>(intptr_t(16)), const_cast<uint8_t*>(key.data()), int(key.size()));
    EXPECT_TRUE(units.empty());
}

} // namespace
