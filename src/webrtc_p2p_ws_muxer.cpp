#include "webrtc_p2p_ws_muxer.h"

int webrtc_p2p_ws_muxer::open(int, const std::string&, const std::string&, const std::string&,
                              const webrtc_media_params&, int) {
    return -1;
}

void webrtc_p2p_ws_muxer::close() {}

int webrtc_p2p_ws_muxer::send_video(int, const unsigned char*, unsigned long, int, unsigned long long) { return -1; }

int webrtc_p2p_ws_muxer::send_audio(const unsigned char*, unsigned long, unsigned long long) { return -1; }

webrtc_p2p_ws_muxer* get_p2p_ws_muxer(int) { return nullptr; }

int get_p2p_ws_status(int) { return -1; }
