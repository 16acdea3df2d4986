#include "rtmp_stream_state.h"

#include <algorithm>

#include "flv_stream_state.h"
#include "log.h"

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

void rtmp_stream_state::drop_start_data_locked() {
    start_data.clear();
    start_ready = false;
    gop_open = false;
    gop_bytes = 0;
}

void rtmp_stream_state::update_info(const unsigned char* data, size_t len, bool audio_only) {
    std::lock_guard<std::mutex> lock(mutex);
    drop_start_data_locked();
    if (parse_flv_tags(header_tags, data, len)) {
        start_data = header_tags;
        start_ready = audio_only;
    } else {
        log_error_c(__FILE__, "rtmp_stream_state update_info parse failed, size:%zu", len);
        header_tags.clear();
    }
}

void rtmp_stream_state::update_video_i(const unsigned char* data, size_t len) {
    std::lock_guard<std::mutex> lock(mutex);
    update_video_i_locked(data, len);
}

void rtmp_stream_state::update_video_i_locked(const unsigned char* data, size_t len) {
    if (header_tags.empty()) return;
    start_data = header_tags;
    gop_bytes = 0;
    const axis::shared_buffer* seq = nullptr;
    for (const auto& t : header_tags) {
        if (t.size() > 12 && t.data()[0] == 9 && t.data()[12] == 0) {
            seq = &t;
            break;
        }
    }
    axis::shared_buffer key;
    bool ok = seq ? flv_make_bootstrap_video_tag(key, seq->data(), seq->size(), data, len)
                  : flv_make_bootstrap_video_tag(key, nullptr, 0, data, len);
    if (ok) {
        start_data.push_back(key);
        start_ready = true;
        gop_open = true;
        return;
    }
    log_error_c(__FILE__, "rtmp_stream_state update_video_i build failed, size:%zu", len);
    drop_start_data_locked();
}

void rtmp_stream_state::add_client(uint32_t id, const start_sender& send) {
    std::lock_guard<std::mutex> lock(mutex);
    if (start_ready) {
        send(id, start_data);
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
                               std::vector<uint32_t>& starting, std::vector<axis::shared_buffer>& start,
                               std::vector<uint32_t>& live) {
    starting.clear();
    start.clear();
    live.clear();
    std::lock_guard<std::mutex> lock(mutex);
    if (kind == 1)
        update_video_i_locked(tag.data(), tag.size());
    else if (gop_accepts_locked(tag.size()))
        start_data.push_back(tag);
    else if (!start_ready)
        start_data = header_tags; // nothing kept without a whole group
    // Waiting viewers start at a key frame (or any tag of an audio-only
    // stream); the key frame is then inside their start.
    if (start_ready && (kind == 1 || audio_only)) {
        for (auto& c : clients) {
            if (c.second != CLIENT_WAITING) continue;
            starting.push_back(c.first);
            c.second = CLIENT_LIVE;
        }
        if (!starting.empty()) start = start_data;
    }
    for (const auto& c : clients) {
        if (c.second != CLIENT_LIVE) continue;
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
