/*
 * Builds the bytes a late-joining FLV viewer needs first, and decides per unit which viewers start
 * and which are already live. A header block is stored and reduced to its metadata and sequence
 * headers; a key frame then makes a start of those headers plus the key tag, and following units
 * are added while the group accepts them. Viewers wait until a start is ready, then turn live. The
 * start and the client table change under one mutex, so a viewer's switch from start to live units
 * leaves no gap.
 */
#include "flv_stream_state.h"

#include <cstring>

#include "log.h"

// The size is a 24-bit big-endian number that excludes the 11-byte tag header and the 4-byte
// trailer. The caller must have at least 4 readable bytes.
uint32_t flv_tag_data_size(const unsigned char* tag) {
    return (uint32_t(tag[1]) << 16) | (uint32_t(tag[2]) << 8) | tag[3];
}

bool flv_is_video_sequence_header(const unsigned char* data, size_t len) {
    if (!data || len <= 12 || data[0] != 9 || len < size_t(flv_tag_data_size(data)) + 15) return false;
    unsigned char b = data[11];
    // In an enhanced header the low nibble is the packet type, 0 for a sequence start. In the
    // older form it is the codec (7 AVC, 12 HEVC) and the packet type follows in byte 12, so 17 00
    // is an AVC sequence header.
    if (b & 0x80) return (b & 0x0f) == 0;
    return ((b & 0x0f) == 7 || (b & 0x0f) == 12) && data[12] == 0;
}

bool flv_is_aac_sequence_header(const unsigned char* data, size_t len) {
    // The high nibble 10 is AAC and a following 0 marks its configuration, as in AF 00.
    return data && len > 12 && data[0] == 8 && (data[11] >> 4) == 10 && data[12] == 0;
}

int flv_avc_nal_length_size(const unsigned char* data, size_t len) {
    if (!data || len <= 20 || !flv_is_video_sequence_header(data, len)) return -1;
    // More than 9 body bytes are needed for byte 20 to belong to the body, which starts at 11, and
    // not to the trailer.
    if ((data[11] & 0x80) || (data[11] & 0x0f) != 7 || flv_tag_data_size(data) <= 9) return -1;
    // The decoder configuration starts at 16, after the tag header and 5 AVC bytes; its fifth byte
    // holds the length size minus one in the low two bits. FF hex gives 4.
    return (data[20] & 3) + 1;
}

namespace {

// Walks the tags of a header block from offset 13; `visit` returns false to stop.
template <typename F>
void walk_tags(const unsigned char* block, size_t len, F visit) {
    size_t off = 13;
    // The subtraction is unsigned, so callers pass blocks longer than 13 bytes. off cannot pass
    // len, because a tag that reaches beyond the block ends the walk.
    while (len - off > 10) {
        size_t n = size_t(flv_tag_data_size(block + off)) + 15;
        if (n > len - off) break;
        if (!visit(block + off, n)) break;
        off += n;
        if (len - off < 15) break;
    }
}

} // namespace

std::vector<uint8_t> flv_collect_header_tags(const unsigned char* block, size_t len) {
    if (!block) return {};
    if (len < 13) return std::vector<uint8_t>(block, block + len);
    std::vector<uint8_t> v(block, block + 13);
    // 13 bytes of file header and the smallest possible tag, 15 bytes, make 28; anything shorter
    // has no tag to walk.
    if (len <= 27) return v;
    walk_tags(block, len, [&](const unsigned char* tag, size_t n) {
        if (flv_is_video_sequence_header(tag, n) || tag[0] == 18 || flv_is_aac_sequence_header(tag, n))
            v.insert(v.end(), tag, tag + n);
        return true;
    });
    return v;
}

