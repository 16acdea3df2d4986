#include "webrtc_whip_muxer.h"

#include "muxer_manager.h"

int webrtc_whip_muxer::open(int channel, const std::string& server, const std::string& token,
                            const webrtc_media_params& media) {
    channel_ = channel;
    server_ = server;
    token_ = token;
    media_ = media;
    return reopen();
}

int webrtc_whip_muxer::reopen() {
    open_ = false;
    return -1;
}

void webrtc_whip_muxer::close() { open_ = false; }

int webrtc_whip_muxer::send_video(int, const unsigned char*, unsigned long, int, unsigned long long) { return -1; }

int webrtc_whip_muxer::send_audio(const unsigned char*, unsigned long, unsigned long long) { return -1; }

int get_whip_status(int channel) {
    if (channel < 0 || channel > 15) return -1;
    return muxer_manager::get().outputs(channel).whip.get_status();
}
