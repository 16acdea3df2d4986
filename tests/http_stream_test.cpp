// The live streams of the web server: MPEG-TS scans, exact reply bytes and
// late joiners fed with small hand-made units, viewer removal, and the whole
// road from encoded frames through the muxers to real players (ffprobe).
#include "http_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "frame_junction.h"
#include "muxer_manager.h"
#include "output_links.h"
#include "settings_rows.h"
#include "support/box_process.h"
#include "support/media_fixture.h"
#include "support/recording_service.h"
#include "web_manager.h"

namespace {

using bytes = std::string;

// ------------------------------------------------------------ TS packets

bytes ts_packet(int pid, bool unit_start, const bytes& payload, int adaptation = -1) {
    // The packet is filled with 0xff, so whatever the payload does not cover is stuffing that can
    // never form a 00 00 01 start code.
    bytes p(188, '\xff');
    p[0] = 0x47;
    // The 13-bit PID is split: five high bits go into byte 1 beside the unit-start flag, eight low
    // bits into byte 2. PID 480 (0x1e0) with a unit start gives 0x41 0xe0.
    p[1] = static_cast<char>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1f));
    p[2] = static_cast<char>(pid & 0xff);
    size_t at = 4;
    if (adaptation >= 0) {
        // 0x30 announces an adaptation field followed by payload, 0x10 below payload alone. The
        // length byte does not count itself, so with adaptation 20 the payload starts at byte 25.
        // The continuity counter stays 0 in both cases.
        p[3] = 0x30;
        p[4] = static_cast<char>(adaptation);
        at = 5 + static_cast<size_t>(adaptation);
    } else {
        p[3] = 0x10;
    }
    // A payload that is too long is cut at the packet end without notice; callers that need more
    // build a second packet themselves.
    for (size_t i = 0; i < payload.size() && at + i < 188; ++i) p[at + i] = payload[i];
    return p;
}

// Start code with a video stream id, an open length (0), then flags saying that only a PTS
// follows, in 5 bytes: 9 + 5 = 14. The length is passed explicitly because the literal holds NUL
// bytes.
const bytes k_pes = bytes("\x00\x00\x01\xe0\x00\x00\x80\x80\x05\x21\x00\x01\x00\x01", 14);
bytes h264_aud() { return bytes("\x00\x00\x00\x01\x09\xf0", 6); }
// A PES packet header, then an access unit delimiter and a non-IDR slice.
bytes video_inter(int pid) { return ts_packet(pid, true, k_pes + h264_aud() + bytes("\x00\x00\x01\x41\x9a", 5)); }
// A key frame whose IDR start code straddles two packets of the PES.
bytes video_key(int pid) {
    // The payload ends at byte 24 of the first packet and stuffing follows. Overwriting bytes 186
    // and 187 with zeros puts 00 00 at the packet's very end, and 01 65 opens the next one, so a
    // scan that looks at each packet alone misses the IDR slice. The result is 376 bytes long.
    bytes first = ts_packet(pid, true, k_pes + h264_aud());
    first.replace(186, 2, bytes("\x00\x00", 2));
    return first + ts_packet(pid, false, bytes("\x01\x65\x88", 3));
}
// The PMT PID is above 255, so a scan that compares only the low PID byte fails; the numbers are
// also set in every channel's stream settings by the fixture below.
const int k_pmt = 480, k_video = 100;

TEST(ts_scan, pid_packet_offset) {
    // Four packets: PID 17 at 0, PID 0 at 188, the PMT at 376 and PID 0 again at 564. The second
    // PID 0 packet shows that `from` really skips the first.
    bytes chunk = ts_packet(17, false, "") + ts_packet(0, true, "") + ts_packet(k_pmt, true, "") +
                  ts_packet(0, true, "");
    auto d = reinterpret_cast<const unsigned char*>(chunk.data());
    // `to` bounds the packet's start and is exclusive: 188 hides the packet at 188, 189 reveals
    // it. -1 means no bound, a `to` beyond the data is harmless, and a negative `from` counts as
    // the beginning.
    struct {
        int pid;
        long from, to, want;
    } cases[] = {
        {0, 0, -1, 188},       {0, 200, -1, 188},    {0, 376, -1, 564}, {k_pmt, 0, -1, 376},
        {0, 0, 188, -1},       {0, 0, 189, 188},     {0, 0, 100000, 188}, {0, -5, -1, 188},
        {0, 400, 400, -1},     {99, 0, -1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ts_find_pid_packet_offset(d, chunk.size(), c.pid, c.from, c.to), c.want)
            << c.pid << " " << c.from << " " << c.to;
    // One byte short of a packet, and a null pointer, both have to give -1.
    EXPECT_EQ(ts_find_pid_packet_offset(d, 187, 17, 0, -1), -1);
    EXPECT_EQ(ts_find_pid_packet_offset(nullptr, 188, 17, 0, -1), -1);
    // A packet without the sync byte is no match.
    bytes bad = chunk;
    // Only the first PID 0 packet loses its sync byte, so the search has to go on to the one at
    // 564.
    bad[188] = 0x46;
    EXPECT_EQ(ts_find_pid_packet_offset(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), 0, 0, -1),
              564);
}

