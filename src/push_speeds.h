#pragma once
// Transfer statistics of the encoded streams and the push outputs, and the
// last media time seen per channel. Passive: rates are recomputed inside the
// update calls and staleness is judged when a report is made.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

// Counted on the thread that sends (the stream pump, a publish thread) and
// read by the status log and the status page on theirs: every word is atomic.
struct speed_counter {
    std::atomic<uint64_t> rate{0};       // last computed rate (kbit/s of 1024 bits, or fps x 100)
    std::atomic<uint64_t> rate_time{0};  // clock (us) at which rate was computed
    std::atomic<uint64_t> window{0};     // units counted since rate_time
    std::atomic<uint64_t> total{0};      // units counted since the last clear
    std::atomic<uint64_t> seen_time{0};  // wall-clock second a report last saw total change
    std::atomic<uint64_t> seen_total{0}; // the total that report saw

    speed_counter() = default;
    speed_counter(const speed_counter& o) { *this = o; }
    speed_counter& operator=(const speed_counter& o) {
        rate = o.rate.load();
        rate_time = o.rate_time.load();
        window = o.window.load();
        total = o.total.load();
        seen_time = o.seen_time.load();
        seen_total = o.seen_total.load();
        return *this;
    }
};

// Counter kinds of speed_calc_inc.
enum speed_kind { SPEED_HLS = 1, SPEED_RTMP = 3, SPEED_SRT = 10, SPEED_VIDEO = 11 };

// One frame counts this many units on a frame counter, so that its rate
// reads frames per second x 100.
constexpr uint64_t speed_frame_units = 12800;

class push_speeds {
public:
    static constexpr int rtmp_base = 0;    // 48: channel x 3 + target
    static constexpr int srt_base = 48;    // 16 by channel
    static constexpr int hls_base = 64;    // 16 by channel
    static constexpr int video_base = 80;  // 16 byte counters by channel
    static constexpr int frame_base = 96;  // 16 frame counters by channel
    static constexpr int count = 112;

    static push_speeds& get();
    speed_counter pss[count];

    // Wall clock in seconds; tests replace it.
    time_t (*wall_clock)() = default_wall_clock;
    static time_t default_wall_clock() { return time(nullptr); }
};

// Adds units to one counter at clock `now_us` and recomputes its rate once
// more than 2 s have passed since the last computation.
void speed_count(speed_counter& c, uint64_t units, uint64_t now_us);
// The rate a report shows: 0 once total has stood still for 3 s or more.
// Updates seen_time and seen_total.
uint64_t speed_shown_rate(speed_counter& c, uint64_t now_s);

void speed_calc_inc(unsigned int bytes, unsigned long time_us, int channel, int kind, int target,
                    int frame_type);

// RTMP publish queue statistics [channel][target].
struct rtmp_cache_stat {
    uint64_t cached = 0;
    std::atomic<uint64_t> dropped{0};
};
extern rtmp_cache_stat g_rtmp_cache_stats[16][3];
void rtmp_cache_on_change(int channel, int target, unsigned long cached);
void rtmp_cache_on_drop(int channel, int target, int count);

// Stream clocks in microseconds of media time.
extern std::atomic<uint64_t> g_video_ts[16];
extern std::atomic<uint64_t> g_audio_ts[16];
extern std::atomic<uint64_t> g_audio_cal_ts[16];
void set_video_ts_now(int channel, unsigned long long time_us);
void set_audio_ts_now(int audio_channel, unsigned long long time_us);
void set_audio_ts_cal(int group, unsigned long long time_us);

// Statistics lines under the component "status" (every 120 s from the
// supervision loop).
void speeds_log();
// Append their XML to `out` and return the whole text of `out`.
std::string speeds_xml(std::stringstream& out);
std::string rtmp_cache_xml(std::stringstream& out);
