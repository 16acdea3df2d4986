// WHIP output: event handling, status table, and real sessions with the
// python3 WHIP endpoint (a receiving webrtcbin that decodes the video) on
// loopback inside the test sandbox.
#include "webrtc_whip_muxer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "media_fixture.h"
#include "muxer_manager.h"
#include "script_peer.h"
#include "webrtc/webrtc_api.h"

namespace {

// `port` is declared before `peer` because members are built in declaration order and the peer's
// command line needs the port number. The constructor blocks until the script prints "listening"
// (up to 60 s), so a muxer can be opened on `url()` at once. A constructor cannot use ASSERT, so a
// failed start is recorded and the test body still runs.
struct endpoint {
    int port = free_tcp_port();
    script_peer peer;
    endpoint(const std::string& token, const std::string& mode = "normal")
        : peer({system_python(), support_script("whip_endpoint.py"), std::to_string(port), token, mode}) {
        EXPECT_TRUE(peer.wait_for("listening", 60000)) << peer.output();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/live/whip"; }
};

// Describes both tracks. Tests that want a single track clear one field of a copy: `width` = 0
// leaves audio only, `audio_rate` = 0 leaves video only.
webrtc_media_params small_video() {
    webrtc_media_params m;
    m.width = 160;
    m.height = 96;
    m.frame_rate = 25;
    m.video_kbps = 200;
    m.audio_codec = 10;
    m.audio_rate = 48000;
    m.audio_channels = 2;
    return m;
}

// Sends the frames in real time (their own spacing), looping over them.
void stream(webrtc_whip_muxer& m, const std::vector<video_frame>& frames, int count, int fps) {
    // Timestamps are in microseconds: at 25 fps each picture adds 1000000 / 25 = 40000. Type 2
    // entries (parameter sets) neither advance the clock nor sleep, so they share the timestamp of
    // the picture after them. They do use up one of the `count` sends.
    uint64_t pts = 0;
    for (int i = 0; i < count; ++i) {
        const video_frame& f = frames[static_cast<size_t>(i) % frames.size()];
        m.send_video(96, f.data.data(), f.data.size(), f.frame_type, pts);
        if (f.frame_type != 2) {
            pts += 1000000 / static_cast<uint64_t>(fps);
            usleep(1000000 / fps);
        }
    }
}

whip_event event(int type, int a = 0, int b = 0, const char* text = nullptr) { return whip_event{type, a, b, text}; }

} // namespace

// Drives the event handler by hand on a muxer that is never opened, so no network or timing is
// involved and the log lines carry the id -1. The steps build on each other: each expected count
// includes what earlier sends and events left behind.
TEST(WebrtcWhipMuxer, EventsGateSendsAndCountErrors) {
    capture_log();
    webrtc_whip_muxer m;
    const unsigned char key[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // Not connected: video refused, parameter sets alone answer 0 uncounted.
    EXPECT_EQ(m.send_video(96, key, sizeof key, 2, 0), 0);
    EXPECT_EQ(m.error_count(), 0);
    EXPECT_EQ(m.send_video(96, key, sizeof key, 1, 0), -1);

    auto connected = event(3);
    m.on_whip_event(&connected);
    EXPECT_TRUE(m.is_connected());
    EXPECT_EQ(count_captured("WHIP[-1] connected, ready to send data"), 1u);

    // An error event does three things at once: it ends the connected state, stores its first
    // number as the last error and adds one to the error count.
    auto error = event(2, -6, 0, "endpoint answered HTTP 503");
    m.on_whip_event(&error);
    EXPECT_FALSE(m.is_connected());
    EXPECT_EQ(m.last_error(), -6);
    EXPECT_EQ(m.error_count(), 1);
    EXPECT_EQ(count_captured("WHIP[-1] error: -6 - endpoint answered HTTP 503"), 1u);
    // Until the next connected event: video -1, parameter sets counted.
    EXPECT_EQ(m.send_video(96, key, sizeof key, 1, 0), -1);
    EXPECT_EQ(m.send_video(96, key, sizeof key, 2, 0), 0);
    EXPECT_EQ(m.send_video(96, key, sizeof key, 2, 0), 0);
    // 1 from the error event plus 2 from the parameter sets makes 3; the refused key frame in
    // between adds nothing.
    EXPECT_EQ(m.error_count(), 3);
    // The event text may be null; the log then says "unknown".
    auto no_text = event(2, -8);
    m.on_whip_event(&no_text);
    EXPECT_EQ(count_captured("WHIP[-1] error: -8 - unknown"), 1u);

    // A connected event wipes both the count and the last error, so errors from before a reconnect
    // do not add to those after it. The parameter set sent next is no longer counted either.
    m.on_whip_event(&connected);
    EXPECT_EQ(m.error_count(), 0);
    EXPECT_EQ(m.last_error(), 0);
    EXPECT_EQ(m.send_video(96, key, sizeof key, 2, 0), 0);
    EXPECT_EQ(m.error_count(), 0);

    // A state event carries the old state first and the new one second, which fixes the direction
    // of the arrow in the log.
    auto state = event(0, WEBRTC_STATE_CONNECTING, WEBRTC_STATE_CONNECTED);
    m.on_whip_event(&state);
    EXPECT_EQ(count_captured("WHIP[-1] state changed: connecting -> connected"), 1u);
    auto gone = event(4);
    m.on_whip_event(&gone);
    EXPECT_FALSE(m.is_connected());
    // An event type the handler does not know only has to be survived; nothing is asserted about
    // it.
    auto unknown = event(9);
    m.on_whip_event(&unknown);
    // Ids just outside both ends of the channel range get the same -1 as a valid channel without
    // an output, so callers need no range check of their own.
    EXPECT_EQ(get_whip_status(-1), -1);
    EXPECT_EQ(get_whip_status(16), -1);
    EXPECT_EQ(get_whip_status(5), -1); // never opened
}

// Several inputs share a result: 96 and 1002 both map to 0, and audio codec 0 gets the same 128 as
// codec 10.
TEST(WebrtcWhipMuxer, CodecMapping) {
    EXPECT_EQ(convert_video_codec(265), 3);
    EXPECT_EQ(convert_video_codec(96), 0);
    EXPECT_EQ(convert_video_codec(1002), 0);
    EXPECT_EQ(convert_audio_codec(8), 130);
    EXPECT_EQ(convert_audio_codec(9), 129);
    EXPECT_EQ(convert_audio_codec(10), 128);
    EXPECT_EQ(convert_audio_codec(0), 128);
}

TEST(WebrtcWhipMuxer, PublishesToEndpointWithBearerToken) {
    capture_log();
    endpoint ep("s3cret-token");
    auto frames = make_video_frames([] {
        video_options o;
        o.frames = 50;
        o.gop = 25;
        return o;
    }());

    // A wrong token is refused by the endpoint: an error event, never connected.
    webrtc_whip_muxer wrong;
    // `open` returns 0 even with a bad token because the endpoint's answer arrives later, as an
    // event. That is why the refusal is waited for through the error count.
    ASSERT_EQ(wrong.open(3, ep.url(), "wrong-token", small_video()), 0);
    EXPECT_TRUE(ep.peer.wait_for("auth-refused", 30000));
    EXPECT_TRUE(wait_until([&] { return wrong.error_count() > 0; }, 30000));
    EXPECT_FALSE(wrong.is_connected());
    // Both muxers use channel 3, so the first is closed before the second opens and status 3 can
    // then only speak for the second.
    wrong.close();

    webrtc_whip_muxer m;
    ASSERT_EQ(m.open(3, ep.url(), "s3cret-token", small_video()), 0);
    EXPECT_TRUE(m.is_opened());
    ASSERT_TRUE(wait_until([&] { return m.is_connected(); }, 60000)) << ep.peer.output();
    EXPECT_EQ(get_whip_status(3), 0);
    // 60 sends at 25 fps last a little under 2.4 s and leave a margin over the 30 decoded pictures
    // the endpoint has to report.
    stream(m, frames, 60, 25);
    EXPECT_TRUE(ep.peer.wait_for("decoded 30", 30000)) << ep.peer.output();
    // Closing has to end the session at the endpoint as well, which reports it as "deleted 1", and
    // has to take the channel's status back to -1.
    m.close();
    EXPECT_TRUE(ep.peer.wait_for("deleted 1", 30000)) << ep.peer.output();
    EXPECT_EQ(get_whip_status(3), -1);
    for (auto& line : captured_lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

namespace {

// Channel 13's WHIP output, run by the muxer manager's "whip" thread and fed
// by the fan-out at 25 frames a second until the test ends.
class whip_thread_run {
public:
    // The settings are filled in before `init`, which starts the output from them. Channel 13 is
    // group 3, stream 1 (3 * 4 + 1). The frames are also made before the feeder thread starts,
    // since it reads them without a lock.
    explicit whip_thread_run(const std::string& url) {
        stream_par& st = g_group[3].stream[1];
        st.whip_publish_enable = 1;
        st.whip_publish_server = url;
        st.whip_publish_token = "t0ken-for-thread";
        st.venc_codec = 96;
        st.venc_width = 160;
        st.venc_height = 96;
        st.venc_framerate = 25;
        st.venc_bitrate = 200;
        video_options o;
        o.frames = 50;
        o.gop = 25;
        frames_ = make_video_frames(o);
        muxer_manager::get().init(3, 1);
        feeder_ = std::thread([this] {
            uint64_t pts = 0;
            for (size_t i = 0; !stop_; ++i) {
                video_frame& f = frames_[i % frames_.size()];
                push_h26x_to_muxer(13, 96, f.data.data(), f.data.size(), f.frame_type, pts);
                if (f.frame_type != 2) {
                    pts += 40000;
                    usleep(40000);
                }
            }
        });
    }
    // The order matters: the feeder is stopped and joined first, so nothing is pushed while the
    // output is taken down and `frames_` outlives its reader. Clearing the enable flag keeps this
    // output from starting in a later test that initialises the same stream.
    ~whip_thread_run() {
        stop_ = true;
        feeder_.join();
        muxer_manager::get().uninit(3, 1);
        g_group[3].stream[1].whip_publish_enable = 0;
    }

private:
    std::vector<video_frame> frames_;
    // Written by the test's thread and read by the feeder, hence atomic. It is declared before
    // `feeder_`, so it is already set when the thread starts.
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

} // namespace

TEST(WebrtcWhipMuxer, ThreadReopensAfterTenSecondsWithoutConnection) {
    capture_log();
    endpoint ep("t0ken-for-thread", "silent");
    // Declared after the endpoint and so destroyed before it: the output is stopped while the
    // endpoint still runs.
    whip_thread_run run(ep.url());
    ASSERT_TRUE(ep.peer.wait_for("session 1", 30000)) << ep.peer.output();
    EXPECT_TRUE(ep.peer.wait_for("session 2", 40000)) << ep.peer.output();
    EXPECT_EQ(count_captured("whip_thread_loop: id:13, disconnected for 10 seconds, reconnecting..."), 1u);
    EXPECT_EQ(get_whip_status(13), -1);
}

TEST(WebrtcWhipMuxer, ThreadReopensAfterFiftyErrorsWhenTheEndpointStopsAnswering) {
    capture_log();
    endpoint ep("t0ken-for-thread", "stall:40");
    whip_thread_run run(ep.url());
    ASSERT_TRUE(ep.peer.wait_for("stalling 1", 40000)) << ep.peer.output();
    EXPECT_TRUE(ep.peer.wait_for("session 2", 40000)) << ep.peer.output();
    // The reopen is logged with 51, the first count above fifty.
    EXPECT_EQ(count_captured("whip_muxer reopen due to errors: 51"), 1u);
    EXPECT_TRUE(ep.peer.wait_for("deleted 1", 10000)) << ep.peer.output();
    // Shows that the error count caused the reopen and not the ten-second timer, which would also
    // have led to a second session.
    EXPECT_EQ(count_captured("disconnected for 10 seconds"), 0u);
}

// Stopping the output never waits long on the endpoint: not on one that
// takes the offer and never answers it, nor on one that answered and then
// froze (its DELETE goes unanswered too).
TEST(WebrtcWhipMuxer, StopWaitsAtMostFiveSecondsOnAnyEndpoint) {
    capture_log();
    // Times the whole teardown of a run: joining the feeder, which may still be in a 40 ms sleep,
    // and then `uninit`. The pointer is taken by reference so that `reset` empties the caller's
    // own and it can be assigned again.
    auto stop_ms = [](std::unique_ptr<whip_thread_run>& run) {
        const auto start = std::chrono::steady_clock::now();
        run.reset();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // A listener that never reads: the POST waits for its reply.
    int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and `getsockname`
    // reads it back for the URL. The kernel completes connections from the listen backlog without
    // `accept`, so the client can connect and send but gets no reply.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(mute, 8), 0);
    socklen_t len = sizeof a;
    getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
    auto run = std::make_unique<whip_thread_run>("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/whip");
    ASSERT_TRUE(wait_until([] { return count_captured("WHIP[13] session created") == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the offer is out
    EXPECT_LT(stop_ms(run), 5000) << "endpoint that never answers";
    close(mute);

    endpoint ep("t0ken-for-thread");
    run = std::make_unique<whip_thread_run>(ep.url());
    ASSERT_TRUE(wait_until([] { return get_whip_status(13) == 0; }, 60000)) << ep.peer.output();
    // A stopped process keeps its sockets open, so the peer sees silence, not a closed connection.
    // The stop is checked with EXPECT, so the test always goes on to SIGCONT; a stopped process
    // would not act on a termination request such as SIGTERM.
    kill(ep.peer.pid(), SIGSTOP);
    EXPECT_LT(stop_ms(run), 5000) << "endpoint that froze";
    kill(ep.peer.pid(), SIGCONT);
}

TEST(WebrtcWhipMuxer, AudioOnlyAndVideoOnlySessionsOpen) {
    // Nothing answers on port 1; the sessions are still created.
    webrtc_media_params audio_only = small_video();
    audio_only.width = 0;
    webrtc_whip_muxer m;
    EXPECT_EQ(m.open(9, "http://127.0.0.1:1/whip", "", audio_only), 0);
    EXPECT_TRUE(m.is_opened());
    webrtc_media_params video_only = small_video();
    video_only.audio_rate = 0;
    EXPECT_EQ(m.open(9, "http://127.0.0.1:1/whip", "", video_only), 0); // closes the first
    auto connected = event(3);
    m.on_whip_event(&connected);
    const unsigned char opus[] = {0xfc, 0xff, 0xfe};
    // The muxer counts as connected here, so the -1 comes from the session having no audio track.
    EXPECT_EQ(m.send_audio(opus, sizeof opus, 0), -1);
    m.close();
    EXPECT_FALSE(m.is_opened());
    // A malformed URL fails in `open` itself, unlike an unreachable one, which is found out only
    // later.
    EXPECT_EQ(m.open(9, "not a url", "", video_only), -1);
}
