/*
 * Keeps the SDP media lines of 16 channels and builds from them the description an RTSP client
 * receives. push stores filtered text under a lock, and chn_to_sdp takes copies and adds session
 * lines, track controls and audio settings. url_to_chn maps a requested path to the channel
 * number, which counts four streams for each of four groups.
 */
#include "url_to_sdp.h"

#include "config.h"
#include "frame_junction.h"
#include "log.h"
#include "network_utils.h"
#include "redact.h"

namespace {

// Payload type 33 is the static RTP number for MPEG transport streams, so no rtpmap line is
// needed.
const char* const k_ts_line = "m=video 9400 RTP/AVP 33\r\n";

bool valid_channel(int channel) { return channel >= 0 && channel < 16; }

} // namespace

sdp_manager& sdp_manager::get() {
    static sdp_manager m;
    return m;
}

void sdp_manager::push(int channel, bool is_video, bool is_ts, const char* sdp) {
    std::string text;
    // The transport stream line is fixed, so sdp is ignored here and may be null.
    if (is_ts) {
        text = k_ts_line;
    } else {
        if (sdp == nullptr) return;
        std::string in(sdp);
        strip_sdp(in, text);
        // Text without usable lines leaves the stored description as it was.
        if (text.empty()) return;
    }
    if (!valid_channel(channel)) return;
    std::lock_guard<std::mutex> g(lock_);
    if (is_ts)
        ts_[channel] = text;
    else if (is_video)
        video_[channel] = text;
    else
        audio_[channel] = text;
}

void sdp_manager::clear() {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 0; i < 16; ++i) {
        video_[i].clear();
        audio_[i].clear();
    }
}

void sdp_manager::texts(int channel, std::string& video, std::string& audio, std::string& ts) {
    // Emptied first, so an invalid channel yields three empty strings. The copies let the caller
    // work without holding the lock.
    video.clear();
    audio.clear();
    ts.clear();
    if (!valid_channel(channel)) return;
    std::lock_guard<std::mutex> g(lock_);
    video = video_[channel];
    audio = audio_[channel];
    ts = ts_[channel];
}

void sdp_manager_push(int channel, bool is_video, bool is_ts, char* sdp, int) {
    sdp_manager::get().push(channel, is_video, is_ts, sdp);
}

void strip_sdp(std::string& in, std::string& out) {
    // Consumes in line by line and appends the media, rtpmap and fmtp lines to out. It stops at a
    // blank line, and a last line without CRLF is not used.
    for (;;) {
        size_t end = in.find("\r\n");
        if (end == std::string::npos) return;
        std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        if (line.empty()) return;
        if (line.find("m=video") != std::string::npos || line.find("m=audio") != std::string::npos ||
            line.find("a=rtpmap:") != std::string::npos || line.find("a=fmtp:") != std::string::npos)
            out += line + "\r\n";
    }
}

void sdp_manager_clear() { sdp_manager::get().clear(); }

std::string chn_to_sdp(int channel) {
    if (!valid_channel(channel)) return std::string();
    // Channel 6, for example, is stream 2 of group 1.
    const group_par& gp = g_group[channel / 4];
    const stream_par& st = gp.stream[channel % 4];
    std::string video, audio, ts;
    sdp_manager::get().texts(channel, video, audio, ts);
    // The transport stream line stands in only when no video text was pushed.
    if (video.empty()) video = ts;

    std::string s = "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\n";
    // With value 2 the connection line names the multicast group and its TTL, so clients know
    // which address to join.
    if (st.rtsp_enable == 2)
        s += "c=IN IP4 " + st.rtsp_multicast_ip.get() + "/" + std::to_string(g_sys.udp_ttl) + "\r\n";
    else
        s += "c=IN IP4 0.0.0.0\r\n";
    s += "t=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
    if (video.size() > 5) {
        s += video;
        const int codec = running_video_codec(channel);
        if (codec == 96)
            s += "a=Media_header:MEDIAINFO=494D4B48010100000400010011710110401F000000FA0000000000000000000000"
                 "00000000000000;\r\n";
        else if (codec == 265)
            s += "a=Media_header:MEDIAINFO=494D4B48010100000400050011710110401F000000F40100000000000000000000"
                 "00000000000000;\r\n";
        s += "a=control:track0\r\n";
    }
    // G.711 at 8 kHz overrides the stored audio text. Its payload types are static, 0 for PCMU and
    // 8 for PCMA.
    bool g711 = gp.rtsp_g711 && gp.rtsp_g711_8k;
    if (g711 && gp.rtsp_g711_mu) {
        s += "m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000/1\na=control:track1\r\n";
    } else if (g711) {
        s += "m=audio 0 RTP/AVP 8\na=rtpmap:8 PCMA/8000/1\na=control:track1\r\n";
    } else if (audio.size() > 5) {
        s += audio + "a=control:track1\r\n";
    }
    s += "\r\n";
    return s;
}

int url_to_chn(const std::string& path, const std::string& host) {
    // Configured paths are compared first and exactly, so they win over the fixed paths below, and
    // the lowest channel wins among duplicates.
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s)
            if (g_group[g].stream[s].rtsp_uri == path) return g * 4 + s;
    int group = host.empty() ? 0 : find_onvif_group_by_ip(host);
    log_info_c(__FILE__, "rtsp:%s, host:%s, group:%d", printable(redact_url(path), 256).c_str(),
               printable(host).c_str(), group);
    // The fixed paths choose a stream within the group found from the host: in group 2 the main
    // path gives channel 8 and the sub path 9.
    if (path == "/mpeg4/ch01/main/av_stream" || path == "/ch1/main/av_stream") return group * 4;
    if (path == "/ch1/sub/av_stream") return group * 4 + 1;
    return -1;
}
