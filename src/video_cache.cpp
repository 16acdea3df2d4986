/*
 * Delays encoded video by keeping each channel's frames in a queue until their shifted timestamps
 * are reached. Storing and releasing happen in the same call, so a queue moves on when its channel
 * delivers another frame. The list's own lock also covers the codec and delay noted beside it.
 */
#include "video_cache.h"

#include <mutex>

#include "config.h"
#include "platform/ssxxx/ssxxx_comm_sys.h"

namespace {

struct delay_queue {
    axis::sync_list<axis::shared_buffer> frames;
    // What the queued frames were stored with.
    int payload_type = -1;
    unsigned long long delay_us = 0;
};

delay_queue g_list_video[video_cache_channels];

bool valid_channel(int channel) { return channel >= 0 && channel < video_cache_channels; }

} // namespace

bool get_cached_video(int channel, int payload_type, unsigned char* data, unsigned long length, int frame_type,
                      unsigned long long timestamp, axis::shared_buffer& released) {
    int64_t cache_ms = g_sys.audio_cache;
    if (cache_ms >= 0 || !valid_channel(channel)) return false;
    // With audio_cache at -200 and a time base of 1000000 this is 200 * 1000 = 200000.
    unsigned long long delay_us =
        static_cast<unsigned long long>(-cache_ms) * static_cast<unsigned long long>(platform_av_time_base() / 1000);

    delay_queue& q = g_list_video[channel];
    std::lock_guard<std::recursive_mutex> lock(q.frames.lock);
    // Frames of another codec or delay would reach outputs set up for this one.
    if (q.payload_type != payload_type || q.delay_us != delay_us) {
        q.frames.clear();
        q.payload_type = payload_type;
        q.delay_us = delay_us;
    }

    axis::shared_buffer entry;
    if (!entry.assign(data, length)) return false;
    entry.meta[0] = channel;
    entry.meta[1] = payload_type;
    entry.meta[2] = frame_type;
    entry.pts = timestamp + delay_us;
    q.frames.push_back(entry);

    // The frame just added guarantees a front element. One frame at most leaves per call; the
    // 301st makes the oldest go even if it is not due.
    const axis::shared_buffer& oldest = q.frames.items.front();
    if (timestamp < oldest.pts && q.frames.count <= video_cache_max_frames) return false;
    released = q.frames.get_front().second;
    return true;
}

void video_cache_clear(int channel) {
    for (int c = 0; c < video_cache_channels; c++) {
        if (channel != -1 && channel != c) continue;
        delay_queue& q = g_list_video[c];
        std::lock_guard<std::recursive_mutex> lock(q.frames.lock);
        q.frames.clear();
        // Makes the next frame note its codec and delay afresh.
        q.payload_type = -1;
    }
}

size_t video_cache_size(int channel) {
    if (!valid_channel(channel)) return 0;
    return static_cast<size_t>(g_list_video[channel].frames.size());
}
