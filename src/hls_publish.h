#pragma once
// HLS upload of one stream's segments to a remote server. Minimal form: the
// publisher never opens (nothing is contacted); the HLS upload module
// replaces this one.
#include <string>

#include "shared_buffer.h"

class https_publisher {
public:
    // 0 open, below 0 failure (always, in this form).
    int open(int channel, const std::string& uri);
    // 0 sent, below 0 failure (always while closed).
    int send_hls_segment(axis::shared_buffer& segment);
    void close();
    bool is_open() const { return open_; }
    std::string status_text() const { return std::string(); }

private:
    bool open_ = false;
};
