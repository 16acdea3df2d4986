// The RTMP play server: play requests matched against the stream settings,
// FLV tags delivered as RTMP messages with per-viewer timelines, and real
// players (ffprobe, rtmpdump) over loopback.
#include "rtmp_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "box_process.h"
#include "config.h"
#include "flv_splitter.h"
#include "flv_stream_state.h"
#include "log.h"
#include "media_fixture.h"
#include "muxer/flv_writer.h"
#include "muxer_par.h"
#include "rtmp_client.h"

namespace {

// Records what the manager asks of its TCP service, per connection id, without opening a socket.
// Sends to one connection end in the shared_buffer overload, which fills out and blocks. Sends to
// several connections note their id set in fan_outs and then run the base class code, which
// spreads them over the ids.
class fake_service : public tcp_service {
public:
    void service_set_handle(tcp_handle*) override {}
    bool service_start(int, int, int, int) override { return true; }
    void service_stop() override {}
    void tcp_send(unsigned id, axis::shared_buffer& d) override {
        // The same data is kept twice: out joins the bytes so they can be parsed as one stream,
        // while blocks keeps the buffers themselves so a test can compare data pointers and see
        // whether viewers share storage.
        out[id].insert(out[id].end(), d.data(), d.data() + d.size());
        blocks[id].push_back(d);
    }
    void tcp_send(const std::set<unsigned>& ids, const void* p1, size_t l1, const void*, size_t, const void*, size_t,
                  const void*, size_t, int) override {
        // Only the first piece is recorded, and this overload leaves fan_outs alone, so fan_outs
        // shows just the sends made with shared buffers.
        for (unsigned id : ids) tcp_send(id, p1, l1, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    void tcp_send(const std::set<unsigned>& ids, const axis::shared_buffer& d) override {
        fan_outs.push_back(ids);
        // The qualified name runs the base class version. A plain call would pick this override
        // again and recurse without end.
        tcp_service::tcp_send(ids, d);
    }
    void tcp_send(const std::vector<unsigned>& ids, const axis::shared_buffer& first,
                  const axis::shared_buffer& second) override {
        // Turning the list into a set lets a test compare the ids without depending on the order
        // the manager holds them in.
        fan_outs.push_back(std::set<unsigned>(ids.begin(), ids.end()));
        tcp_service::tcp_send(ids, first, second);
    }
    void tcp_send(unsigned id, const void* p1, size_t l1, const void*, size_t, const void*, size_t, const void*,
                  size_t) override {
        axis::shared_buffer b(static_cast<const uint8_t*>(p1), l1);
        tcp_send(id, b);
    }
    void tcp_send_close(unsigned id, const void* p1, size_t l1, const void*, size_t, const void*, size_t,
                        const void*, size_t) override {
        // The bytes are recorded but the close is not: stopped gains an id only through tcp_stop.
        tcp_send(id, p1, l1, nullptr, 0, nullptr, 0, nullptr, 0);
    }
    void tcp_send_file(unsigned, const std::string&, const std::string&, long long, long long) override {}
    void tcp_send_file_close(unsigned, const std::string&, const std::string&, long long, long long) override {}
    void tcp_send_open_file_close(unsigned, const std::string&, const std::string&, std::shared_ptr<FILE>,
                                  long long) override {}
    void tcp_stop(unsigned id) override { stopped.insert(id); }
    void tcp_stop_all() override {}
    void tcp_set_context(unsigned id, const tcp_connection_context& c) override { context[id] = c; }
    void service_set_first_limit(int ms) override { first_limit = ms; }
    // Setting an idle limit or a deadline replaces the text while tcp_set_viewer appends to it, so
    // "deadline 60000, viewer" also proves that the viewer mark came after the deadline.
    void tcp_set_idle_limit(unsigned id, int ms) override { limits[id] = "idle " + std::to_string(ms); }
    void tcp_set_deadline(unsigned id, int ms) override { limits[id] = "deadline " + std::to_string(ms); }
    void tcp_set_viewer(unsigned id) override { limits[id] += ", viewer"; }
    void tcp_set_pace(unsigned, int, int) override {}
    void tcp_connections_to_xml(std::ostream&) override {}

    // Messages sent to `id` after the handshake reply.
    std::vector<rtmp_message> messages(unsigned id) {
        // A new reader parses the whole output from its start on each call, because RTMP chunk
        // headers may lean on earlier ones. The 3073 bytes skipped are the handshake reply: 1
        // byte, then two blocks of 1536. Nothing may be left pending, so a message cut short fails
        // the test.
        rtmp_reader r;
        auto& o = out[id];
        EXPECT_GE(o.size(), 3073u);
        EXPECT_TRUE(r.feed(o.data() + 3073, o.size() - 3073)) << r.error;
        EXPECT_EQ(r.pending(), 0u);
        return r.messages;
    }

    std::map<unsigned, std::vector<uint8_t>> out;
    std::map<unsigned, std::vector<axis::shared_buffer>> blocks;
    std::set<unsigned> stopped;
    std::map<unsigned, tcp_connection_context> context;
    int first_limit = 0;
    std::map<unsigned, std::string> limits;    // the last set by the server per connection
    std::vector<std::set<unsigned>> fan_outs;  // ids of each multi-connection send
};

// Puts the global stream table in a known state. A channel number is group * 4 + stream, so the
// enabled streams are channels 1, 4 and 15. Some URIs are deliberately untidy, such as the doubled
// slash and trailing space of channel 1, and must still match a tidy request.
void configure_streams() {
    for (int g = 0; g < 4; ++g) {
        for (int s = 0; s < 4; ++s) {
            g_group[g].stream[s].rtmp_enable = 0;
            g_group[g].stream[s].rtmp_uri = "";
        }
    }
    g_group[0].stream[0].rtmp_uri = "/live/ch1";  // disabled: never matches
    g_group[0].stream[1].rtmp_enable = 1;
    g_group[0].stream[1].rtmp_uri = "live//ch1 ";
    g_group[1].stream[0].rtmp_enable = 1;
    g_group[1].stream[0].rtmp_uri = "/ch1";
    g_group[3].stream[3].rtmp_enable = 1;
    g_group[3].stream[3].rtmp_uri = "/x/y";
    g_sys.audio_only = 0;
}

// Synthetic FLV tags, for exact timestamps and sizes.
std::vector<uint8_t> tag(uint8_t type, uint32_t ts, const std::vector<uint8_t>& body) {
    // An FLV tag header is 11 bytes: type, 24-bit body size, the low 24 bits of the timestamp, its
    // top byte, and a zero stream id. The top byte comes last, so a timestamp of 0x0100138f is
    // stored as 00 13 8f 01.
    std::vector<uint8_t> t = {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size()),
                              uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ts >> 24), 0, 0, 0};
    t.insert(t.end(), body.begin(), body.end());
    // The trailer repeats the tag size without the trailer itself. A default key frame has a
    // 17-byte body, which gives 28.
    uint32_t prev = uint32_t(body.size() + 11);
    for (int i = 3; i >= 0; --i) t.push_back(uint8_t(prev >> (8 * i)));
    return t;
}
// Drops the 11-byte header and the 4-byte trailer, which leaves what an RTMP message is expected
// to carry as its payload.
std::vector<uint8_t> body_of(const std::vector<uint8_t>& t) { return {t.begin() + 11, t.end() - 4}; }

const std::vector<uint8_t> k_meta = tag(18, 0, amf::cat({amf::str("onMetaData"), amf::null()}));
const std::vector<uint8_t> k_avc_seq = tag(9, 0, {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 1, 0x67, 1, 0x68});
const std::vector<uint8_t> k_aac_seq = tag(8, 0, {0xaf, 0, 0x11, 0x90});
// Start data as one unit, sent with kind 3: the 9-byte FLV file header, a zero previous-tag size,
// then the metadata, video and audio configuration tags. Viewers must receive those three tags, in
// this order, ahead of media.
std::vector<uint8_t> header_block() {
    std::vector<uint8_t> v = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    for (auto* t : {&k_meta, &k_avc_seq, &k_aac_seq}) v.insert(v.end(), t->begin(), t->end());
    return v;
}
std::vector<uint8_t> key_frame(uint32_t ts, size_t size = 8) {
    std::vector<uint8_t> b = {0x17, 1, 0, 0, 0, 0, 0, 0, uint8_t(size), 0x65};
    // The filler is the low byte of the timestamp, so frames of different times differ in content
    // and a payload check notices a swapped frame. For 5000 it is 0x88, for 6000 it is 0x70.
    b.resize(10 + size - 1, uint8_t(ts));
    return tag(9, ts, b);
}
std::vector<uint8_t> inter_frame(uint32_t ts, size_t size = 8) {
    std::vector<uint8_t> b = {0x27, 1, 0, 0, 0};
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(size >> (8 * i)));
    b.push_back(0x41);
    b.resize(9 + size, uint8_t(ts));
    return tag(9, ts, b);
}
std::vector<uint8_t> audio(uint32_t ts) { return tag(8, ts, {0xaf, 1, 0x21, uint8_t(ts)}); }

