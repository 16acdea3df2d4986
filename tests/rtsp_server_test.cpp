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

#include <atomic>
#include <string>
#include <thread>

#include "box_process.h"
#include "config.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "rtsp_manager.h"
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
        ASSERT_TRUE(wait_for_tcp_port(g_port, 3000));
        muxer_manager::get().init(0, 0);
        video_options vo;
        vo.frames = 30;
        vo.gop = 15;
        vo.fps = 30;
        frames_ = make_video_frames(vo);
    }
    static void TearDownTestSuite() {
        muxer_manager::get().uninit(0, 0);
        rtsp_kick_all();
    }
    void SetUp() override {
        g_sys.httpts_password_enable = 0;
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

    g_sys.httpts_password_enable = 1;
    g_sys.http_no_auth = 0;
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
        if (i == 0) EXPECT_TRUE(rtp_starts_key_frame(pkt, static_cast<int>(n), 96)) << "packet " << i;
        EXPECT_EQ(pkt[1] & 0x7F, 96);
        c.in.erase(0, 4 + n);
    }
    c.send_text("TEARDOWN " + url() + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
}

} // namespace
