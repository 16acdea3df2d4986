#pragma once
// WebRTC WHIP output of one stream. Minimal form: no WHIP session is ever
// opened (nothing is contacted); the WHIP output module replaces this one.
#include <string>

// Media description shared by the WebRTC outputs.
struct webrtc_media_params {
    int video_codec = 96;  // payload type 96 H.264, 265 H.265
    int width = 0;
    int height = 0;
    int frame_rate = 0;
    int video_kbps = 0;
    int audio_codec = 8;   // 8 A-law, 9 mu-law, 10 Opus
    int audio_rate = 8000;
    int audio_channels = 1;
    int audio_bitrate = 0;
};

class webrtc_whip_muxer {
public:
    // 0 open, non-zero failure (always, in this form). The arguments are kept
    // for reopen().
    int open(int channel, const std::string& server, const std::string& token, const webrtc_media_params& media);
    int reopen();
    void close();
    bool is_open() const { return open_; }
    bool is_connected() const { return false; }
    int error_count() const { return 0; }
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);
    // 0 connected, -1 not.
    int get_status() const { return -1; }

private:
    bool open_ = false;
    int channel_ = 0;
    std::string server_;
    std::string token_;
    webrtc_media_params media_;
};

// 0 while the channel's (0..15) WHIP output is connected, else -1.
int get_whip_status(int channel);
