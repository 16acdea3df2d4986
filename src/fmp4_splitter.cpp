/*
 * Cuts the byte stream that FFmpeg writes for one of sixteen channels back into whole units. The
 * write callback takes the first write after a reset as the initialisation segment and collects
 * later ones in the channel's ring. From there each moof box leaves together with its mdat for the
 * fMP4 sink, on the caller's thread. Nothing here locks, so a write and a reset of the same
 * channel must not overlap.
 */
#include "fmp4_splitter.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "circular_buffer.h"
#include "log.h"
#include "muxer_sinks.h"

namespace {

constexpr int channels = 16;
constexpr size_t ring_limit = 8388608;

struct fmp4_splitter {
    std::unique_ptr<circular_buffer> ring = std::make_unique<circular_buffer>(131072);
    int init_taken = 0;
    std::vector<uint8_t> init_segment;
};

fmp4_splitter& splitter(int channel) {
    static fmp4_splitter table[channels];
    return table[channel];
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void reset(fmp4_splitter& s) {
    s.init_taken = 0;
    s.init_segment.clear();
    s.ring->clear();
}

void push(int channel, unsigned char* data, int len, int kind) {
    if (auto f = muxer_sinks_get().fmp4) f(channel, data, len, kind);
}

} // namespace

extern "C" int ffmpeg_fmp4_write(void* opaque, unsigned char* data, int len) {
    intptr_t id = reinterpret_cast<intptr_t>(opaque);
    if (id < 0 || id >= channels || !data || len <= 0) return 0;
    int channel = static_cast<int>(id);
    fmp4_splitter& s = splitter(channel);
    if (!s.init_taken) {
        s.init_taken = 1;
        s.init_segment.assign(data, data + len);
        push(channel, s.init_segment.data(), len, 3);
        return 0;
    }
    circular_buffer& ring = *s.ring;
    if (ring.size() > ring_limit) ring.clear();
    if (ring.in_or_grow(data, static_cast<size_t>(len)) != 0) {
        // Losing these bytes would break the framing: start over.
        log_error_c(__FILE__, "fmp4 splitter %d: %d bytes do not fit, splitter reset", channel, len);
        reset(s);
        return 0;
    }
    uint8_t head[16];
    while (ring.size() > 8) {
        ring.peek(head, 8);
        if (memcmp(head + 4, "moof", 4) != 0) {
            ring.out(head, 8);
            continue;
        }
        uint32_t m = be32(head);
        // Eight bytes past the moof are the next box's header, needed before the fragment's length
        // is known: a moof of 100 and an mdat of 1000 wait for 108 bytes, then for 1100.
        if (ring.size() < size_t(m) + 8) return 0;
        std::vector<uint8_t> block(size_t(m) + 8);
        ring.peek(block.data(), block.size());
        if (memcmp(block.data() + m + 4, "mdat", 4) != 0) {
            ring.out(block.data(), block.size());
            continue;
        }
        uint32_t d = be32(block.data() + m);
        uint32_t total = m + d;  // 32-bit sum, as the boxes' own sizes
        // An mdat size counts its own 8-byte header, so less than 8 is invalid; the second test
        // catches a sum that wrapped past 32 bits.
        if (d < 8 || total < m + 8) {  // a broken mdat header
            ring.out(block.data(), block.size());
            continue;
        }
        // The fragment has only been peeked at, so it stays in the ring for the next write.
        if (ring.size() < total) return 0;
        block.resize(total);
        ring.out(block.data(), total);
        push(channel, block.data(), static_cast<int>(total), 1);
    }
    return 0;
}

void fmp4_splitter_reset() {
    for (int c = 0; c < channels; ++c) reset(splitter(c));
}

void fmp4_splitter_reset(int group) {
    if (group < 0 || group > 3) return;
    for (int c = group * 4; c < group * 4 + 4; ++c) reset(splitter(c));
}

void fmp4_splitter_reset_chn(int channel) {
    if (channel >= 0 && channel < channels) reset(splitter(channel));
}
