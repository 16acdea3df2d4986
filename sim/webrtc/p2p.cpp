// Peer-to-peer sessions: one sending peer connection per client, made from
// the client's offer; frames go to every connected client.
#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/rtc_peer.h"
#include "webrtc/webrtc_lib.h"

namespace {

constexpr size_t k_offer_max = 64 * 1024;
constexpr size_t k_client_id_max = 128;

struct p2p_session;

// The address of this object is the client handle the user receives. The state callback writes
// connected without the session mutex, hence the atomic.
struct p2p_client {
    std::string id;
    std::shared_ptr<rtc_peer> peer;
    std::atomic<bool> connected{false};
};

struct p2p_session : std::enable_shared_from_this<p2p_session> {
    explicit p2p_session(const p2p_config& c)
        : media(c.media), gate(c.on_event, c.user), max_clients(c.max_clients), complete(c.complete_answer != 0) {}

    webrtc_media_config media;
    event_gate gate;
    int max_clients;
    bool complete;

    std::mutex mutex;
    std::vector<std::shared_ptr<p2p_client>> clients;

    // The event is on the stack and borrows the client's id, so callers must keep the client alive
    // during the call.
    void emit(int type, p2p_client* c, int code = 0, const char* message = nullptr) {
        p2p_event e{type, c, c ? c->id.c_str() : nullptr, code, message};
        gate.emit(this, &e);
    }
    // Takes a client out of the list; true when it was there.
    bool remove(p2p_client* c) {
        std::lock_guard<std::mutex> g(mutex);
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (it->get() == c) {
                clients.erase(it);
                return true;
            }
        }
        return false;
    }
    // A client whose connection ended on its own: it leaves the list, its
    // pipeline ends on the disposal thread, and the user hears of it once.
    void closed(const std::shared_ptr<p2p_client>& c) {
        // Several paths can report the same end, such as a failed state followed by a closed one.
        // Only the call that removes the client goes on, which keeps event 2 single.
        if (!remove(c.get())) return;
        std::shared_ptr<rtc_peer> peer = c->peer;
        // The lambda holds its own reference, so the peer lives until stop has run even if the
        // client is gone by then. This function is also reached from the peer's own state
        // callback, so stop is not called directly.
        webrtc_lib_dispose([peer] { peer->stop(); });
        emit(2, c.get());
    }
};

// The handle points to this holder, which owns one reference. A callback that has locked its weak
// pointer can keep the session alive after the holder is deleted.
struct p2p_holder {
    std::shared_ptr<p2p_session> s;
};

p2p_session* session_of(webrtc_handle h) { return h ? static_cast<p2p_holder*>(h)->s.get() : nullptr; }

int send(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us, bool video) {
    p2p_session* s = session_of(h);
    if (!s || !data || len == 0) return WEBRTC_ERR_INVALID;
    // Takes a snapshot under the lock and sends without it. closed() locks the same mutex, so
    // calling it with the lock held would deadlock; the shared pointers keep clients alive if they
    // are removed meanwhile.
    std::vector<std::shared_ptr<p2p_client>> targets;
    {
        std::lock_guard<std::mutex> g(s->mutex);
        for (auto& c : s->clients)
            if (c->connected) targets.push_back(c);
    }
    if (targets.empty()) return WEBRTC_ERR_NO_PEER;
    // One copy of the data serves all targets; the reference made here is dropped after the loop.
    GstBuffer* frame = gst_buffer_new_memdup(data, len);
    int result = WEBRTC_ERR_NO_PEER;
    for (auto& c : targets) {
        if (c->peer->consent_lost()) {
            webrtc_lib_log(4, "P2P: client %s stopped answering", c->id.c_str());
            s->closed(c);
            continue;
        }
        int r = video ? c->peer->send_video(frame, pts_us) : c->peer->send_audio(frame, pts_us);
        // One success makes the whole call return 0, even if later clients fail. With no success,
        // the first error other than WEBRTC_ERR_NO_PEER is kept.
        if (r == 0 || result == WEBRTC_ERR_NO_PEER) result = r;
    }
    gst_buffer_unref(frame);
    return result;
}

} // namespace

extern "C" int p2p_create(const p2p_config* config, webrtc_handle* handle) {
    if (!handle) return WEBRTC_ERR_INVALID;
    *handle = nullptr;
    if (!webrtc_lib_ready()) return WEBRTC_ERR_STATE;
    if (!config || config->max_clients <= 0) return WEBRTC_ERR_INVALID;
    if (!config->media.video_enabled && !config->media.audio_enabled) return WEBRTC_ERR_INVALID;
    *handle = new p2p_holder{std::make_shared<p2p_session>(*config)};
    return 0;
}