TEST(ts_scan, keyframe_offset) {
    // H.265 keeps the NAL type in bits 1 to 6 of the first byte: 0x2a >> 1 is 21, a key picture,
    // while 0x02 >> 1 is 1, a trailing one.
    bytes h265_cra = ts_packet(k_video, true, k_pes + bytes("\x00\x00\x00\x01\x2a\x01", 6));  // type 21
    bytes h265_trail = ts_packet(k_video, true, k_pes + bytes("\x00\x00\x00\x01\x02\x01", 6));
    // The slice lies in the payload behind a 20-byte adaptation field, so the scan must skip that
    // field to find it.
    bytes idr_in_adaptation = ts_packet(k_video, true, k_pes + bytes("\x00\x00\x01\x65", 4), 20);
    bytes no_pes_start = ts_packet(k_video, false, bytes("\x00\x00\x01\x65", 4));
    // The wanted offset is that of the packet where the key frame's PES began, not of the one
    // where the IDR was recognised. In the first case the PES starts at 376 and its slice ends in
    // the packet at 564. Without a unit start in the chunk, the packet holding the slice counts
    // instead.
    struct {
        const char* name;
        bytes chunk;
        int codec;
        long want;
    } cases[] = {
        {"idr after other pids", ts_packet(0, true, "") + video_inter(k_video) + video_key(k_video), 96, 376},
        {"other pid ignored", video_key(k_video + 1), 96, -1},
        {"inter only", video_inter(k_video) + video_inter(k_video), 96, -1},
        {"adaptation field", ts_packet(0, true, "") + idr_in_adaptation, 96, 188},
        {"no unit start seen", ts_packet(0, true, "") + no_pes_start, 96, 188},
        {"h265 cra", video_inter(k_video) + h265_cra, 265, 188},
        {"h265 trailing", h265_trail, 265, -1},
        {"h264 slice is no h265 key", video_key(k_video), 265, -1},
        {"other codec starts anywhere", video_inter(k_video), 1002, 0},
        {"shorter than a packet", video_key(k_video).substr(0, 100), 96, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ts_find_keyframe_offset(reinterpret_cast<const unsigned char*>(c.chunk.data()), c.chunk.size(),
                                          k_video, c.codec),
                  c.want)
            << c.name;
}

// The path is corrected in place: a missing leading slash is added, while an empty path and a bare
// "/" are refused and left as they were.
TEST(stream_paths, check_uri) {
    struct {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {{"", false, ""}, {"/", false, "/"}, {"/a.ts", true, "/a.ts"}, {"a.ts", true, "/a.ts"}};
    for (const auto& c : cases) {
        // A copy is needed because check_uri writes to its argument.
        std::string p = c.in;
        EXPECT_EQ(check_uri(p), c.ok) << c.in;
        EXPECT_EQ(p, c.out);
    }
}

// A continuous stream's viewer only receives: its connection becomes a
// viewer, which loses the idle limit once its stream reaches it. A one-shot
// reply (a picture, even before the first one exists, a playlist, a segment)
// leaves the limit as the request set it.
TEST(stream_pages, only_continuous_streams_lift_the_idle_limit) {
    test_box_root();
    const int ch = 3;
    // Channels number the streams through the groups, four to a group: channel 3 is stream 3 of
    // group 0, channel 9 is stream 1 of group 2.
    stream_par& st = g_group[ch / 4].stream[ch % 4];
    st.http_ts_enable = st.http_flv_enable = st.http_fmp4_enable = st.http_private_enable = 1;
    st.http_jpg_enable = st.http_mjpg_enable = 1;
    st.venc_codec = PT_MJPEG;
    http_service pages;
    recording_service svc;
    // The stream object is built on a recording service here, without a server, so the test calls
    // the page handlers itself and reads back what they asked of the connection.
    http_stream streams(pages, svc);
    const bytes segment = ts_packet(k_video, true, "segment");
    axis::shared_buffer seg(reinterpret_cast<const uint8_t*>(segment.data()), segment.size());
    seg.meta[3] = 90000;
    // The stamp is part of the segment's name: the request for hls_segment_name(ch, 7) at the end
    // finds this very buffer.
    seg.pts = 7;
    streams.hls_send(ch, seg);
    using request = bool (http_stream::*)(int, unsigned, const std::string&, http_reply&);
    struct {
        const char* kind;
        request page;
        bool viewer;
    } cases[] = {
        {"ts", &http_stream::request_ts, true},           {"flv", &http_stream::request_flv, true},
        {"fmp4", &http_stream::request_fmp4, true},       {"mjpg", &http_stream::request_mjpg, true},
        {"private", &http_stream::request_private, true}, {"jpg", &http_stream::request_jpg, false},
        {"hls", &http_stream::request_hls, false},
    };
    unsigned id = 100;
    for (auto& c : cases) {
        // -1 marks "not touched". No media unit is sent to the viewers in this test, so the mark
        // has to survive even for the continuous kinds, whose limit falls only when the stream
        // arrives.
        svc.idle_limit = -1;
        svc.viewer = false;
        http_reply reply;
        EXPECT_TRUE((streams.*c.page)(ch, id, std::string("/x.") + c.kind, reply)) << c.kind;
        EXPECT_EQ(svc.viewer, c.viewer) << c.kind;
        EXPECT_EQ(svc.idle_limit, -1) << c.kind;
        // Closing after each case, with a new id for the next, keeps one page's viewer out of the
        // following case.
        streams.on_close(id);
        id += 2;
    }
    svc.viewer = false;
    http_reply reply;
    // The segment page takes the channel from the file name, so the `ch` argument the other pages
    // receive goes unused as a path of its own: the name alone selects the segment.
    EXPECT_TRUE(streams.request_mpg(id, "/" + hls_segment_name(ch, 7), reply));
    EXPECT_FALSE(svc.viewer) << "segment";
    EXPECT_EQ(svc.idle_limit, -1) << "segment";
}

// ------------------------------------------------------------ the server

int g_port = 0;

// A bare TCP client that keeps every received byte, headers included, so a test can compare the
// whole reply exactly. The buffer only grows: each expectation covers everything since the
// connection was made, which is why the tests extend their `want` strings instead of starting
// afresh.
class raw_client {
public:
    // Sends the request `times` times in one go (pipelined); rcvbuf > 0 sets
    // a small receive buffer (a viewer that stalls soon).
    explicit raw_client(const std::string& target, int times = 1, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The size has to be set before connect, since the TCP window scale is settled during the
        // handshake.
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(g_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is not reported here; the buffer stays empty and the caller's first
        // comparison shows it.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        std::string req;
        for (int i = 0; i < times; ++i) req += "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    // Closing the socket is also how a test ends a viewer; the server then drops its entry, which
    // TearDown waits for.
    ~raw_client() { close(fd_); }
    // Everything received until `n` bytes are held or `ms` pass.
    const bytes& read(size_t n, int ms = 3000) {
        // One deadline covers the whole call, so data that trickles in cannot stretch the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Nothing is received if enough bytes are already held. A receive may also bring more than
        // `n`, so comparing the full buffer can reveal surplus bytes too.
        while (buf_.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char tmp[65536];
            ssize_t r = recv(fd_, tmp, sizeof tmp, 0);
            // Zero means the server closed the connection, a negative result an error; in both
            // cases the caller gets what came before.
            if (r <= 0) break;
            buf_.append(tmp, static_cast<size_t>(r));
        }
        // The reference is to the live buffer: a later read on the same client changes what the
        // caller sees through it.
        return buf_;
    }
    // What arrived within `ms` (to show that nothing more came).
    const bytes& settle(int ms = 150) { return read(SIZE_MAX, ms); }

private:
    int fd_ = -1;
    bytes buf_;
};

// Waits until the server has seen the request (the page handler ran).
template <typename F>
bool eventually(F f, int ms = 3000) {
    // Polls every 5 ms, 600 times for the default 3000, and tests once more at the end so that a
    // condition met during the last sleep still counts.
    for (int i = 0; i < ms / 5; ++i) {
        if (f()) return true;
        usleep(5000);
    }
    return f();
}

// The reply headers are compared byte for byte, so the order of the fields and their spelling are
// part of what the tests fix.
const bytes k_ts_header =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Server: Box\r\n\r\n";
const bytes k_flv_header =
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Box\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n";
const bytes k_fmp4_header =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: video/mp4; charset=utf-8\r\n"
    "Keep-Alive: timeout=15, max=100\r\n\r\n";
// The boundary named here must be the one that opens each part, "--mjpeg88888888", in the picture
// test below.
const bytes k_mjpg_header =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Server: Box\r\nConnection: keep-alive\r\n\r\n";

// Gives "/s4.ts" for channel 4: the channel number in the path keeps the pages of the 16 channels
// apart.
std::string uri(int channel, const char* ext) { return "/s" + std::to_string(channel) + "." + ext; }

// One server runs for the whole suite, and what a channel remembers (tables, start bytes,
// playlist) outlives a test. The tests that send media therefore work on channels of their own.
// viewer_entries() counts over all channels, so each test must begin with no viewer left from the
// one before.
class http_stream_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        // The stalled-viewer test relies on this number: it sends far more than 5000 buffers and
        // keeps its good reader within 2000.
        g_sys.net_packet_drop_threshold = 5000;
        g_sys.audio_only = 0;
        g_sys.http_no_auth = 0;
        g_sys.httpts_password_enable = 0;
        g_sys.http_index_hls_uri = "/index.m3u8";
        g_sys.hls_splitter_time = 1;
        g_sys.hls_buffer_number = 3;
        // Only the first plain port is opened, on a free port number; every setting here is in
        // place before the server starts.
        g_port = free_tcp_port();
        g_sys.http_port1 = static_cast<uint32_t>(g_port);
        g_sys.http_port1_enable = 1;
        g_sys.http_port2_enable = 0;
        g_sys.https_enable = 0;
        for (int c = 0; c < 16; ++c) {
            stream_par& st = g_group[c / 4].stream[c % 4];
            st.http_ts_uri = uri(c, "ts");
            st.http_flv_uri = uri(c, "flv");
            st.http_fmp4_uri = uri(c, "mp4");
            st.http_hls_uri = uri(c, "m3u8");
            // The fMP4 playlist has the same extension as the TS one, so it needs another prefix
            // to be a distinct path.
            st.http_hls_fmp4_uri = "/f" + std::to_string(c) + ".m3u8";
            st.http_jpg_uri = uri(c, "jpg");
            st.http_mjpg_uri = uri(c, "mjpg");
            st.http_private_uri = uri(c, "priv");
            st.http_ts_enable = st.http_flv_enable = st.http_fmp4_enable = st.http_private_enable = 1;
            st.http_jpg_enable = st.http_mjpg_enable = 1;
            // Both stay off so that the master playlist answers 404 until the HLS test enables
            // channel 9. That channel's own playlist is served even with its flag at 0.
            st.http_hls_enable = st.http_hls_fmp4_enable = 0;
            // Channels 10 and 11 encode MJPEG: their picture pages serve.
            st.venc_codec = c == 10 || c == 11 ? PT_MJPEG : PT_H264;
            // The same PIDs as in the hand-made packets; with others the server would recognise
            // neither their tables nor their key frames.
            st.ts_video_pid = k_video;
            st.venc_ts_pmt_start_pid = k_pmt;
            st.venc_ts_start_pid = k_pmt + 1;
        }
        ASSERT_EQ(start_web_manager(), 0);
        ASSERT_TRUE(wait_for_tcp_port(g_port, 60000));
    }
    static void TearDownTestSuite() { stop_web_manager(); }
    // Reaches into the running server, to wait on its viewer count rather than on a fixed delay.
    static http_stream& streams() { return g_web_manager->streams(); }
    // One muxed frame: its pieces, then the muxer's end of the frame.
    static void ts(int ch, const bytes& b) {
        // Sending alone only gathers the piece for running viewers; without the flush they would
        // not receive it yet.
        http_ts_send(ch, uc(b), b.size());
        http_ts_flush(ch);
    }
    // As used by these tests, `kind` is 3 for start bytes, 1 for a key frame, 0 for another video
    // tag and 2 for audio.
    static void flv(int ch, const bytes& b, int kind) { http_flv_send(ch, uc(b), b.size(), kind); }
    // The send functions take a non-const pointer. Many callers pass a temporary string that dies
    // right after the call, so the tests depend on the senders keeping no pointer into it.
    static unsigned char* uc(const bytes& b) { return reinterpret_cast<unsigned char*>(const_cast<char*>(b.data())); }
    void TearDown() override {
        // Every test's viewers are gone once their connections closed.
        EXPECT_TRUE(eventually([] { return streams().viewer_entries() == 0; }));
    }
};

// A viewer that joins in the middle of a GOP starts at PAT, PMT and the PES
// of the next key frame; a running viewer gets every chunk exactly once.
TEST_F(http_stream_test, ts_late_joiner_starts_at_tables_and_key_frame) {
    const int ch = 4;
    // The payloads are mere text, not real tables: the server goes by the PID, and the text shows
    // which table a viewer received.
    const bytes pat = ts_packet(0, true, "PAT"), pmt = ts_packet(k_pmt, true, "PMT");
    raw_client a(uri(ch, "ts"));
    EXPECT_EQ(a.read(k_ts_header.size()), k_ts_header);
    // Having the header is not enough: a chunk sent before the viewer is entered would pass it by,
    // so every test waits for the count first.
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 1; }));

    ts(ch, video_inter(k_video) + video_key(k_video));  // key frame but no tables yet
    ts(ch, pat + pmt + video_inter(k_video));           // tables but no key frame
    ts(ch, bytes(100, 'x'));                            // shorter than a packet
    EXPECT_EQ(a.settle(), k_ts_header);

    // A key frame whose PES began in the chunk before (parameter sets
    // there, the IDR slice here) is no place to start.
    ts(ch, ts_packet(k_video, true, k_pes + bytes("\x00\x00\x00\x01\x67\x42", 6)));
    ts(ch, ts_packet(k_video, false, bytes("\x00\x00\x01\x65\x88", 5)) + video_inter(k_video));
    EXPECT_EQ(a.settle(), k_ts_header);

    // The tail packet belongs to an earlier PES, so the start lies at offset 188. The new viewer
    // receives the PAT and PMT remembered from an earlier chunk, then 564 of these 752 bytes: the
    // key frame and the inter frame.
    const bytes start = ts_packet(k_video, false, "tail") + video_key(k_video) + video_inter(k_video);
    ts(ch, start);
    const bytes next = video_inter(k_video);
    ts(ch, next);
    bytes want = k_ts_header + pat + pmt + start.substr(188) + next;
    EXPECT_EQ(a.read(want.size()), want);

    // The captures were used up: a second viewer waits for fresh tables.
    raw_client b(uri(ch, "ts"));
    EXPECT_EQ(b.read(k_ts_header.size()), k_ts_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 2; }));
    const bytes key_only = video_key(k_video);
    // This chunk has a key frame but no tables: the running viewer gets it, the new one has to
    // wait on.
    ts(ch, key_only);
    const bytes pat2 = ts_packet(0, true, "PAT2"), pmt2 = ts_packet(k_pmt, true, "PMT2");
    const bytes full = pat2 + pmt2 + video_key(k_video);
    ts(ch, full);
    EXPECT_EQ(b.read(k_ts_header.size() + full.size()), k_ts_header + full);
    // The first viewer gets both chunks whole, although the second of them served as the other's
    // start.
    want += key_only + full;
    EXPECT_EQ(a.read(want.size()), want);
    EXPECT_EQ(a.settle(), want);
}

