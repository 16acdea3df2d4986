#include "rtmp_manager.h"

#include <algorithm>
#include <set>

#include "config.h"
#include "flv_stream_state.h"
#include "log.h"
#include "redact.h"

namespace {

std::mutex g_manager_lock;
std::shared_ptr<rtmp_manager> g_manager;

std::shared_ptr<rtmp_manager> current_manager() {
    std::lock_guard<std::mutex> g(g_manager_lock);
    return g_manager;
}

} // namespace

// One live tag. Viewers that joined at different key frames see it at
// different timestamps; only the message's first header depends on it, so
// the rest is built once and shared by every viewer, and each distinct
// timestamp adds a 12-byte header. Timestamps past 24 bits repeat in every
// chunk header: such viewers get a whole message of their own.
struct rtmp_manager::tag_messages {
    explicit tag_messages(const axis::shared_buffer& t)
        : tag(t), valid(rtmp_tag_valid(t) && rtmp_tag_chunk_stream(t.data()[0]) != 0),
          timestamp(valid ? rtmp_tag_timestamp(t.data()) : 0), start_only(valid && rtmp_tag_start_only(t)) {}
    // Index in `built` of the message at timestamp ts.
    size_t at(uint32_t ts) {
        for (size_t i = 0; i < built.size(); ++i)
            if (built[i].timestamp == ts) return i;
        const uint8_t type = tag.data()[0];
        const uint32_t size = flv_tag_data_size(tag.data());
        built_message m;
        m.timestamp = ts;
        if (ts < 0xffffff) {
            if (body.size() == 0)
                body = rtmp_message_body(rtmp_tag_chunk_stream(type), tag.data() + 11, size, k_rtmp_out_chunk_size);
            if (body.size()) m.head = rtmp_message_head(rtmp_tag_chunk_stream(type), type, 1, ts, size);
        }
        if (m.head.size() == 0) m.whole = rtmp_tag_message(tag, ts);
        built.push_back(m);
        return built.size() - 1;
    }
    struct built_message {
        uint32_t timestamp = 0;
        axis::shared_buffer head;   // with the shared body, or
        axis::shared_buffer whole;  // the message alone
    };
    axis::shared_buffer tag;
    bool valid;
    uint32_t timestamp;
    bool start_only;
    axis::shared_buffer body;
    std::vector<built_message> built;
};

// ---------------------------------------------------------------- user

void rtmp_user::rtmp_send(axis::shared_buffer& bytes) { manager.service->tcp_send(id, bytes); }
void rtmp_user::rtmp_play(bool valid, const std::string& name) { manager.play(*this, valid, name); }
void rtmp_user::rtmp_close_stream() { manager.leave(*this); }

bool rtmp_user::rtmp_storage(size_t bytes) {
    const uint64_t over = bytes > k_rtmp_free_input ? bytes - k_rtmp_free_input : 0;
    if (over == borrowed.bytes()) return true;
    if (borrowed.take(manager.input_budget, over, peer)) return true;
    log_warn_c(__FILE__, "rtmp input budget spent, closing %u from %s", id, printable(peer, 64).c_str());
    return false;
}

// ---------------------------------------------------------------- manager

rtmp_manager::rtmp_manager(tcp_service* s) : service(s) {
    // A player has 10 s to complete the handshake, then 60 s to play (and
    // after it stops playing, to play again), whatever else it sends: only
    // a viewer its stream reaches, which only receives, may stay as long as
    // it likes.
    service->service_set_first_limit(k_tcp_first_request_ms);
}

rtmp_manager::~rtmp_manager() { del_tcp_service(service); }

std::shared_ptr<rtmp_user> rtmp_manager::find_user(unsigned id) {
    std::lock_guard<std::mutex> g(users_lock_);
    auto it = users_.find(id);
    return it == users_.end() ? nullptr : it->second;
}

void rtmp_manager::find_users(const std::vector<uint32_t>& ids, std::vector<std::shared_ptr<rtmp_user>>& out) {
    out.clear();
    out.reserve(ids.size());
    std::lock_guard<std::mutex> g(users_lock_);
    for (uint32_t id : ids) {
        auto it = users_.find(id);
        if (it != users_.end()) out.push_back(it->second);
    }
}

size_t rtmp_manager::user_size() {
    std::lock_guard<std::mutex> g(users_lock_);
    return users_.size();
}

void rtmp_manager::on_tcp_accept(unsigned id, int) {
    log_info_c(__FILE__, "on_rtmp_accept %u", id);
    tcp_connection_context ctx;
    ctx.protocol = "rtmp";
    service->tcp_set_context(id, ctx);
    auto u = std::make_shared<rtmp_user>(*this, id);
    std::lock_guard<std::mutex> g(users_lock_);
    users_.emplace(id, u);
}

