// The RTSP server on a loopback port with the real packetisers behind it:
// H.264 frames pushed into the muxer fan-out reach ffmpeg over interleaved
// TCP and over UDP, the first interleaved packet starts a key frame, and the
// login works for a real client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "muxer_sinks.h"
#include "rtsp_manager.h"
#include "settings_rows.h"
#include "ssxxx_comm_sys.h"
#include "udp_receiver.h"
#include "url_to_sdp.h"

namespace {

int g_port = 0;

// One client socket speaking raw RTSP.
struct raw_client {
    int fd = -1;
    std::string in;
    explicit raw_client(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~raw_client() {
        if (fd >= 0) close(fd);
    }
    void send_text(const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
    // Reads until `n` bytes are buffered or `ms` pass.
    bool fill(size_t n, int ms = 5000) {
        char buf[65536];
        while (in.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r <= 0) return false;
            in.append(buf, static_cast<size_t>(r));
        }
        return true;
    }
    // One reply through its blank line (bodies are read by the caller).
    std::string reply(int ms = 5000) {
        for (;;) {
            size_t e = in.find("\r\n\r\n");
            if (e != std::string::npos) {
                std::string r = in.substr(0, e + 4);
                in.erase(0, e + 4);
                return r;
            }
            if (!fill(in.size() + 1, ms)) return in;
        }
    }
};

class rtsp_server_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        g_port = free_tcp_port();
        g_sys.rtsp_port1 = static_cast<uint32_t>(g_port);
        g_sys.rtsp_port1_enable = 1;
        g_sys.rtsp_port2_enable = 0;
        g_sys.rtsp_default_stream = -1;
        g_sys.ts_over_rtsp = 0;
        g_sys.audio_only = 0;
        g_sys.rtp_multicast = 0;
        g_sys.net_packet_drop_threshold = 5000;  // the configured default
        for (auto& g : g_group) {
            g.ai_samplerate = 0;
            g.aenc_input = 0;
            for (auto& s : g.stream) s.rtsp_enable = 0;
        }
        stream_par& st = g_group[0].stream[0];
        st.rtsp_enable = 1;
        st.rtsp_uri = "/live";
        st.venc_codec = 96;
        st.venc_width = 160;
        st.venc_height = 96;
        st.venc_framerate = 30;
        st.venc_bitrate = 500;
        sdp_manager_clear();
        ASSERT_EQ(start_rtsp_manager(), 0);
        ASSERT_TRUE(wait_for_tcp_port(g_port, 60000));
        muxer_manager::get().init(0, 0);
        video_options vo;
        vo.frames = 30;
        vo.gop = 15;
        vo.fps = 30;
        frames_ = make_video_frames(vo);
    }
    static void TearDownTestSuite() {
        muxer_manager::get().uninit(0, 0);
        // Ends the service's threads before the process's statics go.
        stop_rtsp_manager();
    }
    void SetUp() override {
        // The server's threads read the login settings: stored as the settings pages store them.
        store_number(field_ref(g_sys.httpts_password_enable), 0);
        running_ = true;
        feeder_ = std::thread([] {
            uint64_t base = 0;
            while (running_) {
                for (auto& f : frames_) {
                    if (!running_) break;
                    push_h26x_to_muxer(0, 96, f.data.data(), f.data.size(), f.frame_type, f.pts + base);
                    usleep(f.frame_type == 2 ? 0 : 33000);
                }
                base += 1000000;
            }
        });
        // The packetiser hands its SDP over at its first parameter sets: a
        // DESCRIBE before that would describe no media.
        for (int i = 0; i < 500 && chn_to_sdp(0).find("m=video") == std::string::npos; ++i) usleep(10000);
    }
    void TearDown() override {
        running_ = false;
        feeder_.join();
    }
    static std::string url(const std::string& userinfo = "") {
        return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(g_port) + "/live";
    }
    static std::vector<video_frame> frames_;
    static std::atomic<bool> running_;
    std::thread feeder_;
};
std::vector<video_frame> rtsp_server_test::frames_;
std::atomic<bool> rtsp_server_test::running_{false};

TEST_F(rtsp_server_test, ffmpeg_decodes_over_tcp_and_udp) {
    for (const char* transport : {"tcp", "udp"}) {
        std::string out;
        // -xerror: a decode error (a start in the middle of a picture) fails the run.
        int status = run_client(std::string("ffmpeg -nostdin -v error -xerror -rtsp_transport ") + transport +
                                    " -i " + url() + " -frames:v 20 -f framecrc -",
                                &out, 40);
        EXPECT_EQ(status, 0) << transport << "\n" << out;
        size_t frames = 0;
        for (size_t p = out.find("\n0,"); p != std::string::npos; p = out.find("\n0,", p + 1)) ++frames;
        EXPECT_GE(frames, 19u) << transport << "\n" << out;
    }
}

