#pragma once
// The outside WebRTC library's plain interface (libwebrtc.so). This stand-in
// is built over GStreamer's webrtcbin: one sending peer connection per WHIP
// session, per peer-to-peer client and per signalling viewer, each with its
// own appsrc -> RTP payloader -> webrtcbin pipeline, real ICE (libnice), DTLS
// and SRTP. No STUN or TURN server is ever configured; when the remote peer
// is on the loopback network, 127.0.0.1 is added as the only local address
// (libnice skips loopback interfaces when it lists them itself).
//
// Results: 0 success, else one of the WEBRTC_ERR_* codes. Events reach the
// configuration's callback on library threads, never after the handle's
// destroy call has returned. Texts in events live for the call only.
//
// Signalling protocol (websocket, one JSON object per text message, at most
// 64 KiB; members not listed are ignored):
//   device -> server  {"type":"register","device_id":ID,"token":TOKEN}  (token left out when none)
//   server -> device  {"type":"registered"}
//                     {"type":"error","code":N,"message":TEXT}           (a refused registration ends the connection)
//                     {"type":"viewer_join","viewer_id":V}
//                     {"type":"offer","viewer_id":V,"sdp":SDP}           (the viewer offers, the device answers)
//                     {"type":"candidate","viewer_id":V,"candidate":C,"sdp_mline_index":N}
//                     {"type":"viewer_leave","viewer_id":V}
//   device -> server  {"type":"answer","viewer_id":V,"sdp":SDP}
//                     {"type":"viewer_reject","viewer_id":V,"reason":TEXT} (viewer limit reached, bad offer)
// The device's answer carries its candidates; the viewer's may trickle.
// A lost connection is made again every reconnect interval until stopped;
// every peer of the lost connection is closed.
#include <cstdint>

