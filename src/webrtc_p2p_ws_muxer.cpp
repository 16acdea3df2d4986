/*
 * Passes one channel's encoded video and audio to a signalling session run by the WebRTC library,
 * and follows that session through the library's events. open creates and starts the session, then
 * lists the object by channel; events set the registered flag and the viewer count, which the send
 * methods read before they pass a frame on. Frames go to the library directly on the sender's
 * thread, with no queue in between. The state that events and senders share is held in atomics.
 */
#include "webrtc_p2p_ws_muxer.h"

#include "log.h"
#include "redact.h"
#include "webrtc/webrtc_api.h"

namespace {

// Slots are null until an open succeeds, and they do not own the muxers.
std::atomic<webrtc_p2p_ws_muxer*> g_opened[16];

bool valid_channel(int channel) { return channel >= 0 && channel < 16; }

void signaling_event_trampoline(void*, const void* event, void* user) {
    static_cast<webrtc_p2p_ws_muxer*>(user)->on_signaling_event(event);
}

} // namespace

webrtc_p2p_ws_muxer::~webrtc_p2p_ws_muxer() { close(); }

int webrtc_p2p_ws_muxer::open(int channel, const std::string& url, const std::string& device_id,
                              const std::string& auth_token, const webrtc_media_params& media, int max_viewers) {
    // An open session is refused, not replaced: the caller has to close it first.
    if (handle_) {
        LOGW("P2P_WS[%d] already opened", channel);
        return -1;
    }
    if (url.empty() || device_id.empty()) {
        LOGE("P2P_WS[%d] ws_url or uuid is empty", channel);
        return -1;
    }
    if (ensure_webrtc_initialized() != 0) return -1;
    channel_ = channel;
    url_ = url;
    device_id_ = device_id;
    auth_token_ = auth_token;
    media_ = media;
    // Other codec numbers switch the track off, and its send method then returns -1.
    video_enabled_ = media.video_codec == 96 || media.video_codec == 265;
    audio_enabled_ = media.audio_codec == 8 || media.audio_codec == 9 || media.audio_codec == 10;
    max_viewers_ = max_viewers > 0 ? max_viewers : 8;

    signaling_config config{};
    // The config points into the members and not into the arguments, so the strings outlive this
    // call and stay unchanged until the next open. An empty token is passed as null.
    config.ws_url = url_.c_str();
    config.device_id = device_id_.c_str();
    config.auth_token = auth_token_.empty() ? nullptr : auth_token_.c_str();
    fill_media_config(config.media, media, video_enabled_, audio_enabled_);
    config.on_event = signaling_event_trampoline;
    config.user = this;
    config.max_viewers = max_viewers_;
    config.reconnect_ms = 3000;

    webrtc_handle h = nullptr;
    int r = signaling_create(&config, &h);
    if (r != 0) {
        LOGE("P2P_WS[%d] signaling_create failed: %d (%s)", channel_, r, webrtc_error_string(r));
        return -1;
    }
    // The handle is stored before the start because an event may arrive while signaling_start
    // runs, and refresh_viewers would count 0 viewers without it.
    handle_ = h;
    r = signaling_start(h);
    if (r != 0) {
        LOGE("P2P_WS[%d] signaling_start failed: %d (%s)", channel_, r, webrtc_error_string(r));
        // The channel table has not been touched yet, so destroying the session and clearing the
        // handle undoes everything.
        signaling_destroy(h);
        handle_ = nullptr;
        return -1;
    }
    opened_ = true;
    first_key_frame_sent_ = false;
    if (valid_channel(channel_)) g_opened[channel_] = this;
    LOGI("P2P_WS[%d] opened, url: %s, uuid: %s, video: %dx%d@%d %s, audio: %s %dHz %dch", channel_,
         redact_url(url_).c_str(), device_id_.c_str(), media.width, media.height, media.frame_rate,
         media.video_codec == 265 ? "H.265" : "H.264", media.audio_codec == 10 ? "Opus" : "G.711", media.audio_rate,
         media.audio_channels);
    return 0;
}

// opened_ falls and the table entry goes before the session is stopped, so new sends return -1 and
// new lookups find nothing. A repeated call returns at once because the handle is null.
void webrtc_p2p_ws_muxer::close() {
    if (!handle_) return;
    opened_ = false;
    if (valid_channel(channel_)) {
        webrtc_p2p_ws_muxer* self = this;
        // Clears the slot only if it still holds this object. The expected value needs a local
        // variable because a failed exchange overwrites it.
        g_opened[channel_].compare_exchange_strong(self, nullptr);
    }
    void* h = handle_;
    signaling_stop(h);
    signaling_destroy(h);
    handle_ = nullptr;
    // Reset after the session is destroyed, so that events raised while it stops cannot leave old
    // values for the next open.
    ws_connected_ = false;
    registered_ = false;
    viewers_ = 0;
    first_key_frame_sent_ = false;
    LOGI("P2P_WS[%d] closed", channel_);
}