TEST_F(rtsp_server_test, ffprobe_sees_the_stream_and_logs_in) {
    std::string out;
    int status = run_client("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name,width,height -of "
                            "compact " + url(), &out, 30);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264|width=160|height=96"), std::string::npos) << out;

    store_number(field_ref(g_sys.httpts_password_enable), 1);
    store_number(field_ref(g_sys.http_no_auth), 0);
    g_sys.html_username = "admin";
    g_sys.html_password = "pa ss";
    out.clear();
    status = run_client("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of compact " +
                        url("admin:pa%20ss@"), &out, 30);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    out.clear();
    status = run_client("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of compact " +
                        url("admin:wrong@"), &out, 30);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("401"), std::string::npos) << out;
}

TEST_F(rtsp_server_test, first_interleaved_packet_starts_a_key_frame) {
    raw_client c(g_port);
    ASSERT_GE(c.fd, 0);
    c.send_text("DESCRIBE " + url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    std::string head = c.reply();
    ASSERT_EQ(head.compare(0, 15, "RTSP/1.0 200 OK"), 0) << head;
    size_t cl = head.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    size_t len = std::stoul(head.substr(cl + 16));
    ASSERT_TRUE(c.fill(len)) << head << "[" << c.in << "]";
    std::string sdp = c.in.substr(0, len);
    c.in.erase(0, len);
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=control:track0\r\n"), std::string::npos) << sdp;

    c.send_text("SETUP " + url() + "/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n");
    std::string setup = c.reply();
    ASSERT_EQ(setup.compare(0, 35, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: "), 0) << setup;
    std::string tail = "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n";
    ASSERT_GT(setup.size(), 35 + tail.size());
    EXPECT_EQ(setup.substr(setup.size() - tail.size()), tail);
    std::string session = setup.substr(35, setup.size() - 35 - tail.size());

    c.send_text("PLAY " + url() + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(c.fill(4));
        ASSERT_EQ(c.in[0], '$');
        EXPECT_EQ(c.in[1], 6) << "video RTP on the client's channel, no RTCP";
        size_t n = (static_cast<unsigned char>(c.in[2]) << 8) | static_cast<unsigned char>(c.in[3]);
        ASSERT_TRUE(c.fill(4 + n));
        const unsigned char* pkt = reinterpret_cast<const unsigned char*>(c.in.data()) + 4;
        if (i == 0) {
            EXPECT_TRUE(rtp_starts_key_frame(pkt, static_cast<int>(n), 96)) << "packet " << i;
        }
        EXPECT_EQ(pkt[1] & 0x7F, 96);
        c.in.erase(0, 4 + n);
    }
    c.send_text("TEARDOWN " + url() + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
}

// Delivery rules of one channel, with packets pushed by hand: a TCP viewer of
// the audio track only and a UDP viewer of the video track.
TEST_F(rtsp_server_test, audio_waits_for_the_first_key_frame_and_rtcp_reaches_udp_only) {
    stream_par& st = g_group[1].stream[1];  // channel 5
    store_number(field_ref(st.rtsp_enable), 1); // the server's thread reads it
    st.rtsp_uri = "/five";
    st.venc_codec = 96;
    std::string five = "rtsp://127.0.0.1:" + std::to_string(g_port) + "/five";

    int udp[2];
    int udp_port = 0;
    for (int base = 42000; base < 42400 && udp_port == 0; base += 2) {
        udp[0] = socket(AF_INET, SOCK_DGRAM, 0);
        udp[1] = socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = true;
        for (int k = 0; k < 2; ++k) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(base + k));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ok && bind(udp[k], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        }
        if (ok) {
            udp_port = base;
        } else {
            close(udp[0]);
            close(udp[1]);
        }
    }
    ASSERT_NE(udp_port, 0);

    raw_client a(g_port), b(g_port);
    auto start = [&](raw_client& c, const std::string& track, const std::string& transport) {
        c.send_text("DESCRIBE " + five + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        std::string head = c.reply();
        size_t len = std::stoul(head.substr(head.find("Content-Length: ") + 16));
        ASSERT_TRUE(c.fill(len));
        c.in.erase(0, len);
        c.send_text("SETUP " + five + "/" + track + " RTSP/1.0\r\nCSeq: 2\r\nSession: 9\r\nTransport: " + transport +
                    "\r\n\r\n");
        EXPECT_EQ(c.reply().compare(0, 15, "RTSP/1.0 200 OK"), 0);
        c.send_text("PLAY " + five + " RTSP/1.0\r\nCSeq: 3\r\nSession: 9\r\n\r\n");
        EXPECT_EQ(c.reply(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 9\r\n\r\n");
    };
    start(a, "track1", "RTP/AVP/TCP;unicast;interleaved=2-3");
    start(b, "track0", "RTP/AVP;unicast;client_port=" + std::to_string(udp_port) + "-" + std::to_string(udp_port + 1));
    std::set<rtpid> users;
    for (int i = 0; i < 200 && users.size() < 2; ++i) {
        users.clear();
        get_rtsp_users(5, users);
        usleep(5000);
    }
    ASSERT_EQ(users.size(), 2u);

    auto pkt = [](unsigned char type, unsigned char first) {
        std::vector<unsigned char> p = {0x80, type, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, first, 0xAB};
        return p;
    };
    auto push = [](bool video, std::vector<unsigned char> p) {
        push_rtp_to_rtsp(5, video, p.data(), static_cast<int>(p.size()));
    };
    push(false, pkt(97, 0x11));  // audio before any key frame: nobody
    push(true, pkt(200, 0x22));  // sender report: the waiting UDP viewer only
    push(true, pkt(96, 0x41));   // P slice: nobody waits for it
    push(true, pkt(96, 0x65));   // IDR: both start; only b has video
    push(false, pkt(97, 0x12));  // audio: a, interleaved on 2
    push(false, pkt(201, 0x33)); // audio RTCP: never over TCP

    auto datagrams = [](int fd) {
        std::vector<std::string> got;
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 300) > 0) {
            ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r <= 0) break;
            got.emplace_back(buf, static_cast<size_t>(r));
        }
        return got;
    };
    auto rtp_data = datagrams(udp[0]);
    auto rtcp_data = datagrams(udp[1]);
    ASSERT_EQ(rtp_data.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(rtp_data[0][12]), 0x65);
    ASSERT_EQ(rtcp_data.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(rtcp_data[0][1]), 200);

    ASSERT_TRUE(a.fill(4 + 14));
    EXPECT_EQ(a.in.substr(0, 4), std::string("$\x02\x00\x0e", 4));
    EXPECT_EQ(static_cast<unsigned char>(a.in[4 + 12]), 0x12);
    a.in.erase(0, 18);
    EXPECT_FALSE(a.fill(1, 300)) << "nothing else reaches the TCP viewer";

    // Packets of a packetiser whose frame end is told go out together at
    // that end; a packet from elsewhere lets what was gathered go first.
    auto gathered = [](bool video, std::vector<unsigned char> p) {
        muxer_sinks_get().rtp(5, video, p.data(), static_cast<int>(p.size()));
    };
    gathered(false, pkt(97, 0x13));
    gathered(false, pkt(97, 0x14));
    EXPECT_FALSE(a.fill(1, 300)) << "held until the frame ends";
    push(false, pkt(97, 0x15));
    gathered(false, pkt(97, 0x16));
    muxer_sinks_get().rtp_end(5, 0);
    ASSERT_TRUE(a.fill(4 * 18));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.in.substr(i * 18, 4), std::string("$\x02\x00\x0e", 4));
        EXPECT_EQ(static_cast<unsigned char>(a.in[i * 18 + 4 + 12]), 0x13 + i);
    }
    a.in.erase(0, 4 * 18);
    EXPECT_FALSE(a.fill(1, 300));

    close(udp[0]);
    close(udp[1]);
    store_number(field_ref(st.rtsp_enable), 0);
}

// Two packetisers as the muxer libraries run them, by hand: video sends a
// frame at once, audio a frame when the next comes, and both date their
// sender reports by nothing box knows. A UDP viewer of both tracks gets
// reports that put each track on the capture clock: the same capture time
// is the same wall-clock time by either report, within 20 ms, and that of
// the capture. Its sound begins with what was captured with its first
// picture.
TEST_F(rtsp_server_test, sender_reports_of_both_tracks_follow_the_capture_clock) {
    const int ch = 6; // group 1, stream 2
    stream_par& st = g_group[1].stream[2];
    store_number(field_ref(st.rtsp_enable), 1);
    st.rtsp_uri = "/six";
    st.venc_codec = 96;
    const std::string six = "rtsp://127.0.0.1:" + std::to_string(g_port) + "/six";
    udp_receiver ports[4]; // video RTP, RTCP, audio RTP, RTCP
    raw_client c(g_port);
    c.send_text("DESCRIBE " + six + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    std::string head = c.reply();
    ASSERT_TRUE(c.fill(std::stoul(head.substr(head.find("Content-Length: ") + 16))));
    for (int t = 0; t < 2; ++t) {
        c.send_text("SETUP " + six + "/track" + std::to_string(t) +
                    " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                    std::to_string(ports[2 * t].port) + "-" + std::to_string(ports[2 * t + 1].port) + "\r\n\r\n");
        c.in.clear();
        EXPECT_EQ(c.reply().compare(0, 15, "RTSP/1.0 200 OK"), 0);
    }
    c.send_text("PLAY " + six + " RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_EQ(c.reply().compare(0, 15, "RTSP/1.0 200 OK"), 0);
    std::set<rtpid> users;
    for (int i = 0; i < 200 && users.empty(); ++i, usleep(5000)) get_rtsp_users(ch, users);
    ASSERT_EQ(users.size(), 1u);

    auto rtp = [](unsigned char type, uint32_t ts, unsigned char first) {
        return std::vector<unsigned char>{
            0x80, type, 0,     1,   uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0, 0,
            0,    1,    first, 0xAB};
    };
    // A report as the packetiser dates it: NTP and RTP times of its own.
    const std::vector<unsigned char> report = {0x80, 200, 0, 6, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef, 0, 0,
                                               0,    0,   9, 9, 9, 9, 0, 0, 0,    5,    0,    0,    1, 0};
    const muxer_sinks& sink = muxer_sinks_get();
    auto packet = [&](bool video, std::vector<unsigned char> p) {
        sink.rtp(ch, video, p.data(), static_cast<int>(p.size()));
        sink.rtp_end(ch, video);
    };
    const uint64_t t0 = platform_capture_now();
    const uint32_t vbase = 77777, abase = 4000000000u;
    sink.rtp_start(ch, 1, 0);
    sink.rtp_start(ch, 0, 0);
    // Audio every 21333 us from t0, sent with the next frame; a key frame
    // 100 ms in, then pictures every 33333 us.
    uint64_t next_audio = t0, next_video = t0 + 100000;
    uint32_t audio_frames = 0;
    const uint64_t key = next_video;
    while (next_video < t0 + 400000) {
        if (next_audio <= next_video) {
            sink.rtp_start(ch, 0, next_audio);
            if (audio_frames > 0) packet(false, rtp(97, abase + (audio_frames - 1) * 1024, 0x11));
            ++audio_frames;
            next_audio += 21333;
        } else {
            const uint32_t f = uint32_t((next_video - key) / 33333);
            sink.rtp_start(ch, 1, next_video);
            packet(true, rtp(96, vbase + f * 3000, f == 0 ? 0x65 : 0x41));
            next_video += 33333;
        }
    }
    packet(true, report);
    packet(false, report);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const int64_t wall_minus_capture = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - int64_t(platform_capture_now());
    // The wall-clock time of capture time `at` by a track's report.
    auto wall_of = [](const std::string& r, uint32_t rtp_at, int rate) {
        auto be = [&](size_t i) {
            const auto* p = reinterpret_cast<const unsigned char*>(r.data() + i);
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        };
        const int64_t ntp = (int64_t(be(8)) - 2208988800LL) * 1000000 + int64_t((uint64_t(be(12)) * 1000000) >> 32);
        return ntp + int64_t(int32_t(rtp_at - be(16))) * 1000000 / rate;
    };
    auto video_reports = ports[1].read(1, 2000), audio_reports = ports[3].read(1, 2000);
    ASSERT_EQ(video_reports.size(), 1u);
    ASSERT_EQ(audio_reports.size(), 1u);
    const uint64_t at = t0 + 250000;
    const int64_t by_video = wall_of(video_reports[0], vbase + uint32_t((at - key) * 9 / 100), 90000);
    const int64_t by_audio = wall_of(audio_reports[0], abase + uint32_t((at - t0) * 48 / 1000), 48000);
    EXPECT_LE(std::llabs(by_video - by_audio), 20000) << "the tracks' reports disagree";
    EXPECT_LE(std::llabs(by_video - (int64_t(at) + wall_minus_capture)), 20000) << "not the capture's time";

    // The audio the viewer got begins with the frame captured at the key
    // frame or after.
    const auto audio = ports[2].read(SIZE_MAX, 300);
    ASSERT_FALSE(audio.empty());
    const auto* first = reinterpret_cast<const unsigned char*>(audio[0].data());
    const uint32_t first_ts =
        (uint32_t(first[4]) << 24) | (uint32_t(first[5]) << 16) | (uint32_t(first[6]) << 8) | first[7];
    EXPECT_EQ(first_ts, abase + uint32_t((key - t0 + 21332) / 21333) * 1024);
    store_number(field_ref(st.rtsp_enable), 0);
}

} // namespace
