/*
 * Sends one channel's encoded media to a WHIP endpoint through the WebRTC library, and holds the
 * library start-up, codec mapping and media settings that the peer-to-peer outputs use too. open
 * stores the parameters and calls reopen, which builds the config and creates and starts the
 * session, and which can run again with the same parameters. A started session is not yet
 * connected: events set connected_ and the error state, and frames are refused until connected_ is
 * true.
 */
#include "webrtc_whip_muxer.h"

#include <mutex>

#include "log.h"
#include "redact.h"
#include "webrtc/webrtc_api.h"

namespace {

std::atomic<webrtc_whip_muxer*> g_whip[16];

// Guards g_initialized, so outputs opened at the same time on several threads start the library
// once.
std::mutex g_init_mutex;
bool g_initialized = false;

// Passes the library's messages to the program's log. The text goes in as an argument to "%s", so
// percent signs inside it are not read as formats.
void library_log(int level, const char* text) {
    if (!text) return;
    if (level == 1 || level == 2)
        log_error_c("libdatachannel", "%s", text);
    else if (level == 3)
        log_warn_c("libdatachannel", "%s", text);
    else if (level == 4)
        log_info_c("libdatachannel", "%s", text);
    else
        log_debug_c("libdatachannel", "%s", text);
}

// Turns the program's log level into the library's scale, as library_log reads it. Level 0 becomes
// 2, which is logged as an error, and level 2 becomes 4, logged as info; an unknown level becomes
// 3, warnings.
int library_log_level() {
    switch (get_log_level()) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 4;
    case 3: return 5;
    default: return 3;
    }
}

void whip_event_trampoline(void*, const void* event, void* user) {
    static_cast<webrtc_whip_muxer*>(user)->on_whip_event(event);
}

bool valid_channel(int channel) { return channel >= 0 && channel < 16; }

} // namespace

// Each open calls this, and after the first success it returns 0 at once. A failure leaves the
// flag unset, so the next open tries again.
int ensure_webrtc_initialized() {
    std::lock_guard<std::mutex> g(g_init_mutex);
    if (g_initialized) return 0;
    int r = webrtc_global_init(0);
    if (r != 0) {
        LOGE("webrtc_global_init failed: %d (%s)", r, webrtc_error_string(r));
        return -1;
    }
    // The level is read only here, once, so a later change of the program's log level does not
    // reach the library.
    webrtc_set_log(library_log_level(), library_log);
    LOGI("WebRTC library initialized, version: %s", webrtc_get_version());
    g_initialized = true;
    return 0;
}

// Everything except 265 becomes H.264, even 0. Whether video is sent at all is decided by the
// separate enabled flag.
int convert_video_codec(int payload_type) { return payload_type == 265 ? WEBRTC_VIDEO_H265 : WEBRTC_VIDEO_H264; }

// 8 and 9 are the two G.711 variants, A-law and mu-law; 10 and any unknown number give Opus.
int convert_audio_codec(int audio_codec) {
    if (audio_codec == 8) return WEBRTC_AUDIO_PCMA;
    if (audio_codec == 9) return WEBRTC_AUDIO_PCMU;
    return WEBRTC_AUDIO_OPUS;
}

// The caller decides whether each track is on, because the outputs use different rules: WHIP goes
// by picture size and audio rate, the peer-to-peer ones by codec number. The remaining fields are
// filled even for a track that is off.
void fill_media_config(webrtc_media_config& m, const webrtc_media_params& media, bool video, bool audio) {
    m.video_enabled = video ? 1 : 0;
    m.audio_enabled = audio ? 1 : 0;
    m.video_codec = convert_video_codec(media.video_codec);
    m.width = media.width;
    m.height = media.height;
    m.framerate = media.frame_rate;
    m.video_bitrate = media.video_kbps;
    m.video_rtx = 0;
    m.video_profile = 0;
    m.gather_timeout_s = 3;
    m.mtu = 1200;
    m.audio_codec = convert_audio_codec(media.audio_codec);
    m.audio_samplerate = media.audio_rate;
    m.audio_channels = media.audio_channels;
    m.audio_bitrate = media.audio_bitrate;
}

webrtc_whip_muxer::~webrtc_whip_muxer() { close(); }

int webrtc_whip_muxer::open(int channel, const std::string& url, const std::string& token,
                            const webrtc_media_params& media) {
    if (handle_) {
        LOGW("WHIP[%d] already opened, closing first", channel_);
        // The close has to come before channel_ is overwritten, because it clears the table slot
        // of the channel that was open until now.
        close();
    }
    channel_ = channel;
    url_ = url;
    token_ = token;
    media_ = media;
    return reopen();
}

