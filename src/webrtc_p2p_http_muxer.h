#pragma once
// WebRTC peer-to-peer output over HTTP signalling. Minimal form: never opens,
// so it has no clients; the peer-to-peer output module replaces this one.
#include "webrtc_whip_muxer.h"

class webrtc_p2p_http_muxer {
public:
    // 0 open, -1 failure (always, in this form).
    int open(int channel, const webrtc_media_params& media, int max_clients);
    void close();
    int client_count() const { return 0; }
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);
    int get_status() const { return -1; }
};