// A manager on top of the recording service, with helpers that act as the player (play, command)
// and as the encoder (send).
struct manager_fixture {
    // svc must stay declared before m: members are built in declaration order and m is constructed
    // from this pointer.
    fake_service* svc = new fake_service;
    rtmp_manager m{svc};
    manager_fixture() { configure_streams(); }
    // Accepts the connection and hands over the player's whole opening in a single block, so the
    // manager has to work through the handshake, connect, createStream and play from one receive
    // call.
    void play(unsigned id, const std::string& app, const std::string& name) {
        m.on_tcp_accept(id, 1935);
        auto req = rtmp_play_request(app, name);
        axis::shared_buffer b(req.data(), req.size());
        m.on_tcp_recv(id, b);
    }
    void command(unsigned id, const std::vector<uint8_t>& payload) {
        // Type 20 is an AMF0 command. It goes out on message stream 1, the id that the
        // createStream reply gives the player.
        auto bytes = rtmp_client_message(8, 20, 1, 0, payload);
        axis::shared_buffer b(bytes.data(), bytes.size());
        m.on_tcp_recv(id, b);
    }
    // The unit is taken by value so that flv_send gets writable storage of its own. The tests use
    // kind 0 for an inter frame, 1 for a key frame, 2 for audio and 3 for start data.
    void send(int ch, std::vector<uint8_t> unit, int kind) { m.flv_send(ch, unit.data(), int(unit.size()), kind); }
    // Media messages (chunk streams 5 to 7 after the play replies).
    std::vector<rtmp_message> media(unsigned id) {
        std::vector<rtmp_message> v;
        auto all = svc->messages(id);
        // The first 10 messages are replies: 5 to connect, 1 to createStream and 4 to play. The
        // offset holds only for a connection whose first play succeeded, since a refused play gets
        // a single reply.
        for (size_t i = 10; i < all.size(); ++i) v.push_back(all[i]);
        return v;
    }
};

} // namespace