// A frame's pieces reach a running viewer together once the muxer ends the
// frame; a viewer starting meanwhile gets its own start, and the running one
// still gets every piece once and in order.
TEST_F(http_stream_test, ts_pieces_of_a_frame_go_out_together) {
    const int ch = 6;
    const bytes pat = ts_packet(0, true, "PAT"), pmt = ts_packet(k_pmt, true, "PMT");
    raw_client a(uri(ch, "ts"));
    EXPECT_EQ(a.read(k_ts_header.size()), k_ts_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 1; }));
    // Tables and key frame in one chunk let the viewer start at once, so everything after this
    // tests a running viewer.
    const bytes first = pat + pmt + video_key(k_video);
    ts(ch, first);
    bytes want = k_ts_header + first;
    EXPECT_EQ(a.read(want.size()), want);

    // Sends without the flush that ts() adds, to leave the frame open between pieces.
    auto piece = [&](const bytes& b) { http_ts_send(ch, uc(b), b.size()); };
    const bytes p1 = video_inter(k_video), p2 = video_inter(k_video);
    piece(p1);
    piece(p2);
    EXPECT_EQ(a.settle(), want);  // held until the frame ends

    raw_client b(uri(ch, "ts"));
    EXPECT_EQ(b.read(k_ts_header.size()), k_ts_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 2; }));
    const bytes p3 = pat + pmt + video_key(k_video);
    piece(p3);  // b starts here; a's gathered pieces stay ahead of it
    const bytes p4 = video_inter(k_video);
    piece(p4);  // the viewers changed: a gets p1..p3 first
    http_ts_flush(ch);
    want += p1 + p2 + p3 + p4;
    EXPECT_EQ(a.read(want.size()), want);
    EXPECT_EQ(a.settle(), want);
    // The first two pieces were sent before this viewer joined and must not reach it, even though
    // they were still being held when it started.
    const bytes bwant = k_ts_header + p3 + p4;
    EXPECT_EQ(b.read(bwant.size()), bwant);
    EXPECT_EQ(b.settle(), bwant);
}

