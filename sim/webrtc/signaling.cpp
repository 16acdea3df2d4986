// Signalling sessions: a websocket client (protocol in webrtc_api.h) that
// registers the device and answers each viewer's offer with a sending peer
// connection. The websocket lives on the library's main-loop thread; offers
// are answered on a thread of their own, so one slow answer never holds the
// connection up.
#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/rtc_peer.h"
#include "webrtc/signaling_message.h"
#include "webrtc/webrtc_lib.h"
#include "webrtc/whip_reply.h"

namespace {

// One remote viewer, shared between the session's map and whoever is sending to it when it is
// dropped. `connected` is atomic because peer events write it while sending threads read it.
struct viewer {
    std::string id;
    std::shared_ptr<rtc_peer> peer; // set once the answer is made
    std::vector<std::pair<int, std::string>> early_candidates;
    std::atomic<bool> connected{false};
};

// State of one signalling connection. Strings are copied out of the C configuration, so its owner
// may free them after creation. Timers, threads and peer events keep weak pointers to the session,
// so late ones find it gone instead of keeping it alive.
struct sig_session : std::enable_shared_from_this<sig_session> {
    explicit sig_session(const signaling_config& c)
        : url(c.ws_url), device_id(c.device_id), token(c.auth_token ? c.auth_token : ""), media(c.media),
          gate(c.on_event, c.user), max_viewers(c.max_viewers > 0 ? c.max_viewers : 1),
          reconnect_ms(c.reconnect_ms > 0 ? c.reconnect_ms : 3000) {}

    std::string url, device_id, token;
    webrtc_media_config media;
    event_gate gate;
    int max_viewers;
    int reconnect_ms;

    // Main-loop thread only.
    bool running = false;
    SoupSession* soup = nullptr;
    SoupWebsocketConnection* ws = nullptr;
    GCancellable* cancel = nullptr;
    GSource* retry = nullptr;
    unsigned generation = 0; // of the websocket; a late answer for an older one is dropped

    std::mutex mutex; // viewers
    std::map<std::string, std::shared_ptr<viewer>> viewers;

