/*
 * Serves WebRTC viewers that signal over HTTP, by turning offers, disconnects and media frames
 * into commands on one bounded queue that a single control thread empties. The public calls only
 * queue a command; handle_offer then also waits on a shared result that run_offer fills in.
 * Library events come back through the trampoline and update the client map, from which the
 * connected count and the key frame gate are recomputed. open_mutex_ serialises open and close,
 * queue_mutex_ guards the queue and the stop flag, and clients_mutex_ guards the map.
 */
#include "webrtc_p2p_http_muxer.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "log.h"
#include "uuid.h"
#include "webrtc/webrtc_api.h"

namespace {

// One slot per channel, null until an open fills it. The slots own nothing: each muxer enters
// itself in open and takes itself out in close.
std::atomic<webrtc_p2p_http_muxer*> g_opened[16];

// open passes its own this as the user pointer, so the cast must name exactly that class.
void p2p_event_trampoline(void*, const void* event, void* user) {
    static_cast<webrtc_p2p_http_muxer*>(user)->on_p2p_event(event);
}

} // namespace

// The control thread must be joined before the members go, because destroying a joinable
// std::thread ends the program.
webrtc_p2p_http_muxer::~webrtc_p2p_http_muxer() { close(); }

int webrtc_p2p_http_muxer::open(int channel, const webrtc_media_params& media, int max_clients) {
    std::lock_guard<std::mutex> og(open_mutex_);
    // All three must be clear: a second thread assigned over a joinable one would end the program,
    // and a second handle would lose the first.
    if (handle_ || opened_ || control_thread_.joinable()) {
        LOGW("P2P_HTTP[%d] already opened", channel);
        return -1;
    }
    if (ensure_webrtc_initialized() != 0) return -1;
    channel_ = channel;
    media_ = media;
    // A codec number outside these lists switches the track off, and its send method then returns
    // -1. For example, video_codec 0 with audio_codec 8 gives an output with audio only.
    video_enabled_ = media.video_codec == 96 || media.video_codec == 265;
    audio_enabled_ = media.audio_codec == 8 || media.audio_codec == 9 || media.audio_codec == 10;
    max_clients_ = max_clients > 0 ? max_clients : 4;

    p2p_config config{};
    fill_media_config(config.media, media, video_enabled_, audio_enabled_);
    config.on_event = p2p_event_trampoline;
    config.user = this;
    config.max_clients = max_clients_;
    config.complete_answer = 1;
    webrtc_handle h = nullptr;
    int r = p2p_create(&config, &h);
    if (r != 0) {
        LOGE("P2P_HTTP[%d] p2p_create failed: %d (%s)", channel_, r, webrtc_error_string(r));
        return -1;
    }
    {
        // stopping_ must be false before the thread starts, or its first wait would end the loop
        // at once.
        std::lock_guard<std::mutex> g(queue_mutex_);
        handle_ = h;
        stopping_ = false;
        queue_.clear();
    }
    // The flags go up before the thread starts: it ends at once without them.
    opened_ = true;
    running_ = true;
    // std::thread throws when the system cannot start one. The handler then puts back the flags
    // and the handle, so that a later open passes the check at the top.
    try {
        control_thread_ = std::thread(&webrtc_p2p_http_muxer::control_thread_loop, this);
    } catch (const std::exception&) {
        opened_ = false;
        running_ = false;
        {
            std::lock_guard<std::mutex> g(queue_mutex_);
            handle_ = nullptr;
            queue_.clear();
        }
        LOGE("P2P_HTTP[%d] create control thread failed", channel_);
        p2p_destroy(h);
        return -1;
    }
    // Published last, so a lookup by channel finds this output only once its control thread
    // exists.
    set_p2p_http_muxer(channel_, this);
    LOGI("P2P_HTTP[%d] opened, max_clients: %d, video: %dx%d@%d %s, audio: %s %dHz %dch", channel_, max_clients_,
         media.width, media.height, media.frame_rate, media.video_codec == 265 ? "H.265" : "H.264",
         media.audio_codec == 10 ? "Opus" : "G.711", media.audio_rate, media.audio_channels);
    return 0;
}

