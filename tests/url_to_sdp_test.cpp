// The SDP cache and the DESCRIBE description: which packetiser lines are
// kept, the exact full text per stream setting, and path-to-channel mapping.
#include <gtest/gtest.h>

#include <string>

#include "box_process.h"
#include "config.h"
#include "url_to_sdp.h"

namespace {

// Packetiser output as it is pushed. The session lines, the b= line and the a=control line must
// not reach the description, which writes its own; k_video_lines is what has to remain.
const char* const k_h264 =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=tool:libavformat\r\n"
    "m=video 0 RTP/AVP 96\r\nb=AS:4000\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==\r\na=control:streamid=0\r\n";
const char* const k_aac =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\nb=AS:128\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 profile-level-id=1;mode=AAC-hbr;config=1190\r\n";

// The fixed start of each description. It is kept apart from k_times because the c= line between
// them depends on the multicast setting.
const char* const k_head = "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\n";
const char* const k_times = "t=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
const char* const k_video_lines =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==\r\n";
const char* const k_aac_lines =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 profile-level-id=1;mode=AAC-hbr;"
    "config=1190\r\n";
// Stands between the video's fmtp line and its control line. The stream's codec setting selects
// it: 96 gives this text, 265 the next one.
const char* const k_mediainfo_264 =
    "a=Media_header:MEDIAINFO=494D4B48010100000400010011710110401F000000FA000000000000000000000000000000000000;\r\n";
const char* const k_mediainfo_265 =
    "a=Media_header:MEDIAINFO=494D4B48010100000400050011710110401F000000F4010000000000000000000000000000000000;\r\n";

// The cache, g_group and g_sys are globals that the tests change, so SetUp puts back the fields
// these tests rely on. A channel number is group * 4 + stream: channel 5 is g_group[1].stream[1],
// and channel 12 is g_group[3].stream[0].
class sdp_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        sdp_manager_clear();
        g_sys.udp_ttl = 16;
        for (auto& g : g_group) {
            g.rtsp_g711 = g.rtsp_g711_8k = g.rtsp_g711_mu = 0;
            for (auto& s : g.stream) {
                s.rtsp_enable = 1;
                s.rtsp_uri = "";
                s.venc_codec = 96;
                s.rtsp_multicast_ip = "239.1.2.3";
            }
        }
        for (auto& v : g_sys.virtual_addr) v.ip = "";
    }
    void TearDown() override { sdp_manager_clear(); }
    // Pushes a writable copy, since sdp_manager_push takes a non-const pointer and the constants
    // must stay as they are for the comparisons.
    static void push(int ch, bool video, const char* text) {
        std::string copy(text);
        sdp_manager_push(ch, video, false, &copy[0], static_cast<int>(copy.size()));
    }
};

TEST_F(sdp_test, strip_keeps_only_media_rtpmap_and_fmtp_lines) {
    std::string in = k_h264, out;
    strip_sdp(in, out);
    EXPECT_EQ(out, k_video_lines);
    // strip_sdp uses up its input, so a caller that still needs the text has to keep a copy.
    EXPECT_TRUE(in.empty());

    // An empty line ends the filter; a last line without CRLF is dropped.
    in = "m=video 1 RTP/AVP 96\r\n\r\na=rtpmap:96 H264/90000\r\n";
    out.clear();
    strip_sdp(in, out);
    EXPECT_EQ(out, "m=video 1 RTP/AVP 96\r\n");
    in = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000";
    out.clear();
    strip_sdp(in, out);
    EXPECT_EQ(out, "m=audio 0 RTP/AVP 0\r\n");
}

