// The RTMP protocol core driven with bytes: handshake, chunk reassembly,
// commands and their replies, limits, and the outgoing message writer.
#include "rtmp_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "log.h"
#include "rtmp_client.h"

namespace {

// Drives an rtmp_session with hand-built bytes and checks what comes out of it: reply bytes,
// handler callbacks, log lines and its own counters. A recorder stands in as the handler and keeps
// what the session sends, plays, closes and asks to store. Most session tests start from
// session_fixture, which passes the handshake, optionally connects, and then drops those reply
// bytes; feed() pushes input and replies() parses the recorded output back into messages. The
// writer tests need no session and read their buffers back with rtmp_reader. Captured log lines go
// to one shared global vector, so captures must not overlap.
struct recorder : rtmp_session_handler {
    void rtmp_send(axis::shared_buffer& b) override {
        // The size of each send is kept beside the joined bytes, so a test can tell one reply from
        // the same bytes sent in pieces.
        sends.push_back(b.size());
        out.insert(out.end(), b.data(), b.data() + b.size());
    }
    void rtmp_play(bool valid, const std::string& name) override { plays.emplace_back(valid, name); }
    void rtmp_close_stream() override { ++closes; }
    bool rtmp_storage(size_t bytes) override {
        storage = bytes;
        // Returning false refuses the storage. The asked amount is recorded before the decision,
        // so after a refusal `storage` holds the refused figure, not a granted one.
        return bytes <= storage_cap;
    }
    size_t storage = 0; // as last told or asked
    size_t storage_cap = SIZE_MAX;
    std::vector<size_t> sends;
    std::vector<uint8_t> out;
    std::vector<std::pair<bool, std::string>> plays;
    int closes = 0;
};

// The sink lambda captures nothing, so the lines it receives need a home outside any log_capture
// object.
std::vector<std::string> g_lines;

// Scoped capture: construction empties g_lines and installs the sink, destruction removes it.
// Tests create it after the fixture, so lines logged during the handshake and connect are not seen
// by has().
struct log_capture {
    log_capture() {
        g_lines.clear();
        set_log_sink([](int, const char*, const char* line) { g_lines.push_back(line); });
    }
    ~log_capture() { set_log_sink(nullptr); }
    bool has(const std::string& s) const {
        for (auto& l : g_lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

// C0 and C1 take 1537 bytes; the resize appends 1536 bytes of 0x11 as C2. That filler does not
// echo the server's S1, and the session accepts it all the same.
std::vector<uint8_t> handshake() {
    std::vector<uint8_t> v = rtmp_c0c1(9);
    v.resize(1537 + 1536, 0x11);
    return v;
}

std::vector<uint8_t> connect_message() {
    return rtmp_client_message(3, 20, 0, 0,
                               amf::cat({amf::str("connect"), amf::num(1), amf::obj({{"app", amf::str("live")}})}));
}

// A session past the handshake (and with `connected`, its connect), its
// replies cleared.
struct session_fixture {
    // Must stay declared before `s`: members are built in declaration order and the session is
    // handed this object.
    recorder rec;
    rtmp_session s{rec};
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions return from the function,
    // which a constructor does not allow.
    explicit session_fixture(bool connected = false) {
        auto h = handshake();
        EXPECT_TRUE(s.input(h.data(), h.size()));
        if (connected) {
            auto c = connect_message();
            EXPECT_TRUE(s.input(c.data(), c.size()));
            EXPECT_TRUE(s.connected);
        }
        // The handshake reply is not chunk data, so leaving it in `out` would break replies().
        // Recorded plays, closes and storage are not reset here.
        rec.out.clear();
        rec.sends.clear();
    }
    bool feed(const std::vector<uint8_t>& v) { return s.input(v.data(), v.size()); }
    // Parses all of rec.out from its start with a fresh reader and does not clear it, so a test
    // wanting just the newest replies clears rec.out before feeding. The pending check fails if
    // the session left a message half written.
    std::vector<rtmp_message> replies() {
        rtmp_reader r;
        EXPECT_TRUE(r.feed(rec.out)) << r.error;
        EXPECT_EQ(r.pending(), 0u);
        return r.messages;
    }
};

// Big-endian encoding of the low n bytes of x; higher bits are dropped. be(6, 2) gives 00 06.
std::vector<uint8_t> be(uint64_t x, int n) {
    std::vector<uint8_t> v;
    for (int i = n - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
    return v;
}

// A user control payload: event type 6 (ping request) in two bytes, then a four-byte value. The
// session answers with event type 7 and the same value, which lets tests match each reply to its
// request.
std::vector<uint8_t> ping(uint32_t value) { return amf::cat({be(6, 2), be(value, 4)}); }

} // namespace

TEST(RtmpHandshake, OneReplyOf3073BytesEchoingC1) {
    recorder rec;
    rtmp_session s(rec);
    std::vector<uint8_t> c0c1 = rtmp_c0c1(42);
    c0c1[0] = 6;  // C0's version is not checked
    // Feeds all but the last byte one at a time. No reply may appear until C1 is complete, so the
    // 1537th byte has to trigger it.
    for (size_t i = 0; i + 1 < c0c1.size(); ++i) ASSERT_TRUE(s.input(&c0c1[i], 1));
    EXPECT_TRUE(rec.sends.empty());
    ASSERT_TRUE(s.input(&c0c1.back(), 1));
    // 3073 is 1 + 1536 + 1536: S0, S1 and S2 in a single send. S1 is all zeros and S2 repeats C1.
    ASSERT_EQ(rec.sends, std::vector<size_t>{3073});
    EXPECT_EQ(rec.out[0], 3);
    EXPECT_EQ(std::vector<uint8_t>(rec.out.begin() + 1, rec.out.begin() + 1537), std::vector<uint8_t>(1536, 0));
    // The comparison starts at c0c1[1], so the altered version byte is not part of the echo.
    EXPECT_EQ(std::vector<uint8_t>(rec.out.begin() + 1537, rec.out.end()),
              std::vector<uint8_t>(c0c1.begin() + 1, c0c1.end()));
    EXPECT_EQ(s.handshake_state, 1);
    std::vector<uint8_t> c2(1536, 0xee);
    // C2 arrives as 1000 + 536 bytes. The state may move to 2 only once all 1536 are in, and C2
    // itself draws no further send.
    ASSERT_TRUE(s.input(c2.data(), 1000));
    EXPECT_EQ(s.handshake_state, 1);
    ASSERT_TRUE(s.input(c2.data() + 1000, 536));
    EXPECT_EQ(s.handshake_state, 2);
    EXPECT_EQ(rec.sends.size(), 1u);
}

TEST(RtmpSession, ConnectRepliesInOrderAndStoresApp) {
    session_fixture f;
    // A long tcUrl makes connect span two 128-byte chunks.
    auto connect = amf::cat({amf::str("connect"), amf::num(1),
                             amf::obj({{"app", amf::str("live?token=x")},
                                       {"flashVer", amf::str("LNX 9,0,124,2")},
                                       {"tcUrl", amf::str("rtmp://127.0.0.1:1935/live?token=x" + std::string(80, 'a'))},
                                       {"fpad", {1, 0}},
                                       {"audioCodecs", amf::num(3191)}})});
    // Guards the test's own premise: if the command shrank to one chunk, reassembly would no
    // longer be exercised here.
    ASSERT_GT(connect.size(), 128u);
    ASSERT_TRUE(f.feed(rtmp_client_message(3, 20, 0, 0, connect)));
    // The query part is cut from the app: "live?token=x" is stored as "live".
    EXPECT_EQ(f.s.app, "live");
    auto m = f.replies();
    ASSERT_EQ(m.size(), 5u);
    // The control messages on chunk stream 2, in the order they must arrive: window
    // acknowledgement size (5), peer bandwidth (6) with a trailing limit type byte, and chunk size
    // (1). The chunk size comes before the _result so that the peer can already apply it there.
    struct expect_msg {
        uint32_t csid;
        uint8_t type;
        std::vector<uint8_t> payload;
    } ctrl[] = {{2, 5, be(2500000, 4)}, {2, 6, amf::cat({be(2500000, 4), {2}})}, {2, 1, be(4096, 4)}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m[i].csid, ctrl[i].csid) << i;
        EXPECT_EQ(m[i].type, ctrl[i].type) << i;
        EXPECT_EQ(m[i].msid, 0u) << i;
        EXPECT_EQ(m[i].payload, ctrl[i].payload) << i;
    }
    EXPECT_EQ(m[3].csid, 3u);
    EXPECT_EQ(m[3].type, 20);
    EXPECT_EQ(amf0_texts(m[3].payload),
              (std::vector<std::string>{"_result", "1", "{fmsVer=FMS/3,5,1,516,capabilities=31}",
                                        "{level=status,code=NetConnection.Connect.Success,description=Connection "
                                        "succeeded.,objectEncoding=0}"}));
    EXPECT_EQ(amf0_texts(m[4].payload), (std::vector<std::string>{"onBWDone", "0", "null"}));

    // Without this, replies() would parse the five connect replies again and the count below would
    // be six.
    f.rec.out.clear();
    ASSERT_TRUE(f.feed(rtmp_client_message(3, 20, 0, 0, amf::cat({amf::str("createStream"), amf::num(2), amf::null()}))));
    m = f.replies();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].csid, 3u);
    EXPECT_EQ(m[0].msid, 0u);
    // The reply carries the request's transaction number 2, a null command object and 1 as the new
    // stream's id.
    EXPECT_EQ(amf0_texts(m[0].payload), (std::vector<std::string>{"_result", "2", "null", "1"}));
}

TEST(RtmpSession, AnySplitOfTheInputGivesTheSameResult) {
    std::vector<uint8_t> req = rtmp_play_request("live", "ch1");
    recorder whole_rec;
    rtmp_session whole(whole_rec);
    ASSERT_TRUE(whole.input(req.data(), req.size()));
    ASSERT_EQ(whole_rec.plays.size(), 1u);
    // Cuts fall at 1, 8, 15 and so on, a sample across the handshake, headers and payloads. Just
    // the joined output is compared, not the individual sends, since a different split may group
    // replies differently.
    for (size_t cut = 1; cut < req.size(); cut += 7) {
        recorder rec;
        rtmp_session s(rec);
        ASSERT_TRUE(s.input(req.data(), cut));
        ASSERT_TRUE(s.input(req.data() + cut, req.size() - cut));
        ASSERT_EQ(rec.out, whole_rec.out) << "cut at " << cut;
        ASSERT_EQ(rec.plays, whole_rec.plays) << "cut at " << cut;
    }
    EXPECT_EQ(whole_rec.plays[0], std::make_pair(true, std::string("ch1")));
}

// Timestamps through every header format, extended fields included; each
// message is a ping whose reply proves it was reassembled.
TEST(RtmpSession, ChunkFormatsAndExtendedTimestamps) {
    session_fixture f;
    auto p = ping(0);
    // One row of input and the absolute timestamp that chunk stream 4 must hold after it.
    struct step {
        std::vector<uint8_t> bytes;
        uint32_t timestamp;
    };
    // Builds a format 0 chunk on stream 4. From 0xffffff up, the three-byte field holds 0xffffff
    // as a marker and the real value follows the header in four bytes; 0xffffff itself must use
    // that form, as it would otherwise read as the marker.
    auto fmt0 = [&](uint32_t ts, uint32_t value) {
        return amf::cat({{0x04}, be(ts >= 0xffffff ? 0xffffff : ts, 3), be(6, 3), {4}, {0, 0, 0, 0},
                         ts >= 0xffffff ? be(ts, 4) : std::vector<uint8_t>(), ping(value)});
    };
    // The rows depend on each other, since formats 1 to 3 build on the previous header. Format 0
    // sets the time and the others add a delta: 1000 + 40 = 1040, + 30 = 1070, and format 3
    // repeats the 30 to reach 1100. Later 0x1000005 + 0x2000000 = 0x3000005, and the repeated
    // delta gives 0x5000005. In the first byte the top two bits are the format and the low six the
    // chunk stream, so 0xc4 is format 3 on stream 4.
    std::vector<step> steps = {
        {fmt0(1000, 1), 1000},
        {amf::cat({{0x44}, be(40, 3), be(6, 3), {4}, ping(2)}), 1040},                  // format 1
        {amf::cat({{0x84}, be(30, 3), ping(3)}), 1070},                                  // format 2
        {amf::cat({{0xc4}, ping(4)}), 1100},                                             // format 3, new message
        {fmt0(0x1000005, 5), 0x1000005},                                                 // extended, format 0
        {amf::cat({{0x44}, be(0xffffff, 3), be(6, 3), {4}, be(0x2000000, 4), ping(6)}), 0x3000005},
        {amf::cat({{0xc4}, be(0x2000000, 4), ping(7)}), 0x5000005},                      // format 3 keeps it
        {amf::cat({{0x84}, be(10, 3), ping(8)}), 0x500000f},                             // back to 24 bits
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        f.rec.out.clear();
        ASSERT_TRUE(f.feed(steps[i].bytes)) << i;
        auto m = f.replies();
        ASSERT_EQ(m.size(), 1u) << i;
        EXPECT_EQ(m[0].type, 4);
        // Each row's ping value is its index plus one, so a stale or misplaced payload would show
        // up here.
        EXPECT_EQ(m[0].payload, amf::cat({be(7, 2), be(i + 1, 4)})) << i;
        EXPECT_EQ(f.s.chunk_streams.at(4).timestamp, steps[i].timestamp) << i;
    }
}

TEST(RtmpSession, InterleavedChunkStreamsAndLongBasicHeaders) {
    session_fixture f;
    // A 200-byte command on csid 3 in two chunks, with whole messages on
    // csid 64 (2-byte header) and 400 (3-byte header) between its chunks.
    auto play = amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::str(std::string(170, 'x'))});
    ASSERT_GT(play.size(), 128u);
    auto whole = rtmp_client_message(3, 20, 1, 0, play);
    // 12 is the one-byte basic header plus the eleven-byte format 0 message header, so `first`
    // ends exactly at the first chunk's end and `rest` begins with the continuation header.
    std::vector<uint8_t> first(whole.begin(), whole.begin() + 12 + 128);
    std::vector<uint8_t> rest(whole.begin() + 12 + 128, whole.end());
    // Low six bits of 0 mean one more byte follows, holding the id minus 64; for 64 that byte is
    // 0.
    auto p64 = amf::cat({{0x00, 0x00}, be(0, 3), be(6, 3), {4}, {0, 0, 0, 0}, ping(64)});
    // Low six bits of 1 mean two more bytes, low byte first: 400 - 64 = 336 = 0x150, sent as 50
    // 01.
    auto p400 = amf::cat({{0x01, (400 - 64) & 0xff, (400 - 64) >> 8}, be(0, 3), be(6, 3), {4}, {0, 0, 0, 0}, ping(400)});
    ASSERT_TRUE(f.feed(amf::cat({first, p64, p400, rest})));
    auto m = f.replies();
    // Just the pings produce bytes. The play completes with `rest` and reaches the handler as a
    // callback instead.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].payload, amf::cat({be(7, 2), be(64, 4)}));
    EXPECT_EQ(m[1].payload, amf::cat({be(7, 2), be(400, 4)}));
    ASSERT_EQ(f.rec.plays.size(), 1u);
    EXPECT_EQ(f.rec.plays[0].second, std::string(170, 'x'));
    EXPECT_EQ(f.s.chunk_streams.count(64), 1u);
    EXPECT_EQ(f.s.chunk_streams.count(400), 1u);
}