// The order matters: new commands are refused first, waiting offers are failed, the thread is
// joined, and only then is the library object destroyed, so no command runs on a dead handle. It
// must not be called on the control thread, which cannot join itself. A second call finds nothing
// set and returns.
void webrtc_p2p_http_muxer::close() {
    std::lock_guard<std::mutex> og(open_mutex_);
    if (!handle_ && !control_thread_.joinable() && !opened_ && !running_) return;
    running_ = false;
    opened_ = false;
    // The slot is cleared only while it still names this object, so another muxer entered for the
    // same channel stays listed.
    if (get_p2p_http_muxer(channel_) == this) set_p2p_http_muxer(channel_, nullptr);
    {
        std::lock_guard<std::mutex> g(queue_mutex_);
        stopping_ = true;
        // Callers blocked in handle_offer wake now with -1 instead of waiting out their time
        // limit.
        clear_control_queue_locked();
        queue_cv_.notify_all();
    }
    if (control_thread_.joinable()) control_thread_.join();
    void* h;
    {
        std::lock_guard<std::mutex> g(queue_mutex_);
        h = handle_;
        handle_ = nullptr;
    }
    {
        // The map is emptied and its lock released before p2p_destroy. An event raised during the
        // destruction can therefore take the lock, and cleanup_client finds no entry and returns.
        std::lock_guard<std::mutex> g(clients_mutex_);
        clients_.clear();
        connected_clients_ = 0;
    }
    first_key_frame_sent_ = false;
    if (h) p2p_destroy(h);
    {
        // opened_ stays false, so enqueue_control_cmd goes on refusing commands although stopping_
        // is reset here.
        std::lock_guard<std::mutex> g(queue_mutex_);
        stopping_ = false;
        clear_control_queue_locked();
    }
    LOGI("P2P_HTTP[%d] closed", channel_);
}

// Wakes an offer's caller with a failure code; other commands have nobody waiting and are left
// alone. Callers hold queue_mutex_, so the lock order is queue_mutex_ first, then the result's
// mutex. handle_offer and run_offer take the result's mutex without queue_mutex_, which keeps that
// order intact.
void webrtc_p2p_http_muxer::fail_pending_offer_locked(control_cmd& cmd, int code) {
    if (cmd.type != 0 || !cmd.result) return;
    std::lock_guard<std::mutex> g(cmd.result->mutex);
    cmd.result->code = code;
    cmd.result->done = true;
    cmd.result->cv.notify_all();
}

void webrtc_p2p_http_muxer::clear_control_queue_locked() {
    for (auto& cmd : queue_) fail_pending_offer_locked(cmd, -1);
    queue_.clear();
}

// The state check and the push share one lock with close, which sets stopping_ under it. A command
// is thus either refused here or already in the queue when close clears it, and no offer is left
// without a result.
bool webrtc_p2p_http_muxer::enqueue_control_cmd(control_cmd&& cmd) {
    std::lock_guard<std::mutex> g(queue_mutex_);
    if (stopping_ || !opened_ || !handle_) {
        fail_pending_offer_locked(cmd, -1);
        return false;
    }
    if (queue_.size() >= k_queue_limit) {
        bool media = cmd.type == 2 || cmd.type == 3;
        if (media) return false;
        // Offers and disconnects push queued media out, oldest first.
        for (auto it = queue_.begin(); it != queue_.end() && queue_.size() >= k_queue_limit;) {
            if (it->type == 2 || it->type == 3)
                it = queue_.erase(it);
            else
                ++it;
        }
        if (queue_.size() >= k_queue_limit) {
            fail_pending_offer_locked(cmd, -1);
            return false;
        }
    }
    queue_.push_back(std::move(cmd));
    queue_cv_.notify_one();
    return true;
}

