// Peer-to-peer output over websocket signalling: refusals, status, events,
// and a real aiortc viewer reached through the python signalling server,
// fed by the fan-out and the channel's "p2p_ws" thread.
#include "webrtc_p2p_ws_muxer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "script_peer.h"
#include "webrtc/webrtc_api.h"
#include "webrtc/webrtc_lib.h"

namespace {

signaling_event event(int type, const char* viewer = nullptr, const char* message = nullptr) {
    return signaling_event{type, viewer, 0, message};
}

// Starts the python signalling server with an aiortc viewer on a free port
// (it ends after `frames` decoded frames) and points stream `st` at it.
std::unique_ptr<script_peer> viewer_for(stream_par& st, const char* uuid, const char* frames) {
    std::string why;
    EXPECT_TRUE(sandbox_add_loopback_address("127.0.0.2", why)) << why;
    const int port = free_tcp_port();
    auto server = std::make_unique<script_peer>(std::vector<std::string>{
        system_python(), support_script("aiortc_viewer.py"), "ws", std::to_string(port), "w5-t0ken", frames});
    EXPECT_TRUE(server->wait_for("listening", 60000)) << server->output();
    st.webrtc_p2p_ws_enable = 1;
    st.webrtc_p2p_ws_url = "ws://127.0.0.1:" + std::to_string(port) + "/signal";
    st.webrtc_p2p_ws_uuid = uuid;
    st.webrtc_p2p_ws_auth_token = "w5-t0ken";
    st.venc_codec = 96;
    st.venc_width = 160;
    st.venc_height = 96;
    return server;
}

} // namespace

TEST(WebrtcP2pWsMuxer, RefusesBadOpensAndSendsNothingBeforeViewers) {
    capture_log();
    webrtc_media_params media;
    webrtc_p2p_ws_muxer m;
    EXPECT_EQ(m.open(5, "", "04648418-5aba-0000-b7a2-7b0987e08972", "", media, 4), -1);
    EXPECT_EQ(m.open(5, "ws://127.0.0.1:1/s", "", "", media, 4), -1);
    EXPECT_EQ(count_captured("P2P_WS[5] ws_url or uuid is empty"), 2u);
    // Nothing listens on port 1: the library keeps trying in the background.
    ASSERT_EQ(m.open(5, "ws://127.0.0.1:1/s", "04648418-5aba-0000-b7a2-7b0987e08972", "tok", media, 4), 0);
    EXPECT_EQ(m.open(5, "ws://127.0.0.1:1/s", "x", "", media, 4), -1);
    EXPECT_EQ(count_captured("P2P_WS[5] already opened"), 1u);
    EXPECT_EQ(get_p2p_ws_muxer(5), &m);
    EXPECT_EQ(get_p2p_ws_status(5), -1);
    const unsigned char key[] = {0, 0, 0, 1, 0x65, 1};
    const unsigned char opus[] = {0xfc, 0xff, 0xfe};
    EXPECT_EQ(m.send_video(96, key, sizeof key, 1, 0), 0); // not registered
    auto registered = event(2);
    m.on_signaling_event(&registered);
    EXPECT_EQ(get_p2p_ws_status(5), 0);
    EXPECT_EQ(m.send_video(96, key, sizeof key, 1, 0), 0); // no viewers
    EXPECT_EQ(m.send_audio(opus, sizeof opus, 0), 0);
    EXPECT_EQ(count_captured("got first I-frame"), 0u);
    auto lost = event(1, nullptr, nullptr);
    m.on_signaling_event(&lost);
    EXPECT_EQ(count_captured("P2P_WS[5] WebSocket disconnected: (unknown)"), 1u);
    EXPECT_EQ(get_p2p_ws_status(5), -1);
    auto unknown = event(42);
    m.on_signaling_event(&unknown);
    EXPECT_EQ(count_captured("P2P_WS[5] unknown event type: 42"), 1u);
    m.close();
    EXPECT_EQ(get_p2p_ws_muxer(5), nullptr);
    EXPECT_EQ(m.send_video(96, key, sizeof key, 1, 0), -1);
    EXPECT_EQ(get_p2p_ws_status(16), -1);
    EXPECT_EQ(get_p2p_ws_status(-1), -1);
    for (auto& line : captured_lines()) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

TEST(WebrtcP2pWsMuxer, EmptyUrlStaysEmptyInTheManager) {
    capture_log();
    stream_par& st = g_group[2].stream[2];
    st.webrtc_p2p_ws_enable = 1;
    st.webrtc_p2p_ws_url = "";
    st.webrtc_p2p_ws_uuid = "04648418-5aba-0000-b7a2-7b0987e08972";
    muxer_manager::get().init(2, 2);
    // The output's thread opens it.
    EXPECT_TRUE(wait_until([] { return count_captured("P2P_WS[10] ws_url or uuid is empty") == 1; }, 5000));
    muxer_manager::get().uninit(2, 2);
    st.webrtc_p2p_ws_enable = 0;
}

TEST(WebrtcP2pWsMuxer, ViewerThroughSignallingServerGetsVideo) {
    capture_log();
    stream_par& st = g_group[1].stream[3]; // channel 7
    auto peer = viewer_for(st, "04648418-5aba-0000-b7a2-7b0987e08972", "30");
    ASSERT_FALSE(HasFailure());
    script_peer& server = *peer;
    muxer_manager::get().init(1, 3);
    ASSERT_TRUE(server.wait_for("answered", 60000)) << server.output();
    video_options o;
    o.frames = 50;
    o.gop = 25;
    auto frames = make_video_frames(o);
    uint64_t pts = 0;
    // From the middle of a GOP, as the pump would be when the viewer comes;
    // at the frame rate until the viewer has seen enough (a busy machine may
    // take a while to connect it).
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 10; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(90) && server.count("left") == 0;
         ++i) {
        const video_frame& f = frames[i % frames.size()];
        push_h26x_to_muxer(7, 96, const_cast<uint8_t*>(f.data.data()), f.data.size(), f.frame_type, pts);
        if (f.frame_type != 2) {
            pts += 40000;
            usleep(40000);
        }
    }
    EXPECT_TRUE(server.wait_for("left", 30000)) << server.output();
    EXPECT_TRUE(server.wait_for("decoded 30", 0)) << server.output();
    EXPECT_TRUE(wait_until([] { return count_captured("P2P_WS[7] viewer left: v1, remaining: 0") == 1; }, 30000));
    EXPECT_EQ(count_captured("P2P_WS[7] got first I-frame, start sending video"), 1u);
    EXPECT_EQ(get_p2p_ws_muxer(7)->viewer_count(), 0);
    muxer_manager::get().uninit(1, 3);
    st.webrtc_p2p_ws_enable = 0;
    EXPECT_EQ(get_p2p_ws_status(7), -1);
}

