#include "gb28181_muxer.h"

int gb28181_muxer::open(int) { return -1; }

void gb28181_muxer::stop() {
    handle = -1;
    started = 0;
}

int gb28181_muxer::push_video(const unsigned char*, unsigned long, unsigned long long) { return -1; }

int gb28181_muxer::push_audio(const unsigned char*, unsigned long, unsigned long long) { return -1; }
