/*
 * Reassembles the muxer's arbitrary write chunks into whole FLV tags, per channel, and hands them
 * to the flv sink. Bytes wait in the channel's ring until a complete tag is there; the first tags
 * are gathered behind the file header into one block, later ones go out singly. A reset makes the
 * next write start over with a new file header and a new count of header tags. Nothing here locks
 * the channel state, so writes and resets of one channel must not overlap.
 */
#include "flv_splitter.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "circular_buffer.h"
#include "config.h"
#include "log.h"
#include "muxer_sinks.h"

namespace {

constexpr int channels = 16;
constexpr size_t ring_limit = 8388608;

struct flv_splitter {
    std::unique_ptr<circular_buffer> ring = std::make_unique<circular_buffer>(131072);
    int header_taken = 0;
    std::vector<uint8_t> header_block;
    int header_tags_left = 3;
    bool initialised = false;
};

flv_splitter& splitter(int channel) {
    static flv_splitter table[channels];
    return table[channel];
}

void reset(flv_splitter& s) {
    s.header_taken = 0;
    s.header_block.clear();
    s.header_tags_left = 3;
    s.initialised = false;
    s.ring->clear();
}

// The sink gets a pointer to memory that is cleared or freed right after the call, so it has to
// copy what it keeps.
void push(int channel, unsigned char* data, int len, int kind) {
    if (auto f = muxer_sinks_get().flv) f(channel, data, len, kind);
}

void initialise(flv_splitter& s, int channel) {
    s.initialised = true;
    int group = channel / 4;
    const group_par& g = g_group[group];
    unsigned rate = g.ai_samplerate.load();
    bool audio = !g_sys.video_only && (should_force_audio_enable(group) || rate != 0);
    // One metadata tag plus a sequence header per stream: 3 with video and audio, 2 with one of
    // them. Too high a count would pull the first media tag into the header block.
    s.header_tags_left = 1 + (g_sys.audio_only ? 0 : 1) + (audio ? 1 : 0);
    log_info_c(__FILE__, "flv init, group %d, stream %d, have_audio %d, ai.samplerate %d, hdmi_audio_exist %d", group,
               channel % 4, rate != 0 ? 1 : 0, static_cast<int>(rate), static_cast<int>(g.hdmi_audio_exist.load()));
}

} // namespace

bool flv_is_key_frame_tag(const unsigned char* tag) {
    // Byte 11 is the first body byte. With the top bit set (enhanced header) the frame type has
    // three bits, so 90 hex is a key frame; otherwise it is the high nibble, as in 17 hex.
    unsigned char b = tag[11];
    if (b & 0x80) return (b & 0x70) == 0x10;
    return (b >> 4) == 1;
}

extern "C" int ffmpeg_flv_write(void* opaque, unsigned char* data, int len) {
    // The opaque pointer is the channel number itself and is not dereferenced.
    intptr_t id = reinterpret_cast<intptr_t>(opaque);
    if (id < 0 || id >= channels || !data || len <= 0) return 0;
    int channel = static_cast<int>(id);
    flv_splitter& s = splitter(channel);
    if (!s.initialised) initialise(s, channel);
    // 13 bytes are the 9-byte file header and the first PreviousTagSize.
    if (!s.header_taken && len >= 13) {
        s.header_taken = 1;
        s.header_block.assign(data, data + 13);
        data += 13;
        len -= 13;
    }
    circular_buffer& ring = *s.ring;
    if (ring.size() > ring_limit) ring.clear();
    if (len > 0 && ring.in_or_grow(data, static_cast<size_t>(len)) != 0) {
        // Dropping these bytes would break the tag framing: start over, the
        // muxer's next open brings a new file header.
        log_error_c(__FILE__, "flv splitter %d: %d bytes do not fit, splitter reset", channel, len);
        reset(s);
        return 0;
    }
    uint8_t head[12];
    while (ring.size() >= 15) {
        ring.peek(head, 12);
        // The size field leaves out the 11-byte tag header and the 4-byte PreviousTagSize: 00 01
        // 00 means 256 + 15 = 271 bytes. The head is just peeked, so an incomplete tag stays in
        // the ring for the next write.
        size_t n = ((size_t(head[1]) << 16) | (size_t(head[2]) << 8) | head[3]) + 15;
        if (ring.size() < n) break;
        std::unique_ptr<uint8_t[]> tag(new uint8_t[n]);
        ring.out(tag.get(), n);
        if (s.header_tags_left != 0) {
            s.header_block.insert(s.header_block.end(), tag.get(), tag.get() + n);
            if (--s.header_tags_left == 0) {
                push(channel, s.header_block.data(), static_cast<int>(s.header_block.size()), 3);
                s.header_block.clear();
            }
            continue;
        }
        int kind = tag[0] != 9 ? 2 : (flv_is_key_frame_tag(tag.get()) ? 1 : 0);
        push(channel, tag.get(), static_cast<int>(n), kind);
    }
    return 0;
}

void flv_splitter_reset() {
    for (int c = 0; c < channels; ++c) reset(splitter(c));
}

void flv_splitter_reset(int group) {
    if (group < 0 || group > 3) return;
    for (int c = group * 4; c < group * 4 + 4; ++c) reset(splitter(c));
}

void flv_splitter_reset_chn(int channel) {
    if (channel >= 0 && channel < channels) reset(splitter(channel));
}
