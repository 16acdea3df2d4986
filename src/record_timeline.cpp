/*
 * Shifts the timestamps of recorded MP4 fragments and TS packets in place so that each file starts
 * at about zero. For MP4, set_mp4_init learns the timescale of each track and rebase_mp4 then
 * moves the fragments' decode times, so the init data must come first. For TS, rebase_ts moves the
 * clock references and the PES timestamps. The first usable time after reset() fixes the start,
 * and later calls subtract that same start, so reset() belongs between two files.
 */
#include "record_timeline.h"

#include <vector>

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// Calls `visit(type, body, body_len)` for each whole box in [data, data+len)
// (32-bit sizes; a box running past the end ends the walk).
template <typename F>
void each_box(uint8_t* data, size_t len, F visit) {
    size_t at = 0;
    // The subtraction cannot wrap, because a box is accepted only if it fits in what is left and
    // so at never passes len.
    while (len - at >= 8) {
        size_t size = be32(data + at);
        // The special sizes 0 (to the end) and 1 (64-bit size) are below 8 and end the walk too.
        // Stepping by a size of 0 would loop forever.
        if (size < 8 || size > len - at) return;
        visit(data + at + 4, data + at + 8, size - 8);
        at += size;
    }
}

bool is(const uint8_t* type, const char* name) {
    return type[0] == name[0] && type[1] == name[1] && type[2] == name[2] && type[3] == name[3];
}

// PTS, DTS and the PCR base are 33-bit counts at 90 kHz, which wrap after about 26.5 hours.
constexpr uint64_t ts_wrap = uint64_t(1) << 33;
// The TS muxer sends its PES up to this long before their decode time.
constexpr uint64_t ts_mux_delay = 63000; // 0.7 s in 90 kHz

