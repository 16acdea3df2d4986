#pragma once
// One sending WebRTC peer connection: appsrc -> RTP payloader -> webrtcbin for
// the video and the audio of a media configuration, in a pipeline of its
// own. It makes an offer (WHIP) or answers one (peer to peer), reports its
// connection and ICE states, and takes encoded frames.
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "webrtc/webrtc_api.h"

struct rtc_peer_events {
    std::function<void(int old_state, int new_state)> state;     // WEBRTC_STATE_*
    std::function<void(int old_state, int new_state)> ice_state; // WEBRTC_ICE_*
    std::function<void(int mline, const std::string& candidate)> candidate;
};

class rtc_peer {
public:
    rtc_peer(const webrtc_media_config& media, rtc_peer_events events, std::string name);
    ~rtc_peer();
    rtc_peer(const rtc_peer&) = delete;
    rtc_peer& operator=(const rtc_peer&) = delete;

    // Offer side: builds the pipeline and returns an offer holding every
    // candidate gathered within the gathering limit.
    int make_offer(bool loopback, std::string& offer, std::string& error);
    int apply_answer(const std::string& answer, std::string& error);
    // Answer side: payload types follow the offer; with `complete` the
    // answer waits for gathering, else candidates trickle through the event.
    int make_answer(const std::string& offer, bool loopback, bool complete, std::string& answer, std::string& error);
    int add_remote_candidate(int mline, const std::string& candidate);

    // WEBRTC_ERR_NO_PEER until connected; WEBRTC_ERR_CONNECTION once the peer
    // stopped answering.
    // `frame` is shared between peers: each gets its own timestamps.
    int send_video(GstBuffer* frame, uint64_t pts_us);
    int send_audio(GstBuffer* frame, uint64_t pts_us);
    bool connected() const { return state_ == WEBRTC_STATE_CONNECTED; }
    // The remote peer's RTCP stopped for longer than the consent limit.
    bool consent_lost() const;

    // Ends the pipeline; no event runs after it returns. Never call it on a
    // thread of this peer's own callbacks (use webrtc_lib_dispose).
    void stop();

    static constexpr int64_t k_consent_limit_us = 6000000;

private:
    struct codec_choice {
        int video_pt = 96;
        int audio_pt = 111;
        std::string video_fmtp; // extra caps fields from the offer (answers)
    };
    int build(bool loopback, const codec_choice& codecs, std::string& error);
    bool link_branch(GstElement* src, GstElement* pay, GstCaps* preferences, std::string& error);
    int describe(bool offer, bool complete, std::string& sdp, std::string& error);
    bool wait_gathered(int timeout_ms);
    int push(GstElement* src, GstBuffer* frame, uint64_t pts_us);
    void fire_state(int now);
    void fire_ice(int now);

    static void on_state_notify(GstElement*, GParamSpec*, gpointer self);
    static void on_ice_notify(GstElement*, GParamSpec*, gpointer self);
    static void on_gathering_notify(GstElement*, GParamSpec*, gpointer self);
    static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
    static void on_ssrc_active(GstElement*, guint session, guint ssrc, gpointer self);
    static gboolean on_bus(GstBus*, GstMessage*, gpointer self);

    webrtc_media_config media_;
    rtc_peer_events events_;
    std::string name_;

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GstElement* rtpbin_ = nullptr; // inside webrtcbin
    GstElement* video_src_ = nullptr;
    GstElement* audio_src_ = nullptr;

    std::mutex event_mutex_; // held while an event runs; stop() closes it
    bool events_closed_ = false;
    std::atomic<int> state_{WEBRTC_STATE_NEW};
    std::atomic<int> ice_state_{WEBRTC_ICE_NEW};

    std::mutex gather_mutex_;
    std::condition_variable gather_cv_;
    bool gathered_ = false;

    std::mutex time_mutex_;
    bool have_base_ = false;
    uint64_t first_pts_us_ = 0;
    GstClockTime base_running_ = 0;

    std::atomic<int64_t> last_rtcp_us_{0}; // 0 until the remote sent RTCP
};

// Whether an SDP text names a loopback address in a candidate or connection line.
bool sdp_mentions_loopback(const std::string& sdp);
