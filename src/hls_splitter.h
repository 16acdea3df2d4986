#pragma once
#include <cstdint>

// Collects the MPEG-TS bytes of each channel's HLS muxer and hands every
// finished segment, with its duration and cut times, to the distributor;
// the first segment after a reset (a new muxer) is marked (meta[4] 1).

extern "C" int ffmpeg_hls_write(void* opaque, unsigned char* data, int len);

void hls_splitter_reset();
void hls_splitter_reset(int group);

// "YYYY-MM-DDThh:mm:ss.mmm+hhmm" of now in the configured time zone, in a
// static buffer overwritten by the next call.
const char* hls_time_with_ms_gmt();

// Whether a segment that needs a target duration of `need` seconds (its
// rounded duration, at least the cut time's) begins a new playlist whose
// target is `need`: the playlist has no target yet, the segment is longer
// than it, or what stays listed with the segment (`stay_need`, the segment
// counted) no longer needs it. A live playlist's target duration never
// changes (RFC 8216 6.2.1), so a target that must change begins a playlist.
bool hls_begins_playlist(uint32_t target, uint32_t need, uint32_t stay_need);
