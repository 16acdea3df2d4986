/*
 * Counts bytes and frames per output and turns them into rates for the status log and the status
 * XML. Senders call speed_calc_inc, which finds the counter in one flat array and lets speed_count
 * add to it and renew the rate. Reports read through speed_shown_rate, which also records when a
 * total last changed, so the log and the XML share that staleness state. RTMP queue figures and
 * the last media times sit in separate tables that their own setters fill.
 */
#include "push_speeds.h"

#include <iomanip>

#include "config.h"
#include "log.h"
#include "muxer_manager.h"
#include "ssxxx_comm_sys.h"

namespace {


// Maps a kind, channel and target to a slot of the flat array, or nullptr when there is none. The
// casts to unsigned make negative indexes fail the same range check. RTMP has three slots per
// channel, so channel 2 with target 1 is slot 2 * 3 + 1 = 7.
speed_counter* counter_for(int kind, int channel, int target) {
    if (static_cast<unsigned>(channel) > 15) return nullptr;
    push_speeds& s = push_speeds::get();
    switch (kind) {
    case SPEED_RTMP:
        if (static_cast<unsigned>(target) > 2) return nullptr;
        return &s.pss[push_speeds::rtmp_base + channel * 3 + target];
    case SPEED_SRT: return &s.pss[push_speeds::srt_base + channel];
    case SPEED_HLS: return &s.pss[push_speeds::hls_base + channel];
    case SPEED_VIDEO: return &s.pss[push_speeds::video_base + channel];
    default: return nullptr;
    }
}

// Also closes the stream element, which the caller must have opened.
void put_speed_entry(std::stringstream& out, speed_counter& c, uint64_t now) {
    out << "<push_speed>" << speed_shown_rate(c, now) << "</push_speed>\r\n";
    out << "<total_size>" << c.total << "</total_size>\r\n";
    out << "</stream>\r\n";
}

void put_channel_section(std::stringstream& out, const char* name, int base, uint64_t now) {
    push_speeds& s = push_speeds::get();
    out << '<' << name << ">\r\n";
    for (int ch = 0; ch < 16; ++ch) {
        out << "<stream id='" << ch << "'>\r\n";
        put_speed_entry(out, s.pss[base + ch], now);
    }
    out << "</" << name << ">\r\n";
}

} // namespace

push_speeds& push_speeds::get() {
    static push_speeds instance;
    return instance;
}

rtmp_cache_stat g_rtmp_cache_stats[16][3];
std::atomic<uint64_t> g_video_ts[16];
std::atomic<uint64_t> g_audio_ts[16];
std::atomic<uint64_t> g_audio_cal_ts[16];

void speed_count(speed_counter& c, uint64_t units, uint64_t now_us) {
    c.window += units;
    c.total += units;
    // The first call, or a clock that went backwards, only sets a new starting point; otherwise
    // the unsigned difference below would wrap to a huge value. The units already in the window
    // stay there and count towards the next rate.
    if (c.rate_time == 0 || now_us < c.rate_time) {
        c.rate_time = now_us;
        return;
    }
    uint64_t elapsed = now_us - c.rate_time;
    // Multiplying by 128 turns bytes into kbit of 1024 bits. For 1000000 bytes in 2.5 s the
    // divisor is 2500000 * 128 / 1000000 = 320 and the rate 3125. For 75 frames in that time the
    // window holds 75 * 12800 = 960000 units, which gives 3000, or 30.00 fps.
    if (elapsed > 2 * static_cast<uint64_t>(platform_av_time_base())) {
        // elapsed > 2 s keeps the divisor at 256 or more.
        c.rate = c.window / (elapsed * 128 / 1000000);
        c.window = 0;
        c.rate_time = now_us;
    }
}

// The 3 s run from the report that last saw the total change, not from the last send. If a report
// at second 100 saw a change and nothing follows, one at 102 still shows the old rate and one at
// 103 shows 0. The signed difference makes a wall clock that was set back count as recent, where
// an unsigned one would look very old.
uint64_t speed_shown_rate(speed_counter& c, uint64_t now_s) {
    if (c.seen_time != 0 && c.total == c.seen_total)
        return static_cast<int64_t>(now_s - c.seen_time) < 3 ? c.rate.load() : 0;
    c.seen_time = now_s;
    c.seen_total = c.total.load();
    return c.rate;
}