TEST_F(sdp_test, full_description_per_stream_setting) {
    push(5, true, k_h264);
    push(5, false, k_aac);
    g_group[1].stream[1].venc_codec = 96;
    std::string tail_video = std::string(k_video_lines) + k_mediainfo_264 + "a=control:track0\r\n";
    std::string tail_aac = std::string(k_aac_lines) + "a=control:track1\r\n";
    // The full text fixes the order: session head, connection line, times, video as track0, audio
    // as track1, then an empty line.
    EXPECT_EQ(chn_to_sdp(5), std::string(k_head) + "c=IN IP4 0.0.0.0\r\n" + k_times + tail_video + tail_aac + "\r\n");

    // H.265 gets its own attribute, other codecs none.
    g_group[1].stream[1].venc_codec = 265;
    // The searched text runs from the media line to the control line without a gap, so it also
    // proves where the attribute stands. For codec 1002 the same search without an attribute shows
    // that nothing was put in between.
    EXPECT_NE(chn_to_sdp(5).find(std::string(k_video_lines) + k_mediainfo_265 + "a=control:track0\r\n"),
              std::string::npos);
    g_group[1].stream[1].venc_codec = 1002;
    EXPECT_NE(chn_to_sdp(5).find(std::string(k_video_lines) + "a=control:track0\r\n"), std::string::npos);
    g_group[1].stream[1].venc_codec = 96;

    // Multicast-only streams announce the group and the TTL.
    g_group[1].stream[1].rtsp_enable = 2;
    // The 16 after the slash is the udp_ttl set in SetUp. The text includes both neighbouring
    // lines, so the connection line must stand exactly between them.
    EXPECT_NE(chn_to_sdp(5).find("i=N/A\r\nc=IN IP4 239.1.2.3/16\r\nt=0 0\r\n"), std::string::npos);
    g_group[1].stream[1].rtsp_enable = 1;

    // G.711 for RTSP replaces the cached AAC lines, with bare LF endings.
    struct row {
        int g711, k8, mu;
        std::string audio;
    } rows[] = {
        {1, 1, 1, "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\na=control:track1\r\n"},
        {1, 1, 0, "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track1\r\n"},
        {1, 0, 1, tail_aac},
        {0, 1, 1, tail_aac},
    };
    for (const row& r : rows) {
        g_group[1].rtsp_g711 = r.g711;
        g_group[1].rtsp_g711_8k = r.k8;
        g_group[1].rtsp_g711_mu = r.mu;
        EXPECT_EQ(chn_to_sdp(5), std::string(k_head) + "c=IN IP4 0.0.0.0\r\n" + k_times + tail_video + r.audio +
                                     "\r\n")
            << r.g711 << r.k8 << r.mu;
    }
}

TEST_F(sdp_test, clear_leaves_no_media_but_keeps_the_ts_line) {
    push(3, true, k_h264);
    push(3, false, k_aac);
    sdp_manager_clear();
    std::string bare = std::string(k_head) + "c=IN IP4 0.0.0.0\r\n" + k_times + "\r\n";
    EXPECT_EQ(chn_to_sdp(3), bare);

    // Here the third argument is true and there is no text. The channel is then described as
    // payload type 33, MPEG transport stream, with no cached lines needed. This mark outlives
    // sdp_manager_clear(), and so TearDown as well; tests that expect another description should
    // use a different channel.
    sdp_manager_push(3, true, true, nullptr, 0);
    sdp_manager_clear();
    EXPECT_EQ(chn_to_sdp(3), std::string(k_head) + "c=IN IP4 0.0.0.0\r\n" + k_times + "m=video 9400 RTP/AVP 33\r\n" +
                                 k_mediainfo_264 + "a=control:track0\r\n\r\n");

    // Nothing is stored for channels out of range, and they describe nothing.
    push(16, true, k_h264);
    push(-1, true, k_h264);
    // An empty string, unlike the bare description that a valid channel without media gets.
    EXPECT_EQ(chn_to_sdp(16), "");
    EXPECT_EQ(chn_to_sdp(-1), "");
}

TEST_F(sdp_test, paths_map_to_channels) {
    g_group[1].stream[2].rtsp_uri = "/cam/six";
    g_group[3].stream[0].rtsp_uri = "/ch1/sub/av_stream";
    // The index of the matching address selects the group for the built-in paths: with index 2,
    // main is 2 * 4 + 0 = 8 and sub is 2 * 4 + 1 = 9.
    g_sys.virtual_addr[2].ip = "10.0.0.12";
    // An unknown host falls back to the same channel as no host at all. Paths are compared with
    // case, so "/cam/Six" finds nothing, and a known host does not rescue an unknown path.
    struct row {
        const char* path;
        const char* host;
        int channel;
    } rows[] = {
        {"/cam/six", "", 6},
        {"/cam/six", "10.0.0.12", 6},
        {"/ch1/main/av_stream", "", 0},
        {"/ch1/main/av_stream", "10.0.0.12", 8},
        {"/mpeg4/ch01/main/av_stream", "10.0.0.12", 8},
        {"/ch1/main/av_stream", "10.0.0.99", 0},
        {"/ch1/sub/av_stream", "", 12},  // a stream's own path wins
        {"/cam/Six", "", -1},
        {"/nothing", "10.0.0.12", -1},
    };
    for (const row& r : rows) EXPECT_EQ(url_to_chn(r.path, r.host), r.channel) << r.path << " " << r.host;
    // With the stream's own path gone, the same path is read as a built-in one again and the host
    // decides.
    g_group[3].stream[0].rtsp_uri = "";
    EXPECT_EQ(url_to_chn("/ch1/sub/av_stream", "10.0.0.12"), 9);
}

} // namespace
