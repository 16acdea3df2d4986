/*
 * Rewrites the times in RTCP sender reports to follow capture time. Written frames leave their
 * times in a four-entry history, RTP packets pair one of them with an RTP timestamp, and the next
 * report carries that pair.
 */
#include "rtcp_clock.h"

namespace {

// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr uint64_t k_ntp_unix_offset = 2208988800u;

void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

void rtcp_clock_open(rtcp_track_clock& c) { c = rtcp_track_clock(); }

void rtcp_clock_frame(rtcp_track_clock& c, uint64_t pts) {
    // Consecutive writes with one time count as a single frame.
    if (c.writes > 0 && c.written[0] == pts) return;
    for (int i = 3; i > 0; --i) c.written[i] = c.written[i - 1];
    c.written[0] = pts;
    if (c.writes < 4) ++c.writes;
}

bool rtcp_clock_packet(rtcp_track_clock& c, unsigned char* p, int length, int64_t wall_minus_capture) {
    if (p == nullptr || length < 12 || (p[0] >> 6) != 2) return true;
    const unsigned char type = p[1];
    const bool rtcp = (type >= 192 && type <= 195) || (type >= 200 && type <= 210);
    if (!rtcp) {
        if (c.writes == 0) return true;
        // The first packet tells how far behind its writes the packetiser is.
        if (c.lag < 0) c.lag = c.writes - 1;
        if (c.lag >= c.writes) return true;
        c.rtp = be32(p + 4);
        // Three frames written before the first packet give lag 2, the oldest entry; each new
        // frame shifts the history, so the same index moves on by one frame.
        c.pts = c.written[c.lag];
        c.paired = true;
        return true;
    }
    if (type != 200 || length < 28) return true;
    if (!c.paired) return false;
    const int64_t wall = static_cast<int64_t>(c.pts) + wall_minus_capture;
    if (wall < 0) return false;
    const uint64_t us = static_cast<uint64_t>(wall);
    put_be32(p + 8, static_cast<uint32_t>(us / 1000000 + k_ntp_unix_offset));
    // Microseconds become a 32-bit binary fraction: 500000 gives 2147483648, one half. The shifted
    // value stays below 2^52.
    put_be32(p + 12, static_cast<uint32_t>(((us % 1000000) << 32) / 1000000));
    put_be32(p + 16, c.rtp);
    return true;
}