bool flv_trim_to_first_slice(const unsigned char* tag, size_t len, int s, std::vector<uint8_t>& out) {
    if (!tag || len <= 15 || tag[0] != 9 || s < 1 || s > 4) return false;
    size_t size = flv_tag_data_size(tag);
    if (len < size + 15) return false;
    unsigned char b = tag[11];
    // Accepts just the older AVC form of a key frame carrying NAL units (packet type 1); other
    // tags are reported as not trimmed.
    if ((b & 0x80) || (b & 0x0f) != 7 || (b >> 4) != 1 || tag[12] != 1) return false;
    // e is the end of the body, before the trailer; NAL units start at 16, behind the 5 AVC bytes.
    size_t e = size + 11;
    size_t f = 16;
    while (f + size_t(s) <= e) {
        size_t unit_len = 0;
        for (int i = 0; i < s; ++i) unit_len = (unit_len << 8) | tag[f + i];
        size_t payload = f + s;
        // A unit that claims to reach past the body makes the whole trim fail, and the caller then
        // uses the tag unchanged.
        if (unit_len > e - payload) return false;
        if (unit_len == 0) {
            f = payload;
            continue;
        }
        // The mask drops bit 2 of the type, so types 1 and 5 both match: 65 hex and 41 hex give 1,
        // while an SEI, 06, gives 2.
        if ((tag[payload] & 0x1b) == 1) {
            if (f == 16) return false;
            // The 5 AVC bytes stay in front of the kept units. With a 14-byte SEI unit and a
            // 104-byte slice unit, lengths included, e is 134 and f is 30, so the new size is 109
            // and the new trailer says 120.
            size_t new_size = e - f + 5;
            out.assign(tag, tag + 16);
            out.insert(out.end(), tag + f, tag + e);
            out[1] = static_cast<uint8_t>(new_size >> 16);
            out[2] = static_cast<uint8_t>(new_size >> 8);
            out[3] = static_cast<uint8_t>(new_size);
            size_t prev = new_size + 11;
            for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(prev >> (8 * i)));
            return true;
        }
        f = payload + unit_len;
    }
    return false;
}

bool flv_copy_shared_buffer(axis::shared_buffer& out, const unsigned char* data, size_t len) {
    if (!out.resize(len)) return false;  // the buffer logs the failure
    // An empty copy may come with a null data pointer, which memcpy must not get.
    if (len) memcpy(out.data(), data, len);
    return true;
}

bool flv_build_header_only(axis::shared_buffer& out, const unsigned char* block, size_t len) {
    std::vector<uint8_t> v = flv_collect_header_tags(block, len);
    return flv_copy_shared_buffer(out, v.data(), v.size());
}

namespace {

// The key tag as it goes into start bytes: trimmed to its first slice for AVC.
std::vector<uint8_t> bootstrap_key_tag(int s, const unsigned char* key_tag, size_t key_len) {
    std::vector<uint8_t> trimmed;
    // s is -1 when the stream is not AVC or its length size is unknown; the tag is then copied
    // whole.
    if (s > 0 && flv_trim_to_first_slice(key_tag, key_len, s, trimmed)) return trimmed;
    return std::vector<uint8_t>(key_tag, key_tag + key_len);
}

} // namespace

bool flv_make_bootstrap_video_tag(axis::shared_buffer& out, const unsigned char* seq_tag, size_t seq_len,
                                  const unsigned char* key_tag, size_t key_len) {
    if (!key_tag || key_len == 0) return flv_copy_shared_buffer(out, nullptr, 0);
    std::vector<uint8_t> v = bootstrap_key_tag(flv_avc_nal_length_size(seq_tag, seq_len), key_tag, key_len);
    return flv_copy_shared_buffer(out, v.data(), v.size());
}

bool flv_build_bootstrap(axis::shared_buffer& out, const unsigned char* block, size_t len, const unsigned char* key_tag,
                         size_t key_len) {
    std::vector<uint8_t> v = flv_collect_header_tags(block, len);
    if (key_tag && key_len) {
        // The length size comes from the first video sequence header in the block, and the walk
        // stops there.
        int s = -1;
        if (block && len > 27) {
            walk_tags(block, len, [&](const unsigned char* tag, size_t n) {
                if (!flv_is_video_sequence_header(tag, n)) return true;
                s = flv_avc_nal_length_size(tag, n);
                return false;
            });
        }
        std::vector<uint8_t> k = bootstrap_key_tag(s, key_tag, key_len);
        v.insert(v.end(), k.begin(), k.end());
    }
    return flv_copy_shared_buffer(out, v.data(), v.size());
}

// The public forms take the mutex and the _locked ones expect it held. on_unit has to use the
// latter, since locking a std::mutex twice in one thread is not allowed.
void flv_stream_state::update_info(const unsigned char* data, size_t size, bool flag) {
    std::lock_guard<std::mutex> lock(mutex);
    update_info_locked(data, size, flag);
}