void rtmp_manager::on_tcp_close(unsigned id) {
    log_info_c(__FILE__, "on_rtmp_close %u", id);
    std::shared_ptr<rtmp_user> u;
    {
        std::lock_guard<std::mutex> g(users_lock_);
        auto it = users_.find(id);
        if (it == users_.end()) return;
        u = it->second;
        users_.erase(it);
    }
    if (u->channel >= 0 && u->channel < 16) slots[u->channel].remove_client(id);
    // Input storage beyond what a player needs goes back to the system.
    if (u->session.peak_held() >= k_rtmp_free_input) tcp_memory_freed(u->session.peak_held());
}

void rtmp_manager::on_tcp_recv(unsigned id, axis::shared_buffer& data) {
    std::shared_ptr<rtmp_user> u = find_user(id);
    if (!u || u->stopped) return;
    if (u->peer.empty()) u->peer = data.text1;
    const bool shaking_hands = u->session.handshake_state < 2;
    if (!u->session.input(data.data(), data.size())) {
        u->stopped = true;
        service->tcp_stop(id);
        return;
    }
    if (shaking_hands && u->session.handshake_state >= 2) service->tcp_set_deadline(id, k_tcp_idle_request_ms);
}

int rtmp_find_channel(const std::vector<std::string>& candidates) {
    for (int g = 0; g < 4; ++g) {
        for (int s = 0; s < 4; ++s) {
            const stream_par& st = g_group[g].stream[s];
            if (st.rtmp_enable == 0) continue;
            std::string uri = rtmp_normalize_path(st.rtmp_uri.get());
            if (std::find(candidates.begin(), candidates.end(), uri) != candidates.end()) return g * 4 + s;
        }
    }
    return -1;
}

void rtmp_manager::leave(rtmp_user& u) {
    if (u.channel >= 0 && u.channel < 16) slots[u.channel].remove_client(u.id);
    // No viewer any more: it has to play again in time.
    if (u.channel >= 0) service->tcp_set_deadline(u.id, k_tcp_idle_request_ms);
    u.stream_name.clear();
    u.channel = -1;
    std::lock_guard<std::mutex> g(u.mutex);
    u.timeline_started = false;
    u.base_ts = 0;
}

void rtmp_manager::play(rtmp_user& u, bool valid, const std::string& name) {
    const uint32_t cs = u.session.out_chunk_size;
    if (!valid) {
        leave(u);
        axis::shared_buffer b = rtmp_on_status("error", "NetStream.Play.Failed", "Invalid play request.", u.stream_name, cs);
        service->tcp_send(u.id, b);
        return;
    }
    const std::string normalized = rtmp_normalize_path(name);
    const int channel = rtmp_find_channel(rtmp_play_candidates(u.session.app, name));
    if (channel < 0) {
        leave(u);
        u.stream_name = normalized;
        axis::shared_buffer b = rtmp_on_status("error", "NetStream.Play.StreamNotFound", "Stream not found.",
                                               u.stream_name, cs);
        service->tcp_send(u.id, b);
        return;
    }
    if (u.channel >= 0 && u.channel < 16 && u.channel != channel) slots[u.channel].remove_client(u.id);
    u.stream_name = normalized;
    u.channel = channel;
    tcp_connection_context ctx;
    ctx.protocol = "rtmp";
    ctx.request = "rtmp";
    ctx.uri = rtmp_normalize_path(u.session.app + "/" + name);
    ctx.stream_id = channel;
    ctx.group = channel / 4;
    ctx.stream = channel % 4;
    service->tcp_set_context(u.id, ctx);
    // A viewer only receives, once its stream reaches it.
    service->tcp_set_deadline(u.id, k_tcp_idle_request_ms);
    service->tcp_set_viewer(u.id);
    {
        std::lock_guard<std::mutex> g(u.mutex);
        u.timeline_started = false;
        u.base_ts = 0;
    }
    axis::shared_buffer replies[] = {
        rtmp_user_control(0, static_cast<uint32_t>(u.stream_id), cs),
        rtmp_on_status("status", "NetStream.Play.Reset", "Resetting and playing stream.", u.stream_name, cs),
        rtmp_on_status("status", "NetStream.Play.Start", "Started playing stream.", u.stream_name, cs),
        rtmp_sample_access(cs),
    };
    for (auto& b : replies) service->tcp_send(u.id, b);
    // Queued under the slot's lock: no live tag can reach the viewer before it.
    slots[channel].add_client(u.id, [&](uint32_t, const rtmp_start& start) { send_start(u, start); });
}

