/*
 * Keeps what a viewer joining mid-stream has to receive first, and works out for each arriving tag
 * which viewers it goes to. A header block is split into tags that stay in header_tags; a key
 * frame rebuilds start_data from them, later tags are appended while gop_accepts_locked agrees,
 * and rtmp_units turns the result into RTMP messages when a viewer starts. The order matters:
 * without parsed header tags a key frame leaves the start as it was. The shared state is guarded
 * by mutex, and the _locked methods expect their caller to hold it.
 */
#include "rtmp_stream_state.h"

#include <algorithm>

#include "flv_stream_state.h"
#include "log.h"
#include "rtmp_protocol.h"

// Each step covers 11 tag header bytes, the data and a 4-byte trailer, so a tag with 20 data bytes
// moves `at` on by 35. Exactly 13 bytes of input succeed with no tags. A cut-off tag returns false
// with the earlier tags still in `out`, so the caller has to clear it.
bool parse_flv_tags(std::vector<axis::shared_buffer>& out, const unsigned char* data, size_t len) {
    out.clear();
    if (data == nullptr || len < 13) return false;
    size_t at = 13;
    for (;;) {
        size_t left = len - at;
        if (left < 15) return left == 0;
        size_t n = size_t(flv_tag_data_size(data + at)) + 15;
        if (n > left) return false;
        axis::shared_buffer tag;
        if (!flv_copy_shared_buffer(tag, data + at, n)) {
            log_error_c(__FILE__, "rtmp_stream_state parse_flv_tags copy failed, size:%zu", n);
            out.clear();
            return false;
        }
        out.push_back(tag);
        at += n;
    }
}

// The last of the four bytes is the high one: bytes 4 to 7 holding 01 02 03 04 give 0x04010203.
uint32_t rtmp_tag_timestamp(const uint8_t* t) {
    return (uint32_t(t[7]) << 24) | (uint32_t(t[4]) << 16) | (uint32_t(t[5]) << 8) | t[6];
}

uint32_t rtmp_tag_chunk_stream(uint8_t type) {
    return type == RTMP_AMF0_DATA ? 5 : type == RTMP_AUDIO ? 6 : type == RTMP_VIDEO ? 7 : 0;
}

// The first test ensures the tag header is there before its size field is read; the 64-bit sum
// cannot wrap.
bool rtmp_tag_valid(const axis::shared_buffer& t) {
    return t.size() >= 15 && t.size() >= uint64_t(flv_tag_data_size(t.data())) + 15;
}

// Reads the first byte unchecked, so the buffer must not be empty; rtmp_units calls this only
// after rtmp_tag_valid has passed.
bool rtmp_tag_start_only(const axis::shared_buffer& t) {
    return t.data()[0] == RTMP_AMF0_DATA || flv_is_video_sequence_header(t.data(), t.size()) ||
           flv_is_aac_sequence_header(t.data(), t.size());
}

axis::shared_buffer rtmp_tag_message(const axis::shared_buffer& t, uint32_t timestamp) {
    const uint8_t type = t.data()[0];
    return rtmp_write_message(rtmp_tag_chunk_stream(type), type, 1, timestamp, t.data() + 11,
                              flv_tag_data_size(t.data()), k_rtmp_out_chunk_size);
}

namespace {

// The start's tags as messages: header tags at timestamp 0, the key frame
// and the tags since it on the timeline that begins at the key frame.
struct rtmp_units {
    uint32_t base_ts;
    bool sendable(const axis::shared_buffer& t) const {
        return rtmp_tag_valid(t) && rtmp_tag_chunk_stream(t.data()[0]) != 0;
    }
    // With base_ts 5000 a tag at 5040 goes out at 40, and one at 4990 is held at 0 instead of
    // wrapping to a huge unsigned value.
    uint32_t timestamp(const axis::shared_buffer& t) const {
        if (rtmp_tag_start_only(t)) return 0;
        const uint32_t ts = rtmp_tag_timestamp(t.data());
        return ts >= base_ts ? ts - base_ts : 0;
    }
    // Has to agree with write: both skip the same tags and use the same timestamp, whose value
    // decides whether the chunks carry the extended field.
    uint64_t size(const axis::shared_buffer& t) const {
        if (!sendable(t)) return 0;
        return rtmp_message_wire_size(timestamp(t), flv_tag_data_size(t.data()), k_rtmp_out_chunk_size);
    }
    uint8_t* write(const axis::shared_buffer& t, uint8_t* at) const {
        if (!sendable(t)) return at;
        const uint8_t type = t.data()[0];
        return rtmp_put_message(at, rtmp_tag_chunk_stream(type), type, 1, timestamp(t), t.data() + 11,
                                flv_tag_data_size(t.data()), k_rtmp_out_chunk_size);
    }
};

} // namespace

// header_tags is kept, because the next start is built from it.
void rtmp_stream_state::drop_start_data_locked() {
    start_data.clear();
    start_ready = false;
    gop_open = false;
    gop_bytes = 0;
    timeline_ = false;
    base_ts_ = 0;
}