void flv_stream_state::update_video_i(const unsigned char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    update_video_i_locked(data, size);
}

namespace {

// FLV tags go into a start as they are.
struct flv_units {
    uint64_t size(const axis::shared_buffer& u) const { return u.size(); }
    uint8_t* write(const axis::shared_buffer& u, uint8_t* at) const {
        if (u.size()) memcpy(at, u.data(), u.size());
        return at + u.size();
    }
};

} // namespace

void flv_stream_state::update_info_locked(const unsigned char* data, size_t size, bool flag) {
    start_ready = false;
    gop_open = false;
    gop_bytes = 0;
    start.clear();
    start_data = axis::shared_buffer();
    if (!flv_copy_shared_buffer(info_data, data, size)) {
        log_error_c(__FILE__, "flv_stream_state update_info copy failed, size:%zu", size);
        return;
    }
    if (flv_build_header_only(start_data, data, size)) {
        // For a stream with video the header is stored but not yet ready: viewers wait until a key
        // frame completes the start.
        start_ready = flag;
        start.add(start_data);
    } else {
        log_error_c(__FILE__, "flv_stream_state update_info build failed, size:%zu", size);
    }
}

void flv_stream_state::update_video_i_locked(const unsigned char* data, size_t size) {
    // Without a header block a key frame cannot be decoded by a joiner, so it makes no start.
    if (info_data.size() == 0) return;
    start.clear();
    gop_bytes = 0;
    // A new block: the pieces joiners still hold keep the old one.
    start_data = axis::shared_buffer();
    if (flv_build_bootstrap(start_data, info_data.data(), info_data.size(), data, size)) {
        start.add(start_data);
        start_ready = true;
        gop_open = true;
        return;
    }
    log_error_c(__FILE__, "flv_stream_state update_video_i build failed, size:%zu", size);
    start_ready = false;
    gop_open = false;
    start_data.resize(0);
}

void flv_stream_state::on_unit(const axis::shared_buffer& unit, int kind, bool audio_only, std::set<unsigned>& starting,
                               std::vector<axis::shared_buffer>& start_out, std::set<unsigned>& live) {
    starting.clear();
    start_out.clear();
    live.clear();
    std::lock_guard<std::mutex> lock(mutex);
    // A header block only renews the start; live stays empty, so it is not sent to viewers already
    // playing.
    if (kind == 3) {
        update_info_locked(unit.data(), unit.size(), audio_only);
        return;
    }
    if (kind == 1) {
        update_video_i_locked(unit.data(), unit.size());
    } else if (gop_accepts_locked(unit.size())) {
        start.add(unit);
    } else if (!start_ready) {
        start.clear(); // nothing kept without a whole group
    }
    // Waiting viewers start at a key frame (or any unit of an audio-only
    // stream); the key frame is then inside their start.
    if (start_ready && (kind == 1 || audio_only)) {
        for (auto& c : clients)
            if (c.second == CLIENT_WAITING) starting.insert(c.first);
        // If the pieces cannot be made, the viewers stay waiting and the next suitable unit tries
        // again.
        if (!starting.empty() && !start.pieces(start_out, flv_units())) {
            log_error_c("stream_state_base", "stream_state start_waiting_clients clone failed");
            starting.clear();
            start_out.clear();
        }
        // Marked live before live is filled, so in an audio-only stream a viewer started by a
        // non-key unit also gets that unit after its start.
        for (unsigned id : starting) clients[id] = CLIENT_LIVE;
    }
    for (const auto& c : clients)
        if (c.second == CLIENT_LIVE && !(kind == 1 && starting.count(c.first))) live.insert(c.first);
}

void flv_stream_state::add_client(unsigned id,
                                  const std::function<void(const std::vector<axis::shared_buffer>&)>& send) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<axis::shared_buffer> pieces;
    if (start_ready && start.pieces(pieces, flv_units())) {
        // send runs with the mutex held and must not call back into a method that locks it.
        send(pieces);
        clients[id] = CLIENT_LIVE;
        return;
    }
    if (start_ready) log_error_c("stream_state_base", "stream_state add_client clone failed");
    clients[id] = CLIENT_WAITING;
}