TEST(RtmpManager, PlayRepliesInOrderWithContext) {
    manager_fixture f;
    // The query belongs to the app here and must not spoil the match: the recorded URI below is
    // /live/ch1, while the status messages name just the stream, /ch1.
    f.play(100, "live?token=1", "ch1");
    auto m = f.svc->messages(100);
    // This has to be an ASSERT, because the checks below index up to m[9] and would read past the
    // end of a shorter list.
    ASSERT_EQ(m.size(), 10u);
    // connect: 5 replies, createStream: 1, play: 4.
    EXPECT_EQ(amf0_texts(m[5].payload), (std::vector<std::string>{"_result", "2", "null", "1"}));
    EXPECT_EQ(m[6].csid, 2u);
    EXPECT_EQ(m[6].type, 4);
    // A user control message with event 0, which is Stream Begin, for message stream 1. It has to
    // come before the status messages.
    EXPECT_EQ(m[6].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1}));
    for (int i : {7, 8}) {
        EXPECT_EQ(m[i].csid, 3u);
        EXPECT_EQ(m[i].msid, 1u);
        EXPECT_EQ(m[i].type, 20);
    }
    EXPECT_EQ(amf0_texts(m[7].payload).back(),
              "{level=status,code=NetStream.Play.Reset,description=Resetting and playing "
              "stream.,details=/ch1,isLive=true}");
    EXPECT_EQ(amf0_texts(m[8].payload).back(),
              "{level=status,code=NetStream.Play.Start,description=Started playing stream.,details=/ch1,isLive=true}");
    EXPECT_EQ(m[9].csid, 5u);
    EXPECT_EQ(m[9].type, 18);
    EXPECT_EQ(m[9].msid, 1u);
    EXPECT_EQ(amf0_texts(m[9].payload), (std::vector<std::string>{"|RtmpSampleAccess", "0", "null", "false", "false"}));
    const tcp_connection_context& c = f.svc->context[100];
    EXPECT_EQ(c.protocol, "rtmp");
    EXPECT_EQ(c.request, "rtmp");
    EXPECT_EQ(c.uri, "/live/ch1");
    EXPECT_EQ(c.stream_id, 1);
    EXPECT_EQ(c.group, 0);
    EXPECT_EQ(c.stream, 1);
    EXPECT_EQ(f.m.user_size(), 1u);
}

TEST(RtmpManager, PathMatching) {
    configure_streams();
    // App and name are first joined into a path, and the name alone is the fallback: other/ch1
    // matches no stream, but /ch1 is channel 4. Channel 0 also has /live/ch1 but is disabled, so
    // live/ch1 gives 1.
    struct {
        const char* app;
        const char* name;
        int channel;
    } cases[] = {
        {"live", "ch1", 1},        {"live?x=1", "/ch1?t=2", 1}, {"", "live/ch1", 1}, {"other", "ch1", 4},
        {"", "ch1", 4},            {"x", "y", 15},              {"", "/x//y ", 15},  {"live", "ch2", -1},
        {"", "", -1},
    };
    for (auto& c : cases) {
        // The query of the app is cut here, before the candidates are built, while a query in the
        // name is left for rtmp_play_candidates to drop. Without a question mark, find returns
        // npos and substr keeps the whole string.
        std::string app = std::string(c.app).substr(0, std::string(c.app).find('?'));
        EXPECT_EQ(rtmp_find_channel(rtmp_play_candidates(app, c.name)), c.channel) << c.app << " " << c.name;
    }
    // Disabling a stream takes it out of the search: the next match wins.
    g_group[0].stream[1].rtmp_enable = 0;
    g_group[0].stream[0].rtmp_enable = 1;
    EXPECT_EQ(rtmp_find_channel(rtmp_play_candidates("live", "ch1")), 0);
    // The stream table is global, so the edits above are undone here for the sake of later tests.
    configure_streams();
}

TEST(RtmpManager, FailedPlaysAnswerWithErrorsAndKeepTheConnection) {
    manager_fixture f;
    f.play(100, "live", "nothing//here?q");
    auto m = f.svc->messages(100);
    // Five connect replies, one for createStream and a single error. A refused play gets no Stream
    // Begin, reset or start message.
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(amf0_texts(m[6].payload).back(),
              "{level=error,code=NetStream.Play.StreamNotFound,description=Stream not "
              "found.,details=/nothing/here,isLive=true}");
    // The number 3 stands where the stream name should be a string, so the request itself is
    // invalid. The answer is Failed rather than StreamNotFound, and it carries no details field.
    f.command(100, amf::cat({amf::str("play"), amf::num(5), amf::null(), amf::num(3)}));
    m = f.svc->messages(100);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(amf0_texts(m[7].payload).back(),
              "{level=error,code=NetStream.Play.Failed,description=Invalid play request.,isLive=true}");
    EXPECT_TRUE(f.svc->stopped.empty());
    // A good play afterwards still works.
    f.command(100, amf::cat({amf::str("play"), amf::num(6), amf::null(), amf::str("ch1")}));
    // The 8 messages so far plus the 4 replies of a successful play.
    EXPECT_EQ(f.svc->messages(100).size(), 12u);
}

