#include "trtc_muxer.h"

int trtc_muxer::open(int channel, const trtc_settings& settings) {
    channel_ = channel;
    settings_ = settings;
    return open();
}

int trtc_muxer::open() {
    open_ = false;
    return -1;
}

void trtc_muxer::close() { open_ = false; }

int trtc_muxer::send_h26x_video(int, const unsigned char*, unsigned long, int, unsigned long long) {
    return open_ ? 0 : -1;
}

int trtc_muxer::send_pcm_audio(const unsigned char*, unsigned long, unsigned long long, unsigned) {
    return open_ ? 0 : -1;
}

std::string trtc_xml(int) { return ""; }
