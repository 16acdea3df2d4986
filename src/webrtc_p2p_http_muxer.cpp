#include "webrtc_p2p_http_muxer.h"

int webrtc_p2p_http_muxer::open(int, const webrtc_media_params&, int) { return -1; }

void webrtc_p2p_http_muxer::close() {}

int webrtc_p2p_http_muxer::send_video(int, const unsigned char*, unsigned long, int, unsigned long long) {
    return -1;
}

int webrtc_p2p_http_muxer::send_audio(const unsigned char*, unsigned long, unsigned long long) { return -1; }