// A viewer that joins before the start data, one that joins between key
// frames (it gets the key frame and every tag since, on the same timeline),
// and the timestamps each gets, past 2^24 ms included.
TEST(RtmpManager, LateJoinersAndTimelines) {
    // Both viewers end up on a timeline whose zero is 5000, the key frame their stream begins
    // with. From there 5020 becomes 20, 5040 becomes 40 and 6000 becomes 1000.
    manager_fixture f;
    f.play(100, "live", "ch1");
    f.send(1, header_block(), 3);
    f.send(1, inter_frame(4960), 0);       // nobody is started yet
    f.send(1, key_frame(5000), 1);         // 100: start data ending with this key frame
    f.send(1, audio(5020), 2);
    f.play(102, "live", "ch1");      // 102: key frame and audio at once, live
    f.send(1, inter_frame(5040), 0); // both
    f.send(1, key_frame(6000, 10000), 1);
    // The body is 9009 bytes, long enough to need several chunks, and the time relative to 5000 is
    // 0x1000007, just beyond what a 24-bit timestamp field can hold.
    f.send(1, inter_frame(5000 + 0x1000000 + 7, 9000), 0);
    // 4000 lies before the origin of 5000. The subtraction must stop at 0, as it would otherwise
    // wrap to a huge unsigned time.
    f.send(1, audio(4000), 2);             // older than the timeline origin

    struct expect_msg {
        uint32_t csid;
        uint32_t ts;
        std::vector<uint8_t> payload;
    };
    std::vector<expect_msg> first = {
        {5, 0, body_of(k_meta)},
        {7, 0, body_of(k_avc_seq)},
        {6, 0, body_of(k_aac_seq)},
        {7, 0, body_of(key_frame(5000))},
        {6, 20, body_of(audio(5020))},
        {7, 40, body_of(inter_frame(5040))},
        {7, 1000, body_of(key_frame(6000, 10000))},
        {7, 0x1000007, body_of(inter_frame(5000 + 0x1000000 + 7, 9000))},
        {6, 0, body_of(audio(4000))},
    };
    // The later viewer must see exactly what the first one saw. It missed the key frame and the
    // audio at 5020 live, and gets both from what the manager has stored.
    std::vector<expect_msg> second = first;
    for (auto& c : std::vector<std::pair<unsigned, std::vector<expect_msg>*>>{{100, &first}, {102, &second}}) {
        auto got = f.media(c.first);
        ASSERT_EQ(got.size(), c.second->size()) << "viewer " << c.first;
        for (size_t i = 0; i < got.size(); ++i) {
            const expect_msg& e = (*c.second)[i];
            EXPECT_EQ(got[i].csid, e.csid) << c.first << " #" << i;
            // Each kind of media has its own chunk stream: 5 carries metadata (type 18), 6 carries
            // audio (type 8) and 7 carries video (type 9).
            EXPECT_EQ(got[i].type, e.csid == 5 ? 18 : e.csid == 6 ? 8 : 9) << c.first << " #" << i;
            EXPECT_EQ(got[i].msid, 1u);
            EXPECT_EQ(got[i].timestamp, e.ts) << c.first << " #" << i;
            EXPECT_EQ(got[i].payload, e.payload) << c.first << " #" << i;
        }
        // The message past 2^24 ms: extended timestamp on each of its 3 chunks
        // (the reader refuses a continuation without it).
        EXPECT_TRUE(got[got.size() - 2].extended);
        EXPECT_EQ(got[got.size() - 2].chunks, 3);
    }
    // Viewers on one timeline share one buffer per live message.
    auto& b100 = f.svc->blocks[100];
    auto& b102 = f.svc->blocks[102];
    // Equal data pointers prove that the last message was built once and handed to both viewers,
    // not encoded for each of them.
    EXPECT_EQ(b100.back().data(), b102.back().data());
}

// A live tag goes out once per timeline: one multi-connection send to the
// viewers that share it, each timeline with its own timestamp.
TEST(RtmpManager, LiveTagsFanOutPerTimeline) {
    manager_fixture f;
    // Both join before there is any data, so the same key frame at 5000 starts them and they share
    // one timeline.
    f.play(100, "live", "ch1");
    f.play(102, "live", "ch1");
    f.send(1, header_block(), 3);
    f.send(1, key_frame(5000), 1);  // 100 and 102 start here
    f.send(1, key_frame(6000), 1);
    f.play(104, "live", "ch1"); // stored key frame 6000: its own timeline, live at once
    // The sends that started the viewers are dropped, so the comparison below covers just the two
    // live tags that follow.
    f.svc->fan_outs.clear();
    f.send(1, key_frame(7000), 1);
    f.send(1, audio(7020), 2);

    // Two tags times two timelines gives four sends. The tag at 7000 is 2000 ms into the timeline
    // that began at 5000, but 1000 ms into the one of viewer 104, which began at 6000.
    const std::vector<std::set<unsigned>> expect = {{100, 102}, {104}, {100, 102}, {104}};
    EXPECT_EQ(f.svc->fan_outs, expect);
    for (auto& c : std::vector<std::pair<unsigned, uint32_t>>{{100, 2000}, {102, 2000}, {104, 1000}}) {
        auto got = f.media(c.first);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[got.size() - 2].timestamp, c.second) << c.first;
        EXPECT_EQ(got.back().timestamp, c.second + 20) << c.first;
        EXPECT_EQ(got.back().payload, body_of(audio(7020))) << c.first;
    }
    auto& b = f.svc->blocks;
    EXPECT_EQ(b[100].back().data(), b[102].back().data());
    // The timestamp is part of the message bytes, so viewers on different timelines cannot share a
    // buffer.
    EXPECT_NE(b[100].back().data(), b[104].back().data());
}

