#include "muxer_sinks.h"

#include "disk_writer.h"
#include "frame_junction.h"

muxer_sinks muxer_default_sinks() {
    muxer_sinks s{};
    s.ts = push_ts_stream;
    s.ts_end = push_ts_stream_end;
    s.rtp_ts = push_rtp_ts_stream;
    s.flv = push_flv_stream;
    s.fmp4 = push_fmp4_stream;
    s.hls = [](int channel, axis::shared_buffer& segment) { push_hls_stream(channel, segment); };
    s.stop_to_file = [](int channel) { push_stop_to_file(channel); };
    // rtp and sdp stay empty until the RTSP server installs its receivers.
    return s;
}

muxer_sinks& muxer_sinks_get() {
    static muxer_sinks sinks = muxer_default_sinks();
    return sinks;
}

// Exported by name for the muxer libraries.
extern "C" void push_sdp(int channel, bool is_video, bool is_ts, char* sdp, int length) {
    if (auto f = muxer_sinks_get().sdp) f(channel, is_video, is_ts, sdp, length);
}