void rtmp_manager::send_start(rtmp_user& u, const rtmp_start& start) {
    std::lock_guard<std::mutex> g(u.mutex);
    u.timeline_started = start.timeline_started;
    u.base_ts = start.base_ts;
    for (axis::shared_buffer piece : start.pieces) service->tcp_send(u.id, piece);
}

void rtmp_manager::send_live(std::vector<std::shared_ptr<rtmp_user>>& users, tag_messages& tm) {
    if (!tm.valid || users.empty()) return;
    // Every viewer's mutex stays held until its message is queued, so a
    // timeline reset cannot slip in between. The pump is the only thread that
    // holds more than one; taking them in id order keeps two pumps safe.
    std::sort(users.begin(), users.end(), [](const std::shared_ptr<rtmp_user>& a,
                                             const std::shared_ptr<rtmp_user>& b) { return a->id < b->id; });
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(users.size());
    // Viewers sharing a timestamp share one buffer: one multi-connection send
    // per buffer leaves their wake-ups to the service instead of this thread.
    std::vector<std::vector<unsigned>> groups;  // parallel to tm.built
    for (auto& u : users) {
        held.emplace_back(u->mutex);
        uint32_t ts = 0;
        if (u->timeline_started || !tm.start_only) {
            if (!u->timeline_started) {
                u->timeline_started = true;
                u->base_ts = tm.timestamp;
            }
            ts = tm.timestamp >= u->base_ts ? tm.timestamp - u->base_ts : 0;
        }
        const size_t i = tm.at(ts);
        if (groups.size() <= i) groups.resize(i + 1);
        groups[i].push_back(u->id);
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto& m = tm.built[i];
        if (m.head.size())
            service->tcp_send(groups[i], m.head, tm.body);
        else if (m.whole.size())
            service->tcp_send(std::set<unsigned>(groups[i].begin(), groups[i].end()), m.whole);
    }
}

void rtmp_manager::flv_send(int channel, const unsigned char* data, int len, int kind) {
    if (channel < 0 || channel > 15 || data == nullptr || len <= 0) return;
    if (__atomic_load_n(&g_group[channel / 4].stream[channel % 4].rtmp_enable, __ATOMIC_SEQ_CST) == 0) return;
    rtmp_stream_state& slot = slots[channel];
    const bool audio_only = __atomic_load_n(&g_sys.audio_only, __ATOMIC_SEQ_CST) != 0;
    const size_t n = static_cast<size_t>(len);
    if (kind == 3) {
        slot.update_info(data, n, audio_only);
        return;
    }
    if (kind < 0 || kind > 2) return;

    axis::shared_buffer tag;
    if (!flv_copy_shared_buffer(tag, data, n)) return;
    std::vector<uint32_t> starting, live;
    rtmp_start start;
    slot.on_tag(tag, kind, audio_only, starting, start, live);
    std::vector<std::shared_ptr<rtmp_user>> users;
    if (!starting.empty()) {
        find_users(starting, users);
        for (auto& u : users) send_start(*u, start);
    }
    tag_messages tm(tag);
    find_users(live, users);
    send_live(users, tm);
}

// ---------------------------------------------------------------- entry points

int start_rtmp_manager() {
    std::lock_guard<std::mutex> g(g_manager_lock);
    const int port = static_cast<int>(g_sys.rtmp_port);
    if (g_manager || g_sys.rtmp_port_enable == 0 || port <= 0) return 0;
    auto m = std::make_shared<rtmp_manager>(new_tcp_service());
    m->port = port;
    m->service->service_set_handle(m.get());
    if (!m->service->service_start(port, 0, 0, 0)) {
        log_error_c(__FILE__, "start rtmp manager failed, port:%d", port);
        return -1;
    }
    log_info_c(__FILE__, "rtmp:%d", port);
    g_manager = m;
    return 0;
}

void stop_rtmp_manager() {
    std::shared_ptr<rtmp_manager> m;
    {
        std::lock_guard<std::mutex> g(g_manager_lock);
        m.swap(g_manager);
    }
    if (m) m->service->service_stop();
}

void rtmp_flv_send(int channel, unsigned char* data, int len, int kind) {
    std::shared_ptr<rtmp_manager> m = current_manager();
    if (m) m->flv_send(channel, data, len, kind);
}

int rtmp_user_size() {
    std::shared_ptr<rtmp_manager> m = current_manager();
    return m ? static_cast<int>(m->user_size()) : 0;
}

void rtmp_tcp_connections_to_xml(std::ostream& out) {
    std::shared_ptr<rtmp_manager> m = current_manager();
    if (m) m->service->tcp_connections_to_xml(out);
}