TEST(RtmpManager, StoppingAndDisablingDelivery) {
    manager_fixture f;
    // Start data and a key frame are stored before anyone plays, so both viewers begin at once,
    // without waiting for the next key frame.
    f.send(1, header_block(), 3);
    f.send(1, key_frame(0), 1);
    f.play(100, "live", "ch1");
    f.play(102, "live", "ch1");
    f.send(1, key_frame(1000), 1);
    // Three configuration messages, the stored key frame at 0 and the live one at 1000.
    ASSERT_EQ(f.media(100).size(), 5u);

    // Disabled: nothing reaches the viewers, who stay connected.
    g_group[0].stream[1].rtmp_enable = 0;
    f.send(1, inter_frame(1040), 0);
    EXPECT_EQ(f.media(100).size(), 5u);
    g_group[0].stream[1].rtmp_enable = 1;
    // Delivery picks up with the next tag of any kind once the stream is enabled again. The frame
    // at 1040 is lost, not queued, so the count grows by one.
    f.send(1, inter_frame(1080), 0);
    EXPECT_EQ(f.media(100).size(), 6u);
    EXPECT_TRUE(f.svc->stopped.empty());

    // closeStream and deleteStream stop delivery; a closed connection is forgotten.
    f.command(100, amf::cat({amf::str("closeStream"), amf::num(0), amf::null()}));
    f.command(102, amf::cat({amf::str("deleteStream"), amf::num(0), amf::null(), amf::num(1)}));
    f.send(1, key_frame(2000), 1);
    // Both counts stay at 6, which shows that the key frame was withheld and also that neither
    // command is answered with a message.
    EXPECT_EQ(f.media(100).size(), 6u);
    EXPECT_EQ(f.media(102).size(), 6u);
    f.m.on_tcp_close(100);
    // Viewer 102 has left its stream but its connection is still open, so it counts as a user
    // while it is gone from the channel's client list.
    EXPECT_EQ(f.m.user_size(), 1u);
    EXPECT_TRUE(f.m.slots[1].clients.count(102) == 0);

    // Other channels, unknown kinds and bad channel numbers are ignored.
    f.play(104, "x", "y");
    f.send(1, key_frame(3000), 1);
    f.send(16, key_frame(3000), 1);
    f.send(-1, key_frame(3000), 1);
    f.send(15, key_frame(3000), 7);
    EXPECT_TRUE(f.media(104).empty());
}

TEST(RtmpManager, ProtocolErrorStopsTheConnection) {
    manager_fixture f;
    f.play(100, "live", "ch1");
    auto before = f.svc->out[100].size();
    // Just the 12-byte header of a message that claims 0x100001 bytes, one more than 1 MiB. The
    // refusal must come from the announced length alone, before any of the body arrives.
    std::vector<uint8_t> big = {3, 0, 0, 0, 0x10, 0, 1, 20, 0, 0, 0, 0};  // 1048577 bytes
    axis::shared_buffer b(big.data(), big.size());
    f.m.on_tcp_recv(100, b);
    EXPECT_EQ(f.svc->stopped, std::set<unsigned>{100});
    // Later input on it is ignored.
    auto ping = rtmp_client_message(2, 4, 0, 0, {0, 6, 0, 0, 0, 1});
    axis::shared_buffer p(ping.data(), ping.size());
    f.m.on_tcp_recv(100, p);
    EXPECT_EQ(f.svc->out[100].size(), before);
}

// A player has the first-request limit until its handshake is done, then 60 s
// to play whatever else it sends; a play makes it a viewer, which has no
// limit once its stream reaches it (the service's part), and leaving a
// stream gives it 60 s to play again.
TEST(RtmpManager, TimeLimitsFollowThePlay) {
    manager_fixture f;
    EXPECT_EQ(f.svc->first_limit, k_tcp_first_request_ms);
    f.m.on_tcp_accept(100, 1935);
    // C0 and C1 together: the version byte 3 and a block of 1536 bytes.
    std::vector<uint8_t> c0c1(1537, 0);
    c0c1[0] = 3;
    axis::shared_buffer b(c0c1.data(), c0c1.size());
    f.m.on_tcp_recv(100, b);
    // Tested with count, because operator[] would itself create the entry and make a later count
    // misleading.
    EXPECT_EQ(f.svc->limits.count(100), 0u) << "C2 still due";
    std::vector<uint8_t> c2(1536, 0);
    axis::shared_buffer b2(c2.data(), c2.size());
    f.m.on_tcp_recv(100, b2);
    EXPECT_EQ(f.svc->limits[100], "deadline 60000") << "after the handshake";
    auto play = [](const char* name) { return amf::cat({amf::str("play"), amf::num(4), amf::null(), amf::str(name)}); };
    const std::vector<uint8_t> window_ack = {0, 0x26, 0x25, 0xa0};
    // The steps run in order on one connection, and each depends on the state the earlier ones
    // left. A failed play changes nothing while no stream is playing, but during playback it ends
    // the current stream, so the connection drops back to a plain 60 s deadline.
    struct {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        const char* limits; // "": left as they were
    } steps[] = {
        {"connect", 20, amf::cat({amf::str("connect"), amf::num(1), amf::obj({{"app", amf::str("live")}})}), ""},
        {"Window Acknowledgement Size", 5, window_ack, ""},
        {"createStream", 20, amf::cat({amf::str("createStream"), amf::num(2), amf::null()}), ""},
        {"a play of no stream", 20, play("none"), ""},
        {"a play", 20, play("ch1"), "deadline 60000, viewer"},
        {"Window Acknowledgement Size while playing", 5, window_ack, ""},
        {"closeStream", 20, amf::cat({amf::str("closeStream"), amf::num(0), amf::null()}), "deadline 60000"},
        {"closeStream again", 20, amf::cat({amf::str("closeStream"), amf::num(0), amf::null()}), ""},
        {"a play again", 20, play("ch1"), "deadline 60000, viewer"},
        {"a play that fails", 20, amf::cat({amf::str("play"), amf::num(5), amf::null(), amf::num(3)}),
         "deadline 60000"},
        {"a play of another stream", 20, play("/x/y"), "deadline 60000, viewer"},
        {"deleteStream", 20, amf::cat({amf::str("deleteStream"), amf::num(0), amf::null(), amf::num(1)}),
         "deadline 60000"},
    };
    for (auto& s : steps) {
        // Cleared before each step, so an empty expectation means that the manager set no limit at
        // all, not that it set the same one again.
        f.svc->limits[100].clear();
        // Commands travel on message stream 1. Protocol control messages such as the window size
        // belong on chunk stream 2 and message stream 0, as RTMP prescribes.
        auto bytes = rtmp_client_message(s.type == 20 ? 8 : 2, s.type, s.type == 20 ? 1 : 0, 0, s.payload);
        axis::shared_buffer m(bytes.data(), bytes.size());
        f.m.on_tcp_recv(100, m);
        EXPECT_EQ(f.svc->limits[100], s.limits) << "after " << s.what;
    }
}