// The result is shared between this caller and the queued command, so run_offer can still write to
// it after this call has timed out and returned. client_id and answer are changed only on success.
int webrtc_p2p_http_muxer::handle_offer(const std::string& offer, std::string& client_id, std::string& answer) {
    if (!opened_) {
        LOGE("P2P_HTTP[%d] not opened", channel_);
        return -1;
    }
    if (offer.size() > k_offer_max) {
        LOGW("P2P_HTTP[%d] offer refused: %zu bytes (limit %zu)", channel_, offer.size(), k_offer_max);
        return -1;
    }
    auto result = std::make_shared<offer_result>();
    control_cmd cmd;
    cmd.type = 0;
    cmd.offer = offer;
    cmd.result = result;
    if (!enqueue_control_cmd(std::move(cmd))) {
        LOGE("P2P_HTTP[%d] enqueue offer failed", channel_);
        return -1;
    }
    // The web server's dispatch thread waits here: never without a limit.
    std::unique_lock<std::mutex> lk(result->mutex);
    // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
    // After a timeout the lock is held again, so abandoned is set before run_offer can look at it
    // or publish a result.
    if (!result->cv.wait_for(lk, std::chrono::milliseconds(offer_wait_ms_), [&] { return result->done; })) {
        result->abandoned = true;
        LOGW("P2P_HTTP[%d] offer not answered within %d ms", channel_, offer_wait_ms_);
        return -1;
    }
    if (result->code != 0) return result->code;
    client_id = result->client_id;
    answer = result->answer;
    return 0;
}

// Success means queued, not disconnected: the id is looked up later on the control thread, so an
// unknown id also returns 0 here.
int webrtc_p2p_http_muxer::disconnect_client(const std::string& client_id) {
    if (client_id.empty() || !opened_) return -1;
    control_cmd cmd;
    cmd.type = 1;
    cmd.client_id = client_id;
    return enqueue_control_cmd(std::move(cmd)) ? 0 : -1;
}

std::string webrtc_p2p_http_muxer::generate_client_id() { return random_hex128(); }

// Needs clients_mutex_ held. Only clients whose connect event has arrived count: with one
// connected and one merely answered the result is 1, and removing the connected one gives 0. At 0
// the key frame gate closes, so the next viewer's video starts with an I-frame.
void webrtc_p2p_http_muxer::recount_locked() {
    int n = 0;
    for (auto& c : clients_) n += c.second.connected ? 1 : 0;
    connected_clients_ = n;
    if (n == 0) first_key_frame_sent_ = false;
}

// Runs on the control thread and is the only place that adds clients. It checks abandoned twice,
// before any work and again when publishing, because the caller may give up while the library is
// making the answer.
void webrtc_p2p_http_muxer::run_offer(void* handle, control_cmd& cmd) {
    std::shared_ptr<offer_result> result = cmd.result;
    {
        std::lock_guard<std::mutex> g(result->mutex);
        if (result->abandoned) return; // its caller has gone: make no client
    }
    int code;
    std::string id, answer;
    size_t count;
    {
        // Clients that are not yet connected count towards the limit too: with a limit of 4, a
        // fifth offer gets -2 while four entries exist. As only this thread inserts, the number
        // can shrink but not grow before the insert below.
        std::lock_guard<std::mutex> g(clients_mutex_);
        count = clients_.size();
    }
    if (static_cast<int>(count) < max_clients_) {
        id = generate_client_id();
        char* text = nullptr;
        void* client = nullptr;
        // No lock is held during the library call, because on_p2p_event takes clients_mutex_
        // itself.
        int r = p2p_handle_offer(handle, id.c_str(), cmd.offer.c_str(), &text, &client);
        if (r != 0) {
            LOGE("P2P_HTTP[%d] handle_offer failed: %d (%s)", channel_, r, webrtc_error_string(r));
            code = r == WEBRTC_ERR_LIMIT ? -2 : -1;
        } else {
            // The text is copied before it goes back to the library, and a null text becomes an
            // empty answer.
            answer = text ? text : "";
            webrtc_free_string(text);
            {
                std::lock_guard<std::mutex> g(clients_mutex_);
                clients_[id] = client_info{client, id, false, time(nullptr)};
            }
            LOGI("P2P_HTTP[%d] new client: %s", channel_, id.c_str());
            code = 0;
        }
    } else {
        LOGW("P2P_HTTP[%d] max clients reached (%d)", channel_, max_clients_);
        code = -2;
    }
    bool late;
    {
        // Reading abandoned and setting done under one lock leaves no gap: either the caller
        // receives this result, or late is true and the client is removed below.
        std::lock_guard<std::mutex> g(result->mutex);
        late = result->abandoned;
        result->code = code;
        result->client_id = id;
        result->answer = answer;
        result->done = true;
        result->cv.notify_all();
    }
    if (late && code == 0) {
        // Nobody will ever learn this client's id: end it now.
        void* client = nullptr;
        {
            // The pointer is taken from the map again, because an event may have removed the
            // client meanwhile. In that case it stays null and no disconnect is made.
            std::lock_guard<std::mutex> g(clients_mutex_);
            auto it = clients_.find(id);
            if (it != clients_.end()) {
                client = it->second.client;
                clients_.erase(it);
                recount_locked();
            }
        }
        LOGW("P2P_HTTP[%d] answer for client %s came too late, client dropped", channel_, id.c_str());
        if (client) p2p_disconnect_client(handle, client);
    }
}

