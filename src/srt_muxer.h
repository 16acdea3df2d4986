#pragma once
// One SRT output of a stream: a listener (mode 1) or a caller (mode 0).
// Minimal form: no SRT session is ever opened on this system yet (nothing is
// contacted); the SRT output module replaces this one.
#include <string>

class srt_muxer {
public:
    // 0 open, -1 failure (always, in this form).
    int open(int mode, int channel, const std::string& uri, int port);
    // 0 sent, non-zero failure (always while closed).
    int send(const unsigned char* data, unsigned long len);
    void close();
    bool is_open() const { return open_; }
    // 0 connected, -1 not connected.
    int get_client_status() const { return open_ ? 0 : -1; }

private:
    bool open_ = false;
};