TEST(RtmpSession, SetChunkSize) {
    // The top bit is ignored, so 0x80001000 is 4096 and 0x80000000 counts as zero. Zero yields
    // 128, and anything above 1 MiB is held to 1048576.
    struct {
        uint32_t value;
        uint32_t expect;
    } cases[] = {{0x80001000, 4096}, {0, 128}, {0x80000000, 128}, {60000, 60000}, {0x7fffffff, 1048576}};
    for (auto& c : cases) {
        // A new session per row, so a size set by one row cannot pass for the result of the next.
        session_fixture f;
        ASSERT_TRUE(f.feed(rtmp_client_message(2, 1, 0, 0, be(c.value, 4))));
        EXPECT_EQ(f.s.in_chunk_size, c.expect) << std::hex << c.value;
    }
    // The new size applies to the next message: a 300-byte command in one chunk.
    session_fixture f;
    ASSERT_TRUE(f.feed(rtmp_client_message(2, 1, 0, 0, be(4096, 4))));
    auto play = amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::str(std::string(280, 'y'))});
    // The last argument is the chunk size the helper cuts at. It must match the size just
    // announced, or the session would look for chunk headers in the wrong places.
    ASSERT_TRUE(f.feed(rtmp_client_message(3, 20, 1, 0, play, 4096)));
    ASSERT_EQ(f.rec.plays.size(), 1u);
    EXPECT_EQ(f.rec.plays[0].second.size(), 280u);
}

