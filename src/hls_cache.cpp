#include "hls_cache.h"

#include <algorithm>
#include <cstdio>

#include "config.h"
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
    uint32_t n = __atomic_load_n(&g_sys.hls_buffer_number, __ATOMIC_SEQ_CST);
    return n >= 2 && n <= 20 ? n : 3;
}

} // namespace

void hls_cache_set_memory_source(hls_memory_source source) {
    g_memory_source = source ? source : meminfo_available_kb;
}

std::string hls_segment_name(int channel, uint64_t stamp) {
    return std::to_string(channel) + "_" + std::to_string(stamp) + ".ts";
}

void hls_cache::drop_front(std::list<axis::shared_buffer>& from) {
    cached_bytes_ -= from.front().length();
    from.pop_front();
}

void hls_cache::push_buffer(const axis::shared_buffer& segment) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    ++media_sequence_;
    segments_.push_back(segment);
    cached_bytes_ += segment.length();
    if (segments_.size() > window_size()) {
        delay_.push_back(segments_.front());
        segments_.pop_front();
    }
    while (delay_.size() > 1) drop_front(delay_);
    memory_guard_locked();
    rebuild_playlist_locked();
}

// Low memory: give up the delay list first, then the oldest playlist
// segments. Reads the available memory only; never drops system caches.
void hls_cache::memory_guard_locked() {
    int m = g_memory_source.load()() / 1024;
    if (m >= 80) return;
    log_debug_c(__FILE__, "memory(%d) free:%d, delay_size:%zu, lst_size:%zu, cache:%d", channel_, m, delay_.size(),
                segments_.size(), static_cast<int>(cached_bytes_ >> 20));
    uint64_t dropped = 0;
    while (!delay_.empty()) {
        dropped += delay_.front().length();
        drop_front(delay_);
    }
    m += static_cast<int>(dropped / mib);
    log_debug_c(__FILE__, "memory(%d) free:%d after m_lst_delay clean", channel_, m);
    if (m >= 50) return;
    uint64_t goal = static_cast<uint64_t>(std::max(50 - m, 10)) * mib;
    dropped = 0;
    while (dropped < goal && !segments_.empty()) {
        log_debug_c(__FILE__, "pop m_lst");
        dropped += segments_.front().length();
        drop_front(segments_);
    }
}

void hls_cache::rebuild_playlist_locked() {
    int base = platform_av_time_base();
    if (base <= 0) base = 1000000;
    // Each segment is listed with its real duration (a segment runs from key
    // frame to key frame, so it may last longer than the cut time) and the
    // target duration covers the longest, rounded to the nearest second.
    uint32_t target = __atomic_load_n(&g_sys.hls_splitter_time, __ATOMIC_SEQ_CST) + 1;
    for (const axis::shared_buffer& s : segments_) {
        if (s.meta[3] <= 0) continue;
        target = std::max(target, static_cast<uint32_t>((static_cast<int64_t>(s.meta[3]) + base / 2) / base));
    }
    target_duration_ = std::max(target_duration_, target);
    std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) +
                    "\n#EXT-X-TARGETDURATION:" + std::to_string(target_duration_) + "\n";
    for (const axis::shared_buffer& s : segments_) {
        char extinf[48];
        snprintf(extinf, sizeof extinf, "#EXTINF:%.3f,\n", s.meta[3] > 0 ? double(s.meta[3]) / base : 0.0);
        p += "#EXT-X-PROGRAM-DATE-TIME:" + s.text1 + "\n";
        p += extinf;
        p += hls_segment_name(channel_, s.pts) + "\n";
    }
    playlist_.swap(p);
}

bool hls_cache::get_buffer(axis::shared_buffer& out, uint64_t stamp) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto* l : {&segments_, &delay_}) {
        for (const axis::shared_buffer& s : *l) {
            if (s.pts != stamp) continue;
            out = s;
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
    return any ? text : std::string();
}