// Input storage past the free part of each client is borrowed from one
// budget, a quarter of it per peer address: clients of one address that each
// hold most of a 1 MiB message are stopped once its share is gone while
// another address is still served, and the storage comes back as they end.
TEST(RtmpManager, PartialMessagesBorrowFromOneBudget) {
    manager_fixture f;
    // What one client sends: a complete handshake and connect, then a command of the largest
    // allowed size that stops 1024 bytes short. As the message never completes, its input has to
    // stay in storage.
    std::vector<uint8_t> hold = rtmp_c0c1(1);
    hold.insert(hold.end(), 1536, 0x5a);
    const auto connect = rtmp_client_message(
        3, 20, 0, 0, amf::cat({amf::str("connect"), amf::num(1), amf::obj({{"app", amf::str("live")}})}));
    hold.insert(hold.end(), connect.begin(), connect.end());
    auto partial = rtmp_client_message(4, 20, 0, 0, std::vector<uint8_t>(k_rtmp_max_message, 0));
    partial.resize(partial.size() - 1024); // its last KiB never comes
    hold.insert(hold.end(), partial.begin(), partial.end());
    auto flood = [&](unsigned id, const std::string& peer) {
        f.m.on_tcp_accept(id, 1935);
        // Fed in blocks of 16 KiB, as a socket would deliver it, and given up as soon as the
        // manager stops the connection. The result tells whether the client is still being served.
        for (size_t at = 0; at < hold.size() && f.svc->stopped.count(id) == 0; at += 16384) {
            axis::shared_buffer b(hold.data() + at, std::min<size_t>(16384, hold.size() - at));
            // The peer address travels with each block, and the budget is shared out by it, so it
            // has to be set on all of them.
            b.text1 = peer;
            f.m.on_tcp_recv(id, b);
        }
        return f.svc->stopped.count(id) == 0;
    };
    const uint64_t share = k_rtmp_input_budget / 4;
    unsigned id = 100;
    int held = 0;
    // Clients are added until one is refused. After the loop, id is the refused client and held
    // counts those before it, which are still connected.
    while (flood(id, "10.0.0.1")) {
        ++held;
        id += 2;
    }
    // Each holds a little under 1 MiB past its free part.
    EXPECT_EQ(held, int(share / (k_rtmp_max_message - k_rtmp_free_input)));
    EXPECT_LE(f.m.input_budget.held_by("10.0.0.1"), share);
    EXPECT_TRUE(flood(id + 2, "10.0.0.2")) << "another address has its own share";
    // The range takes in the refused client and the one at the second address as well. Any storage
    // not given back on close would leave the total above zero.
    for (unsigned i = 100; i <= id + 2; i += 2) f.m.on_tcp_close(i);
    EXPECT_EQ(f.m.input_budget.held(), 0u);
}

// ---------------------------------------------------------------- over loopback