TEST(RtmpSession, CommandsAndBadArguments) {
    // Expected callbacks for each payload. A play with bad arguments is still reported, with valid
    // false, while a command without a numeric transaction id is dropped. Type 17 needs a zero
    // byte before the AMF0 values. For rows with no play, `valid` is just filler and is not
    // compared.
    struct {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        int plays;
        bool valid;
        int closes;
    } cases[] = {
        {"play", 20, amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::str("a?b")}), 1, true, 0},
        {"play with a number", 20, amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::num(7)}), 1, false, 0},
        {"play without a name", 20, amf::cat({amf::str("play"), amf::num(4), amf::null()}), 1, false, 0},
        {"play with an unknown marker", 20, amf::cat({amf::str("play"), amf::num(4), {0x11}, amf::str("a")}), 1, false, 0},
        {"AMF3 form", 17, amf::cat({{0}, amf::str("play"), amf::num(4), amf::null(), amf::str("b")}), 1, true, 0},
        {"AMF3 without the zero", 17, amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::str("b")}), 0, false, 0},
        {"no transaction id", 20, amf::cat({amf::str("play"), amf::null(), amf::str("b")}), 0, false, 0},
        {"closeStream", 20, amf::cat({amf::str("closeStream"), amf::num(5), amf::null()}), 0, false, 1},
        {"deleteStream", 20, amf::cat({amf::str("deleteStream"), amf::num(5), amf::null(), amf::num(1)}), 0, false, 1},
        {"unknown command", 20, amf::cat({amf::str("FCSubscribe"), amf::num(5), amf::null(), amf::str("x")}), 0, false, 0},
        {"data message", 18, amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::str("b")}), 0, false, 0},
    };
    for (auto& c : cases) {
        session_fixture f;
        // Malformed commands must not end the connection, so input() has to return true for every
        // row.
        ASSERT_TRUE(f.feed(rtmp_client_message(3, c.type, 1, 0, c.payload))) << c.what;
        ASSERT_EQ(int(f.rec.plays.size()), c.plays) << c.what;
        if (c.plays) {
            EXPECT_EQ(f.rec.plays[0].first, c.valid) << c.what;
        }
        EXPECT_EQ(f.rec.closes, c.closes) << c.what;
        // The session writes no reply of its own to these commands; answering a play is left to
        // the handler.
        EXPECT_TRUE(f.rec.out.empty()) << c.what;
    }
}