extern "C" int p2p_handle_offer(webrtc_handle h, const char* client_id, const char* offer, char** answer,
                                void** client) {
    p2p_session* s = session_of(h);
    if (!s || !client_id || !offer || !answer || !client) return WEBRTC_ERR_INVALID;
    *answer = nullptr;
    *client = nullptr;
    // Counting stops one past the limit, so an overlong string is recognised without being scanned
    // to its end.
    size_t offer_len = strnlen(offer, k_offer_max + 1);
    size_t id_len = strnlen(client_id, k_client_id_max + 1);
    if (offer_len == 0 || offer_len > k_offer_max || id_len == 0 || id_len > k_client_id_max) return WEBRTC_ERR_INVALID;

    auto c = std::make_shared<p2p_client>();
    c->id.assign(client_id, id_len);
    {
        // The slot is taken before the (slow) answer so that the limit holds.
        std::lock_guard<std::mutex> g(s->mutex);
        if (static_cast<int>(s->clients.size()) >= s->max_clients) return WEBRTC_ERR_LIMIT;
        s->clients.push_back(c);
    }
    // The client owns the peer and the peer is given these callbacks, so capturing shared pointers
    // would form a cycle and nothing in it would be freed.
    std::weak_ptr<p2p_session> weak = s->shared_from_this();
    std::weak_ptr<p2p_client> weak_client = c;
    rtc_peer_events ev;
    ev.state = [weak, weak_client](int, int now) {
        auto s = weak.lock();
        auto c = weak_client.lock();
        if (!s || !c) return;
        // Event 4 reports each state change before the more specific event: 1 on connection, or 5
        // on failure followed by 2 from closed().
        s->emit(4, c.get(), now);
        if (now == WEBRTC_STATE_CONNECTED) {
            // Set before event 1 goes out, so a frame sent from the user's handler already
            // includes this client.
            c->connected = true;
            s->emit(1, c.get());
        } else if (now == WEBRTC_STATE_FAILED || now == WEBRTC_STATE_CLOSED || now == WEBRTC_STATE_DISCONNECTED) {
            c->connected = false;
            if (now == WEBRTC_STATE_FAILED) s->emit(5, c.get(), WEBRTC_ERR_CONNECTION, "peer connection failed");
            s->closed(c);
        }
    };
    ev.ice_state = [weak, weak_client](int, int now) {
        auto s = weak.lock();
        auto c = weak_client.lock();
        if (s && c) s->emit(3, c.get(), now);
    };
    c->peer = std::make_shared<rtc_peer>(s->media, std::move(ev), "P2P " + c->id);
    std::string text, error;
    int r = c->peer->make_answer(std::string(offer, offer_len), sdp_mentions_loopback(offer), s->complete, text, error);
    if (r != 0) {
        webrtc_lib_log(2, "P2P: client %s: %s", c->id.c_str(), error.c_str());
        // Gives the slot back; otherwise failed offers would use up max_clients.
        s->remove(c.get());
        c->peer->stop();
        return r;
    }
    *answer = strdup(text.c_str());
    if (!*answer) {
        s->remove(c.get());
        c->peer->stop();
        return WEBRTC_ERR_NO_MEMORY;
    }
    *client = c.get();
    return 0;
}

extern "C" int p2p_disconnect_client(webrtc_handle h, void* client) {
    p2p_session* s = session_of(h);
    if (!s || !client) return WEBRTC_ERR_INVALID;
    std::shared_ptr<p2p_client> c;
    {
        std::lock_guard<std::mutex> g(s->mutex);
        for (auto it = s->clients.begin(); it != s->clients.end(); ++it) {
            // The caller's pointer is only compared, never dereferenced, so it may belong to a
            // client that has already left the list.
            if (it->get() == client) {
                c = *it;
                s->clients.erase(it);
                break;
            }
        }
    }
    if (!c) return WEBRTC_ERR_INVALID;
    // Runs outside the lock, since a state change during stop may reach closed(), which takes it.
    // The client is off the list by then, so closed() returns early and sends no event 2.
    c->peer->stop();
    return 0;
}

extern "C" void p2p_destroy(webrtc_handle h) {
    p2p_session* s = session_of(h);
    if (!s) return;
    // Closed before the clients are stopped, so the state changes that stopping causes meet a
    // closed gate.
    s->gate.close();
    std::vector<std::shared_ptr<p2p_client>> clients;
    {
        std::lock_guard<std::mutex> g(s->mutex);
        // Emptying the list in one step lets the peers be stopped without the lock, and closed()
        // no longer finds any of these clients.
        clients.swap(s->clients);
    }
    // A client enters the list before its peer is made, so the pointer can still be null.
    for (auto& c : clients)
        if (c->peer) c->peer->stop();
    delete static_cast<p2p_holder*>(h);
}

extern "C" int p2p_send_video(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us) {
    return send(h, data, len, pts_us, true);
}

extern "C" int p2p_send_audio(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us) {
    return send(h, data, len, pts_us, false);
}
