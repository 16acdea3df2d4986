#include "webrtc_p2p_http_muxer.h"

#include <atomic>

namespace {

std::atomic<webrtc_p2p_http_muxer*> g_opened[16];

} // namespace

webrtc_p2p_http_muxer::~webrtc_p2p_http_muxer() = default;

int webrtc_p2p_http_muxer::open(int, const webrtc_media_params&, int) { return -1; }

void webrtc_p2p_http_muxer::close() {}

int webrtc_p2p_http_muxer::send_video(int, const unsigned char*, unsigned long, int, unsigned long long) {
    return -1;
}

int webrtc_p2p_http_muxer::send_audio(const unsigned char*, unsigned long, unsigned long long) { return -1; }

int webrtc_p2p_http_muxer::handle_offer(const std::string&, std::string&, std::string&) { return -1; }

int webrtc_p2p_http_muxer::disconnect_client(const std::string&) { return -1; }

webrtc_p2p_http_muxer* get_p2p_http_muxer(int channel) {
    return channel >= 0 && channel < 16 ? g_opened[channel].load() : nullptr;
}

void set_p2p_http_muxer(int channel, webrtc_p2p_http_muxer* muxer) {
    if (channel >= 0 && channel < 16) g_opened[channel] = muxer;
}
