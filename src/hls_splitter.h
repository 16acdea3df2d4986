#pragma once
// Collects the MPEG-TS bytes of each channel's HLS muxer and hands every
// finished segment, with its duration and cut times, to the distributor.

extern "C" int ffmpeg_hls_write(void* opaque, unsigned char* data, int len);

void hls_splitter_reset();
void hls_splitter_reset(int group);

// "YYYY-MM-DDThh:mm:ss.mmm+hhmm" of now in the configured time zone, in a
// static buffer overwritten by the next call.
const char* hls_time_with_ms_gmt();
