#pragma once
// SHOUTcast source push of one stream's MP3 audio. Minimal form: never
// connects (nothing is contacted); the SHOUTcast module replaces this one.
#include <string>

class shoutcast_muxer {
public:
    // 0 open, -1 failure (always, in this form).
    int open(int channel, const std::string& uri);
    int write(const unsigned char* data, unsigned long len);
    void close();
    // 0 connected, -1 not running or not connected.
    int get_status() const { return -1; }
};