// Frames that nobody can receive yet return 0, so an output without viewers does not look broken
// to its caller. Type 2 frames are skipped as well.
int webrtc_p2p_ws_muxer::send_video(int, const unsigned char* data, unsigned long len, int frame_type,
                                    unsigned long long pts_us) {
    if (!handle_ || !opened_ || !video_enabled_) return -1;
    if (!registered_ || viewers_ == 0 || frame_type == 2) return 0;
    // The gate closes again when the viewer count reaches 0 or the websocket drops, but not when a
    // further viewer joins.
    if (!first_key_frame_sent_) {
        if (frame_type != 1) return 0;
        first_key_frame_sent_ = true;
        LOGI("P2P_WS[%d] got first I-frame, start sending video", channel_);
    }
    int r = signaling_send_video(handle_, data, static_cast<uint32_t>(len), pts_us);
    if (r != 0 && r != WEBRTC_ERR_NO_PEER)
        LOGW("P2P_WS[%d] send_video failed: %d (%s)", channel_, r, webrtc_error_string(r));
    return r == 0 ? 0 : -1;
}

// Follows the same checks as video but without the key frame gate, and reports a failure only by
// its return value.
int webrtc_p2p_ws_muxer::send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us) {
    if (!handle_ || !opened_ || !audio_enabled_) return -1;
    if (!registered_ || viewers_ == 0) return 0;
    return signaling_send_audio(handle_, data, static_cast<uint32_t>(len), pts_us) == 0 ? 0 : -1;
}

// Asks the library for the number instead of counting events. If types 4 and 6 both arrive for one
// viewer, the count is still lowered only once.
void webrtc_p2p_ws_muxer::refresh_viewers() {
    void* h = handle_;
    viewers_ = h ? signaling_get_viewer_count(h) : 0;
}

// Keeps the flags that the send methods test. Sending needs both a registration (type 2) and a
// viewer count above 0, which is refreshed by types 4, 5 and 6.
void webrtc_p2p_ws_muxer::on_signaling_event(const void* event) {
    const auto* e = static_cast<const signaling_event*>(event);
    if (!e) return;
    const char* viewer = e->viewer_id ? e->viewer_id : "(null)";
    switch (e->type) {
    case 0:
        ws_connected_ = true;
        LOGI("P2P_WS[%d] WebSocket connected", channel_);
        break;
    case 1:
        // Losing the websocket clears the registration and the viewers too, so sends return 0
        // until the device is registered again and a viewer event refreshes the count.
        ws_connected_ = false;
        registered_ = false;
        viewers_ = 0;
        first_key_frame_sent_ = false;
        LOGI("P2P_WS[%d] WebSocket disconnected: %s", channel_, e->message ? e->message : "(unknown)");
        break;
    case 2:
        registered_ = true;
        LOGI("P2P_WS[%d] registered with signaling server", channel_);
        break;
    // A joining viewer is only logged; the count is refreshed when its connection is up, with type
    // 5.
    case 3: LOGI("P2P_WS[%d] viewer joining: %s", channel_, viewer); break;
    case 4:
        refresh_viewers();
        if (viewers_ == 0) first_key_frame_sent_ = false;
        LOGI("P2P_WS[%d] viewer left: %s, remaining: %d", channel_, viewer, viewers_.load());
        break;
    case 5:
        refresh_viewers();
        LOGI("P2P_WS[%d] viewer connected: %s, total: %d", channel_, viewer, viewers_.load());
        break;
    case 6:
        refresh_viewers();
        if (viewers_ == 0) first_key_frame_sent_ = false;
        LOGI("P2P_WS[%d] viewer PeerConnection closed: %s, remaining: %d", channel_, viewer, viewers_.load());
        break;
    case 7: LOGE("P2P_WS[%d] error: %d - %s", channel_, e->code, e->message ? e->message : ""); break;
    case 8: break;
    default: LOGW("P2P_WS[%d] unknown event type: %d", channel_, e->type);
    }
}

webrtc_p2p_ws_muxer* get_p2p_ws_muxer(int channel) {
    return valid_channel(channel) ? g_opened[channel].load() : nullptr;
}

int get_p2p_ws_status(int channel) {
    // The pointer is read once and tested before use, so a channel without an opened output gives
    // -1, like an unregistered one.
    webrtc_p2p_ws_muxer* m = get_p2p_ws_muxer(channel);
    return m && m->is_registered() ? 0 : -1;
}