namespace {

// A short H.264 + AAC stream cut into FLV units as the splitter would.
struct flv_units {
    std::vector<uint8_t> header;
    struct unit {
        int kind;
        std::vector<uint8_t> tag;
    };
    std::vector<unit> tags;
    uint32_t duration_ms = 0;
};

const flv_units& test_stream() {
    // Built on first use and kept for the whole run, as several tests play it. Callers get a const
    // reference and must copy a tag before they change it.
    static flv_units u = [] {
        flv_units r;
        video_options vo;
        vo.frames = 50;
        vo.gop = 10;
        vo.first_pts = 0;
        auto vf = make_video_frames(vo);
        // 94 AAC frames of 1024 samples at 48 kHz last about 2005 ms, which fits the 2000 ms that
        // one pass is taken to last.
        auto af = make_audio_frames("aac", 48000, 2, 94, 0);
        muxer_par par;
        par.video_codec = PT_H264;
        par.width = vo.width;
        par.height = vo.height;
        par.frame_rate = vo.fps;
        par.audio_tracks = 1;
        par.audio_codec = ACODEC_AAC_LC;
        par.audio_sample_rate = 48000;
        par.audio_channels = 2;
        par.audio_bitrate = 128000;
        par.audio_extra = {0x11, 0x90};
        // Frames of type 2 hold the codec configuration. The first one goes into the muxer
        // parameters, which have to be complete before the writer is opened. The loop below then
        // skips frames of this type.
        for (auto& f : vf)
            if (f.frame_type == 2) {
                par.video_extra = f.data;
                break;
            }
        std::vector<std::vector<uint8_t>> pieces;
        flv_writer w;
        w.open(par, [&](const uint8_t* p, size_t n) { pieces.emplace_back(p, p + n); });
        size_t vi = 0, ai = 0;
        while (vi < vf.size() || ai < af.size()) {
            if (vi < vf.size() && vf[vi].frame_type == 2) {
                ++vi;
                continue;
            }
            // Merges the two lists by time, with video first on a tie. Once either list has run
            // out, the rest of the other follows.
            bool video = ai >= af.size() || (vi < vf.size() && vf[vi].pts <= af[ai].pts);
            if (video) {
                w.write_video(vf[vi].data.data(), vf[vi].data.size(), vf[vi].frame_type == 1, vf[vi].pts);
                ++vi;
            } else {
                w.write_audio(af[ai].data.data(), af[ai].data.size(), af[ai].pts);
                ++ai;
            }
        }
        // The first four pieces from the writer are its start data and are joined into one unit,
        // in the same form as header_block. Each later piece is taken to be exactly one tag, which
        // the kind detection on its first byte depends on.
        for (size_t i = 0; i < 4; ++i) r.header.insert(r.header.end(), pieces[i].begin(), pieces[i].end());
        for (size_t i = 4; i < pieces.size(); ++i) {
            const auto& t = pieces[i];
            int kind = t[0] != 9 ? 2 : flv_is_key_frame_tag(t.data()) ? 1 : 0;
            r.tags.push_back({kind, t});
        }
        r.duration_ms = 2000;
        return r;
    }();
    return u;
}

// Plays the test stream into a channel at real speed, looping with growing
// timestamps; after `jump_after` passes every timestamp moves by `jump`.
struct pump {
    // Atomic, because the test thread sets it while the pump thread polls it between tags.
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    std::thread t;
    pump(int channel, uint32_t jump = 0, int jump_after = 1 << 30) {
        t = std::thread([=] {
            const flv_units& u = test_stream();
            std::vector<uint8_t> h = u.header;
            rtmp_flv_send(channel, h.data(), int(h.size()), 3);
            auto start = std::chrono::steady_clock::now();
            for (int pass = 0; !stop; ++pass) {
                // With a jump of 0xffff00 from pass 1 on, the first tag of that pass gets 2000 +
                // 16776960 = 16778960, which is already past 2^24 (16777216).
                uint32_t offset = pass * u.duration_ms + (pass >= jump_after ? jump : 0);
                for (const auto& un : u.tags) {
                    if (stop) break;
                    // A copy, since the timestamp bytes are rewritten and the test stream is
                    // shared by all passes and pumps.
                    std::vector<uint8_t> tg = un.tag;
                    uint32_t ts = ((uint32_t(tg[7]) << 24) | (tg[4] << 16) | (tg[5] << 8) | tg[6]);
                    // The time to send at leaves out the jump. If it were included, the thread
                    // would sleep for more than four hours at the first jumped tag.
                    uint32_t real = pass * u.duration_ms + ts;
                    ts += offset;
                    tg[4] = uint8_t(ts >> 16);
                    tg[5] = uint8_t(ts >> 8);
                    tg[6] = uint8_t(ts);
                    tg[7] = uint8_t(ts >> 24);
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(real));
                    rtmp_flv_send(channel, tg.data(), int(tg.size()), un.kind);
                }
                passes = pass + 1;
            }
        });
    }
    // The flag has to be set before the join or the loop would never end, and the thread must be
    // joined because destroying a running std::thread terminates the program. Tests declare the
    // pump after the server, so it is destroyed first and stops sending while the manager still
    // runs.
    ~pump() {
        stop = true;
        t.join();
    }
};

// Runs the real manager on a free loopback port for the lifetime of the object. The settings are
// global and are written before the start, which depends on the port and its enable flag.
struct server_fixture {
    int port = free_tcp_port();
    server_fixture() {
        configure_streams();
        g_sys.rtmp_port = uint32_t(port);
        g_sys.rtmp_port_enable = 1;
        g_sys.net_packet_drop_threshold = 5000;  // the configured default
        EXPECT_EQ(start_rtmp_manager(), 0);
    }
    ~server_fixture() { stop_rtmp_manager(); }
    std::string url(const std::string& path) { return "rtmp://127.0.0.1:" + std::to_string(port) + path; }
};

std::vector<std::string> g_lines;
void capture(int, const char*, const char* line) { g_lines.push_back(line); }

// Searches the connection report one record at a time. The active state and the URI must be found
// in the same record, so an idle connection with this URI beside an active one with another does
// not count.
bool playing(const std::string& uri) {
    std::ostringstream x;
    rtmp_tcp_connections_to_xml(x);
    std::string s = x.str();
    for (size_t at = s.find("<conn>"); at != std::string::npos; at = s.find("<conn>", at + 1)) {
        std::string rec = s.substr(at, s.find("</conn>", at) - at);
        if (rec.find(">active<") != std::string::npos && rec.find("<uri>" + uri + "</uri>") != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

TEST(RtmpServer, StartStopAndHandshakeBytes) {
    test_box_root();
    set_log_level(LOG_ERROR);
    // A disabled port is not an error: the start returns 0 and leaves no users.
    g_sys.rtmp_port_enable = 0;
    g_sys.rtmp_port = 1;
    EXPECT_EQ(start_rtmp_manager(), 0);  // disabled: nothing opened
    EXPECT_EQ(rtmp_user_size(), 0);
    {
        server_fixture s;
        EXPECT_EQ(start_rtmp_manager(), 0);  // already running
        rtmp_socket c;
        ASSERT_TRUE(c.connect_to(s.port));
        auto c0c1 = rtmp_c0c1(77);
        // Only C0 and C1 are sent. The full reply must come without waiting for C2: the version
        // byte, a block of zeros, and then the client's own block echoed back.
        ASSERT_TRUE(c.send_bytes(c0c1));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(c.read_raw(3073, reply, 3000));
        EXPECT_EQ(reply[0], 3);
        EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1, reply.begin() + 1537), std::vector<uint8_t>(1536, 0));
        EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 1537, reply.end()),
                  std::vector<uint8_t>(c0c1.begin() + 1, c0c1.end()));
        std::vector<uint8_t> more;
        // Waits 200 ms for one more byte. The manager must stay silent until the client has
        // finished its part of the handshake.
        EXPECT_FALSE(c.read_raw(1, more, 200)) << "nothing after the handshake reply";
        EXPECT_EQ(rtmp_user_size(), 1);

    }
    EXPECT_EQ(rtmp_user_size(), 0);

    // A port that cannot be opened: -1 and the log line, nothing left running.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the system picks a free one and getsockname reports which.
    // The listening socket then holds it, so the start below cannot open the same port.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    g_sys.rtmp_port = ntohs(a.sin_port);
    g_sys.rtmp_port_enable = 1;
    g_lines.clear();
    set_log_sink(capture);
    EXPECT_EQ(start_rtmp_manager(), -1);
    // The sink is taken away before the captured lines are read, so later log output no longer
    // reaches g_lines.
    set_log_sink(nullptr);
    close(fd);
    bool logged = false;
    for (auto& l : g_lines) logged |= l.find("start rtmp manager failed, port:" + std::to_string(g_sys.rtmp_port)) != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(rtmp_user_size(), 0);
}