extern "C" {

typedef void* webrtc_handle;

// Error codes.
enum {
    WEBRTC_OK = 0,
    WEBRTC_ERR_INVALID = -1, // bad argument or configuration
    WEBRTC_ERR_STATE = -2,   // not initialised, not started, already started
    WEBRTC_ERR_NO_MEMORY = -3,
    WEBRTC_ERR_NO_PEER = -4,    // nothing to send to yet: not a failure
    WEBRTC_ERR_LIMIT = -5,      // client or viewer limit reached
    WEBRTC_ERR_HTTP = -6,       // the WHIP endpoint refused or did not answer
    WEBRTC_ERR_SDP = -7,        // unusable offer or answer
    WEBRTC_ERR_CONNECTION = -8, // ICE or DTLS failed, or the peer stopped answering
    WEBRTC_ERR_PIPELINE = -9,   // the media pipeline could not be built or fed
    WEBRTC_ERR_TIMEOUT = -10,
};

// Peer connection states (webrtc_state_string).
enum {
    WEBRTC_STATE_NEW,
    WEBRTC_STATE_CONNECTING,
    WEBRTC_STATE_CONNECTED,
    WEBRTC_STATE_DISCONNECTED,
    WEBRTC_STATE_FAILED,
    WEBRTC_STATE_CLOSED
};
// ICE connection states (webrtc_ice_state_string).
enum {
    WEBRTC_ICE_NEW,
    WEBRTC_ICE_CHECKING,
    WEBRTC_ICE_CONNECTED,
    WEBRTC_ICE_COMPLETED,
    WEBRTC_ICE_FAILED,
    WEBRTC_ICE_DISCONNECTED,
    WEBRTC_ICE_CLOSED
};

enum { WEBRTC_VIDEO_H264 = 0, WEBRTC_VIDEO_H265 = 3 };
enum { WEBRTC_AUDIO_OPUS = 128, WEBRTC_AUDIO_PCMU = 129, WEBRTC_AUDIO_PCMA = 130 };

typedef struct webrtc_media_config {
    int32_t video_enabled;
    int32_t audio_enabled;
    int32_t video_codec; // WEBRTC_VIDEO_*
    int32_t width;
    int32_t height;
    int32_t framerate;
    int32_t video_bitrate;    // kbit/s
    uint8_t video_rtx;        // 1: offer a retransmission stream (not made by this stand-in)
    int32_t video_profile;    // 0: as the stream carries it
    int32_t gather_timeout_s; // longest wait for ICE gathering before an offer or answer goes out
    uint16_t mtu;             // RTP packet size limit; 0 means 1200
    int32_t audio_codec;      // WEBRTC_AUDIO_*
    int32_t audio_samplerate;
    int32_t audio_channels;
    int32_t audio_bitrate;
    int32_t reserved[7];
} webrtc_media_config;

typedef void (*webrtc_event_cb)(void* handle, const void* event, void* user);
// level: 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 verbose.
typedef void (*webrtc_log_cb)(int level, const char* text);

typedef struct whip_config {
    const char* endpoint_url; // http:// or https://
    const char* bearer_token; // null: no Authorization header
    webrtc_media_config media;
    webrtc_event_cb on_event;
    void* user;
    int32_t http_timeout_ms; // each HTTP exchange; 0 means 10000
    int32_t reserved;
} whip_config;

typedef struct p2p_config {
    webrtc_media_config media;
    webrtc_event_cb on_event;
    void* user;
    int32_t max_clients;     // peers at once; more offers answer WEBRTC_ERR_LIMIT
    int32_t complete_answer; // 1: answers carry every gathered candidate (no trickle)
} p2p_config;

typedef struct signaling_config {
    const char* ws_url; // ws:// or wss://
    const char* device_id;
    const char* auth_token; // null: none sent
    webrtc_media_config media;
    webrtc_event_cb on_event;
    void* user;
    int32_t max_viewers;
    int32_t reconnect_ms; // pause before the websocket is made again; 0 means 3000
} signaling_config;

// WHIP events: 0 state change (a old, b new), 1 ICE state change (a old, b
// new), 2 error (a code, text), 3 connected, 4 disconnected.
typedef struct whip_event {
    int32_t type;
    int32_t a;
    int32_t b;
    const char* text;
} whip_event;

// Peer-to-peer events: 0 client connecting, 1 client connected, 2 client
// closed, 3 ICE state change (code new state), 4 state change (code new
// state), 5 error (code, message), 6 candidates gathered.
typedef struct p2p_event {
    int32_t type;
    void* client;
    const char* client_id;
    int32_t code;
    const char* message;
} p2p_event;

// Signalling events: 0 websocket connected, 1 websocket disconnected
// (message: reason), 2 registered, 3 viewer joining, 4 viewer left, 5 viewer
// connected, 6 viewer's peer connection closed, 7 error (code, message),
// 8 viewer's ICE state change (code new state).
typedef struct signaling_event {
    int32_t type;
    const char* viewer_id;
    int32_t code;
    const char* message;
} signaling_event;

int webrtc_global_init(int flags);
void webrtc_set_log(int level, webrtc_log_cb cb);
const char* webrtc_get_version(void);
const char* webrtc_error_string(int code);
const char* webrtc_state_string(int state);
const char* webrtc_ice_state_string(int state);
void webrtc_free_string(char* text);

int whip_create(const whip_config* config, webrtc_handle* handle);
int whip_start(webrtc_handle h);
int whip_stop(webrtc_handle h);
void whip_destroy(webrtc_handle h);
int whip_send_video(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us);
int whip_send_audio(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us);

int p2p_create(const p2p_config* config, webrtc_handle* handle);
// Answers one offer (at most 64 KiB) for a new client; *answer is released
// with webrtc_free_string; *client names the client in events and in
// p2p_disconnect_client.
int p2p_handle_offer(webrtc_handle h, const char* client_id, const char* offer, char** answer, void** client);
int p2p_disconnect_client(webrtc_handle h, void* client);
void p2p_destroy(webrtc_handle h);
int p2p_send_video(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us);
int p2p_send_audio(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us);

int signaling_create(const signaling_config* config, webrtc_handle* handle);
int signaling_start(webrtc_handle h);
int signaling_stop(webrtc_handle h);
void signaling_destroy(webrtc_handle h);
int signaling_get_viewer_count(webrtc_handle h);
int signaling_send_video(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us);
int signaling_send_audio(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us);

} // extern "C"
