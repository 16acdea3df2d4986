#include "rtmp_stream_state.h"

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
    reset_starting_clients_locked();
    start_data.clear();
    start_ready = false;
    key_frames = 0;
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
    if (header_tags.empty()) return;
    start_data = header_tags;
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
        key_frames += 1;
        return;
    }
    log_error_c(__FILE__, "rtmp_stream_state update_video_i build failed, size:%zu", len);
    drop_start_data_locked();
}

void rtmp_stream_state::add_client(uint32_t id, bool audio_only, const start_sender& send) {
    std::vector<axis::shared_buffer> start;
    bool send_start = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.erase(id);
        started.erase(id);
        int state = CLIENT_WAITING;
        if (start_ready) {
            start = start_data;
            send_start = true;
            if (audio_only) {
                state = CLIENT_LIVE;
            } else {
                pending[id] = static_cast<uint32_t>(key_frames + 1);
                state = CLIENT_STARTING;
            }
        }
        clients[id] = state;
    }
    if (send_start) send(id, start);
    if (audio_only || !send_start) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto p = pending.find(id);
    auto c = clients.find(id);
    if (p != pending.end()) {
        started[id] = p->second;
        pending.erase(p);
        if (c != clients.end()) c->second = CLIENT_STARTED;
    } else if (c != clients.end() && c->second == CLIENT_STARTING) {
        // The start data it got was replaced meanwhile (new header block or a
        // failed key-frame build): wait for the next one instead of silence.
        c->second = CLIENT_WAITING;
    }
}

void rtmp_stream_state::remove_client(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(id);
    pending.erase(id);
    started.erase(id);
}

void rtmp_stream_state::start_waiting_clients(bool key_frame, bool audio_only, std::vector<uint32_t>& starting,
                                              std::vector<axis::shared_buffer>& start) {
    starting.clear();
    start.clear();
    if (!key_frame && !audio_only) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!start_ready) return;
    for (auto& c : clients) {
        if (c.second == CLIENT_WAITING) {
            starting.push_back(c.first);
            c.second = CLIENT_LIVE;
        }
    }
    for (auto it = started.begin(); it != started.end();) {
        if (static_cast<int64_t>(it->second) <= key_frames) {
            auto c = clients.find(it->first);
            if (c != clients.end()) c->second = CLIENT_LIVE;
            it = started.erase(it);
        } else {
            ++it;
        }
    }
    if (!starting.empty()) start = start_data;
}

void rtmp_stream_state::live_clients(std::vector<uint32_t>& out) {
    out.clear();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& c : clients)
        if (c.second == CLIENT_LIVE) out.push_back(c.first);
}