TEST(RtmpAmf0, SkipsEveryKindAndBoundsNesting) {
    // A command object holding each value kind the reader understands.
    std::vector<uint8_t> ecma = amf::cat({{8}, be(1, 4), be(1, 2), {'k'}, amf::num(1), {0, 0, 9}});
    // A strict array with a count of 2, holding null and undefined (marker 6).
    std::vector<uint8_t> strict = amf::cat({{0x0a}, be(2, 4), amf::null(), {6}});
    // Ten bytes follow the date marker: an eight-byte number and a two-byte time zone.
    std::vector<uint8_t> date = amf::cat({{0x0b}, std::vector<uint8_t>(10, 1)});
    std::vector<uint8_t> lstr = amf::cat({{0x0c}, be(3, 4), {'a', 'b', 'c'}});
    // This stands where play expects its command object. The name after it is found only if each
    // value inside is skipped by exactly its own length.
    auto object = amf::obj({{"a", ecma}, {"b", strict}, {"c", date}, {"d", lstr}, {"e", {1, 1}}});
    {
        session_fixture f;
        ASSERT_TRUE(f.feed(rtmp_client_message(3, 20, 1, 0, amf::cat({amf::str("play"), amf::num(1), object, amf::str("n")}))));
        ASSERT_EQ(f.rec.plays.size(), 1u);
        EXPECT_TRUE(f.rec.plays[0].first);
    }
    {
        // 2000 nested objects: refused, not recursed into.
        std::vector<uint8_t> deep;
        // Each round opens an object whose one key, "x", has the next object as its value. The
        // null and the matching end markers below keep the data well formed, so depth is the one
        // reason left to refuse it.
        for (int i = 0; i < 2000; ++i) deep.insert(deep.end(), {3, 0, 1, 'x'});
        deep.push_back(5);
        for (int i = 0; i < 2000; ++i) deep.insert(deep.end(), {0, 0, 9});
        session_fixture f;
        ASSERT_TRUE(f.feed(rtmp_client_message(3, 20, 1, 0, amf::cat({amf::str("play"), amf::num(1), deep, amf::str("n")}))));
        ASSERT_EQ(f.rec.plays.size(), 1u);
        // Too much nesting makes the play invalid but leaves the connection open.
        EXPECT_FALSE(f.rec.plays[0].first);
    }
    {
        // "app" inside an ECMA array; a strict array with a huge count ends at the data's end.
        amf0_reader r1(nullptr, 0);
        // An empty buffer holds no value, so skipping one must fail without touching the null
        // pointer.
        EXPECT_FALSE(r1.skip_value());
        // The count says 9 but there is one entry, so the search has to go by the data and not by
        // the count. The text comes back whole, with its query still attached.
        std::vector<uint8_t> arr = amf::cat({{8}, be(9, 4), be(3, 2), {'a', 'p', 'p'}, amf::str("x?y"), {0, 0, 9}});
        amf0_reader r2(arr.data(), arr.size());
        std::string app;
        EXPECT_TRUE(r2.find_string_property("app", app));
        EXPECT_EQ(app, "x?y");
        // Announces 4294967295 elements but holds one null. Skipping must fail when the data runs
        // out rather than act on the count.
        std::vector<uint8_t> huge = amf::cat({{0x0a}, be(0xffffffff, 4), amf::null()});
        amf0_reader r3(huge.data(), huge.size());
        EXPECT_FALSE(r3.skip_value());
    }
}