// Starts a new session from the stored parameters, closing the present one first, so it also
// serves to reconnect. Error state and counter begin at zero again.
int webrtc_whip_muxer::reopen() {
    if (handle_) close();
    // A 1920x1080 picture with an audio rate of 0 gives video only; the codec numbers play no
    // part.
    video_enabled_ = media_.width > 0 && media_.height > 0;
    audio_enabled_ = media_.audio_rate > 0;
    connected_ = false;
    last_error_ = 0;
    error_count_ = 0;
    if (ensure_webrtc_initialized() != 0) return -1;

    whip_config config{};
    config.endpoint_url = url_.c_str();
    config.bearer_token = token_.empty() ? nullptr : token_.c_str();
    // A reference, so the changes made below for switched-off tracks land in the config itself.
    // They must follow fill_media_config, which would overwrite them.
    webrtc_media_config& m = config.media;
    fill_media_config(m, media_, video_enabled_, audio_enabled_);
    // What is switched off travels as zeros (no video: MTU 0) or, for
    // audio, as the library's defaults.
    if (!video_enabled_) {
        m.video_codec = m.width = m.height = m.framerate = m.video_bitrate = 0;
        m.mtu = 0;
    }
    if (!audio_enabled_) {
        m.audio_codec = WEBRTC_AUDIO_OPUS;
        m.audio_samplerate = 48000;
        m.audio_channels = 2;
        m.audio_bitrate = 0;
    }
    config.on_event = whip_event_trampoline;
    config.user = this;
    config.http_timeout_ms = 10000;

    webrtc_handle h = nullptr;
    int r = whip_create(&config, &h);
    if (r != 0) {
        LOGE("WHIP[%d] whip_create failed: %d (%s)", channel_, r, webrtc_error_string(r));
        return -1;
    }
    // The handle and the table entry are set before the start, because a connect event may arrive
    // while whip_start runs and the send methods need both connected_ and the handle. A failed
    // start takes them back.
    handle_ = h;
    opened_ = true;
    if (valid_channel(channel_)) g_whip[channel_] = this;
    r = whip_start(h);
    if (r != 0) {
        LOGE("WHIP[%d] whip_start failed: %d (%s)", channel_, r, webrtc_error_string(r));
        whip_destroy(h);
        handle_ = nullptr;
        opened_ = false;
        if (valid_channel(channel_)) g_whip[channel_] = nullptr;
        return -1;
    }
    LOGI("WHIP[%d] session created, connecting, url: %s, video: %dx%d@%d, audio: codec=%d samplerate=%d ch=%d "
         "enabled=%d",
         channel_, redact_url(url_).c_str(), media_.width, media_.height, media_.frame_rate, media_.audio_codec,
         media_.audio_rate, media_.audio_channels, audio_enabled_ ? 1 : 0);
    return 0;
}

// The flags and the handle are cleared before the session is stopped, so a send that begins
// afterwards returns -1. The local copy is then used to stop and destroy the session.
void webrtc_whip_muxer::close() {
    if (!handle_) return;
    LOGI("WHIP[%d] closing...", channel_);
    opened_ = false;
    connected_ = false;
    void* h = handle_;
    handle_ = nullptr;
    whip_stop(h);
    whip_destroy(h);
    if (valid_channel(channel_)) {
        webrtc_whip_muxer* self = this;
        // Leaves the slot alone if another muxer has taken this channel since.
        g_whip[channel_].compare_exchange_strong(self, nullptr);
    }
    LOGI("WHIP[%d] closed", channel_);
}

int webrtc_whip_muxer::send_video(int, const unsigned char* data, unsigned long len, int frame_type,
                                  unsigned long long pts_us) {
    if (frame_type == 2) {
        // Parameter sets travel inside the key frame that follows.
        if (last_error_ != 0) {
            int n = ++error_count_;
            LOGD("WHIP[%d] error_code=%d, error_count=%d", channel_, last_error_.load(), n);
        }
        return 0;
    }
    // Frames that come before the connection is up are refused without raising error_count_.
    if (!connected_ || !handle_) return -1;
    int r = whip_send_video(handle_, data, static_cast<uint32_t>(len), pts_us);
    if (r == 0) {
        // One success clears the count: two failed frames followed by a good one leave 0.
        error_count_ = 0;
        return 0;
    }
    LOGD("WHIP[%d] send_video failed: %d", channel_, r);
    ++error_count_;
    return -1;
}

// Audio failures are returned but not counted, so error_count_ reflects video and error events
// only.
int webrtc_whip_muxer::send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us) {
    if (!audio_enabled_ || !connected_ || !handle_) return -1;
    return whip_send_audio(handle_, data, static_cast<uint32_t>(len), pts_us) == 0 ? 0 : -1;
}

// The fields a and b depend on the type: old and new state for types 0 and 1, while for type 2 a
// is the error code. Only types 2, 3 and 4 change what the send methods see.
void webrtc_whip_muxer::on_whip_event(const void* event) {
    const auto* e = static_cast<const whip_event*>(event);
    if (!e) return;
    switch (e->type) {
    case 0:
        LOGI("WHIP[%d] state changed: %s -> %s", channel_, webrtc_state_string(e->a), webrtc_state_string(e->b));
        break;
    case 1:
        LOGD("WHIP[%d] ICE state changed: %s -> %s", channel_, webrtc_ice_state_string(e->a),
             webrtc_ice_state_string(e->b));
        break;
    case 2:
        LOGE("WHIP[%d] error: %d - %s", channel_, e->a, e->text ? e->text : "unknown");
        // The error ends sending but leaves the handle in place; the session is released only by
        // close or reopen.
        last_error_ = e->a;
        ++error_count_;
        connected_ = false;
        break;
    case 3:
        LOGI("WHIP[%d] connected, ready to send data", channel_);
        connected_ = true;
        last_error_ = 0;
        error_count_ = 0;
        break;
    case 4:
        LOGI("WHIP[%d] disconnected", channel_);
        // Unlike an error, a disconnect leaves last_error_ and the count as they were.
        connected_ = false;
        break;
    default: break;
    }
}

int get_whip_status(int channel) {
    if (!valid_channel(channel)) return -1;
    // The slot is loaded once into a local, so the null test and the call use the same pointer.
    webrtc_whip_muxer* m = g_whip[channel];
    return m && m->is_connected() ? 0 : -1;
}
