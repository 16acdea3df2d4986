#include "hls_publish.h"

int https_publisher::open(int, const std::string&) {
    open_ = false;
    return -1;
}

int https_publisher::send_hls_segment(axis::shared_buffer&) { return open_ ? 0 : -1; }

void https_publisher::close() { open_ = false; }