TEST(RtmpSession, ProtocolLimitsEndTheConnection) {
    {
        session_fixture f;
        log_capture logs;
        // Ids 3 to 66 fill the 64 allowed chunk streams, so 67 is the one too many. Each of the
        // first 64 messages must still be accepted.
        for (uint32_t id = 3; id < 3 + 64; ++id) ASSERT_TRUE(f.feed(rtmp_client_message(id, 4, 0, 0, ping(id)))) << id;
        EXPECT_FALSE(f.feed(rtmp_client_message(67, 4, 0, 0, ping(1))));
        EXPECT_TRUE(logs.has("rtmp too many chunk streams, csid:67"));
    }
    {
        session_fixture f;
        log_capture logs;
        // One byte over 1 MiB, and just the header is sent: the refusal comes from the announced
        // length, before any payload arrives.
        std::vector<uint8_t> header = amf::cat({{3}, be(0, 3), be(1048577, 3), {20}, {0, 0, 0, 0}});
        EXPECT_FALSE(f.feed(header));
        EXPECT_TRUE(logs.has("rtmp message too large, len:1048577"));
    }
    {
        // Partial messages on many chunk streams together stay bounded: each
        // stream announces 1 MiB and sends one 64 KiB chunk of it.
        session_fixture f(true);
        log_capture logs;
        ASSERT_TRUE(f.feed(rtmp_client_message(2, 1, 0, 0, be(65536, 4))));
        bool open = true;
        uint8_t csid = 3;
        // Ids stay below 63, so each fits the one-byte basic header.
        for (; open && csid < 3 + 60; ++csid) {
            std::vector<uint8_t> part =
                amf::cat({{csid}, be(0, 3), be(1048576, 3), {9}, {1, 0, 0, 0}, std::vector<uint8_t>(65536, 0)});
            open = f.feed(part);
        }
        EXPECT_FALSE(open);
        // The loop still increments csid after the refused part, so csid - 3 counts that part too.
        // The extra 65536 allows for it.
        EXPECT_LE((csid - 3) * 65536u, k_rtmp_max_input + 65536u);
        EXPECT_TRUE(logs.has("rtmp partial messages too large"));
    }
    {
        // The largest message in one chunk is still within the input limit.
        session_fixture f(true);
        ASSERT_TRUE(f.feed(rtmp_client_message(2, 1, 0, 0, be(1048576, 4))));
        ASSERT_TRUE(f.feed(rtmp_client_message(3, 9, 1, 0, std::vector<uint8_t>(1048576, 0), 1048576)));
        EXPECT_EQ(f.s.buffered(), 0u);
    }
    {
        // A format 1 chunk on a stream without a header stalls the parse; the
        // input then grows to the limit and the connection ends.
        session_fixture f(true);
        log_capture logs;
        // 0x45 is format 1 on chunk stream 5, which has had no format 0 header to take its missing
        // fields from.
        std::vector<uint8_t> stall = amf::cat({{0x45}, be(0, 3), be(6, 3), {4}, ping(1)});
        ASSERT_TRUE(f.feed(stall));
        ASSERT_TRUE(f.feed(rtmp_client_message(4, 4, 0, 0, ping(2))));
        EXPECT_TRUE(f.rec.out.empty());
        // The complete ping on stream 4 is stuck behind the stalled chunk: 1 + 11 + 6 = 18 bytes
        // that wait unanswered.
        EXPECT_EQ(f.s.buffered(), stall.size() + 18);
        std::vector<uint8_t> junk(16384, 0);
        size_t fed = f.s.buffered();
        bool open = true;
        // The 3 MiB bound stops the loop if the session never refuses, so the test fails instead
        // of running on.
        while (open && fed < 3 * 1024 * 1024) {
            open = f.feed(junk);
            fed += junk.size();
        }
        EXPECT_FALSE(open);
        EXPECT_GT(fed, k_rtmp_max_input);
        EXPECT_TRUE(logs.has("rtmp input too large"));
    }
}

