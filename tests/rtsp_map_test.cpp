// Receivers of a channel's RTP: the key-frame test that starts a new session,
// the per-channel session lists, and the counting of multicast users.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "rtsp_map.h"

namespace {

// Builds a packet from the 12-byte fixed header (payload type 96, sequence 1, timestamp 0, SSRC
// 1), then `extra`, then the payload. The caller has to keep `b0` and `extra` in step: 0x81
// announces one 4-byte CSRC, 0x90 a header extension. Nothing is checked here, so a row can also
// describe a packet that promises more than it holds.
std::vector<unsigned char> rtp(std::vector<unsigned char> payload, unsigned char b0 = 0x80,
                               std::vector<unsigned char> extra = {}) {
    std::vector<unsigned char> p = {b0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    p.insert(p.end(), extra.begin(), extra.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The H.264 unit type is the low five bits of the first payload byte: 0x65 gives 5 (IDR), 0x67
// gives 7 (SPS), 0x78 gives 24 (STAP-A), 0x7C gives 28 (FU-A). H.265 keeps it one bit higher,
// hence `19 << 1`, and its unit header takes two bytes. An SPS or IDR counts as a start, while an
// H.264 PPS alone does not.
TEST(rtsp_key_frame, h264_h265_and_header_forms) {
    // In the aggregate rows each unit follows a 16-bit size: {0x78, 0, 1, 0x68, 0, 2, 0x65, 9}
    // steps over a one-byte PPS and finds the IDR behind it. A size of zero or past the end stops
    // the walk with false. Fragments count only with the start bit: 0x85 is start plus type 5,
    // 0x05 the same picture's middle. The CSRC and extension rows put a misleading unit byte where
    // a parser that ignores `b0` would look.
    struct row {
        const char* what;
        std::vector<unsigned char> packet;
        int codec;
        bool key;
    } rows[] = {
        {"h264 idr", rtp({0x65, 1}), 96, true},
        {"h264 sps", rtp({0x67, 1}), 96, true},
        {"h264 pps", rtp({0x68, 1}), 96, false},
        {"h264 p slice", rtp({0x41, 1}), 96, false},
        {"stap-a sps", rtp({0x78, 0, 2, 0x67, 1, 0, 1, 0x68}), 96, true},
        {"stap-a second unit idr", rtp({0x78, 0, 1, 0x68, 0, 2, 0x65, 9}), 96, true},
        {"stap-a unit past the end", rtp({0x78, 0, 9, 0x67, 1}), 96, false},
        {"stap-a zero size", rtp({0x78, 0, 0, 0x67}), 96, false},
        {"fu-a idr start", rtp({0x7C, 0x85, 1}), 96, true},
        {"fu-a idr middle", rtp({0x7C, 0x05, 1}), 96, false},
        {"fu-a p start", rtp({0x7C, 0x81, 1}), 96, false},
        {"fu-a cut", rtp({0x7C}), 96, false},
        {"csrc counted", rtp({0x41}, 0x81, {0x65, 0, 0, 0}), 96, false},
        {"csrc skipped", rtp({0x65}, 0x81, {0x41, 0, 0, 0}), 96, true},
        {"extension skipped", rtp({0x65}, 0x90, {0xBE, 0xDE, 0, 1, 0x41, 0, 0, 0}), 96, true},
        {"extension past the end", rtp({}, 0x90, {0xBE, 0xDE, 0, 9}), 96, false},
        {"header only", rtp({}), 96, false},
        {"too short", {0x80, 96, 0}, 96, false},
        {"h265 idr_w_radl", rtp({19 << 1, 1}), 265, true},
        {"h265 cra", rtp({21 << 1, 1}), 265, true},
        {"h265 vps", rtp({32 << 1, 1}), 265, true},
        {"h265 trail", rtp({1 << 1, 1}), 265, false},
        {"h265 one byte", rtp({19 << 1}), 265, false},
        {"h265 ap with sps", rtp({48 << 1, 1, 0, 2, 1 << 1, 1, 0, 2, 33 << 1, 1}), 265, true},
        {"h265 ap size 1 ends", rtp({48 << 1, 1, 0, 1, 33 << 1, 0, 2, 33 << 1, 1}), 265, false},
        {"h265 fu idr start", rtp({49 << 1, 1, 0x80 | 19, 7}), 265, true},
        {"h265 fu idr middle", rtp({49 << 1, 1, 19, 7}), 265, false},
        {"mjpeg always", rtp({0}), 1002, true},
        {"mjpeg even short", {0x80}, 1002, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(rtp_starts_key_frame(r.packet.data(), static_cast<int>(r.packet.size()), r.codec), r.key)
            << r.what;
}

// Tries all 256 values of the second byte. An RTP packet of type 96 has 96 there, or 224 with the
// marker bit set, and both lie outside the two RTCP ranges, so media is never taken for a report.
TEST(rtsp_key_frame, rtcp_by_second_byte) {
    for (int t = 0; t < 256; ++t) {
        unsigned char p[2] = {0x80, static_cast<unsigned char>(t)};
        bool rtcp = (t >= 192 && t <= 195) || (t >= 200 && t <= 210);
        EXPECT_EQ(rtp_is_rtcp(p, 2), rtcp) << t;
    }
}

TEST(rtsp_map_lists, sessions_per_channel) {
    rtpid a;
    a.id = 1001;
    a.transport = 0;
    a.video_rtp = 0;
    EXPECT_TRUE(add_rtsp_user(7, a));
    // Same id with another interleaved channel: the second add must return false and leave
    // `video_rtp` at 0, which is read back below through `rbegin()`.
    rtpid again = a;
    again.video_rtp = 4;
    EXPECT_FALSE(add_rtsp_user(7, again)) << "a listed id keeps its entry";
    // Added after 1001 though its id is lower, so the order seen below comes from the ids and not
    // from the order of adding. It is listed under two channels for the lookups at the end.
    rtpid b;
    b.id = 1000;
    EXPECT_TRUE(add_rtsp_user(7, b));
    EXPECT_TRUE(add_rtsp_user(9, b));

    std::set<rtpid> users;
    get_rtsp_users(7, users);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users.begin()->id, 1000u) << "ascending ids";
    EXPECT_EQ(users.rbegin()->video_rtp, 0);
    EXPECT_EQ(users.rbegin()->wait_key_frame, 1);

    set_rtsp_user_keyframe_ok(7, 1001);
    // Inserting into a std::set keeps an equal element that is already there, so the copy of 1001
    // read before the change could otherwise survive and hide the new flag.
    users.clear();
    get_rtsp_users(7, users);
    EXPECT_EQ(users.rbegin()->wait_key_frame, 0);

    // Id 1000 is on channels 7 and 9. The lookup gives 7 first, and 9 once the entry on 7 is
    // deleted, which shows that a delete with a channel leaves the other channels alone.
    EXPECT_EQ(find_rtsp_user(1000), 7);
    del_rtsp_user(7, 1000);
    EXPECT_EQ(find_rtsp_user(1000), 9);
    // Without a channel the session is removed wherever it is listed. This also leaves the shared
    // map without these ids for later tests.
    del_rtsp_user(1000u);
    del_rtsp_user(1001u);
    EXPECT_EQ(find_rtsp_user(1000), -1);
    EXPECT_EQ(find_rtsp_user(1001), -1);
}

// The packet path's shared list: grouped right, rebuilt on every change and
// only then, and a key frame starts every waiting session at once.
TEST(rtsp_map_lists, receivers_follow_the_sessions) {
    const int ch = 12;
    rtsp_map& m = rtsp_map::get();
    // A channel nobody has joined still yields a list, not null. Its version is the baseline for
    // the comparisons that follow.
    auto empty = m.receivers(ch);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->sessions, 0u);

    // RTCP takes the number after RTP, and -1 marks a track the session did not set up. Transport
    // 0 is interleaved TCP, 1 is UDP and 2 is multicast.
    auto session = [](unsigned id, int transport, int video, int audio, int wait) {
        rtpid r;
        r.id = id;
        r.transport = transport;
        r.video_rtp = video;
        r.video_rtcp = video < 0 ? -1 : video + 1;
        r.audio_rtp = audio;
        r.audio_rtcp = audio < 0 ? -1 : audio + 1;
        r.address = "127.0.0.1";
        r.wait_key_frame = wait;
        return r;
    };
    // Sessions 3 and 1 share video channel 0 and end up in one group, while 2 gets its own on
    // channel 4. The ids are added out of order on purpose.
    m.add(ch, session(3, 0, 0, 2, 0));
    m.add(ch, session(1, 0, 0, 2, 0));
    m.add(ch, session(2, 0, 4, -1, 0));
    m.add(ch, session(5, 0, -1, 2, 1));  // waiting, audio only
    m.add(ch, session(4, 1, 5000, 5002, 1));
    m.add(ch, session(6, 2, 15400, 15402, 0)); // multicast: plays the group
    auto r = m.receivers(ch);
    EXPECT_GT(r->version, empty->version);
    EXPECT_EQ(r->sessions, 6u);
    EXPECT_EQ(r->waiting, 2u);
    using groups = std::vector<std::pair<int, std::set<unsigned>>>;
    // Waiting session 5 is missing from the audio group, yet waiting session 4 is in `udp` with
    // its own flag. Multicast session 6 adds to `sessions` but appears in none of the lists.
    EXPECT_EQ(r->video_interleaved, (groups{{0, {1, 3}}, {4, {2}}}));
    EXPECT_EQ(r->audio_interleaved, (groups{{2, {1, 3}}}));
    ASSERT_EQ(r->udp.size(), 1u);
    EXPECT_EQ(r->udp[0].id, 4u);

    EXPECT_EQ(m.receivers(ch), r) << "unchanged list is shared, not rebuilt";
    // Three calls that change nothing: a duplicate id, a session that has already started and an
    // id that is not listed. Each must leave the very same list object in place.
    EXPECT_FALSE(m.add(ch, session(1, 0, 6, 8, 0)));
    set_rtsp_user_keyframe_ok(ch, 1);  // already started
    del_rtsp_user(ch, 99);
    EXPECT_EQ(m.receivers(ch), r) << "no change, no rebuild";

    // Starting one session publishes a new list: `waiting` falls from 2 to 1, leaving session 5.
    set_rtsp_user_keyframe_ok(ch, 4);
    auto one = m.receivers(ch);
    EXPECT_GT(one->version, r->version);
    EXPECT_EQ(one->waiting, 1u);
    EXPECT_EQ(one->udp[0].wait_key_frame, 0);

    // Clears every remaining wait and returns the rebuilt list, so session 5 now joins audio
    // channel 2 beside 1 and 3.
    auto started = m.start_waiting(ch);
    EXPECT_GT(started->version, one->version);
    EXPECT_EQ(started->waiting, 0u);
    EXPECT_EQ(started->audio_interleaved, (groups{{2, {1, 3, 5}}}));
    EXPECT_EQ(r->waiting, 2u) << "a list in use never changes";

    del_rtsp_user(3u);
    auto after = m.receivers(ch);
    EXPECT_GT(after->version, started->version);
    EXPECT_EQ(after->video_interleaved, (groups{{0, {1}}, {4, {2}}}));
    for (unsigned id : {1u, 2u, 4u, 5u, 6u}) del_rtsp_user(ch, id);
    EXPECT_EQ(m.receivers(ch)->sessions, 0u);
    EXPECT_TRUE(m.receivers(ch)->video_interleaved.empty());
}

// The group address is loopback here, so nothing is joined or leaves the host.
TEST(rtsp_multicast_users, counted_until_the_last_leaves) {
    test_box_root();
    // Four streams to a group: 2 * 4 + 3 = 11, the number that `users()` and `started()` take.
    stream_par& st = g_group[2].stream[3];  // channel 11
    st.rtsp_enable = 2;
    st.rtsp_multicast_ip = "127.0.0.1";
    st.venc_bitrate = 1000;
    g_group[2].aenc_bitrate = 64000;
    g_sys.udp_ttl = 1;
    rtsp_multicast& m = rtsp_multicast::get();

    // Group 4 is refused with -2. With video port 0 and audio port -1 there is no track to send,
    // which gives -3.
    EXPECT_EQ(m.start_multicast(4, 0, 1, 2, 3, 4), -2);
    EXPECT_EQ(m.start_multicast(2, 3, 0, 0, -1, 5), -3);
    for (unsigned unicast_only : {0u, 3u, 4u}) {
        st.rtsp_enable = unicast_only;
        EXPECT_EQ(m.start_multicast(2, 3, 30000, 30001, 0, 0), -1) << unicast_only;
    }
    st.rtsp_enable = 2;
    unsigned char pkt[20] = {0x80, 96};
    EXPECT_EQ(m.send(2, 3, true, false, pkt, sizeof(pkt)), -1) << "not started";

    // The first viewer opens the senders and gets 0. The second asks for the same ports, gets 1
    // and is only counted.
    EXPECT_EQ(m.start_multicast(2, 3, 30000, 30001, 30002, 30003), 0);
    EXPECT_EQ(m.start_multicast(2, 3, 30000, 30001, 30002, 30003), 1);
    EXPECT_EQ(m.users(11), 2);
    EXPECT_EQ(m.send(2, 3, true, false, pkt, sizeof(pkt)), 0);
    m.stop_multicast(2, 3);
    EXPECT_TRUE(m.started(11)) << "one viewer left";
    m.stop_multicast(2, 3);
    EXPECT_FALSE(m.started(11));
    EXPECT_EQ(m.users(11), 0);

    // New ports (or a new group) restart the senders; the viewer of the old
    // ones still counts, and its leaving keeps the new group running.
    EXPECT_EQ(m.start_multicast(2, 3, 30000, 30001, 30002, 30003), 0);
    // Returns 0 and not 1 because the ports differ and the senders were opened anew. The count
    // still rises to 2.
    EXPECT_EQ(m.start_multicast(2, 3, 31000, 31001, 0, 0), 0);
    EXPECT_EQ(m.users(11), 2);
    m.stop_multicast(2, 3);
    EXPECT_TRUE(m.started(11));
    EXPECT_EQ(m.send(2, 3, true, false, pkt, sizeof(pkt)), 0);
    // Only the group address changes here, and that alone is enough for a restart.
    st.rtsp_multicast_ip = "127.0.0.2";
    EXPECT_EQ(m.start_multicast(2, 3, 31000, 31001, 0, 0), 0);
    EXPECT_EQ(m.users(11), 2);
    m.stop_multicast(2, 3);
    m.stop_multicast(2, 3);
    EXPECT_FALSE(m.started(11));
    EXPECT_EQ(m.users(11), 0);
    // The stream settings are globals shared by the whole test program, so they are put back.
    st.rtsp_multicast_ip = "127.0.0.1";
    st.rtsp_enable = 0;
}

} // namespace
