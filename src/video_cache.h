#pragma once
// The video delay cache: with a negative audio_cache every encoded video
// frame is held back by |audio_cache| ms, its timestamp moved later by as
// much, so the picture lines up with audio that arrives later. One queue per
// channel id (0..15), at most 300 frames each.
#include <cstddef>

#include "shared_buffer.h"

constexpr int video_cache_channels = 16;
constexpr size_t video_cache_max_frames = 300;

// Queues a copy of the frame and releases the oldest one when it is due (or
// the queue is over its limit). True when a frame was released into
// `released`: its bytes, meta[0] channel, meta[1] payload type, meta[2]
// frame type, and the due timestamp as pts. False when nothing is due or
// audio_cache is not negative (then nothing is stored).
bool get_cached_video(int channel, int payload_type, unsigned char* data, unsigned long length, int frame_type,
                      unsigned long long timestamp, axis::shared_buffer& released);

// Empties the queue of `channel`, every queue for -1. Frames queued for an
// encoder that restarted, or with another delay, must never reach outputs:
// the encoder start and the audio_cache setting call this. A queue is also
// emptied by itself when its channel's payload type or the delay changes.
void video_cache_clear(int channel);

// Frames waiting in the queue of `channel` (0 for a channel without one).
size_t video_cache_size(int channel);