// The handle is copied once and stays valid for the whole loop, since close joins this thread
// before it destroys the library object.
void webrtc_p2p_http_muxer::control_thread_loop() {
    void* handle;
    {
        std::lock_guard<std::mutex> g(queue_mutex_);
        handle = handle_;
    }
    if (!handle) return;
    for (;;) {
        control_cmd cmd;
        {
            std::unique_lock<std::mutex> lk(queue_mutex_);
            // A stop wins over queued work: the loop ends even with commands left, and those are
            // failed after it.
            queue_cv_.wait(lk, [this] { return !queue_.empty() || stopping_; });
            if (stopping_) break;
            // The command is moved out and the lock released before it runs, so producers can go
            // on queueing during a slow library call.
            cmd = std::move(queue_.front());
            queue_.pop_front();
        }
        switch (cmd.type) {
        case 0: run_offer(handle, cmd); break;
        case 1: {
            void* client = nullptr;
            bool found = false;
            int remaining = 0;
            {
                // The entry goes before the library is told, so a later event for the same client
                // finds nothing and the departure is logged once.
                std::lock_guard<std::mutex> g(clients_mutex_);
                auto it = clients_.find(cmd.client_id);
                if (it != clients_.end()) {
                    found = true;
                    client = it->second.client;
                    clients_.erase(it);
                    recount_locked();
                    remaining = connected_clients_;
                }
            }
            if (!found) break;
            LOGI("P2P_HTTP[%d] client disconnected: %s, remaining: %d", channel_, cmd.client_id.c_str(), remaining);
            if (client) p2p_disconnect_client(handle, client);
            break;
        }
        case 2:
        case 3: {
            if (cmd.data.empty()) break;
            bool video = cmd.type == 2;
            int r = video ? p2p_send_video(handle, cmd.data.data(), static_cast<uint32_t>(cmd.data.size()), cmd.pts_us)
                          : p2p_send_audio(handle, cmd.data.data(), static_cast<uint32_t>(cmd.data.size()), cmd.pts_us);
            // -4: no client is ready for media yet, not a failure.
            if (r != 0 && r != WEBRTC_ERR_NO_PEER)
                LOGW(video ? "P2P_HTTP[%d] send_video failed: %d (%s)" : "P2P_HTTP[%d] send_audio failed: %d (%s)",
                     channel_, r, webrtc_error_string(r));
            break;
        }
        default: break;
        }
    }
    std::lock_guard<std::mutex> g(queue_mutex_);
    clear_control_queue_locked();
}