    // Types as used below: 0 websocket open, 1 connection lost, 2 registered, 3 new viewer, 4
    // viewer left, 5 viewer connected, 6 viewer lost, 7 error, 8 ICE state in `code`. The event
    // lives on this stack frame, so a receiver must copy whatever it wants to keep.
    void emit(int type, const char* viewer_id = nullptr, int code = 0, const char* message = nullptr) {
        signaling_event e{type, viewer_id, code, message};
        gate.emit(this, &e);
    }
    int connected_viewers() {
        std::lock_guard<std::mutex> g(mutex);
        int n = 0;
        // Counts viewers whose media is connected. The limit in on_message() counts all listed
        // ones, so the two numbers can differ.
        for (auto& v : viewers) n += v.second->connected ? 1 : 0;
        return n;
    }
    void send_text(const std::string& text) {
        // Text is dropped without an error when the socket is not open. Since `ws` belongs to the
        // main loop, other threads must post their message there.
        if (ws && soup_websocket_connection_get_state(ws) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_send_text(ws, text.c_str());
    }
    // Takes a viewer out; its pipeline ends on the disposal thread.
    std::shared_ptr<viewer> drop(const std::string& id) {
        // Returns the viewer only to the caller that really removed it. When a peer event and
        // send() notice the same loss, one of them gets null, and the loss is reported once.
        std::shared_ptr<viewer> v;
        {
            std::lock_guard<std::mutex> g(mutex);
            auto it = viewers.find(id);
            if (it == viewers.end()) return nullptr;
            v = it->second;
            viewers.erase(it);
        }
        if (v->peer) {
            std::shared_ptr<rtc_peer> peer = v->peer;
            // The peer cannot be stopped right here: this may run inside its own state event, and
            // stop() would wait for that event to end. The captured pointer keeps the peer alive
            // until the disposal has run.
            webrtc_lib_dispose([peer] { peer->stop(); });
        }
        return v;
    }
    void drop_all() {
        std::map<std::string, std::shared_ptr<viewer>> all;
        {
            std::lock_guard<std::mutex> g(mutex);
            // Swapping empties the map in one step under the lock and leaves the rest of the work
            // outside it.
            all.swap(viewers);
        }
        for (auto& v : all) {
            if (!v.second->peer) continue;
            std::shared_ptr<rtc_peer> peer = v.second->peer;
            webrtc_lib_dispose([peer] { peer->stop(); });
        }
    }
};

// What the C handle points to: the session's long-lived strong reference. Others are taken only
// for the length of a call.
struct sig_holder {
    std::shared_ptr<sig_session> s;
};

sig_session* session_of(webrtc_handle h) { return h ? static_cast<sig_holder*>(h)->s.get() : nullptr; }

void connect_ws(const std::shared_ptr<sig_session>& s);

void close_ws(sig_session* s) {
    // Cancelling makes a connect still under way end with a cancelled error, which on_connected()
    // ignores.
    if (s->cancel) {
        g_cancellable_cancel(s->cancel);
        g_object_unref(s->cancel);
        s->cancel = nullptr;
    }
    if (s->ws) {
        // Disconnected before the close, so that closing from our side does not come back through
        // on_closed() and start a reconnect.
        g_signal_handlers_disconnect_by_data(s->ws, s);
        if (soup_websocket_connection_get_state(s->ws) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(s->ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        g_object_unref(s->ws);
        s->ws = nullptr;
    }
    // Answers still being made for the old connection carry the previous number and are thrown
    // away when they arrive.
    ++s->generation;
}

void schedule_retry(const std::shared_ptr<sig_session>& s) {
    // A non-null `retry` marks a pending timer, so several failures in a row still lead to one
    // reconnect.
    if (!s->running || s->retry) return;
    s->retry = g_timeout_source_new(static_cast<guint>(s->reconnect_ms));
    // The timer gets its own weak pointer on the heap. The destroy notify below frees it both
    // after the timer has fired and when signaling_stop() destroys it early.
    auto* ref = new std::weak_ptr<sig_session>(s);
    g_source_set_callback(
        s->retry,
        [](gpointer data) -> gboolean {
            auto s = static_cast<std::weak_ptr<sig_session>*>(data)->lock();
            // The timer is cleared before connecting, because a failing connect must be able to
            // schedule the next one.
            if (s && s->retry) {
                g_source_unref(s->retry);
                s->retry = nullptr;
                if (s->running) connect_ws(s);
            }
            return G_SOURCE_REMOVE;
        },
        ref, [](gpointer data) { delete static_cast<std::weak_ptr<sig_session>*>(data); });
    g_source_attach(s->retry, webrtc_lib_context());
}

// Viewers do not outlive the signalling connection: their peers end here, and after the reconnect
// they have to join again.
void lost(const std::shared_ptr<sig_session>& s, const std::string& reason) {
    close_ws(s.get());
    s->drop_all();
    s->emit(1, nullptr, 0, reason.c_str());
    schedule_retry(s);
}

// Makes the viewer's answer on a thread of its own, then sends it from the loop.
void answer_offer(const std::shared_ptr<sig_session>& s, const std::shared_ptr<viewer>& v, const std::string& offer) {
    // Weak pointers, so that an answer taking seconds does not keep a destroyed session or a
    // departed viewer alive.
    std::weak_ptr<sig_session> weak = s;
    std::weak_ptr<viewer> weak_viewer = v;
    unsigned generation = s->generation;
    // With the server or the viewer on this machine, the peer has to offer a loopback candidate to
    // be reachable.
    bool loopback = url_host_is_loopback(s->url) || sdp_mentions_loopback(offer);
    webrtc_media_config media = s->media;
    std::thread([weak, weak_viewer, generation, loopback, media, offer] {
        rtc_peer_events ev;
        // Called on a thread of the peer with its event lock held. The weak pointer to the viewer
        // also avoids a cycle, as the viewer owns the peer and the peer owns this function.
        ev.state = [weak, weak_viewer](int, int now) {
            auto s = weak.lock();
            auto v = weak_viewer.lock();
            if (!s || !v) return;
            if (now == WEBRTC_STATE_CONNECTED) {
                v->connected = true;
                s->emit(5, v->id.c_str());
            } else if (now == WEBRTC_STATE_FAILED || now == WEBRTC_STATE_CLOSED || now == WEBRTC_STATE_DISCONNECTED) {
                v->connected = false;
                // The event is sent only if this call removed the viewer, so one that has left or
                // was dropped by send() is not reported again.
                if (s->drop(v->id)) s->emit(6, v->id.c_str());
            }
        };
        ev.ice_state = [weak, weak_viewer](int, int now) {
            auto s = weak.lock();
            auto v = weak_viewer.lock();
            if (s && v) s->emit(8, v->id.c_str(), now);
        };
        auto peer = std::make_shared<rtc_peer>(media, std::move(ev), "viewer");
        std::string answer, error;
        // Blocks until gathering ends or times out, which is why it has a thread of its own. The
        // answer carries the candidates, so none are sent separately.
        int r = peer->make_answer(offer, loopback, true, answer, error);
        // Back on the main loop, where the websocket and the generation may be touched.
        webrtc_lib_post([weak, weak_viewer, generation, peer, r, answer, error] {
            auto s = weak.lock();
            auto v = weak_viewer.lock();
            bool current = s && v && s->generation == generation && s->ws;
            if (current) {
                std::lock_guard<std::mutex> g(s->mutex);
                auto it = s->viewers.find(v->id);
                // The id alone is not enough: a viewer may have left and joined again under the
                // same id while the answer was being made. Comparing the objects tells the two
                // apart.
                current = it != s->viewers.end() && it->second == v;
                if (current && r == 0) v->peer = peer;
            }
            // A peer that is not needed any more is stopped off the loop. The rejection and the
            // error event go out only if the viewer is still the one that asked.
            if (!current || r != 0) {
                webrtc_lib_dispose([peer] { peer->stop(); });
                if (current) {
                    s->drop(v->id);
                    s->send_text(json_object_writer()
                                     .add("type", "viewer_reject")
                                     .add("viewer_id", v->id)
                                     .add("reason", "bad offer")
                                     .str());
                    s->emit(7, v->id.c_str(), r, error.c_str());
                }
                return;
            }
            s->send_text(json_object_writer().add("type", "answer").add("viewer_id", v->id).add("sdp", answer).str());
            // Candidates that came before the peer existed are applied now. No more can be added
            // to the list, because on_message() runs on this same loop and sees the peer from here
            // on.
            for (auto& c : v->early_candidates) peer->add_remote_candidate(c.first, c.second);
            v->early_candidates.clear();
        });
    }).detach();
}

void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    // A strong reference for the length of the handler, in case the session is released meanwhile.
    auto s = static_cast<sig_session*>(data)->shared_from_this();
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize len = 0;
    const char* text = static_cast<const char*>(g_bytes_get_data(message, &len));
    signaling_message m;
    std::string error;
    // A message that does not parse is logged and skipped; the connection stays up.
    if (!parse_signaling_message(text, len, m, error)) {
        webrtc_lib_log(3, "signaling: message refused: %s", error.c_str());
        return;
    }
    if (m.type == "registered") {
        s->emit(2);
    } else if (m.type == "error") {
        s->emit(7, nullptr, m.code, m.message.c_str());
    } else if (m.type == "viewer_join" || m.type == "offer") {
        if (m.viewer_id.empty() || m.viewer_id.size() > 128) return;
        std::shared_ptr<viewer> v;
        bool full = false, fresh = false;
        {
            std::lock_guard<std::mutex> g(s->mutex);
            // Known ids are looked up before the limit is applied. With a limit of 2 and two
            // viewers listed, a third is refused, but an offer from one of the two still goes
            // through. An offer without an earlier join creates the viewer as well.
            auto it = s->viewers.find(m.viewer_id);
            if (it != s->viewers.end()) {
                v = it->second;
            } else if (static_cast<int>(s->viewers.size()) >= s->max_viewers) {
                full = true;
            } else {
                v = std::make_shared<viewer>();
                v->id = m.viewer_id;
                s->viewers[v->id] = v;
                fresh = true;
            }
        }
        if (full) {
            s->send_text(json_object_writer()
                             .add("type", "viewer_reject")
                             .add("viewer_id", m.viewer_id)
                             .add("reason", "viewer limit reached")
                             .str());
            return;
        }
        // Events and replies go out after the lock is released, so a receiver may call back into
        // functions that take it.
        if (fresh) s->emit(3, v->id.c_str());
        if (m.type == "offer") {
            if (v->peer || m.sdp.empty()) return; // one offer per viewer
            answer_offer(s, v, m.sdp);
        }
    } else if (m.type == "candidate") {
        std::shared_ptr<viewer> v;
        {
            std::lock_guard<std::mutex> g(s->mutex);
            auto it = s->viewers.find(m.viewer_id);
            if (it != s->viewers.end()) v = it->second;
            // Until the answer is made, candidates wait here. The bound of 64 keeps a viewer from
            // growing the list without end; further ones are dropped.
            if (v && !v->peer && v->early_candidates.size() < 64)
                v->early_candidates.emplace_back(m.sdp_mline_index, m.candidate);
        }
        if (v && v->peer && !m.candidate.empty()) v->peer->add_remote_candidate(m.sdp_mline_index, m.candidate);
    } else if (m.type == "viewer_leave") {
        if (s->drop(m.viewer_id)) s->emit(4, m.viewer_id.c_str());
    }
}

void on_closed(SoupWebsocketConnection* ws, gpointer data) {
    auto s = static_cast<sig_session*>(data)->shared_from_this();
    const char* why = soup_websocket_connection_get_close_data(ws);
    // The reason belongs to the websocket, which lost() releases. Passing it as a std::string
    // copies it first.
    lost(s, why && *why ? why : "closed by the server");
}

void on_error(SoupWebsocketConnection*, GError* err, gpointer data) {
    auto* s = static_cast<sig_session*>(data);
    // Only reports the error; reconnecting is left to on_closed().
    s->emit(7, nullptr, WEBRTC_ERR_CONNECTION, err ? err->message : "websocket error");
}

void on_connected(GObject* source, GAsyncResult* result, gpointer data) {
    auto* ref = static_cast<std::weak_ptr<sig_session>*>(data);
    auto s = ref->lock();
    // Each connect attempt allocates one weak pointer, and this callback is where it is freed,
    // whatever the outcome.
    delete ref;
    GError* err = nullptr;
    SoupWebsocketConnection* ws = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &err);
    // Stopped, destroyed or cancelled meanwhile: a socket that did open is released without being
    // stored, and no retry is scheduled.
    if (!s || !s->running || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        if (ws) g_object_unref(ws);
        if (err) g_error_free(err);
        return;
    }
    if (!ws) {
        s->emit(7, nullptr, WEBRTC_ERR_CONNECTION, err ? err->message : "websocket connect failed");
        if (err) g_error_free(err);
        schedule_retry(s);
        return;
    }
    // Keeps the reference from the finish call; close_ws() gives it back.
    s->ws = ws;
    soup_websocket_connection_set_max_incoming_payload_size(ws, k_signaling_message_max);
    soup_websocket_connection_set_keepalive_interval(ws, 15);
    // The handlers get the plain session pointer, and close_ws() uses the same pointer to find and
    // disconnect them.
    g_signal_connect(ws, "message", G_CALLBACK(on_message), s.get());
    g_signal_connect(ws, "closed", G_CALLBACK(on_closed), s.get());
    g_signal_connect(ws, "error", G_CALLBACK(on_error), s.get());
    // Only says that the socket is open. The session is usable once the server confirms the
    // registration, which arrives as event 2.
    s->emit(0);
    json_object_writer reg;
    reg.add("type", "register").add("device_id", s->device_id);
    if (!s->token.empty()) reg.add("token", s->token);
    s->send_text(reg.str());
}

void connect_ws(const std::shared_ptr<sig_session>& s) {
    SoupMessage* msg = soup_message_new("GET", s->url.c_str());
    // No retry here, since the same URL would fail in the same way again.
    if (!msg) {
        s->emit(7, nullptr, WEBRTC_ERR_INVALID, "signalling URL does not parse");
        return;
    }
    // Created on the first connect and reused for later ones; signaling_destroy() releases it.
    if (!s->soup) s->soup = soup_session_new_with_options("timeout", 10u, "user-agent", "box-signaling/1.0", nullptr);
    s->cancel = g_cancellable_new();
    soup_session_websocket_connect_async(s->soup, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, s->cancel, on_connected,
                                         new std::weak_ptr<sig_session>(s));
    g_object_unref(msg);
}

// Sends one frame to all connected viewers. The bytes are copied once, and the peers share that
// buffer.
int send(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us, bool video) {
    sig_session* s = session_of(h);
    if (!s || !data || len == 0) return WEBRTC_ERR_INVALID;
    // The viewers are copied out under the lock and served without it. The shared pointers keep
    // them alive, and drop() below takes the same lock itself.
    std::vector<std::shared_ptr<viewer>> targets;
    {
        std::lock_guard<std::mutex> g(s->mutex);
        for (auto& v : s->viewers)
            if (v.second->connected && v.second->peer) targets.push_back(v.second);
    }
    if (targets.empty()) return WEBRTC_ERR_NO_PEER;
    webrtc_lib_wait_while_held();
    GstBuffer* frame = gst_buffer_new_memdup(data, len);
    int result = WEBRTC_ERR_NO_PEER;
    for (auto& v : targets) {
        // A peer whose RTCP has stopped may still count as connected, so it is detected and
        // dropped here, on the next frame.
        if (v->peer->consent_lost()) {
            webrtc_lib_log(4, "signaling: viewer %s stopped answering", v->id.c_str());
            if (s->drop(v->id)) s->emit(6, v->id.c_str());
            continue;
        }
        int r = video ? v->peer->send_video(frame, pts_us) : v->peer->send_audio(frame, pts_us);
        // One success is enough for 0. Otherwise the first error other than WEBRTC_ERR_NO_PEER
        // stays: no peer, connection error, pipeline error gives the connection error, and a later
        // success still turns it into 0.
        if (r == 0 || result == WEBRTC_ERR_NO_PEER) result = r;
    }
    gst_buffer_unref(frame);
    return result;
}

bool ws_url_ok(const char* url) {
    return url && (g_str_has_prefix(url, "ws://") || g_str_has_prefix(url, "wss://")) && strlen(url) > 6;
}

} // namespace

// Checks the configuration and copies it; nothing is connected before signaling_start(). The
// handle is cleared ahead of the other checks, so after a failure it is null.
extern "C" int signaling_create(const signaling_config* config, webrtc_handle* handle) {
    if (!handle) return WEBRTC_ERR_INVALID;
    *handle = nullptr;
    if (!webrtc_lib_ready()) return WEBRTC_ERR_STATE;
    if (!config || !ws_url_ok(config->ws_url) || !config->device_id || !*config->device_id) return WEBRTC_ERR_INVALID;
    if (!config->media.video_enabled && !config->media.audio_enabled) return WEBRTC_ERR_INVALID;
    *handle = new sig_holder{std::make_shared<sig_session>(*config)};
    return 0;
}

extern "C" int signaling_start(webrtc_handle h) {
    sig_session* s = session_of(h);
    if (!s) return WEBRTC_ERR_INVALID;
    int r = 0;
    // The session's connection state belongs to the main loop, so the work is done there. A second
    // start gives WEBRTC_ERR_STATE, while a URL that does not parse is reported as an event and
    // the call still returns 0.
    webrtc_lib_run([&] {
        if (s->running) {
            r = WEBRTC_ERR_STATE;
            return;
        }
        s->running = true;
        connect_ws(s->shared_from_this());
    });
    return r;
}

// Must not be called from a peer's own event, because stopping that peer waits for the event to
// end.
extern "C" int signaling_stop(webrtc_handle h) {
    sig_session* s = session_of(h);
    if (!s) return WEBRTC_ERR_INVALID;
    int r = 0;
    webrtc_lib_run([&] {
        if (!s->running) {
            r = WEBRTC_ERR_STATE;
            return;
        }
        // Cleared first, so that neither a timer nor a connect still under way brings the
        // connection back.
        s->running = false;
        if (s->retry) {
            g_source_destroy(s->retry);
            g_source_unref(s->retry);
            s->retry = nullptr;
        }
        close_ws(s);
    });
    // Peers end here, off the loop, before the call returns.
    std::map<std::string, std::shared_ptr<viewer>> all;
    {
        // Done even when the session was not running, so leftover viewers are removed in any case.
        std::lock_guard<std::mutex> g(s->mutex);
        all.swap(s->viewers);
    }
    for (auto& v : all)
        if (v.second->peer) v.second->peer->stop();
    return r;
}

extern "C" void signaling_destroy(webrtc_handle h) {
    sig_session* s = session_of(h);
    if (!s) return;
    // Events are closed first, so the owner hears nothing of the shutdown. The result of the stop
    // does not matter, since the session may have been stopped before.
    s->gate.close();
    signaling_stop(h);
    // The soup session is used on the main loop, so it is released there too, before the handle
    // gives up the session.
    webrtc_lib_run([s] {
        if (s->soup) {
            g_object_unref(s->soup);
            s->soup = nullptr;
        }
    });
    delete static_cast<sig_holder*>(h);
}

extern "C" int signaling_get_viewer_count(webrtc_handle h) {
    sig_session* s = session_of(h);
    // A null handle counts as having no viewers.
    return s ? s->connected_viewers() : 0;
}

extern "C" int signaling_send_video(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us) {
    return send(h, data, len, pts_us, true);
}

extern "C" int signaling_send_audio(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us) {
    return send(h, data, len, pts_us, false);
}