// Before its connect a client holds at most 64 KiB of input, whatever form
// it takes; the same bytes after a connect are a player's right.
TEST(RtmpSession, BeforeConnectTheInputStaysSmall) {
    const std::vector<uint8_t> big(k_rtmp_max_message, 0);
    const std::vector<uint8_t> large_chunks = rtmp_client_message(2, 1, 0, 0, be(k_rtmp_max_message, 4));
    // Three ways to make the session hold input: a message being reassembled, a single chunk still
    // incomplete, and a header that cannot be parsed. The first is caught by the partial message
    // limit, the others by the input limit.
    struct {
        const char* name;
        std::vector<uint8_t> prefix; // sent first, within the limit
        std::vector<uint8_t> flood;  // sent in 16 KiB steps
        const char* logged;
    } cases[] = {
        {"a message in 128-byte chunks", {}, rtmp_client_message(4, 18, 0, 0, big), "rtmp partial messages too large"},
        {"a message in one chunk", large_chunks, rtmp_client_message(4, 18, 0, 0, big, k_rtmp_max_message),
         "rtmp input too large"},
        {"a stalled parse", amf::cat({{0x45}, be(0, 3), be(6, 3), {4}}), std::vector<uint8_t>(big.size(), 0),
         "rtmp input too large"},
    };
    for (auto& c : cases) {
        for (bool connected : {false, true}) {
            session_fixture f(connected);
            log_capture logs;
            ASSERT_TRUE(f.feed(c.prefix)) << c.name;
            bool open = true;
            size_t fed = 0;
            // Stopping 1024 bytes short, in whole steps, keeps each message incomplete. For the
            // one-chunk message that is 63 steps, 1032192 of 1048588 bytes, so after a connect it
            // all stays held when the loop ends.
            while (open && fed + 16384 <= c.flood.size() - 1024) {
                open = f.s.input(c.flood.data() + fed, 16384);
                fed += 16384;
                // Before a connect the bound leaves room for one 16 KiB step, the one that crosses
                // the limit.
                EXPECT_LE(f.s.held(), connected ? k_rtmp_max_input : k_rtmp_max_input_before_connect + 16384) << c.name;
            }
            EXPECT_EQ(open, connected) << c.name << (connected ? " after" : " before") << " connect, " << fed;
            if (!connected) {
                EXPECT_LE(fed, k_rtmp_max_input_before_connect + 16384) << c.name;
                EXPECT_TRUE(logs.has(c.logged)) << c.name;
                // held() is read just between calls, so the peak is checked as well.
                EXPECT_LE(f.s.peak_held(), k_rtmp_max_input_before_connect + 16384) << c.name;
            }
        }
    }
}

