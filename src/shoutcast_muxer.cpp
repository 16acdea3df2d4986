#include "shoutcast_muxer.h"

int shoutcast_muxer::open(int, const std::string&) { return -1; }

int shoutcast_muxer::write(const unsigned char*, unsigned long) { return -1; }

void shoutcast_muxer::close() {}