void speed_calc_inc(unsigned int bytes, unsigned long time_us, int channel, int kind, int target,
                    int frame_type) {
    speed_counter* c = counter_for(kind, channel, target);
    if (c == nullptr) return;
    // Video keeps a second counter for frames beside the one for bytes; the other kinds have none.
    speed_counter* frames =
        kind == SPEED_VIDEO ? &push_speeds::get().pss[push_speeds::frame_base + channel] : nullptr;
    // Zero bytes together with time zero is the request to clear the counter, for video the frame
    // counter too. Zero bytes with a real time is an ordinary update that can still renew the
    // rate.
    if (bytes == 0 && time_us == 0) {
        *c = speed_counter();
        if (frames) *frames = speed_counter();
        return;
    }
    uint64_t now = time_us;
    // Callers without a media time pass 0 and get the wall clock, scaled from seconds to the
    // platform's time base.
    if (now == 0) now = static_cast<uint64_t>(push_speeds::get().wall_clock()) * static_cast<uint64_t>(platform_av_time_base());
    speed_count(*c, bytes, now);
    // Units of frame type 2 add to the byte count but are not counted as frames.
    if (frames && frame_type != 2) speed_count(*frames, speed_frame_units, now);
}

void rtmp_cache_on_change(int channel, int target, unsigned long cached) {
    if (static_cast<unsigned>(channel) > 15 || static_cast<unsigned>(target) > 2) return;
    g_rtmp_cache_stats[channel][target].cached = cached;
}

void rtmp_cache_on_drop(int channel, int target, int count) {
    if (count == 0 || static_cast<unsigned>(channel) > 15 || static_cast<unsigned>(target) > 2)
        return;
    std::atomic<uint64_t>& dropped = g_rtmp_cache_stats[channel][target].dropped;
    // A positive count adds to the drops, a negative one resets them to 0, and zero was turned
    // away above.
    if (count > 0)
        dropped.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    else
        dropped.store(0, std::memory_order_relaxed);
}

void set_video_ts_now(int channel, unsigned long long time_us) {
    if (static_cast<unsigned>(channel) < 16) g_video_ts[channel].store(time_us, std::memory_order_relaxed);
}

void set_audio_ts_now(int audio_channel, unsigned long long time_us) {
    if (static_cast<unsigned>(audio_channel) < 16)
        g_audio_ts[audio_channel].store(time_us, std::memory_order_relaxed);
}

void set_audio_ts_cal(int group, unsigned long long time_us) {
    if (static_cast<unsigned>(group) < 16) g_audio_cal_ts[group].store(time_us, std::memory_order_relaxed);
}

