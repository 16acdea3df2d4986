// Multicast delivery of the RTSP server, inside the test sandbox's private
// network namespace (loopback gets a multicast route there): ffmpeg decodes
// the group's stream, and the group senders stop with the last viewer, also
// when the stream's mode changed while it watched; a viewer of a group that
// moved leaving keeps the new group running; a stream with every transport
// serves a multicast viewer from the group too.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "box_process.h"
#include "config.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "rtsp_manager.h"
#include "script_peer.h"

namespace {

TEST(rtsp_multicast_system, ffmpeg_decodes_the_group_and_the_senders_stop_after_it) {
    std::string why, out;
    if (!sandbox_loopback_multicast(why)) GTEST_SKIP() << "needs the private network namespace: " << why;

    test_box_root();
    int port = free_tcp_port();
    g_sys.rtsp_port1 = static_cast<uint32_t>(port);
    g_sys.rtsp_port1_enable = 1;
    g_sys.rtsp_port2_enable = 0;
    g_sys.net_packet_drop_threshold = 5000;
    g_sys.udp_ttl = 1;
    for (auto& g : g_group) {
        g.ai_samplerate = 0;
        for (auto& s : g.stream) s.rtsp_enable = 0;
    }
    stream_par& st = g_group[0].stream[0];
    st.rtsp_enable = 2;
    st.rtsp_uri = "/mc";
    st.rtsp_multicast_ip = "239.10.0.1";
    st.rtsp_multicast_port = 15400;
    st.venc_codec = 96;
    st.venc_width = 160;
    st.venc_height = 96;
    st.venc_framerate = 30;
    st.venc_bitrate = 500;
    ASSERT_EQ(start_rtsp_manager(), 0);
    ASSERT_TRUE(wait_for_tcp_port(port, 60000));
    muxer_manager::get().init(0, 0);

    video_options vo;
    vo.frames = 30;
    vo.gop = 15;
    vo.fps = 30;
    auto frames = make_video_frames(vo);
    std::atomic<bool> running{true};
    std::thread feeder([&] {
        uint64_t base = 0;
        while (running) {
            for (auto& f : frames) {
                if (!running) break;
                push_h26x_to_muxer(0, 96, f.data.data(), f.data.size(), f.frame_type, f.pts + base);
                usleep(f.frame_type == 2 ? 0 : 33000);
            }
            base += 1000000;
        }
    });

    out.clear();
    int status = run_client("ffmpeg -nostdin -v error -rtsp_transport udp_multicast -i rtsp://127.0.0.1:" +
                                std::to_string(port) + "/mc -frames:v 20 -f framecrc -",
                            &out, 40);
    EXPECT_EQ(status, 0) << out;
    size_t n = 0;
    for (size_t p = out.find("\n0,"); p != std::string::npos; p = out.find("\n0,", p + 1)) ++n;
    EXPECT_GE(n, 19u) << out;

    // ffmpeg's connection is gone: its user is released and the senders stop.
    bool stopped = false;
    for (int i = 0; i < 100 && !stopped; ++i) {
        stopped = !rtsp_multicast::get().started(0);
        if (!stopped) usleep(20000);
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(rtsp_multicast::get().users(0), 0);

    // A viewer whose stream leaves multicast-only mode while it watches still
    // gives its user back when it goes: the senders stop, and the next
    // viewer of the group starts them afresh.
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/mc";
    // A viewer of the group by hand: DESCRIBE, SETUP multicast, PLAY.
    auto play = [&](int& fd) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); // not inherited by the ffmpeg viewer
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        int cseq = 1;
        for (const std::string& request : {"DESCRIBE " + url + " RTSP/1.0\r\n",
                                           "SETUP " + url + "/track0 RTSP/1.0\r\nTransport: RTP/AVP;multicast\r\n",
                                           "PLAY " + url + " RTSP/1.0\r\n"}) {
            const std::string r = request + "CSeq: " + std::to_string(cseq++) + "\r\n\r\n";
            ASSERT_EQ(send(fd, r.data(), r.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.size()));
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 5000), 0) << request;
            char buf[4096];
            ASSERT_GT(recv(fd, buf, sizeof(buf), 0), 0) << request;
        }
    };
    int fd = -1;
    play(fd);
    if (HasFatalFailure()) return;
    // The reply to PLAY goes out before the session is listed.
    for (int i = 0; i < 250 && !rtsp_multicast::get().started(0); ++i) usleep(20000);
    ASSERT_TRUE(rtsp_multicast::get().started(0));
    EXPECT_EQ(rtsp_multicast::get().users(0), 1);
    __atomic_store_n(&st.rtsp_enable, 1u, __ATOMIC_SEQ_CST);
    close(fd);
    stopped = false;
    for (int i = 0; i < 250 && !stopped; ++i) {
        stopped = !rtsp_multicast::get().started(0) && rtsp_user_size() == 0;
        if (!stopped) usleep(20000);
    }
    EXPECT_TRUE(stopped) << "the senders outlived their last viewer";
    EXPECT_EQ(rtsp_multicast::get().users(0), 0);
    __atomic_store_n(&st.rtsp_enable, 2u, __ATOMIC_SEQ_CST);

    // The group moves while a viewer watches the old one: a new viewer
    // plays the new group, and the old viewer leaving does not stop it.
    play(fd);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 250 && rtsp_multicast::get().users(0) != 1; ++i) usleep(20000);
    st.rtsp_multicast_ip = "239.10.0.2";
    script_peer newer({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "udp_multicast", "-i", url,
                       "-frames:v", "150", "-f", "framecrc", "-"});
    EXPECT_TRUE(wait_until([] { return rtsp_multicast::get().users(0) == 2; }, 20000));
    close(fd);
    EXPECT_TRUE(wait_until([] { return rtsp_user_size() == 1; }, 5000));
    EXPECT_TRUE(rtsp_multicast::get().started(0)) << "the old viewer stopped the new group";
    EXPECT_TRUE(wait_until([&] { return newer.count(", 0x") >= 140; }, 30000)) << newer.output();
    newer.stop();
    st.rtsp_multicast_ip = "239.10.0.1";
    EXPECT_TRUE(wait_until([] { return !rtsp_multicast::get().started(0); }, 5000));

    // A stream that allows every transport serves a viewer that asks for
    // multicast from the group too, and stops it when the viewer goes.
    __atomic_store_n(&st.rtsp_enable, 1u, __ATOMIC_SEQ_CST);
    out.clear();
    status = run_client(
        "ffmpeg -nostdin -v error -rtsp_transport udp_multicast -i " + url + " -frames:v 20 -f framecrc -", &out, 40);
    EXPECT_EQ(status, 0) << out;
    n = 0;
    for (size_t p = out.find("\n0,"); p != std::string::npos; p = out.find("\n0,", p + 1)) ++n;
    EXPECT_GE(n, 19u) << out;
    EXPECT_TRUE(wait_until([] { return !rtsp_multicast::get().started(0) && rtsp_user_size() == 0; }, 5000));
    EXPECT_EQ(rtsp_multicast::get().users(0), 0);
    __atomic_store_n(&st.rtsp_enable, 2u, __ATOMIC_SEQ_CST);

    running = false;
    feeder.join();
    muxer_manager::get().uninit(0, 0);
    stop_rtsp_manager();
}

} // namespace
