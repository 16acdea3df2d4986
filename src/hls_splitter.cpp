#include "hls_splitter.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "circular_buffer.h"
#include "current_dir.h"
#include "log.h"
#include "muxer_sinks.h"
#include "shared_buffer.h"
#include "tz.h"

namespace {

constexpr int channels = 16;

circular_buffer& ring(int channel) {
    static std::unique_ptr<circular_buffer> rings[channels];
    static bool made = [] {
        for (auto& r : rings) r = std::make_unique<circular_buffer>(131072);
        return true;
    }();
    (void)made;
    return *rings[channel];
}

// Main-thread data: the channel's next segment is the first of a new muxer
// (the splitter was reset since the last one).
bool& fresh(int channel) {
    static bool flags[channels] = {true, true, true, true, true, true, true, true,
                                   true, true, true, true, true, true, true, true};
    return flags[channel];
}

} // namespace

const char* hls_time_with_ms_gmt() {
    static char text[128];
    uint64_t us = microsecond();
    int minutes = get_sys_time_zone_minutes();
    time_t t = static_cast<time_t>(us / 1000000) + static_cast<time_t>(minutes) * 60;
    struct tm tm_local;
    if (!gmtime_r(&t, &tm_local)) {
        snprintf(text, sizeof text, "0000-00-00T00:00:00.000Z");
        return text;
    }
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", tm_local.tm_year + 1900, tm_local.tm_mon + 1,
             tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec, static_cast<int>(us / 1000 % 1000),
             format_hls_offset_text(minutes).c_str());
    return text;
}

extern "C" int ffmpeg_hls_write(void* opaque, unsigned char* data, int len) {
    intptr_t channel = reinterpret_cast<intptr_t>(opaque);
    if (channel < 0 || channel >= channels) return 0;
    circular_buffer& r = ring(static_cast<int>(channel));
    if (data) {
        if (len > 0 && r.in_or_grow(data, static_cast<size_t>(len)) != 0) {
            // A segment with a hole would play broken: start over at the next cut.
            log_error_c(__FILE__, "hls splitter %d: %d bytes do not fit, segment dropped", static_cast<int>(channel),
                        len);
            r.clear();
        }
        return 0;
    }
    axis::shared_buffer segment;
    {
        std::lock_guard<std::recursive_mutex> lock(r.mutex());
        size_t n = r.size();
        if (segment.resize(n) && n) r.out(segment.data(), n);
        else if (n) segment.resize(0);
    }
    segment.meta[3] = len;
    segment.meta[4] = fresh(static_cast<int>(channel)) ? 1 : 0;
    fresh(static_cast<int>(channel)) = false;
    segment.pts = microsecond();
    segment.text1 = hls_time_with_ms_gmt();
    if (auto f = muxer_sinks_get().hls) f(static_cast<int>(channel), segment);
    return 0;
}

void hls_splitter_reset() {
    for (int c = 0; c < channels; ++c) {
        ring(c).clear();
        fresh(c) = true;
    }
}

void hls_splitter_reset(int group) {
    if (group < 0 || group > 3) return;
    for (int c = group * 4; c < group * 4 + 4; ++c) {
        ring(c).clear();
        fresh(c) = true;
    }
}

bool hls_begins_playlist(uint32_t target, uint32_t need, uint32_t stay_need) {
    return target == 0 || need > target || stay_need < target;
}
