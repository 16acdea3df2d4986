// Peer-to-peer output over HTTP signalling: real viewers (webrtcbin in this
// process) on loopback inside the test sandbox, the client limit, offers that
// are answered late or interrupted by close, and the key-frame start.
#include "webrtc_p2p_http_muxer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include "log_capture.h"
#include "media_fixture.h"
#include "script_peer.h"
#include "webrtc_viewer.h"

namespace {

webrtc_media_params small_media() {
    webrtc_media_params m;
    m.width = 160;
    m.height = 96;
    m.frame_rate = 25;
    m.video_kbps = 200;
    return m;
}

std::vector<video_frame> clip() {
    video_options o;
    o.frames = 50;
    o.gop = 25;
    return make_video_frames(o);
}

// Feeds frames from `start` in real time, as the pump does.
void feed(webrtc_p2p_http_muxer& m, const std::vector<video_frame>& frames, size_t start, int count, uint64_t& pts) {
    for (int i = 0; i < count; ++i) {
        const video_frame& f = frames[(start + static_cast<size_t>(i)) % frames.size()];
        m.send_video(96, f.data.data(), f.data.size(), f.frame_type, pts);
        if (f.frame_type != 2) {
            pts += 40000;
            usleep(40000);
        }
    }
}

bool is_hex_id(const std::string& id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

class slow_waiter : public webrtc_p2p_http_muxer {
public:
    void set_wait(int ms) { offer_wait_ms_ = ms; }
};

} // namespace

TEST(WebrtcP2pHttpMuxer, ViewerGetsVideoAndRestartsAtKeyFrame) {
    capture_log();
    webrtc_p2p_http_muxer m;
    ASSERT_EQ(m.open(2, small_media(), 4), 0);
    EXPECT_EQ(get_p2p_http_muxer(2), &m);
    EXPECT_TRUE(m.is_opened());
    EXPECT_EQ(m.max_clients(), 4);
    auto frames = clip();
    uint64_t pts = 0;

    std::string id1, id2, answer;
    webrtc_viewer v1;
    ASSERT_EQ(m.handle_offer(v1.offer(), id1, answer), 0);
    EXPECT_TRUE(is_hex_id(id1)) << id1;
    ASSERT_TRUE(v1.accept(answer));
    ASSERT_TRUE(wait_until([&] { return m.connected_clients() == 1 && v1.connected(); }, 10000));
    // Start mid-GOP: the output waits for the next key frame.
    feed(m, frames, 10, 60, pts);
    EXPECT_TRUE(wait_until([&] { return v1.decoded() >= 20; }, 5000)) << v1.decoded();
    EXPECT_TRUE(v1.first_nal_type() == 7 || v1.first_nal_type() == 5) << v1.first_nal_type();

    // The last viewer leaves; the next one starts at a key frame again.
    EXPECT_EQ(m.disconnect_client(id1), 0);
    ASSERT_TRUE(wait_until([&] { return m.connected_clients() == 0; }, 5000));
    v1.stop();
    webrtc_viewer v2;
    ASSERT_EQ(m.handle_offer(v2.offer(), id2, answer), 0);
    EXPECT_NE(id1, id2);
    ASSERT_TRUE(v2.accept(answer));
    ASSERT_TRUE(wait_until([&] { return m.connected_clients() == 1 && v2.connected(); }, 10000));
    feed(m, frames, 33, 60, pts);
    EXPECT_TRUE(wait_until([&] { return v2.decoded() >= 20; }, 5000)) << v2.decoded();
    EXPECT_TRUE(v2.first_nal_type() == 7 || v2.first_nal_type() == 5) << v2.first_nal_type();
    EXPECT_EQ(count_captured("P2P_HTTP[2] got first I-frame, start sending video"), 2u);
    EXPECT_EQ(count_captured("P2P_HTTP[2] client disconnected: " + id1 + ", remaining: 0"), 1u);
    m.close();
    EXPECT_EQ(get_p2p_http_muxer(2), nullptr);
}

TEST(WebrtcP2pHttpMuxer, FifthOfferAnswersLimitAndBadRequestsFail) {
    webrtc_p2p_http_muxer m;
    std::string id, answer;
    EXPECT_EQ(m.handle_offer("v=0", id, answer), -1); // not opened
    ASSERT_EQ(m.open(4, small_media(), 4), 0);
    EXPECT_EQ(m.open(4, small_media(), 4), -1); // already opened
    EXPECT_EQ(m.handle_offer("not an offer", id, answer), -1);
    EXPECT_EQ(m.handle_offer(std::string(64 * 1024 + 1, 'a'), id, answer), -1);
    webrtc_viewer viewers[6];
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(m.handle_offer(viewers[i].offer(), id, answer), 0) << i;
        ids.push_back(id);
    }
    // Four entries, none connected: the fifth offer is refused.
    EXPECT_EQ(m.handle_offer(viewers[4].offer(), id, answer), -2);
    EXPECT_EQ(m.connected_clients(), 0);
    EXPECT_EQ(m.disconnect_client("no-such-client"), 0);
    EXPECT_EQ(m.disconnect_client(""), -1);
    // One leaves: a new offer fits again.
    EXPECT_EQ(m.disconnect_client(ids[0]), 0);
    EXPECT_EQ(m.handle_offer(viewers[5].offer(), id, answer), 0);
    m.close();
    EXPECT_EQ(m.disconnect_client(ids[1]), -1);
}

TEST(WebrtcP2pHttpMuxer, LateAnswerIsDroppedAndCloseAnswersWaitingOffers) {
    capture_log();
    slow_waiter m;
    ASSERT_EQ(m.open(6, small_media(), 1), 0);
    std::string id, answer;
    // Nothing is answered within 1 ms: -1, and the client made late is ended
    // (or, when the control thread comes to the offer after it was given up,
    // never made), so the only slot is free again for the next offer, which
    // the control thread takes after the late one.
    webrtc_viewer late;
    m.set_wait(1);
    EXPECT_EQ(m.handle_offer(late.offer(), id, answer), -1);
    m.set_wait(30000);
    webrtc_viewer on_time;
    EXPECT_EQ(m.handle_offer(on_time.offer(), id, answer), 0);
    EXPECT_LE(count_captured("came too late, client dropped"), 1);
    EXPECT_TRUE(m.disconnect_client(id) == 0);

    // Offers waiting behind each other when the output closes all return.
    std::string offers[3];
    webrtc_viewer waiting[3];
    for (int i = 0; i < 3; ++i) offers[i] = waiting[i].offer();
    std::vector<std::future<int>> results;
    for (int i = 0; i < 3; ++i)
        results.push_back(std::async(std::launch::async, [&m, &offers, i] {
            std::string cid, ans;
            return m.handle_offer(offers[i], cid, ans);
        }));
    usleep(20000);
    m.close();
    int failed = 0;
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        failed += r.get() != 0 ? 1 : 0;
    }
    EXPECT_GE(failed, 2);
}
