/*
 * Holds a channel's recent media segments in memory and writes the live playlist that lists them.
 * push_buffer() does the work under the lock: it ages the delay list, numbers and appends the new
 * segment, moves those beyond the window to the delay list, frees memory when it is short and then
 * rebuilds the playlist text. A segment in the delay list can still be fetched although the
 * playlist no longer names it. The getters read under the same lock. get_index_m3u8() stands apart
 * and builds its master playlist from the settings alone.
 */
#include "hls_cache.h"

#include <algorithm>
#include <cstdio>

#include "config.h"
#include "hls_splitter.h"
#include "log.h"
#include "ssxxx_comm_sys.h"
#include "system_util.h"

namespace {

constexpr uint64_t mib = 1048576;

int meminfo_available_kb() {
    int available = 0, total = 0;
    get_memory_info(available, total);
    return available;
}

std::atomic<hls_memory_source> g_memory_source{meminfo_available_kb};

// Segments in the playlist window (the setting's valid range, else 3).
size_t window_size() {
    // Loaded once, so the value checked is the value returned even if the setting changes
    // meanwhile.
    uint32_t n = __atomic_load_n(&g_sys.hls_buffer_number, __ATOMIC_SEQ_CST);
    return n >= 2 && n <= 20 ? n : 3;
}

} // namespace

void hls_cache_set_memory_source(hls_memory_source source) {
    g_memory_source = source ? source : meminfo_available_kb;
}

// The stamp is the segment's pts, the key get_buffer() searches for: channel 2 and stamp 90000
// give "2_90000.ts".
std::string hls_segment_name(int channel, uint64_t stamp) {
    return std::to_string(channel) + "_" + std::to_string(stamp) + ".ts";
}

void hls_cache::drop_front(std::list<entry>& from) {
    // The byte count covers both lists, so it falls here, where a segment leaves the cache, and
    // not in depart_front_locked(), which only moves it.
    cached_bytes_ -= from.front().segment.length();
    // Its discontinuity leaves the playlist with it.
    if (&from == &segments_ && from.front().discontinuity) ++discontinuity_sequence_;
    from.pop_front();
}

void hls_cache::depart_front_locked() {
    entry e = std::move(segments_.front());
    segments_.pop_front();
    if (e.discontinuity) ++discontinuity_sequence_;
    // Its own duration plus the longest playlist that listed it, in time base units. With three
    // 2-second segments listed this is 2 + 6 = 8 seconds, so the segment goes on the fourth
    // 2-second push after this one.
    e.keep = std::max<int64_t>(e.segment.meta[3], 0) + e.longest_list;
    delay_.push_back(std::move(e));
}

void hls_cache::push_buffer(const axis::shared_buffer& segment) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    int base = platform_av_time_base();
    if (base <= 0) base = 1000000;
    const int64_t duration = std::max<int32_t>(segment.meta[3], 0);
    // Segments that left the playlist age by the stream time that passed.
    for (entry& e : delay_) e.keep -= duration;
    while (!delay_.empty() && delay_.front().keep <= 0) drop_front(delay_);

    entry n;
    n.segment = segment;
    n.sequence = ++media_sequence_;
    // Whole seconds, rounded to nearest but at least the cut time plus one: with a cut time of 4,
    // a 4.6-second segment needs 5 and a 5.6-second one needs 6.
    n.need = std::max(static_cast<uint32_t>((duration + base / 2) / base),
                      __atomic_load_n(&g_sys.hls_splitter_time, __ATOMIC_SEQ_CST) + 1);
    // The sequence was already raised for this segment, so a mark is ignored up to number 101.
    n.discontinuity = segment.meta[4] == 1 && media_sequence_ > 101;
    // What the segments that stay listed need, this one with them.
    const size_t window = window_size();
    uint32_t need = n.need;
    // Counts the older segments that will remain beside the new one: with a window of 3, two
    // listed segments both stay, and of three only the newest two. The loop therefore walks from
    // the back.
    size_t stay = segments_.size() < window ? segments_.size() : window - 1;
    for (auto it = segments_.rbegin(); stay > 0; ++it, --stay) need = std::max(need, it->need);
    if (hls_begins_playlist(target_duration_, n.need, need)) {
        // A new playlist: the target follows what this segment needs.
        while (!segments_.empty()) depart_front_locked();
        target_duration_ = n.need;
    }
    cached_bytes_ += segment.length();
    segments_.push_back(std::move(n));
    while (segments_.size() > window) depart_front_locked();
    int64_t listed = 0;
    for (const entry& e : segments_) listed += std::max<int32_t>(e.segment.meta[3], 0);
    // Must follow the departures above, so that the total covers just what this playlist lists;
    // depart_front_locked() later reads the maximum.
    for (entry& e : segments_) e.longest_list = std::max(e.longest_list, listed);
    memory_guard_locked();
    rebuild_playlist_locked();
}

