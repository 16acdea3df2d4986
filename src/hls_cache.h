#pragma once
// The most recent HLS segments (MPEG-TS) of one stream in memory and the live
// playlist that names them, plus the master playlist of all HLS outputs.
// Segments are shared with the producer's buffers, never copied byte by byte.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "shared_buffer.h"

class hls_cache {
public:
    explicit hls_cache(int channel) : channel_(channel) {}
    hls_cache(const hls_cache&) = delete;
    hls_cache& operator=(const hls_cache&) = delete;

    // Adds a finished segment (meta[3] duration in time-base units, text1 its
    // date-time text, pts its stamp) and rebuilds the playlist.
    void push_buffer(const axis::shared_buffer& segment);
    // A copy (sharing the bytes) of the segment with that stamp, from the
    // playlist window or the delay list.
    bool get_buffer(axis::shared_buffer& out, uint64_t stamp);
    // The current playlist; empty before the first segment.
    std::string playlist();

    size_t list_size();
    size_t delay_list_size();
    uint64_t cached_size() const { return cached_bytes_; }
    int media_sequence();

private:
    void drop_front(std::list<axis::shared_buffer>& from);
    void memory_guard_locked();
    void rebuild_playlist_locked();

    std::list<axis::shared_buffer> segments_;
    std::list<axis::shared_buffer> delay_;
    std::recursive_mutex lock_;
    int channel_;
    int media_sequence_ = 100;
    // Never shrinks: a live playlist keeps its target duration.
    uint32_t target_duration_ = 0;
    std::string playlist_;
    std::atomic<uint64_t> cached_bytes_{0};
};

// Name of a segment as the playlist lists it: "<channel>_<stamp>.ts".
std::string hls_segment_name(int channel, uint64_t stamp);

// The master playlist of every enabled HLS output; empty when there is none.
std::string get_index_m3u8();

// Where the memory guard reads the available memory (kB). The default reads
// MemAvailable from /proc/meminfo; tests install their own. Null restores it.
using hls_memory_source = int (*)();
void hls_cache_set_memory_source(hls_memory_source source);