// Requested twice on one connection: two headers, one viewer. With
// audio_only the viewer starts with the whole chunk once the tables are seen.
TEST_F(http_stream_test, ts_request_twice_and_audio_only_start) {
    const int ch = 5;
    // Both requests travel on one connection; the second is answered with a header of its own but
    // must not enter the viewer again, or it would receive every chunk twice.
    raw_client a(uri(ch, "ts"), 2);
    EXPECT_EQ(a.read(2 * k_ts_header.size()), k_ts_header + k_ts_header);
    EXPECT_TRUE(eventually([] { return streams().viewer_entries() == 1; }));
    // The flag is set only around this one send, on the thread that makes it, because it is global
    // and would change how viewers of all channels start.
    g_sys.audio_only = 1;
    const bytes pat = ts_packet(0, true, "A"), pmt = ts_packet(k_pmt, true, "B");
    const bytes chunk = ts_packet(k_video + 1, true, "audio") + pat + pmt;
    ts(ch, chunk);
    g_sys.audio_only = 0;
    // The tables appear twice: first as the remembered pair, then again inside the chunk, which is
    // sent from its beginning as there is no key frame to look for. That makes five packets after
    // the headers.
    bytes want = k_ts_header + k_ts_header + pat + pmt + chunk;
    EXPECT_EQ(a.read(want.size()), want);
    EXPECT_EQ(streams().viewer_entries(), 1u);
}

TEST_F(http_stream_test, ts_of_a_disabled_output_is_not_found) {
    // Channel 6 is stream 2 of group 1. The flag is put back before the check, so later tests find
    // the output enabled whatever the result.
    store_number(field_ref(g_group[1].stream[2].http_ts_enable), 0); // the server thread reads it
    std::string out;
    run_client("curl -s -o /dev/null -w '%{http_code}' -m 5 http://127.0.0.1:" + std::to_string(g_port) + uri(6, "ts"),
               &out, 10);
    store_number(field_ref(g_group[1].stream[2].http_ts_enable), 1);
    EXPECT_EQ(out, "404");
}

// ------------------------------------------------------------ FLV units