// A stop while the "p2p_ws" thread hangs in a send to a viewer waits 5 s,
// then leaves the output to the thread (closing it would pull the session
// from under the send); the next start's thread waits for it, and once the
// send returns the old thread closes the output and the new one opens it
// again.
TEST(WebrtcP2pWsMuxer, StopDuringAHangingSendLeavesTheOutputToItsThread) {
    capture_log();
    stream_par& st = g_group[2].stream[3]; // channel 11
    auto peer = viewer_for(st, "04648418-5aba-0000-b7a2-7b0987e08973", "100000");
    ASSERT_FALSE(HasFailure());
    script_peer& server = *peer;
    struct release_on_exit {
        ~release_on_exit() { webrtc_sim_hold_sends(false); }
    } release;
    muxer_manager& m = muxer_manager::get();
    m.init(2, 3);
    video_options vo;
    vo.frames = 50;
    vo.gop = 25;
    auto frames = make_video_frames(vo);
    uint64_t pts = 0;
    size_t next = 0;
    auto push_until = [&](const std::function<bool()>& done, int seconds) {
        const auto t0 = std::chrono::steady_clock::now();
        while (!done() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
            const video_frame& f = frames[next++ % frames.size()];
            push_h26x_to_muxer(11, 96, const_cast<uint8_t*>(f.data.data()), f.data.size(), f.frame_type, pts);
            if (f.frame_type != 2) {
                pts += 40000;
                usleep(40000);
            }
        }
        return done();
    };
    ASSERT_TRUE(push_until([&] { return server.count("decoded 10") > 0; }, 90)) << server.output();
    webrtc_sim_hold_sends(true);
    ASSERT_TRUE(push_until([] { return webrtc_sim_waiting_sends() == 1; }, 30));
    const auto t1 = std::chrono::steady_clock::now();
    m.uninit(2, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10));
    EXPECT_EQ(count_captured("muxer_manager.p2p_ws_thread.11 is still running after 5000ms, detaching"), 1u);
    EXPECT_EQ(count_captured("muxer_manager.p2p_ws_thread.11 still running after stop request, skip external close"),
              1u);
    EXPECT_EQ(count_captured("P2P_WS[11] closed"), 0u);
    EXPECT_EQ(get_p2p_ws_status(11), 0); // still registered: the session lives on
    m.init(2, 3);
    EXPECT_EQ(count_captured("muxer_manager.p2p_ws_thread.11: the thread of the last start still runs"), 1u);
    EXPECT_EQ(count_captured("P2P_WS[11] opened"), 1u);
    webrtc_sim_hold_sends(false);
    EXPECT_TRUE(wait_until([] { return count_captured("P2P_WS[11] closed") == 1; }, 30000));
    EXPECT_TRUE(wait_until([] { return count_captured("P2P_WS[11] opened") == 2; }, 30000))
        << "the output did not start again";
    m.uninit(2, 3);
    st.webrtc_p2p_ws_enable = 0;
}
