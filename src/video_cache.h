#pragma once
// The video delay cache. Minimal form: it holds nothing and releases nothing;
// the delay cache module replaces this one.
#include "shared_buffer.h"

// True when a frame was released into `released`.
bool get_cached_video(int channel, int payload_type, unsigned char* data, unsigned long length, int frame_type,
                      unsigned long long timestamp, axis::shared_buffer& released);