bytes flv_tag(int type, const bytes& body, uint32_t ms = 0) {
    bytes t;
    // The body size takes three bytes, high byte first.
    uint32_t n = static_cast<uint32_t>(body.size());
    t += static_cast<char>(type);
    t += static_cast<char>(n >> 16);
    t += static_cast<char>(n >> 8);
    t += static_cast<char>(n);
    // The time stamp is stored as its low 24 bits, then the top byte as an extension: 130 ms
    // becomes 00 00 82 00.
    t += static_cast<char>(ms >> 16);
    t += static_cast<char>(ms >> 8);
    t += static_cast<char>(ms);
    t += static_cast<char>(ms >> 24);
    t += bytes(3, '\0');
    t += body;
    // Each tag is followed by its own size, the 11 header bytes included but not these four. An
    // inter_tag has an 11-byte body, so 22 is written and the tag takes 26 bytes in all.
    uint32_t prev = n + 11;
    for (int i = 3; i >= 0; --i) t += static_cast<char>(prev >> (8 * i));
    return t;
}
// FLV carries each NAL behind a 4-byte big-endian length instead of a start code; a 3-byte NAL
// becomes 00 00 00 03 and its bytes.
bytes nal4(const bytes& nal) {
    uint32_t n = static_cast<uint32_t>(nal.size());
    return bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)} +
           nal;
}
// Nine bytes of file header with only the video flag set, then the zero "previous tag size" that
// precedes the first tag: 13 in all.
const bytes k_file_header("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 13);
const bytes k_script = flv_tag(18, "\x02\x00\x0aonMetaData");
// AVC sequence header: configuration record with 4-byte NAL lengths.
const bytes k_avc_seq = flv_tag(9, bytes("\x17\x00\x00\x00\x00\x01\x42\xc0\x1e\xff\xe1\x00\x02\x67\x42", 15));
// A key frame as the muxer would send it: a parameter set NAL (0x67) ahead of the IDR slice
// (0x65).
bytes key_tag(uint32_t ms) {
    return flv_tag(9, bytes("\x17\x01\x00\x00\x00", 5) + nal4("\x67\x42\x01") + nal4(bytes("\x65\x88\x84", 3)), ms);
}
// The same key frame without its parameter set. It is expected at a viewer's start, where the
// sequence header just before it already carries that set.
bytes trimmed_key_tag(uint32_t ms) { return flv_tag(9, bytes("\x17\x01\x00\x00\x00", 5) + nal4("\x65\x88\x84"), ms); }
// 0x27 marks an inter frame where the key tags have 0x17; the second byte, 1, says that NAL units
// follow rather than a sequence header.
bytes inter_tag(uint32_t ms) { return flv_tag(9, bytes("\x27\x01\x00\x00\x00", 5) + nal4("\x41\x9a"), ms); }

// A viewer that came before the start bytes gets them with the next key
// frame (not that tag again); one that comes later gets the key frame and
// every tag since at once and then each live tag, with neither gap nor
// repeat.
TEST_F(http_stream_test, flv_start_bytes_and_late_joiners) {
    const int ch = 7;
    raw_client early(uri(ch, "flv"));
    EXPECT_EQ(early.read(k_flv_header.size()), k_flv_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 1; }));

    flv(ch, k_file_header + k_script + k_avc_seq + inter_tag(0), 3);  // the last tag is filler
    // No key frame has come yet, so this tag must not reach the waiting viewer; it is absent from
    // `want_early`.
    flv(ch, inter_tag(40), 0);
    flv(ch, key_tag(80), 1);
    const bytes start1 = k_file_header + k_script + k_avc_seq + trimmed_key_tag(80);
    const bytes audio = flv_tag(8, "\xaf\x01\x21", 130);
    flv(ch, inter_tag(120), 0);
    flv(ch, audio, 2);
    bytes want_early = k_flv_header + start1 + inter_tag(120) + audio;
    EXPECT_EQ(early.read(want_early.size()), want_early);

    raw_client late(uri(ch, "flv"));
    // This viewer joins after all four tags were sent and still expects the same bytes as the
    // early one. They come from what the channel keeps since the key frame at 80, with no further
    // send needed.
    bytes want_late = k_flv_header + start1 + inter_tag(120) + audio;
    EXPECT_EQ(late.read(want_late.size()), want_late);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 2; }));
    flv(ch, inter_tag(160), 0);
    flv(ch, key_tag(200), 1);
    flv(ch, inter_tag(240), 0);
    // Running viewers get the key tag unchanged; only a viewer that starts at it gets the trimmed
    // form.
    want_early += inter_tag(160) + key_tag(200) + inter_tag(240);
    want_late += inter_tag(160) + key_tag(200) + inter_tag(240);
    EXPECT_EQ(early.read(want_early.size()), want_early);
    EXPECT_EQ(late.read(want_late.size()), want_late);
    EXPECT_EQ(late.settle(), want_late);
    // A new joiner's start begins at the latest key frame.
    raw_client next(uri(ch, "flv"));
    // The key frame at 200 replaces the older start: nothing from 80 to 160 may appear.
    const bytes want_next = k_flv_header + k_file_header + k_script + k_avc_seq + trimmed_key_tag(200) + inter_tag(240);
    EXPECT_EQ(next.read(want_next.size()), want_next);
    flv(ch, k_file_header + k_script + k_avc_seq + inter_tag(0), 3);  // leave the channel unready
}

TEST_F(http_stream_test, fmp4_viewers_start_with_the_initialisation_segment) {
    const int ch = 8;
    raw_client before(uri(ch, "mp4"));
    EXPECT_EQ(before.read(k_fmp4_header.size()), k_fmp4_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 1; }));
    // Plain text stands in for the boxes: the last argument of the send call, 3 for the
    // initialisation segment and 1 for a fragment, tells them apart.
    const bytes f1 = "moof1mdat1", init = "ftypmoov", f2 = "moof2mdat2";
    http_fmp4_send(ch, uc(f1), f1.size(), 1);  // no initialisation segment yet
    http_fmp4_send(ch, uc(init), init.size(), 3);
    raw_client after(uri(ch, "mp4"));
    EXPECT_EQ(after.read(k_fmp4_header.size()), k_fmp4_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 2; }));
    http_fmp4_send(ch, uc(f2), f2.size(), 1);
    // The viewer that was already there receives both fragments but not the initialisation
    // segment, which only a later joiner gets ahead of its first fragment. Asking for SIZE_MAX
    // bytes also shows that nothing else follows.
    EXPECT_EQ(before.read(SIZE_MAX, 300), k_fmp4_header + f1 + f2);
    EXPECT_EQ(after.read(SIZE_MAX, 300), k_fmp4_header + init + f2);
}

// ------------------------------------------------------------ HLS

// One whole response: its headers and Content-Length bytes of body.
std::string get(const std::string& target) {
    raw_client c(target);
    std::string r;
    // Each round asks for one byte more than is held, for up to 10 ms, so the wait ends after
    // about two seconds; an incomplete reply is then returned as it is and fails the caller's
    // comparison.
    for (int i = 0; i < 200; ++i) {
        r = c.read(r.size() + 1, 10);
        size_t end = r.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::smatch m;
        std::string head = r.substr(0, end);
        size_t body = 0;
        // A reply without a Content-Length counts as complete at the end of its headers.
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) body = std::stoul(m[1]);
        if (r.size() >= end + 4 + body) break;
    }
    return r;
}

