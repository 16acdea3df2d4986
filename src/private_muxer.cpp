/*
 * Wraps encoded frames in the private header and hands them to HTTP viewers whole or to the UDP
 * senders in numbered pieces. The video and audio entries check their arguments, fill a header for
 * each target stream and pass it to push_to_private_muxer, which picks the outputs from the
 * settings. Each unit is assembled in one shared scratch buffer that the next unit overwrites, so
 * calls must not overlap.
 */
#include "private_muxer.h"

#include <cstring>

#include "config.h"
#include "frame_junction.h"
#include "log.h"
#include "output_links.h"
#include "shared_buffer.h"
#include "ssxxx_comm_sys.h"

namespace {

// One scratch unit for every call: all come from the stream pump's thread.
axis::shared_buffer& scratch() {
    // Allocated once and never deleted, so no static destructor can free it while a thread is
    // still pushing frames at exit.
    static axis::shared_buffer* s = new axis::shared_buffer();
    return *s;
}

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

unsigned private_package_size() {
    uint32_t n = g_sys.udp_private_package_size;
    // 0 would divide by zero; above the limit a fragment no longer fits a datagram.
    if (n < 1 || n > private_max_package_size) return private_default_package_size;
    return n;
}

void write_private_header(const private_header& h, unsigned char* out) {
    put_le32(out, h.size);
    out[4] = h.version;
    out[5] = h.kind;
    out[6] = h.channel;
    out[7] = h.info;
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(h.pts >> (8 * i));
}

void push_to_private_muxer(output_par& settings, private_header& h, unsigned char* data, unsigned long len) {
    bool http = settings.http_private_enable != 0;
    bool udp = settings.multicast_enable != 0 && g_sys.rtp_multicast == 3;
    if (!http && !udp) return;
    int base = platform_av_time_base();
    // Rescales pts from platform ticks to microseconds inside the caller's header, so a header is
    // good for one call only. With a base of 1000000 the value stays the same.
    if (base != 0) h.pts = h.pts * 1000000ULL / static_cast<unsigned long long>(base);

    axis::shared_buffer& s = scratch();
    if (http) {
        if (!s.resize(h.size)) {
            LOGE("push_to_private_muxer resize failed, size=%u", h.size);
            return;
        }
        write_private_header(h, s.data());
        if (len) memcpy(s.data() + private_header_size, data, len);
        output_links_get().http_private_send(h.channel, s.data(), h.size);
    }
    if (udp) {
        unsigned package = private_package_size();
        // Rounds up: 3000 bytes at 1400 per package give 3 fragments of 1400, 1400 and 200 bytes.
        // An empty unit gives 0 fragments and sends nothing by UDP.
        uint32_t count = static_cast<uint32_t>((len + package - 1) / package);
        unsigned long offset = 0;
        for (uint32_t i = 1; i <= count; ++i) {
            unsigned long n = len - offset < package ? len - offset : package;
            // Every fragment repeats the unit's kind, channel, info and pts, while size covers
            // only this fragment and its 24-byte header.
            private_header f = h;
            f.size = static_cast<uint32_t>(n + private_fragment_header_size);
            if (!s.resize(f.size)) {
                LOGE("push_to_private_muxer resize failed, size=%u", f.size);
                return;
            }
            write_private_header(f, s.data());
            // The total and the number of this fragment, counted from 1, follow the 16 common
            // header bytes.
            put_le32(s.data() + 16, count);
            put_le32(s.data() + 20, i);
            memcpy(s.data() + private_fragment_header_size, data + offset, n);
            push_private_stream(h.channel, s.data(), f.size);
            offset += n;
        }
    }
}

void push_h26x_to_private_muxer(int channel, int payload_type, unsigned char* data, unsigned long len,
                                int frame_type, unsigned long long pts_us) {
    if (g_sys.audio_only != 0 || frame_type == 2) return;
    if (channel < 0 || channel > 15 || data == nullptr) return;
    private_header h;
    h.size = static_cast<uint32_t>(len + private_header_size);
    h.kind = payload_type == 265 ? PRIVATE_H265 : PRIVATE_H264;
    h.channel = static_cast<uint8_t>(channel);
    h.info = static_cast<uint8_t>(frame_type);
    h.pts = pts_us;
    // Channels number the streams of all groups in a row: channel 6 is stream 2 of group 1.
    push_to_private_muxer(g_group[channel / 4].stream[channel % 4], h, data, len);
}

void push_audio_to_private_muxer(int group, int stream, unsigned char* data, unsigned long len,
                                 unsigned long long pts_us, unsigned char audio_kind, unsigned int sample_rate_hz) {
    if (group < 0 || group > 3 || data == nullptr) return;
    int first = stream < 0 ? 0 : stream;
    int last = stream < 0 ? 3 : stream;
    if (last > 3) return;
    bool g711_only = g_group[group].pte_g711 != 0;
    for (int s = first; s <= last; ++s) {
        // A group set to G.711 takes only G.711 units, and any other group takes everything except
        // G.711.
        if (g711_only != (audio_kind == PRIVATE_G711)) continue;
        stream_par& st = g_group[group].stream[s];
        if (st.http_private_enable == 0) continue;
        // A fresh header for each stream, since push_to_private_muxer rescales pts in place and a
        // reused one would be scaled again.
        private_header h;
        h.size = static_cast<uint32_t>(len + private_header_size);
        h.kind = audio_kind;
        h.channel = static_cast<uint8_t>(group * 4 + s);
        // Whole kHz, so that the rate fits one byte: 8000 becomes 8 and 44100 becomes 44.
        h.info = static_cast<uint8_t>(sample_rate_hz / 1000);
        h.pts = pts_us;
        push_to_private_muxer(st, h, data, len);
    }
}
