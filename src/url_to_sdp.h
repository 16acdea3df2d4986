#pragma once
// The session descriptions of the RTSP server: the media lines the RTP
// packetisers hand over (cached per channel and track), the full SDP for a
// DESCRIBE, and the mapping of an RTSP path to a channel id.
#include <mutex>
#include <string>

class sdp_manager {
public:
    static sdp_manager& get();
    // Stores a packetiser's description (only its media lines are kept);
    // the MPEG-TS packetiser always stores the fixed line.
    void push(int channel, bool is_video, bool is_ts, const char* sdp);
    void clear();
    // Video, audio and MPEG-TS texts of a channel (empty outside 0..15).
    void texts(int channel, std::string& video, std::string& audio, std::string& ts);

private:
    std::mutex lock_;
    std::string video_[16];
    std::string audio_[16];
    std::string ts_[16];
};

// The receiver the muxer libraries' push_sdp is routed to (sdp borrowed,
// NUL-terminated; length unused).
void sdp_manager_push(int channel, bool is_video, bool is_ts, char* sdp, int length);
// Keeps the lines holding "m=video", "m=audio", "a=rtpmap:" or "a=fmtp:",
// each ended by "\r\n", appended to `out`; stops at the first empty line.
void strip_sdp(std::string& in, std::string& out);
// Empties the cached video and audio lines of all 16 channels.
void sdp_manager_clear();
// The SDP a DESCRIBE of the channel gets; empty outside 0..15.
std::string chn_to_sdp(int channel);
// Channel 0..15 of an RTSP path ("rtsp_uri" of a stream, or one of the fixed
// paths within the group the host address selects); -1 when none.
int url_to_chn(const std::string& path, const std::string& host);