TEST_F(http_stream_test, hls_playlist_segments_by_name_and_master_playlist) {
    const int ch = 9;
    EXPECT_EQ(get(uri(ch, "m3u8")).substr(0, 22), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(get("/index.m3u8").substr(0, 22), "HTTP/1.1 404 Not Found");
    std::vector<uint64_t> stamps;
    // Four segments, one more than hls_buffer_number. They are 188, 376, 564 and 752 bytes long
    // and filled with a, b, c and d, so a reply shows by itself which segment was served.
    for (int i = 0; i < 4; ++i) {
        axis::shared_buffer s;
        std::string body(188 * (i + 1), static_cast<char>('a' + i));
        s.assign(body.data(), body.size());
        s.meta[3] = 1000000;
        // The stamp must differ for each segment, as the file names are built from it.
        s.pts = 1700000000000000ull + static_cast<uint64_t>(i);
        s.text1 = "2026-12-17T01:00:0" + std::to_string(i) + ".000+0000";
        stamps.push_back(s.pts);
        http_hls_send(ch, s);
    }
    // No segment is added after this, so the page has to return exactly this text.
    std::string list = streams().hls(ch).playlist();
    EXPECT_NE(list.find("#EXT-X-MEDIA-SEQUENCE:102\n#EXT-X-TARGETDURATION:2\n"), std::string::npos) << list;
    EXPECT_EQ(get(uri(ch, "m3u8")),
              "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(list.size()) +
                  "\r\nContent-Type: application/vnd.apple.mpegurl\r\nCache-Control: no-cache, must-revalidate\r\n"
                  "Pramga: no-cache\r\nConnection: keep-alive\r\n\r\n" + list);
    // The second segment, under a directory: only the last part of the path names it. The first is
    // requested below without a directory.
    std::string name = "/live/9_" + std::to_string(stamps[1]) + ".ts";
    EXPECT_EQ(get(name), "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 376\r\n"
                         "Content-Type: application/octet-stream\r\n"
                         "Connection: keep-alive\r\n\r\n" + std::string(376, 'b'));
    EXPECT_EQ(get("/9_" + std::to_string(stamps[0]) + ".ts").substr(0, 15), "HTTP/1.1 200 OK");  // delay list
    // In turn: an unknown stamp, a channel past 15, a channel that is no number, an empty stamp,
    // an empty channel, trailing characters, and a stamp too large for 64 bits.
    for (std::string bad : {std::string("/9_1.ts"), "/16_" + std::to_string(stamps[1]) + ".ts",
                            std::string("/a_1.ts"), std::string("/9_.ts"), std::string("/_1.ts"),
                            std::string("/9_1x.ts"), std::string("/9_99999999999999999999999.ts")})
        EXPECT_EQ(get(bad).substr(0, 22), "HTTP/1.1 404 Not Found") << bad;

    stream_par& st = g_group[2].stream[1];
    st.http_hls_enable = st.http_hls_fmp4_enable = 1;
    st.venc_bitrate = 800;
    st.venc_width = 640;
    st.venc_height = 360;
    // One entry for each enabled HLS output, TS before fMP4, with the bitrate of 800 turned into
    // 800000 bits per second.
    std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n/s9.m3u8\n"
                         "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n/f9.m3u8\n";
    std::string r = get("/index.m3u8");
    // Switched off before the checks, so that the master playlist no longer lists channel 9
    // afterwards.
    st.http_hls_enable = st.http_hls_fmp4_enable = 0;
    EXPECT_EQ(r.substr(r.size() - master.size()), master);
    EXPECT_NE(r.find("Content-Length: " + std::to_string(master.size()) + "\r\n"), std::string::npos);
}

// ------------------------------------------------------------ JPEG, MJPEG, private

TEST_F(http_stream_test, jpeg_picture_mjpeg_parts_and_private_bytes) {
    const int ch = 10;
    axis::shared_buffer out;
    EXPECT_FALSE(http_jpg_get(ch, out, 5000));
    // Before the first picture: the JPEG header with an empty body.
    EXPECT_EQ(get(uri(ch, "jpg")), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: image/jpeg\r\n"
                                   "Cache-Control: no-cache\r\nServer: Box\r\n\r\n");
    raw_client mj(uri(ch, "mjpg"));
    EXPECT_EQ(mj.read(k_mjpg_header.size()), k_mjpg_header);
    raw_client priv(uri(ch, "priv"));
    // The header announces a length of 0, yet the connection stays open and units follow it; the
    // client therefore reads raw bytes instead of using get().
    const bytes priv_header =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: \r\n\r\n";
    EXPECT_EQ(priv.read(priv_header.size()), priv_header);
    // Two, not three: the single picture fetched above did not make its connection a viewer.
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 2; }));

    // Two marker bytes, seven letters and two marker bytes make the 11 that both Content-Length
    // fields below must show.
    const bytes pic = "\xff\xd8picture\xff\xd9";
    http_jpg_send(ch, uc(pic), pic.size());
    const bytes unit = "private-unit";
    output_links_get().http_private_send(ch, uc(unit), unit.size());  // the hook the private output calls

    bytes part = "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: 11\r\n\r\n" + pic + "\r\n";
    EXPECT_EQ(mj.read(k_mjpg_header.size() + part.size()), k_mjpg_header + part);
    EXPECT_EQ(priv.read(priv_header.size() + unit.size()), priv_header + unit);
    EXPECT_EQ(get(uri(ch, "jpg")), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Type: image/jpeg\r\n"
                                   "Cache-Control: no-cache\r\nServer: Box\r\n\r\n" +
                                       pic);
    ASSERT_TRUE(http_jpg_get(ch, out, 5000));
    EXPECT_EQ(bytes(reinterpret_cast<char*>(out.data()), out.length()), pic);
    // The last argument limits the picture's age in milliseconds: after 20 ms it is too old for a
    // limit of 5, though 5000 accepted it just before.
    usleep(20000);
    EXPECT_FALSE(http_jpg_get(ch, out, 5));
    // Channel 16 lies just past the last one and has to be refused.
    EXPECT_FALSE(http_jpg_get(16, out, 5000));
}

