#pragma once
// The most recent HLS segments (MPEG-TS) of one stream in memory and the live
// playlist that names them, plus the master playlist of all HLS outputs.
// Segments are shared with the producer's buffers, never copied byte by byte.
//
// As RFC 8216 asks of a live playlist: every segment keeps its media
// sequence number; one that leaves the playlist stays fetchable for its
// duration and that of the longest playlist that listed it; the target
// duration never changes within a playlist and covers every segment
// listed. When the target must change (the cut time changed, or a segment
// is longer than the target, or no segment listed needs the larger target
// any more) a new playlist begins: it lists only segments from then on,
// numbered on. A new muxer (the pipeline started again) breaks the stream:
// its first segment carries a discontinuity.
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

    // Adds a finished segment (meta[3] duration in time-base units, meta[4]
    // 1 for the first of a new muxer, text1 its date-time text, pts its
    // stamp) and rebuilds the playlist.
    void push_buffer(const axis::shared_buffer& segment);
    // A copy (sharing the bytes) of the segment with that stamp, from the
    // playlist window or the delay list (segments that left it).
    bool get_buffer(axis::shared_buffer& out, uint64_t stamp);
    // The current playlist; empty before the first segment.
    std::string playlist();

    size_t list_size();
    size_t delay_list_size();
    uint64_t cached_size() const { return cached_bytes_; }
    int media_sequence();

private:
    struct entry {
        axis::shared_buffer segment;
        int sequence = 0;  // media sequence number
        uint32_t need = 0; // target it needs: its rounded duration, at least the cut time + 1
        bool discontinuity = false;
        int64_t longest_list = 0; // the longest playlist that listed it (time-base units)
        int64_t keep = 0;         // once it left: stream time it stays fetchable for
    };
    void drop_front(std::list<entry>& from);
    // A listed segment leaves the playlist for the delay list.
    void depart_front_locked();
    void memory_guard_locked();
    void rebuild_playlist_locked();

    std::list<entry> segments_;
    std::list<entry> delay_;
    std::recursive_mutex lock_;
    int channel_;
    int media_sequence_ = 100;
    int discontinuity_sequence_ = 0;
    // The playlist's target duration; 0 before the first segment.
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