// The session asks before its input storage grows, never holds more than it
// was granted, keeps a partial message within its announced length and tells
// when storage went back; a refusal ends the connection.
TEST(RtmpSession, InputStorageIsGrantedBeforeItGrows) {
    const std::vector<uint8_t> big(k_rtmp_max_message - 4096, 0);
    const std::vector<uint8_t> large_chunks = rtmp_client_message(2, 1, 0, 0, be(k_rtmp_max_message, 4));
    struct {
        const char* name;
        std::vector<uint8_t> prefix;
        std::vector<uint8_t> message; // sent in 16 KiB steps
    } cases[] = {
        {"a message in 128-byte chunks", {}, rtmp_client_message(4, 18, 0, 0, big)},
        {"a message in one chunk", large_chunks, rtmp_client_message(4, 18, 0, 0, big, k_rtmp_max_message)},
    };
    for (auto& c : cases) {
        // The first cap grants every request. The second is 256 KiB, too little for a message of
        // nearly 1 MiB, so that run has to end in a refusal.
        for (size_t cap : {SIZE_MAX, size_t(262144)}) {
            session_fixture f(true);
            // Set after the fixture has connected, so the small cap does not affect the setup.
            f.rec.storage_cap = cap;
            ASSERT_TRUE(f.feed(c.prefix)) << c.name;
            bool open = true;
            size_t peak = 0;
            for (size_t at = 0; open && at < c.message.size(); at += 16384) {
                open = f.s.input(c.message.data() + at, std::min<size_t>(16384, c.message.size() - at));
                // Leaves before the comparison below, because after a refusal the recorder holds
                // the amount that was turned down.
                if (!open) break;
                // The session may hold less than it last reported, never more.
                EXPECT_LE(f.s.storage(), f.rec.storage) << c.name;
                peak = std::max(peak, f.s.storage());
            }
            EXPECT_EQ(open, cap == SIZE_MAX) << c.name;
            // Even with no cap, storage stays within twice the largest message; with the cap,
            // within 262144.
            EXPECT_LE(peak, std::min<size_t>(cap, 2 * k_rtmp_max_message)) << c.name;
            if (open) {
                // Once the message is complete the handler's figure must match the real one again,
                // which requires the session to report shrinking as well as growth.
                EXPECT_EQ(f.rec.storage, f.s.storage()) << c.name << ": the whole message went back";
                EXPECT_LT(f.rec.storage, 65536u) << c.name;
            }
        }
    }
}

TEST(RtmpPaths, Normalisation) {
    // Normalising adds a leading slash, merges repeated ones, trims outer spaces and cuts at '?'.
    // A trailing slash is kept, as in "/a/b/", and input with nothing left becomes "/".
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"", "/"},           {"/", "/"},          {"ch1", "/ch1"},           {"live//ch1 ", "/live/ch1"},
                 {" /a///b/ ", "/a/b/"}, {"a?b//c", "/a"}, {"?x", "/"},               {"   ", "/"},
                 {"//", "/"}};
    for (auto& c : cases) EXPECT_EQ(rtmp_normalize_path(c.in), c.out) << '"' << c.in << '"';

    // Order matters: the name joined to the app comes first, then the bare name.
    EXPECT_EQ(rtmp_play_candidates("live", "ch1"), (std::vector<std::string>{"/live/ch1", "/ch1"}));
    EXPECT_EQ(rtmp_play_candidates("live", "/ch1?t=1"), (std::vector<std::string>{"/live/ch1", "/ch1"}));
    EXPECT_EQ(rtmp_play_candidates("", "ch1"), (std::vector<std::string>{"/ch1"}));
    EXPECT_EQ(rtmp_play_candidates("/", "x"), (std::vector<std::string>{"/x"}));
    // The join equal to the bare name is listed once.
    EXPECT_EQ(rtmp_play_candidates("a", "/a/../x").size(), 2u);
    // The app "//" normalises to "/", so the join is "/a", the same as the bare name.
    EXPECT_EQ(rtmp_play_candidates("//", "/a").size(), 1u);
}

