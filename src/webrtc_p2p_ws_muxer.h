#pragma once
// WebRTC peer-to-peer output over a websocket signalling server. Minimal
// form: never connects to its signalling server, so it has no viewers; the
// peer-to-peer websocket module replaces this one.
#include <string>

#include "webrtc_whip_muxer.h"

class webrtc_p2p_ws_muxer {
public:
    // 0 open, -1 failure (always, in this form).
    int open(int channel, const std::string& url, const std::string& uuid, const std::string& auth_token,
             const webrtc_media_params& media, int max_viewers);
    void close();
    int viewer_count() const { return 0; }
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);
    int get_status() const { return -1; }
};

// The channel's (0..15) opened output, or null; none opens in this form.
webrtc_p2p_ws_muxer* get_p2p_ws_muxer(int channel);
// 0 while the channel's output is registered with its server, else -1.
int get_p2p_ws_status(int channel);