TEST(RtmpServer, StalledInputEndsTheConnection) {
    server_fixture s;
    rtmp_socket c;
    ASSERT_TRUE(c.connect_to(s.port));
    std::vector<uint8_t> v = rtmp_c0c1(1);
    v.resize(1537 + 1536);
    v.insert(v.end(), {0x45, 0, 0, 0, 0, 0, 6, 4});  // format 1 first: parsing stalls
    ASSERT_TRUE(c.send_bytes(v));
    std::vector<uint8_t> junk(65536, 0);
    bool sent = true;
    // Up to 2.5 MiB is offered, more than the 1 MiB a single message may have. A failed send is
    // not an error here: it means that the server has already closed, so the loop ends and the
    // close is checked next.
    for (int i = 0; i < 40 && sent; ++i) sent = c.send_bytes(junk);
    EXPECT_TRUE(c.wait_closed(5000));
}

TEST(RtmpServer, FfprobeDecodesALateJoinedStream) {
    server_fixture s;
    // The pump runs before the player connects, so the player joins a stream already under way and
    // has to be started from stored data.
    pump p(1);
    std::string out;
    int rc = run_client("ffprobe -v error -rw_timeout 10000000 -show_entries stream=codec_name,width,height:frame=media_type,pict_type,pts_time "
                        "-read_intervals %+#12 -of compact " + s.url("/live/ch1"), &out, 30);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("codec_name=h264|width=160|height=96"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    // The first video frame is the stored key frame at time 0.
    size_t v = out.find("frame|media_type=video");
    ASSERT_NE(v, std::string::npos) << out;
    // A time of exactly 0 shows that the timeline begins with this frame, however far the pump has
    // already got.
    EXPECT_EQ(out.substr(v, out.find('\n', v) - v), "frame|media_type=video|pts_time=0.000000|pict_type=I") << out;
}

TEST(RtmpServer, FfprobeFollowsTimestampsPast24Bits) {
    server_fixture s;
    // The player joins before the stream starts, so its timeline begins at the
    // first key frame (0); after one pass the stream jumps 0xFFFF00 ms ahead
    // and the player's timestamps cross 2^24 ms.
    std::string out;
    int rc = -1;
    // run_client blocks until ffprobe exits, so it needs a thread of its own: the pump may start
    // only once the player is connected.
    std::thread client([&] {
        rc = run_client("ffprobe -v error -rw_timeout 10000000 -select_streams v -show_entries frame=pict_type,pts "
                        "-read_intervals %+#70 -of csv=p=0 " + s.url("/live/ch1"), &out, 30);
    });
    // Polls for up to 5 s until the player is listed as active. Starting the pump earlier could
    // let the player miss part of the first pass.
    for (int i = 0; i < 500 && !playing("/live/ch1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        pump p(1, 0xffff00, 1);
        // Joined inside the block so that the pump keeps sending until ffprobe is done. After
        // this, rc and out can be read without a race.
        client.join();
    }
    EXPECT_EQ(rc, 0) << out;
    std::istringstream lines(out);
    std::string line;
    int64_t last = -1;
    int high = 0, frames = 0;
    while (std::getline(lines, line)) {
        // "pts,pict_type" (the order ffprobe keeps its fields in)
        size_t comma = line.find(',');
        if (comma == std::string::npos || comma == 0) continue;
        int64_t pts = std::stoll(line.substr(0, comma));
        ++frames;
        // Times may repeat but must never fall. A timestamp cut to 24 bits would drop back towards
        // zero at the jump and fail here.
        EXPECT_GE(pts, last) << out;
        last = pts;
        if (pts >= 0x1000000) ++high;
    }
    // 70 video packets are asked for and one pass holds 50 frames, so roughly 20 lie beyond the
    // jump. The looser bounds leave room for frames the decoder does not return.
    EXPECT_GE(frames, 60) << out;
    EXPECT_GT(high, 5) << out;
}

TEST(RtmpServer, RtmpdumpRecordsAPlayableStream) {
    if (run_client("command -v rtmpdump") != 0) GTEST_SKIP() << "rtmpdump not installed";
    server_fixture s;
    pump p(15);  // group 3 stream 3, uri /x/y
    std::string dir = make_temp_dir("rtmpdump");
    std::string file = dir + "/out.flv";
    std::string out;
    // A live download ends by signal; rtmpdump closes the file cleanly on it.
    run_client("timeout 3 rtmpdump -q -v -m 10 -r " + s.url("/x/y") + " -o " + file, &out, 30);
    out.clear();
    EXPECT_EQ(run_client("ffprobe -v error -count_frames -select_streams v -show_entries stream=codec_name,nb_read_frames "
                         "-of compact " + file, &out), 0) << out;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    size_t n = out.find("nb_read_frames=");
    ASSERT_NE(n, std::string::npos) << out;
    // 15 is the length of the text nb_read_frames= so the number starts right after it.
    EXPECT_GE(std::stoi(out.substr(n + 15)), 10) << out;
    remove_tree(dir);
}
