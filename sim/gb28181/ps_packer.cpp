/*
 * Turns one encoded video or audio frame into a byte pack and cuts that pack into RTP packets. The
 * two pack functions append to the caller's buffer in a fixed order: pack header, optional system
 * header and stream map, then PES packets, with one 90 kHz time serving as both clock reference
 * and PTS. The finished buffer then goes to the packetizer, whose only lasting state is the
 * caller's sequence struct. Because packing appends, the buffer must be empty before a new pack
 * starts, or the packets will carry the old bytes too.
 */
#include "gb28181/ps_packer.h"

#include <algorithm>

namespace {

// Both ids appear in the system header bounds, the stream map and the PES start codes. They must
// agree, since a receiver finds the codec of a PES packet by looking its id up in the map.
constexpr uint8_t k_video_id = 0xe0;
constexpr uint8_t k_audio_id = 0xc0;
// Rate fields in units of 50 bytes/s: 20 Mbit/s is more than any stream here.
constexpr uint32_t k_mux_rate = 50000;
// The 16-bit PES length also counts the 8 header bytes that follow it, so a first packet holds at
// most 65527 payload bytes.
constexpr size_t k_pes_payload_max = 65535 - 8;

void put16(std::vector<uint8_t>& out, size_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Spreads the 33-bit clock over six bytes with marker bits between the pieces. For scr 90000 they
// are 44 00 16 fc 84 01, the last bits being a zero extension.
void pack_header(std::vector<uint8_t>& out, uint64_t scr) {
    scr &= 0x1ffffffffULL;
    const uint8_t h[] = {0x00,
                         0x00,
                         0x01,
                         0xba,
                         static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)),
                         static_cast<uint8_t>(scr >> 20),
                         static_cast<uint8_t>(((scr >> 12) & 0xf8) | 0x04 | ((scr >> 13) & 0x03)),
                         static_cast<uint8_t>(scr >> 5),
                         static_cast<uint8_t>(((scr << 3) & 0xf8) | 0x04),  // SCR extension 0
                         0x01,
                         static_cast<uint8_t>(k_mux_rate >> 14),
                         static_cast<uint8_t>(k_mux_rate >> 6),
                         static_cast<uint8_t>(((k_mux_rate << 2) & 0xfc) | 0x03),
                         0xf8};  // no stuffing
    out.insert(out.end(), h, h + sizeof(h));
}

// The map lists both streams whichever kind of pack carries it, which is why audio packs need the
// video type too.
void system_header_and_map(std::vector<uint8_t>& out, uint8_t video_type) {
    const uint8_t sys[] = {0x00, 0x00, 0x01, 0xbb, 0x00, 0x0c,  // 6 + 3 x 2 bytes follow
                           static_cast<uint8_t>(0x80 | ((k_mux_rate >> 15) & 0x7f)),
                           static_cast<uint8_t>(k_mux_rate >> 7),
                           static_cast<uint8_t>(((k_mux_rate << 1) & 0xfe) | 0x01),
                           0x04,   // one audio stream, variable rate, not constrained
                           0xe1,   // audio and video locked, one video stream
                           0xff,   // no packet rate restriction
                           k_video_id, 0xe4, 0x00,   // buffer bound 1024 x 1024 bytes
                           k_audio_id, 0xc0, 0x20};  // buffer bound 32 x 128 bytes
    out.insert(out.end(), sys, sys + sizeof(sys));
    // Kept as an index, not a pointer, because the insert below may reallocate the buffer. The CRC
    // covers the map from its start code on, not the system header before it.
    size_t at = out.size();
    const uint8_t map[] = {0x00, 0x00, 0x01, 0xbc, 0x00, 0x12,  // 18 bytes follow
                           0xe0, 0xff,                          // current, version 0
                           0x00, 0x00,                          // no program descriptors
                           0x00, 0x08,                          // two streams of 4 bytes
                           video_type, k_video_id, 0x00, 0x00,
                           ps_type_g711a, k_audio_id, 0x00, 0x00};
    out.insert(out.end(), map, map + sizeof(map));
    uint32_t crc = ps_crc32(out.data() + at, sizeof(map));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
}