TEST(RtmpWriter, ChunksAndExtendedTimestampOnEveryChunk) {
    std::vector<uint8_t> payload(10000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
    // Rows sit on the edges. An empty message still takes one chunk, 4097 bytes take two, 8192
    // fill exactly two, and 10000 split as 4096 + 4096 + 1808. 0xfffffe is the last timestamp that
    // fits the plain field; 0xffffff already needs the extended one.
    struct {
        uint32_t ts;
        size_t len;
        int chunks;
        bool extended;
    } cases[] = {{0, 0, 1, false},          {40, 4096, 1, false},        {40, 4097, 2, false},
                 {0xfffffe, 10000, 3, false}, {0xffffff, 10000, 3, true}, {0x1000000, 8192, 2, true},
                 {0xffffffff, 1, 1, true}};
    for (auto& c : cases) {
        axis::shared_buffer b = rtmp_write_message(7, 9, 1, c.ts, payload.data(), c.len, 4096);
        // The size computed in advance must equal what is written. For 4097 bytes at time 40 that
        // is 12 + 4097 + 1 = 4110; extended, 10000 bytes take 12 + 4 + 10000 + 2 * 5 = 10026.
        EXPECT_EQ(b.size(), rtmp_message_wire_size(c.ts, c.len, 4096));
        rtmp_reader r;
        ASSERT_TRUE(r.feed(b.data(), b.size())) << r.error << " ts " << c.ts;
        ASSERT_EQ(r.messages.size(), 1u);
        const rtmp_message& m = r.messages[0];
        EXPECT_EQ(m.timestamp, c.ts);
        EXPECT_EQ(m.chunks, c.chunks) << c.ts << " " << c.len;
        EXPECT_EQ(m.extended, c.extended);
        EXPECT_EQ(m.csid, 7u);
        EXPECT_EQ(m.msid, 1u);
        EXPECT_EQ(m.payload, std::vector<uint8_t>(payload.begin(), payload.begin() + long(c.len)));
        // Head and shared body are the same bytes, where they apply.
        axis::shared_buffer head = rtmp_message_head(7, 9, 1, c.ts, c.len);
        // The body takes no timestamp, so one body can follow heads with different times.
        axis::shared_buffer body = rtmp_message_body(7, payload.data(), c.len, 4096);
        if (c.extended) {
            // An extended timestamp is repeated in each continuation chunk, so a body without one
            // cannot be used. The empty head signals that, and such a message has to be written
            // whole.
            EXPECT_EQ(head.size(), 0u);
        } else {
            std::vector<uint8_t> joined(head.data(), head.data() + head.size());
            joined.insert(joined.end(), body.data(), body.data() + body.size());
            EXPECT_EQ(joined, std::vector<uint8_t>(b.data(), b.data() + b.size())) << c.ts << " " << c.len;
        }
    }
    // Exact bytes of a small extended message in two 2-byte chunks.
    const uint8_t p[3] = {0xaa, 0xbb, 0xcc};
    axis::shared_buffer b = rtmp_write_message(6, 8, 1, 0x1234567, p, 3, 2);
    // Twelve header bytes with the ff ff ff marker, the stream id 1 stored low byte first, then
    // the real time 01 23 45 67 and two payload bytes. 0xc6 is format 3 on chunk stream 6,
    // followed by the same time again and the last byte.
    std::vector<uint8_t> expect = {0x06, 0xff, 0xff, 0xff, 0, 0, 3, 8, 1, 0, 0, 0, 0x01, 0x23, 0x45, 0x67,
                                   0xaa, 0xbb, 0xc6, 0x01, 0x23, 0x45, 0x67, 0xcc};
    EXPECT_EQ(std::vector<uint8_t>(b.data(), b.data() + b.size()), expect);
}

TEST(RtmpWriter, OnStatusLeavesOutEmptyDetails) {
    rtmp_reader r;
    // The fourth argument is the details text. Empty here, it must leave no `details` key at all,
    // while the second message shows it placed before isLive.
    axis::shared_buffer a = rtmp_on_status("error", "NetStream.Play.Failed", "Invalid play request.", "", 4096);
    axis::shared_buffer b = rtmp_on_status("status", "NetStream.Play.Start", "Started playing stream.", "/x", 4096);
    ASSERT_TRUE(r.feed(a.data(), a.size()));
    ASSERT_TRUE(r.feed(b.data(), b.size()));
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].csid, 3u);
    EXPECT_EQ(r.messages[0].msid, 1u);
    EXPECT_EQ(amf0_texts(r.messages[0].payload),
              (std::vector<std::string>{"onStatus", "0", "null",
                                        "{level=error,code=NetStream.Play.Failed,description=Invalid play "
                                        "request.,isLive=true}"}));
    EXPECT_EQ(amf0_texts(r.messages[1].payload).back(),
              "{level=status,code=NetStream.Play.Start,description=Started playing stream.,details=/x,isLive=true}");
}
