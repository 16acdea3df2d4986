#include "video_cache.h"

// Minimal form: nothing is due.
bool get_cached_video(int, int, unsigned char*, unsigned long, int, unsigned long long, axis::shared_buffer&) {
    return false;
}
