#include "srt_muxer.h"

int srt_muxer::open(int, int, const std::string&, int) {
    open_ = false;
    return -1;
}

int srt_muxer::send(const unsigned char*, unsigned long) { return open_ ? 0 : -1; }

void srt_muxer::close() { open_ = false; }