// A viewer that stops reading loses buffers on its own connection; the
// producer and the other viewers of the channel go on undisturbed.
TEST_F(http_stream_test, stalled_viewer_holds_up_nobody) {
    const int ch = 12;
    // The second viewer has a 4096-byte receive buffer and is never read, so its connection soon
    // backs up.
    raw_client reader(uri(ch, "ts")), stalled(uri(ch, "ts"), 1, 4096);
    ASSERT_EQ(reader.read(k_ts_header.size()), k_ts_header);
    ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 2; }));
    const bytes start = ts_packet(0, true, "") + ts_packet(k_pmt, true, "") + video_key(k_video);
    ts(ch, start);
    bytes chunk;
    // Seven packets make 1316 bytes, so 12000 chunks come to 15,792,000 bytes.
    for (int i = 0; i < 7; ++i) chunk += ts_packet(k_video, false, "payload");
    const int chunks = 12000;  // ~16 MB: beyond the stalled socket's buffers and 5000 queued buffers
    const size_t want = k_ts_header.size() + start.size() + chunks * chunk.size();
    // Shared between the reading thread, which advances it, and the sending loop, which paces
    // itself by it. It starts at the header length, which has been read already.
    std::atomic<size_t> got{k_ts_header.size()};
    std::thread reading([&] {
        while (got < want) {
            // The target grows by at most 64 KB a step, to keep `got` fresh for the sender. No
            // progress within 20 seconds ends the loop, so a lost byte fails the comparison below
            // instead of hanging the test.
            size_t now = reader.read(std::min(want, got + 65536), 20000).size();
            if (now == got) break;
            got = now;
        }
    });
    // The counter is global and may already have risen, so only its growth is checked.
    uint64_t dropped0 = g_sys.net_packet_dropped.load();
    for (int i = 0; i < chunks; ++i) {
        ts(ch, chunk);
        // The reader keeps up, however busy the machine: never 2000 chunks
        // behind, well within its queue, while the stalled one falls behind.
        auto behind = [&] { return k_ts_header.size() + start.size() + (i + 1) * chunk.size() > got + 2000 * chunk.size(); };
        // The wait is bounded at about ten seconds per chunk, so a reader that has stopped cannot
        // block the test for good.
        for (int w = 0; w < 2000 && behind(); ++w) usleep(5000);
    }
    reading.join();
    EXPECT_EQ(got.load(), want);
    EXPECT_GT(g_sys.net_packet_dropped.load(), dropped0);  // only the stalled viewer can have dropped
}

// A closed viewer leaves every table; later units find nobody to queue for.
TEST_F(http_stream_test, closed_viewers_leave_every_table) {
    const int ch = 11;
    {
        // One viewer of each continuous kind. The channel must be one that encodes MJPEG, or the
        // picture page would not serve. The end of the block closes all five connections at once.
        raw_client a(uri(ch, "ts")), b(uri(ch, "flv")), c(uri(ch, "mp4")), d(uri(ch, "mjpg")), e(uri(ch, "priv"));
        // A first byte from each shows that its request has been answered.
        for (auto* x : {&a, &b, &c, &d, &e}) x->read(1);
        ASSERT_TRUE(eventually([] { return streams().viewer_entries() == 5; }));
    }
    EXPECT_TRUE(eventually([] { return streams().viewer_entries() == 0; }));
    const bytes chunk = ts_packet(0, true, "") + ts_packet(k_pmt, true, "") + video_key(k_video);
    // Every kind is sent once to a channel without viewers; there is no reply to compare, the
    // calls just have to return normally.
    ts(ch, chunk);
    flv(ch, key_tag(0), 1);
    http_fmp4_send(ch, uc(chunk), chunk.size(), 1);
    http_jpg_send(ch, uc(chunk), chunk.size());
    http_private_send(ch, uc(chunk), chunk.size());
}

// ------------------------------------------------------------ end to end