void rtmp_stream_state::update_info(const unsigned char* data, size_t len, bool audio_only) {
    std::lock_guard<std::mutex> lock(mutex);
    drop_start_data_locked();
    if (parse_flv_tags(header_tags, data, len)) {
        for (const auto& t : header_tags) start_data.add(t);
        // With video in the stream, joiners wait until a key frame sets start_ready.
        start_ready = audio_only;
    } else {
        log_error_c(__FILE__, "rtmp_stream_state update_info parse failed, size:%zu", len);
        // Removes the tags parsed before the failure; while the list is empty, key frames build no
        // start.
        header_tags.clear();
    }
}

void rtmp_stream_state::update_video_i(const unsigned char* data, size_t len) {
    std::lock_guard<std::mutex> lock(mutex);
    update_video_i_locked(data, len);
}

void rtmp_stream_state::update_video_i_locked(const unsigned char* data, size_t len) {
    if (header_tags.empty()) return;
    drop_start_data_locked();
    for (const auto& t : header_tags) start_data.add(t);
    const axis::shared_buffer* seq = nullptr;
    // Finds the video sequence header: tag type 9 with packet type 0 in the second data byte. seq
    // points into header_tags, which must not change until the key tag is built.
    for (const auto& t : header_tags) {
        if (t.size() > 12 && t.data()[0] == 9 && t.data()[12] == 0) {
            seq = &t;
            break;
        }
    }
    axis::shared_buffer key;
    bool ok = seq ? flv_make_bootstrap_video_tag(key, seq->data(), seq->size(), data, len)
                  : flv_make_bootstrap_video_tag(key, nullptr, 0, data, len);
    if (ok && rtmp_tag_valid(key)) {
        start_data.add(key);
        start_ready = true;
        gop_open = true;
        timeline_ = true;
        base_ts_ = rtmp_tag_timestamp(key.data());
        return;
    }
    log_error_c(__FILE__, "rtmp_stream_state update_video_i build failed, size:%zu", len);
    // Also drops the header tags added above, so no half-built start remains and waiting viewers
    // go on waiting.
    drop_start_data_locked();
}

bool rtmp_stream_state::start_locked(rtmp_start& out) {
    out.timeline_started = timeline_;
    out.base_ts = base_ts_;
    return start_data.pieces(out.pieces, rtmp_units{base_ts_});
}

void rtmp_stream_state::add_client(uint32_t id, const start_sender& send) {
    std::lock_guard<std::mutex> lock(mutex);
    rtmp_start start;
    if (start_ready && start_locked(start)) {
        // Runs with the mutex held, so send must not call back into the locking methods here:
        // std::mutex is not recursive.
        send(id, start);
        clients[id] = CLIENT_LIVE;
    } else {
        clients[id] = CLIENT_WAITING;
    }
}

void rtmp_stream_state::remove_client(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(id);
}

void rtmp_stream_state::on_tag(const axis::shared_buffer& tag, int kind, bool audio_only,
                               std::vector<uint32_t>& starting, rtmp_start& start, std::vector<uint32_t>& live) {
    starting.clear();
    start = rtmp_start();
    live.clear();
    std::lock_guard<std::mutex> lock(mutex);
    // The start is updated before viewers are picked, so one sent now for a key frame already
    // holds that frame.
    if (kind == 1)
        update_video_i_locked(tag.data(), tag.size());
    else if (gop_accepts_locked(tag.size()))
        start_data.add(tag);
    else if (!start_ready) {
        // nothing kept without a whole group
        start_data.clear();
        for (const auto& t : header_tags) start_data.add(t);
    }
    // Waiting viewers start at a key frame (or any tag of an audio-only
    // stream); the key frame is then inside their start.
    if (start_ready && (kind == 1 || audio_only)) {
        for (auto& c : clients)
            if (c.second == CLIENT_WAITING) starting.push_back(c.first);
        // Clearing the list on failure leaves these viewers waiting, so a later key frame or
        // audio-only tag tries again.
        if (!starting.empty() && !start_locked(start)) {
            log_error_c(__FILE__, "rtmp_stream_state start failed, size:%zu", tag.size());
            starting.clear();
            start = rtmp_start();
        }
        for (uint32_t id : starting) clients[id] = CLIENT_LIVE;
    }
    for (const auto& c : clients) {
        if (c.second != CLIENT_LIVE) continue;
        // With viewer 3 live and viewer 5 waiting, a key frame gives starting {5} and live {3}, as
        // sending it to 5 again would repeat it; an audio-only tag of another kind gives live {3,
        // 5}.
        if (kind == 1 && std::find(starting.begin(), starting.end(), c.first) != starting.end()) continue;
        live.push_back(c.first);
    }
}

void rtmp_stream_state::live_clients(std::vector<uint32_t>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& c : clients)
        if (c.second == CLIENT_LIVE) out.push_back(c.first);
}
