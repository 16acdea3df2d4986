#pragma once
// Where the bytes of the container muxers and splitters go. By default the
// frame junction's distributors; RTP packets and session descriptions go to
// the RTSP server once it installs its receivers. Tests swap entries and
// restore the table. Main-thread data: change it only while no frame flows.
#include "shared_buffer.h"

struct muxer_sinks {
    void (*ts)(int channel, unsigned char* data, int len);
    // The TS muxer handed out all it had for one written frame: viewers may
    // get the pieces since the last call in one write.
    void (*ts_end)(int channel);
    void (*rtp)(int channel, int is_video, unsigned char* data, int len);
    // A frame captured at `pts` goes into the RTP packetiser now; pts 0: the
    // packetiser was opened anew.
    void (*rtp_start)(int channel, int is_video, unsigned long long pts);
    // The RTP packetiser handed out all packets of one written frame.
    void (*rtp_end)(int channel, int is_video);
    void (*rtp_ts)(int channel, unsigned char* data, int len);
    void (*flv)(int channel, unsigned char* data, int len, int kind);
    void (*fmp4)(int channel, unsigned char* data, int len, int kind);
    void (*hls)(int channel, axis::shared_buffer& segment);
    void (*sdp)(int channel, bool is_video, bool is_ts, char* sdp, int len);
    void (*stop_to_file)(int channel);
};

muxer_sinks& muxer_sinks_get();
muxer_sinks muxer_default_sinks();