// Encoded frames pushed the way the pump does, at their own pace, through the
// muxers and splitters into the streams; real players read every kind.
class frame_pump {
public:
    frame_pump() {
        // Fifty frames at 25 per second with a key frame every 25 make two seconds of video, so a
        // player never waits much longer than one second for a place to start.
        video_options h;
        h.width = 160;
        h.height = 96;
        h.frames = 50;
        h.gop = 25;
        h.fps = 25;
        h264_ = make_video_frames(h);
        video_options j = h;
        j.payload_type = 1002;
        j.frames = 3;
        mjpeg_ = make_video_frames(j);
        // The thread comes last because run() uses both frame lists at once.
        thread_ = std::thread([this] { run(); });
    }
    ~frame_pump() {
        // The flag must be set before the join; the thread looks at it for every frame, so it ends
        // within about one frame's time.
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        // A limit of 40 seconds, should the test take too long to stop the pump.
        auto end = next + std::chrono::seconds(40);
        for (uint64_t round = 0; !stop_ && std::chrono::steady_clock::now() < end; ++round) {
            // One pass lasts 50 frames of 40 ms, or 2000000 microseconds. Adding that per round
            // keeps the time stamps rising when the same frames are replayed.
            uint64_t shift = round * 2000000;
            for (size_t i = 0; i < h264_.size() && !stop_; ++i) {
                video_frame& f = h264_[i];
                push_video(0, 96, f.data.data(), f.data.size(), f.frame_type, f.pts + shift);
                // Entries of this type go out at once with the frame that follows: they take no 40
                // ms slot and bring no picture for channel 1.
                if (f.frame_type == 2) continue;
                // The three pictures are used in rotation, each with the time stamp of the video
                // frame beside it.
                video_frame& m = mjpeg_[i % mjpeg_.size()];
                push_video(1, 1002, m.data.data(), m.data.size(), 1, f.pts + shift);
                // The wake-up times are added up from the start rather than counted from now, so
                // time spent pushing does not slow the pace.
                next += std::chrono::milliseconds(40);
                std::this_thread::sleep_until(next);
            }
        }
    }
    std::vector<video_frame> h264_, mjpeg_;
    // Written by the destructor while the pump's thread reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(g_port) + path; }

std::string probe(const std::string& args) {
    // Exit code and stream description are joined into one string, so a single search for "rc=0
    // codec_name=..." checks both. ffprobe gives up after 8 seconds without data (the option
    // counts microseconds), well before the 30-second limit on the whole run.
    std::string out;
    int rc = run_client("ffprobe -v error -rw_timeout 8000000 -show_entries stream=codec_name,width,height "
                        "-of compact=p=0 " + args,
                        &out, 30);
    return "rc=" + std::to_string(rc) + " " + out;
}

uint32_t le32(const std::string& b, size_t at) {
    // Each byte goes through uint8_t first; a plain char of 0x80 or more could be extended with
    // its sign and spoil the higher bytes.
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
// Reads back the PID that ts_packet() splits over two bytes, with the flag bits masked off.
int pid_at(const std::string& b, size_t at) { return ((uint8_t(b[at + 1]) & 0x1f) << 8) | uint8_t(b[at + 2]); }

TEST_F(http_stream_test, players_read_every_kind_of_stream) {
    // Channel 0 carries H.264 through every container and the private format; channel 1 carries
    // MJPEG and serves only the picture pages.
    for (int s = 0; s < 2; ++s) {
        stream_par& st = g_group[0].stream[s];
        st.venc_codec = s == 0 ? 96 : 1002;
        st.venc_width = 160;
        st.venc_height = 96;
        st.venc_bitrate = 300;
        st.venc_ts_muxrate = 0;
        st.http_ts_enable = s == 0;
        st.http_flv_enable = st.http_fmp4_enable = st.http_hls_enable = st.http_hls_fmp4_enable = s == 0;
        st.http_private_enable = s == 0;
        st.http_jpg_enable = st.http_mjpg_enable = s == 1;
    }
    g_group[0].ai_samplerate = 0;
    g_sys.video_only = 1;
    g_sys.hls_splitter_time = 1;
    g_sys.hls_buffer_number = 3;
    // The muxers are set up only now, after the codec, size and output flags above have been
    // stored.
    muxer_manager::get().init(0, 0);
    muxer_manager::get().init(0, 1);
    const std::string h264 = "codec_name=h264|width=160|height=96";
    {
        // These connect before the first frame, so their streams are recorded from the start; they
        // are read only after the players have finished.
        raw_client ts_bytes(uri(0, "ts")), flv_bytes(uri(0, "flv")), priv_bytes(uri(0, "priv"));
        std::string ts_out, flv_out, fmp4_out, mjpg_out;
        std::vector<std::thread> players;
        players.emplace_back([&] { ts_out = probe(url(uri(0, "ts"))); });
        players.emplace_back([&] { flv_out = probe(url(uri(0, "flv"))); });
        players.emplace_back([&] { fmp4_out = probe(url(uri(0, "mp4"))); });
        players.emplace_back([&] { mjpg_out = probe("-f mpjpeg " + url(uri(1, "mjpg"))); });
        // Gives the players time to connect before the first frame; one that comes later would
        // begin at a following key frame.
        usleep(300000);
        frame_pump pump;
        // Only the players end here. The pump goes on to the end of the block, as the HLS and
        // picture checks below need live data.
        for (auto& t : players) t.join();
        EXPECT_NE(ts_out.find("rc=0 " + h264), std::string::npos) << ts_out;
        EXPECT_NE(flv_out.find("rc=0 " + h264), std::string::npos) << flv_out;
        EXPECT_NE(fmp4_out.find("rc=0 " + h264), std::string::npos) << fmp4_out;
        EXPECT_NE(mjpg_out.find("rc=0 codec_name=mjpeg|width=160|height=96"), std::string::npos) << mjpg_out;

        // The first TS bytes of a late joiner: PAT, PMT, then the key frame's PES.
        const std::string& t = ts_bytes.read(k_ts_header.size() + 40 * 188);
        ASSERT_GE(t.size(), k_ts_header.size() + 40 * 188);
        size_t o = k_ts_header.size();
        EXPECT_EQ(t.substr(0, o), k_ts_header);
        EXPECT_EQ(pid_at(t, o), 0);
        EXPECT_EQ(pid_at(t, o + 188), k_pmt);
        EXPECT_EQ(pid_at(t, o + 376), k_video);
        EXPECT_TRUE(uint8_t(t[o + 377]) & 0x40) << "PES start";
        // The scan begins behind the two tables, over the remaining 38 packets; 0 means that the
        // key frame's PES starts in the very first of them.
        EXPECT_EQ(ts_find_keyframe_offset(reinterpret_cast<const unsigned char*>(t.data() + o + 376), 38 * 188,
                                          k_video, 96),
                  0);
        // FLV: the file header, then the metadata and the sequence header.
        const std::string& f = flv_bytes.read(k_flv_header.size() + 13 + 11);
        ASSERT_GE(f.size(), k_flv_header.size() + 24);
        EXPECT_EQ(f.substr(k_flv_header.size(), 3), "FLV");
        // Behind the 13 bytes of file header comes the first tag, and type 18 is the metadata.
        EXPECT_EQ(f[k_flv_header.size() + 13], 18);
        // Private format: whole units behind their 16-byte headers.
        const std::string ph =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: \r\n\r\n";
        const std::string& p = priv_bytes.read(ph.size() + 16);
        ASSERT_GE(p.size(), ph.size() + 16);
        EXPECT_EQ(p.substr(0, ph.size()), ph);
        // The first four bytes hold the unit's length, its own 16-byte header included, so the
        // next unit starts at exactly this distance.
        uint32_t unit = le32(p, ph.size());
        // `p` refers to the client's own buffer, so this read also makes the next unit's header
        // visible through it.
        EXPECT_EQ(priv_bytes.read(ph.size() + unit + 16).size() >= ph.size() + unit + 16, true);
        EXPECT_EQ(p[ph.size() + 4], 1);    // version
        EXPECT_EQ(p[ph.size() + 5], 100);  // H.264
        EXPECT_EQ(le32(p, ph.size() + unit) >= 16, true) << "the next unit's header follows";

        // HLS once the playlist holds segments, read while they are still held.
        ASSERT_TRUE(eventually([] { return streams().hls(0).list_size() >= 2; }, 15000));
        EXPECT_NE(probe(url(uri(0, "m3u8"))).find("rc=0 " + h264), std::string::npos);
        // The fMP4 playlist is a file, so the test waits until it can be read before asking the
        // server for it.
        ASSERT_TRUE(eventually([] { return access((fmp4_dir() + "f0.m3u8").c_str(), R_OK) == 0; }, 15000));
        std::string fm = probe(url("/f0.m3u8"));
        EXPECT_NE(fm.find("rc=0 " + h264), std::string::npos) << fm;
        std::string master = probe(url("/index.m3u8"));
        // Both variants of the master playlist.
        EXPECT_EQ(master.find("rc=0 "), 0u) << master;
        // Two variants mean that the description appears twice: the first and the last match must
        // be at different places.
        EXPECT_NE(master.find(h264), master.rfind(h264)) << master;

        // One JPEG picture, decodable.
        std::string jpg_file = tmp_dir() + "snap.jpg";
        std::string out;
        EXPECT_EQ(run_client("curl -s -m 5 -o '" + jpg_file + "' " + url(uri(1, "jpg")), &out, 10), 0) << out;
        EXPECT_NE(probe(jpg_file).find("rc=0 codec_name=mjpeg|width=160|height=96"), std::string::npos);
    }
    // The end of the block has already stopped the pump and closed the raw viewers, so no frame is
    // pushed while the muxers are taken down.
    muxer_manager::get().uninit(0, 0);
    muxer_manager::get().uninit(0, 1);
    g_sys.video_only = 0;
}

} // namespace