// Low memory: give up the delay list first, then the oldest playlist
// segments. Reads the available memory only; never drops system caches.
void hls_cache::memory_guard_locked() {
    // The source reports KiB; the thresholds below are in MiB.
    int m = g_memory_source.load()() / 1024;
    if (m >= 80) return;
    log_debug_c(__FILE__, "memory(%d) free:%d, delay_size:%zu, lst_size:%zu, cache:%d", channel_, m, delay_.size(),
                segments_.size(), static_cast<int>(cached_bytes_ >> 20));
    uint64_t dropped = 0;
    while (!delay_.empty()) {
        dropped += delay_.front().segment.length();
        drop_front(delay_);
    }
    // Estimated from the bytes dropped instead of measured again.
    m += static_cast<int>(dropped / mib);
    log_debug_c(__FILE__, "memory(%d) free:%d after m_lst_delay clean", channel_, m);
    if (m >= 50) return;
    // Aims for 50 MiB but frees at least 10: an estimate of 35 sets a goal of 15, and 45 sets 10.
    // Whole segments go, so the loop may overshoot, or empty the playlist, the newest segment
    // included.
    uint64_t goal = static_cast<uint64_t>(std::max(50 - m, 10)) * mib;
    dropped = 0;
    while (dropped < goal && !segments_.empty()) {
        log_debug_c(__FILE__, "pop m_lst");
        dropped += segments_.front().segment.length();
        drop_front(segments_);
    }
}

void hls_cache::rebuild_playlist_locked() {
    int base = platform_av_time_base();
    if (base <= 0) base = 1000000;
    // Each segment is listed with its real duration (a segment runs from key
    // frame to key frame, so it may last longer than the cut time); the
    // media sequence is that of the first segment listed.
    const int first = segments_.empty() ? media_sequence_ + 1 : segments_.front().sequence;
    std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    if (discontinuity_sequence_ > 0)
        p += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_sequence_) + "\n";
    p += "#EXT-X-TARGETDURATION:" + std::to_string(target_duration_) + "\n";
    for (const entry& e : segments_) {
        const axis::shared_buffer& s = e.segment;
        char extinf[48];
        snprintf(extinf, sizeof extinf, "#EXTINF:%.3f,\n", s.meta[3] > 0 ? double(s.meta[3]) / base : 0.0);
        if (e.discontinuity) p += "#EXT-X-DISCONTINUITY\n";
        p += "#EXT-X-PROGRAM-DATE-TIME:" + s.text1 + "\n";
        p += extinf;
        p += hls_segment_name(channel_, s.pts) + "\n";
    }
    playlist_.swap(p);
}

bool hls_cache::get_buffer(axis::shared_buffer& out, uint64_t stamp) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // The playlist is searched first, so a stamp present in both lists yields the listed segment.
    for (auto* l : {&segments_, &delay_}) {
        for (const entry& e : *l) {
            if (e.segment.pts != stamp) continue;
            out = e.segment;
            return true;
        }
    }
    return false;
}

std::string hls_cache::playlist() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return playlist_;
}

size_t hls_cache::list_size() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return segments_.size();
}

size_t hls_cache::delay_list_size() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return delay_.size();
}

int hls_cache::media_sequence() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return media_sequence_;
}

std::string get_index_m3u8() {
    std::string text = "#EXTM3U\n";
    bool any = false;
    for (int g = 0; g < 4; ++g) {
        for (int s = 0; s < 4; ++s) {
            stream_par& st = g_group[g].stream[s];
            // Widened to 64 bits before the multiplication so that a large bitrate cannot
            // overflow; 2048 becomes 2048000. A stream with both HLS forms enabled is listed twice
            // with this same line.
            std::string inf = "#EXT-X-STREAM-INF:BANDWIDTH=" +
                              std::to_string(static_cast<uint64_t>(st.venc_bitrate.load()) * 1000) +
                              ",RESOLUTION=" + std::to_string(st.venc_width.load()) + "x" +
                              std::to_string(st.venc_height.load()) + "\n";
            if (st.http_hls_enable) {
                text += inf + st.http_hls_uri.get() + "\n";
                any = true;
            }
            if (st.http_hls_fmp4_enable) {
                text += inf + st.http_hls_fmp4_uri.get() + "\n";
                any = true;
            }
        }
    }
    // With no stream enabled the caller gets an empty string, not a bare header.
    return any ? text : std::string();
}
