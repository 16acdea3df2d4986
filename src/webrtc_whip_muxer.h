#pragma once
// WebRTC WHIP output of one stream: publishes its H.264/H.265 video and its
// Opus or G.711 audio to a WHIP endpoint through the WebRTC library. The
// channel's "whip" thread opens it, feeds it from the WHIP queue, reopens it
// after errors or a long disconnection, and closes it. Also home of the
// process-wide library start-up that the peer-to-peer outputs share.
#include <atomic>
#include <string>

// Media description shared by the WebRTC outputs.
struct webrtc_media_params {
    int video_codec = 96; // payload type 96 H.264, 265 H.265
    int width = 1920;
    int height = 1080;
    int frame_rate = 30;
    int video_kbps = 4000;
    int audio_codec = 10; // 8 A-law, 9 mu-law, 10 Opus
    int audio_rate = 48000;
    int audio_channels = 2;
    int audio_bitrate = 128;
};

// Starts the library once per process (under a lock); -1 when it failed, and
// the next call tries again.
int ensure_webrtc_initialized();
// The library's codec numbers: 3 for payload type 265, else 0 (H.264);
// 130 for 8 (A-law), 129 for 9 (mu-law), else 128 (Opus).
int convert_video_codec(int payload_type);
int convert_audio_codec(int audio_codec);

struct webrtc_media_config;
// The library's media block with every field of `media` (MTU 1200), as the
// peer-to-peer outputs hand it over.
void fill_media_config(webrtc_media_config& config, const webrtc_media_params& media, bool video, bool audio);

class webrtc_whip_muxer {
public:
    ~webrtc_whip_muxer();

    // 0 when the session was created and started (it then connects on its
    // own), -1 otherwise. The arguments are kept for reopen(). The token goes
    // to the library only.
    int open(int channel, const std::string& url, const std::string& token, const webrtc_media_params& media);
    int reopen();
    void close();
    bool is_opened() const { return opened_; }
    bool is_connected() const { return connected_; }
    int error_count() const { return error_count_; }
    int last_error() const { return last_error_; }
    // 0 sent (or parameter sets alone, which are never sent), -1 otherwise.
    int send_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                   unsigned long long pts_us);
    int send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us);
    // The library's event record (type, a, b, text).
    void on_whip_event(const void* event);

private:
    int channel_ = -1;
    std::string url_;
    std::string token_;
    void* handle_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> opened_{false};
    std::atomic<int> last_error_{0};
    std::atomic<int> error_count_{0};
    webrtc_media_params media_;
    bool video_enabled_ = true;
    bool audio_enabled_ = false;
};

// 0 when the channel's WHIP output is connected, -1 otherwise (also for a
// channel outside 0..15).
int get_whip_status(int channel);
