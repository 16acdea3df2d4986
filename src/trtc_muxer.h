#pragma once
// TRTC output of one stream. Minimal form: the room is never entered
// (nothing is contacted); the TRTC output module replaces this one.
#include <string>

struct trtc_settings {
    unsigned app_id = 0;
    std::string room_id;
    unsigned room_id_type = 0;
    std::string room_password;
    std::string user_id;
    std::string user_sig;
    unsigned audio_sample_rate = 0;
};

class trtc_muxer {
public:
    // 0 open, -1 failure (always, in this form). The settings are kept for
    // the argument-less reopen.
    int open(int channel, const trtc_settings& settings);
    int open();
    void close();
    bool is_open() const { return open_; }
    int send_h26x_video(int payload_type, const unsigned char* data, unsigned long len, int frame_type,
                        unsigned long long pts_us);
    int send_pcm_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us, unsigned rate);

private:
    bool open_ = false;
    int channel_ = 0;
    trtc_settings settings_;
};

// The channel's room status as XML elements ("<in_room>"...), empty when
// there is none. Minimal form: no room is ever entered, so always empty.
std::string trtc_xml(int channel);