// Runs on the caller's thread and only queues a copy. A frame skipped on purpose returns 0, while
// -1 means bad input, video switched off or a refused command.
int webrtc_p2p_http_muxer::send_video(int, const unsigned char* data, unsigned long len, int frame_type,
                                      unsigned long long pts_us) {
    if (!running_ || !video_enabled_ || !data || len == 0) return -1;
    if (connected_clients_ == 0 || frame_type == 2) return 0;
    // While the gate is closed only an I-frame (type 1) passes: of the types 0, 0, 1, 0 the first
    // two are skipped and the last two queued.
    bool first = !first_key_frame_sent_;
    if (first && frame_type != 1) return 0;
    control_cmd cmd;
    cmd.type = 2;
    // The bytes are copied because the command outlives this call and the caller's buffer.
    cmd.data.assign(data, data + len);
    cmd.pts_us = pts_us;
    if (!enqueue_control_cmd(std::move(cmd))) return -1;
    // The gate opens only after the I-frame is in the queue. If the queue refused it, the
    // following frames are skipped until the next I-frame.
    if (first) {
        first_key_frame_sent_ = true;
        LOGI("P2P_HTTP[%d] got first I-frame, start sending video", channel_);
    }
    return 0;
}

// Audio has no key frame gate, so it flows as soon as one client is connected.
int webrtc_p2p_http_muxer::send_audio(const unsigned char* data, unsigned long len, unsigned long long pts_us) {
    if (!running_ || !audio_enabled_ || !data || len == 0) return -1;
    if (connected_clients_ == 0) return 0;
    control_cmd cmd;
    cmd.type = 3;
    cmd.data.assign(data, data + len);
    cmd.pts_us = pts_us;
    return enqueue_control_cmd(std::move(cmd)) ? 0 : -1;
}

// Called by the library with a record that may be null, as may its client id and message. Types 1
// and 2 change the client map, 5 is only logged, and 0, 3, 4 and 6 are known but need no action.
void webrtc_p2p_http_muxer::on_p2p_event(const void* event) {
    const auto* e = static_cast<const p2p_event*>(event);
    if (!e) return;
    const char* id = e->client_id ? e->client_id : "(null)";
    switch (e->type) {
    case 1: {
        int total;
        {
            std::lock_guard<std::mutex> g(clients_mutex_);
            if (e->client_id) {
                auto it = clients_.find(e->client_id);
                if (it != clients_.end()) it->second.connected = true;
            }
            recount_locked();
            total = connected_clients_;
        }
        LOGI("P2P_HTTP[%d] client connected: %s, total: %d", channel_, id, total);
        break;
    }
    case 2: cleanup_client(e->client); break;
    case 5: LOGE("P2P_HTTP[%d] error: %d - %s (client=%s)", channel_, e->code, e->message ? e->message : "", id); break;
    case 0:
    case 3:
    case 4:
    case 6: break;
    default: LOGW("P2P_HTTP[%d] unknown event type: %d", channel_, e->type);
    }
}

// Forgets a client that the library reports as gone, and makes no library call itself. The map is
// keyed by id, so finding the pointer takes a search through it. No match means the control thread
// or close has already removed the entry.
void webrtc_p2p_http_muxer::cleanup_client(void* client) {
    std::string id;
    int remaining;
    {
        std::lock_guard<std::mutex> g(clients_mutex_);
        auto it = std::find_if(
            clients_.begin(), clients_.end(),
            [client](const std::pair<const std::string, client_info>& c) { return c.second.client == client; });
        if (it == clients_.end()) return;
        id = it->first;
        clients_.erase(it);
        recount_locked();
        remaining = connected_clients_;
    }
    LOGI("P2P_HTTP[%d] client disconnected: %s, remaining: %d", channel_, id.c_str(), remaining);
}

webrtc_p2p_http_muxer* get_p2p_http_muxer(int channel) {
    return channel >= 0 && channel < 16 ? g_opened[channel].load() : nullptr;
}

// A plain store, where the last writer wins; this is why close compares the slot with itself
// before clearing it.
void set_p2p_http_muxer(int channel, webrtc_p2p_http_muxer* muxer) {
    if (channel >= 0 && channel < 16) g_opened[channel] = muxer;
}