// Splits data too long for one PES packet. 70000 bytes become 65527 with the PTS and 4473 without;
// empty data still yields one packet holding just the header.
void pes(std::vector<uint8_t>& out, uint8_t id, const uint8_t* data, size_t len, uint64_t pts) {
    pts &= 0x1ffffffffULL;
    bool first = true;
    do {
        size_t header = first ? 8 : 3;
        // Later packets drop the 5 PTS bytes, so they can take 5 more payload bytes under the same
        // length limit.
        size_t chunk = std::min(len, k_pes_payload_max + (first ? 0 : 5));
        out.push_back(0x00);
        out.push_back(0x00);
        out.push_back(0x01);
        out.push_back(id);
        put16(out, header + chunk);
        out.push_back(0x80);  // '10', not scrambled
        if (first) {
            out.push_back(0x80);  // PTS only
            out.push_back(0x05);
            out.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0e)));
            out.push_back(static_cast<uint8_t>(pts >> 22));
            out.push_back(static_cast<uint8_t>(((pts >> 14) & 0xfe) | 0x01));
            out.push_back(static_cast<uint8_t>(pts >> 7));
            out.push_back(static_cast<uint8_t>(((pts << 1) & 0xfe) | 0x01));
        } else {
            out.push_back(0x00);
            out.push_back(0x00);
        }
        out.insert(out.end(), data, data + chunk);
        data += chunk;
        len -= chunk;
        first = false;
    } while (len > 0);
}

}  // namespace

// Stops at the first matching NAL unit. A four-byte start code is found as well, through its last
// three bytes. For example, 0x65 & 0x1f is 5 in H.264, and 0x26 gives type 19 in H.265.
bool ps_is_key_frame(const uint8_t* data, size_t len, bool hevc) {
    for (size_t i = 0; i + 3 < len; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        uint8_t b = data[i + 3];
        if (hevc) {
            int type = (b >> 1) & 0x3f;
            if (type >= 16 && type <= 21) return true;
        } else if ((b & 0x1f) == 5) {
            return true;
        }
        // With the loop's own increment this moves on to the NAL header byte.
        i += 2;
    }
    return false;
}

void ps_pack_video(std::vector<uint8_t>& out, const uint8_t* data, size_t len, uint64_t pts90k, uint8_t video_type,
                   bool with_map) {
    pack_header(out, pts90k);
    if (with_map) system_header_and_map(out, video_type);
    pes(out, k_video_id, data, len, pts90k);
}

void ps_pack_audio(std::vector<uint8_t>& out, const uint8_t* data, size_t len, uint64_t pts90k, uint8_t video_type,
                   bool with_map) {
    pack_header(out, pts90k);
    if (with_map) system_header_and_map(out, video_type);
    pes(out, k_audio_id, data, len, pts90k);
}

// Works from the top bit down, starting at all ones and with no final inversion.
uint32_t ps_crc32(const uint8_t* data, size_t len) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
    return crc;
}

void rtp_packetize(rtp_sequence& s, const std::vector<uint8_t>& pack, uint32_t timestamp,
                   const std::function<void(const uint8_t*, size_t)>& send) {
    // One buffer is reused for all packets, so `send` must be done with the bytes, or have copied
    // them, when it returns.
    uint8_t packet[12 + k_rtp_payload_max];
    size_t at = 0;
    while (at < pack.size()) {
        size_t n = std::min(k_rtp_payload_max, pack.size() - at);
        // A 3000-byte pack goes out as 1400, 1400 and 200 bytes, with the marker on the third. An
        // empty pack sends nothing and leaves the sequence number alone.
        bool last = at + n == pack.size();
        packet[0] = 0x80;
        packet[1] = static_cast<uint8_t>((last ? 0x80 : 0x00) | (s.payload_type & 0x7f));
        packet[2] = static_cast<uint8_t>(s.seq >> 8);
        packet[3] = static_cast<uint8_t>(s.seq);
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
            packet[8 + i] = static_cast<uint8_t>(s.ssrc >> (24 - 8 * i));
        }
        std::copy(pack.begin() + static_cast<long>(at), pack.begin() + static_cast<long>(at + n), packet + 12);
        send(packet, 12 + n);
        // Carries on across packs and wraps from 65535 to 0, as RTP expects.
        ++s.seq;
        at += n;
    }
}
