#pragma once
// WebRTC peer-to-peer output over a websocket signalling server: the WebRTC
// library keeps a websocket to the server, registers the device under its id
// and makes one peer connection per viewer. The fan-out queues frames while
// viewers are connected and the channel's "p2p_ws" thread sends them here.
#include <atomic>
#include <string>

#include "webrtc_whip_muxer.h"

class webrtc_p2p_ws_muxer {
public:
    ~webrtc_p2p_ws_muxer();

    // 0 open, -1 failure (empty URL or device id, already open, library
    // failure). The auth token goes to the library only.
    int open(int channel, const std::string& url, const std::string& device_id, const std::string& auth_token,
             const webrtc_media_params& media, int max_viewers);
    void close();
    bool is_opened() const { return opened_; }
    bool is_registered() const { return registered_; }
    int viewer_count() const { return viewers_; }
    // 0 sent or nothing to send to yet, -1 failure.
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);
    // The library's event record (type, viewer id, code, message).
    void on_signaling_event(const void* event);

private:
    void refresh_viewers();

    int channel_ = -1;
    void* handle_ = nullptr;
    std::atomic<bool> opened_{false};
    std::string url_;
    std::string device_id_;
    std::string auth_token_;
    webrtc_media_params media_;
    bool video_enabled_ = true;
    bool audio_enabled_ = false;
    std::atomic<int> viewers_{0};
    int max_viewers_ = 8;
    std::atomic<bool> ws_connected_{false};
    std::atomic<bool> registered_{false};
    // Written by the library's event threads and the "p2p_ws" thread.
    std::atomic<bool> first_key_frame_sent_{false};
};

// The opened output of a channel, or null (also outside 0..15).
webrtc_p2p_ws_muxer* get_p2p_ws_muxer(int channel);
// 0 when the channel's output is registered with its signalling server, -1
// otherwise (also outside 0..15).
int get_p2p_ws_status(int channel);
