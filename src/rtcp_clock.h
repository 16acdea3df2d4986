#pragma once
// RTCP sender reports on the capture clock. The muxer libraries' RTP
// packetisers date their sender reports by the wall clock since their own
// open, as if a frame were captured when it is written, and audio and video
// each by their own: players that align the tracks (or lip-sync) from the
// reports shift the sound. Box knows when every frame it writes was
// captured: each track pairs the RTP time of its latest packet with the
// capture time of the frame that packet carries, and a sender report gets
// that pair, its NTP time the wall-clock time of the capture.
#include <cstdint>

// One packetiser track, on the stream pump's thread.
struct rtcp_track_clock {
    uint64_t written[4] = {0, 0, 0, 0}; // capture times of the last frames written, newest first
    int writes = 0;                     // frames written since the packetiser opened (up to 4)
    // Frames a packet comes behind the frame being written (a packetiser
    // that sends a frame when the next one comes); -1 before the first packet.
    int lag = -1;
    bool paired = false;
    uint32_t rtp = 0; // RTP time of the latest packet
    uint64_t pts = 0; // capture time (microseconds) of the frame it carries
};

// A new packetiser: nothing is known of it.
void rtcp_clock_open(rtcp_track_clock& c);
// A frame captured at `pts` goes into the packetiser now; the same time
// again is the same frame (written a NAL unit at a time).
void rtcp_clock_frame(rtcp_track_clock& c, uint64_t pts);
// A packet the packetiser handed out. An RTP packet's time is noted. A
// sender report (with its RTP time and NTP time at bytes 16 and 8) gets the
// latest packet's RTP time and the wall-clock time of its frame's capture
// (the capture time plus `wall_minus_capture` microseconds); false while no
// packet was paired yet: the report must not be sent. Anything else: true.
bool rtcp_clock_packet(rtcp_track_clock& c, unsigned char* packet, int length, int64_t wall_minus_capture);