void speeds_log() {
    push_speeds& s = push_speeds::get();
    uint64_t now = static_cast<uint64_t>(s.wall_clock());
    for (int g = 0; g < 4; ++g) {
        for (int st = 0; st < 4; ++st) {
            stream_par& sp = g_group[g].stream[st];
            // Streams that are not encoding get no line, while the XML report lists every channel.
            if (sp.venc_enable.load() == 0 || sp.venc_no_use.load() != 0) continue;
            int ch = g * 4 + st;
            speed_counter& bytes = s.pss[push_speeds::video_base + ch];
            speed_counter& frames = s.pss[push_speeds::frame_base + ch];
            // Reading a rate also updates the counter's seen fields, so a change noticed here
            // restarts the 3 s for the XML report as well.
            unsigned long long rate = speed_shown_rate(bytes, now);
            unsigned long long fps = speed_shown_rate(frames, now);
            // The frame counters hold scaled units: the rate is fps times 100, and 38400000 units
            // in total are 3000 frames.
            log_info_c("status", "speed stream[%d]: push=%llukbps total=%llu fps=%.2f frame_total=%llu", ch, rate,
                       static_cast<unsigned long long>(bytes.total), fps / 100.0,
                       static_cast<unsigned long long>(frames.total / speed_frame_units));
        }
    }
    for (int g = 0; g < 4; ++g) {
        for (int st = 0; st < 4; ++st) {
            int ch = g * 4 + st;
            for (int t = 0; t < 3; ++t) {
                if (g_group[g].stream[st].rtmp_publish_enable[t] == 0) continue;
                speed_counter& c = s.pss[push_speeds::rtmp_base + ch * 3 + t];
                rtmp_cache_stat& cache = g_rtmp_cache_stats[ch][t];
                unsigned long long rate = speed_shown_rate(c, now);
                log_info_c("status", "speed rtmp[%d][%d]: push=%llukbps total=%llu cache=%llu drop=%llu status=%d",
                           ch, t, rate, static_cast<unsigned long long>(c.total),
                           static_cast<unsigned long long>(cache.cached),
                           static_cast<unsigned long long>(cache.dropped.load(std::memory_order_relaxed)),
                           get_rtmp_status(ch, t));
            }
        }
    }
    // From here the loops run over the flat channel number, so channel 6 reads the settings of
    // group 1, stream 2.
    for (int ch = 0; ch < 16; ++ch) {
        if (g_group[ch / 4].stream[ch % 4].srt_publish_enable == 0) continue;
        speed_counter& c = s.pss[push_speeds::srt_base + ch];
        unsigned long long rate = speed_shown_rate(c, now);
        log_info_c("status", "speed srt[%d]: push=%llukbps total=%llu status=%d", ch, rate,
                   static_cast<unsigned long long>(c.total), get_srt_status(ch));
    }
    for (int ch = 0; ch < 16; ++ch) {
        if (g_group[ch / 4].stream[ch % 4].hls_publish_enable == 0) continue;
        speed_counter& c = s.pss[push_speeds::hls_base + ch];
        unsigned long long rate = speed_shown_rate(c, now);
        log_info_c("status", "speed hls[%d]: push=%llukbps total=%llu status=%s", ch, rate,
                   static_cast<unsigned long long>(c.total), get_hls_publish_status(ch).c_str());
    }
}

std::string speeds_xml(std::stringstream& out) {
    push_speeds& s = push_speeds::get();
    uint64_t now = static_cast<uint64_t>(s.wall_clock());
    put_channel_section(out, "stream_speeds", push_speeds::video_base, now);

    out << "<stream_fps>\r\n";
    // std::fixed and the precision stay set on a stream, and this one belongs to the caller. They
    // are saved here and put back after each fps value, so that later numbers keep the caller's
    // format.
    std::ios::fmtflags flags = out.flags();
    std::streamsize precision = out.precision();
    for (int ch = 0; ch < 16; ++ch) {
        speed_counter& c = s.pss[push_speeds::frame_base + ch];
        out << "<stream id='" << ch << "'>\r\n";
        out << "<fps>" << std::fixed << std::setprecision(2) << speed_shown_rate(c, now) / 100.0 << "</fps>\r\n";
        out.flags(flags);
        out.precision(precision);
        out << "<total_frames>" << c.total / speed_frame_units << "</total_frames>\r\n";
        out << "</stream>\r\n";
    }
    out << "</stream_fps>\r\n";

    out << "<rtmp_push_speeds>\r\n";
    for (int ch = 0; ch < 16; ++ch) {
        for (int t = 0; t < 3; ++t) {
            out << "<stream id='" << ch << "' rtmp_index='" << t << "'>\r\n";
            put_speed_entry(out, s.pss[push_speeds::rtmp_base + ch * 3 + t], now);
        }
    }
    out << "</rtmp_push_speeds>\r\n";

    put_channel_section(out, "srt_push_speeds", push_speeds::srt_base, now);
    put_channel_section(out, "hls_push_speeds", push_speeds::hls_base, now);
    return out.str();
}

std::string rtmp_cache_xml(std::stringstream& out) {
    out << "<rtmp_cache_stats>\r\n";
    for (int ch = 0; ch < 16; ++ch) {
        for (int t = 0; t < 3; ++t) {
            rtmp_cache_stat& st = g_rtmp_cache_stats[ch][t];
            out << "<stream id='" << ch << "' rtmp_index='" << t << "'>\r\n";
            out << "<cached_packets>" << st.cached << "</cached_packets>\r\n";
            out << "<dropped_packets>" << st.dropped.load(std::memory_order_relaxed) << "</dropped_packets>\r\n";
            out << "</stream>\r\n";
        }
    }
    out << "</rtmp_cache_stats>\r\n";
    return out.str();
}