// The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the shifts drop.
uint64_t read_ts_time(const uint8_t* p) {
    return (uint64_t(p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 | uint64_t(p[3]) << 7 |
           uint64_t(p[4] >> 1);
}
// The masks keep the prefix and the marker bits that share bytes with the time.
void write_ts_time(uint8_t* p, uint64_t t) {
    p[0] = uint8_t((p[0] & 0xf1) | ((t >> 29) & 0x0e));
    p[1] = uint8_t(t >> 22);
    p[2] = uint8_t((p[2] & 0x01) | ((t >> 14) & 0xfe));
    p[3] = uint8_t(t >> 7);
    p[4] = uint8_t((p[4] & 0x01) | ((t << 1) & 0xfe));
}
uint64_t read_pcr_base(const uint8_t* p) {
    return uint64_t(p[0]) << 25 | uint64_t(p[1]) << 17 | uint64_t(p[2]) << 9 | uint64_t(p[3]) << 1 | (p[4] >> 7);
}
// Only the top bit of the fifth byte belongs to the base. The rest of that byte and the PCR
// extension after it stay as they were.
void write_pcr_base(uint8_t* p, uint64_t b) {
    p[0] = uint8_t(b >> 25);
    p[1] = uint8_t(b >> 17);
    p[2] = uint8_t(b >> 9);
    p[3] = uint8_t(b >> 1);
    p[4] = uint8_t((p[4] & 0x7f) | ((b & 1) << 7));
}

// PES stream ids without the optional header (no timestamps).
bool pes_has_header(uint8_t id) {
    return id != 0xbc && id != 0xbe && id != 0xbf && id != 0xf0 && id != 0xf1 && id != 0xff && id != 0xf2 && id != 0xf8;
}

} // namespace

// The timescales are kept, so a new file of the same stream needs no new init data.
void record_timeline::reset() {
    mp4_started_ = false;
    mp4_start_us_ = 0;
    ts_started_ = false;
    ts_start_ = 0;
}

void record_timeline::set_mp4_init(const uint8_t* data, size_t len) {
    timescales_.clear();
    std::vector<uint8_t> copy(data, data + len);
    each_box(copy.data(), copy.size(), [&](const uint8_t* type, uint8_t* moov, size_t moov_len) {
        if (!is(type, "moov")) return;
        each_box(moov, moov_len, [&](const uint8_t* type, uint8_t* trak, size_t trak_len) {
            if (!is(type, "trak")) return;
            uint32_t id = 0, scale = 0;
            each_box(trak, trak_len, [&](const uint8_t* type, uint8_t* b, size_t n) {
                // Version 1 boxes hold 64-bit creation and modification times, which moves the
                // track id from offset 12 to 20. The timescale in mdhd moves in the same way.
                if (is(type, "tkhd") && n >= (b[0] == 1 ? 24u : 16u)) id = be32(b + (b[0] == 1 ? 20 : 12));
                if (!is(type, "mdia")) return;
                each_box(b, n, [&](const uint8_t* type, uint8_t* h, size_t hn) {
                    if (is(type, "mdhd") && hn >= (h[0] == 1 ? 24u : 16u)) scale = be32(h + (h[0] == 1 ? 20 : 12));
                });
            });
            // A zero timescale is never stored, which keeps the divisions in rebase_mp4 valid.
            if (id && scale) timescales_[id] = scale;
        });
    });
}

void record_timeline::rebase_mp4(uint8_t* data, size_t len) {
    // Each track fragment: its track id and where its base decode time lies.
    struct traf_time {
        uint32_t track = 0;
        uint8_t* tfdt = nullptr; // the box body (version first)
    };
    // Collected before anything is changed, because the start depends on the earliest of all
    // tracks. The pointers lead into data, so writing through them patches the caller's buffer.
    std::vector<traf_time> times;
    each_box(data, len, [&](const uint8_t* type, uint8_t* moof, size_t moof_len) {
        if (!is(type, "moof")) return;
        each_box(moof, moof_len, [&](const uint8_t* type, uint8_t* traf, size_t traf_len) {
            if (!is(type, "traf")) return;
            traf_time t;
            each_box(traf, traf_len, [&](const uint8_t* type, uint8_t* b, size_t n) {
                if (is(type, "tfhd") && n >= 8) t.track = be32(b + 4);
                if (is(type, "tfdt") && n >= (b[0] == 1 ? 12u : 8u)) t.tfdt = b;
            });
            // Fragments of a track without a known timescale are left untouched.
            if (t.tfdt && timescales_.count(t.track)) times.push_back(t);
        });
    });
    auto decode_time = [](const uint8_t* b) { return b[0] == 1 ? be64(b + 4) : uint64_t(be32(b + 4)); };
    // Whole seconds and the remainder are converted apart, since t * 1000000 would overflow 64
    // bits once t passes about 1.8e13.
    auto to_us = [&](uint64_t t, uint32_t scale) { return t / scale * 1000000 + t % scale * 1000000 / scale; };
    if (!mp4_started_ && !times.empty()) {
        // The file starts with its earliest track.
        mp4_started_ = true;
        mp4_start_us_ = UINT64_MAX;
        // One common start for all tracks keeps them in sync: with video at 10 s and audio at 10.5
        // s, they become 0 and 0.5 s.
        for (const auto& t : times) {
            uint64_t us = to_us(decode_time(t.tfdt), timescales_[t.track]);
            if (us < mp4_start_us_) mp4_start_us_ = us;
        }
    }
    for (const auto& t : times) {
        const uint32_t scale = timescales_[t.track];
        // The start in the track's own ticks: 10500000 us at a scale of 48000 is 480000 + 24000 =
        // 504000.
        const uint64_t shift = mp4_start_us_ / 1000000 * scale + mp4_start_us_ % 1000000 * scale / 1000000;
        uint64_t v = decode_time(t.tfdt);
        // A time before the start becomes 0 instead of wrapping.
        v = v > shift ? v - shift : 0;
        // Written back in the width the box already has, so no box changes its size.
        if (t.tfdt[0] == 1)
            put64(t.tfdt + 4, v);
        else
            put32(t.tfdt + 4, uint32_t(v));
    }
}

// Distance from the start modulo 2^33, so a wrap inside a file does no harm: a start 1000 ticks
// before the wrap and a time of 500 give 1500. A distance in the upper half of the range means the
// time lies before the start.
uint64_t record_timeline::ts_shift(uint64_t t) {
    const uint64_t d = (t - ts_start_) & (ts_wrap - 1);
    return d >= ts_wrap / 2 ? 0 : d; // before the start: 0
}

void record_timeline::rebase_ts(uint8_t* data, size_t len) {
    // The walk ends at the first packet without the 0x47 sync byte or at an incomplete one.
    for (size_t at = 0; len - at >= 188 && data[at] == 0x47; at += 188) {
        uint8_t* p = data + at;
        // Bit 2 announces an adaptation field, bit 1 a payload.
        const int afc = (p[3] >> 4) & 3;
        size_t payload = 4;
        if (afc & 2) {
            const size_t af = p[4];
            if (af > 183) continue;
            // A PCR needs the flags byte plus 6 bytes, hence a field length of at least 7.
            if (af >= 7 && (p[5] & 0x10)) {
                uint64_t base = read_pcr_base(p + 6);
                if (!ts_started_) {
                    ts_started_ = true;
                    ts_start_ = base;
                }
                write_pcr_base(p + 6, ts_shift(base));
            }
            payload = 5 + af;
        }
        // Timestamps stand only where a PES packet begins, and the header up to the end of the PTS
        // takes 14 bytes.
        if (!(afc & 1) || !(p[1] & 0x40) || payload + 14 > 188) continue;
        uint8_t* pes = p + payload;
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !pes_has_header(pes[3])) continue;
        // 2 means a PTS alone and 3 a PTS followed by a DTS; lower values carry no time to shift.
        const int flags = pes[7] >> 6;
        if (flags < 2) continue;
        if (!ts_started_) {
            // No clock reference yet: the file starts the mux delay before
            // this decode time.
            uint64_t t = read_ts_time(pes + (flags == 3 ? 14 : 9));
            ts_started_ = true;
            // The mask keeps the start within 33 bits when the decode time is smaller than the
            // delay.
            ts_start_ = (t - ts_mux_delay) & (ts_wrap - 1);
        }
        write_ts_time(pes + 9, ts_shift(read_ts_time(pes + 9)));
        if (flags == 3 && payload + 19 <= 188) write_ts_time(pes + 14, ts_shift(read_ts_time(pes + 14)));
    }
}
