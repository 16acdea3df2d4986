// WHIP sessions: the offer (with every gathered candidate) is POSTed to the
// endpoint, the 201 reply's answer completes the peer connection and its
// Location names the resource that a DELETE ends at stop.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "webrtc/rtc_peer.h"
#include "webrtc/webrtc_lib.h"
#include "webrtc/whip_reply.h"

namespace {

// Upper limit for the DELETE at stop, so that a silent endpoint does not hold whip_stop for the
// full session timeout.
constexpr int k_delete_timeout_ms = 3000;

// One publishing session behind a webrtc_handle. The strings are copied from the configuration,
// and a timeout of zero or less becomes 10000 ms. The peer, its callbacks and the worker refer
// back to this object by raw pointer, so it has to outlive them.
struct whip_session {
    explicit whip_session(const whip_config& c)
        : url(c.endpoint_url), token(c.bearer_token ? c.bearer_token : ""), media(c.media),
          timeout_ms(c.http_timeout_ms > 0 ? c.http_timeout_ms : 10000), gate(c.on_event, c.user) {}

    std::string url;
    std::string token;
    webrtc_media_config media;
    int timeout_ms;
    event_gate gate;

    std::mutex mutex; // peer, worker, cancel, resource_url, started
    std::shared_ptr<rtc_peer> peer;
    std::thread worker;
    GCancellable* cancel = nullptr;
    std::string resource_url;
    bool started = false;
    std::atomic<bool> was_connected{false};
    std::atomic<bool> consent_reported{false};

    // Event types sent in this file: 0 state change and 1 ICE state change (old in a, new in b), 2
    // error (code in a), 3 connected, 4 connection ended. The event lives on this stack frame, so
    // a callback must copy what it wants to keep, the text included.
    void emit(int type, int a = 0, int b = 0, const char* text = nullptr) {
        whip_event e{type, a, b, text};
        gate.emit(this, &e);
    }
    void error(int code, const std::string& text) {
        webrtc_lib_log(2, "WHIP: %s", text.c_str());
        emit(2, code, 0, text.c_str());
    }
};

// One HTTP exchange with the endpoint: the reply body is read up to one byte
// beyond the answer limit, so a longer one is seen and refused.
int http_exchange(const char* method, const std::string& url, const std::string& token, const std::string* sdp,
                  int timeout_ms, GCancellable* cancel, whip_reply& reply, std::string& error) {
    // The libsoup timeout is in whole seconds and 0 would mean no timeout, so the value is rounded
    // up: 1500 ms gives 2 s and 1 ms gives 1 s.
    SoupSession* session = soup_session_new_with_options("timeout", static_cast<guint>((timeout_ms + 999) / 1000),
                                                         "user-agent", "box-whip/1.0", nullptr);
    SoupMessage* msg = soup_message_new(method, url.c_str());
    if (!msg) {
        g_object_unref(session);
        error = "endpoint URL does not parse";
        return WEBRTC_ERR_INVALID;
    }
    // A redirect is not followed. Its 3xx status comes back as it is, and check_whip_reply refuses
    // it because it is not 201.
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* req = soup_message_get_request_headers(msg);
    if (!token.empty()) soup_message_headers_replace(req, "Authorization", ("Bearer " + token).c_str());
    if (sdp) {
        GBytes* body = g_bytes_new(sdp->data(), sdp->size());
        soup_message_set_request_body_from_bytes(msg, "application/sdp", body);
        g_bytes_unref(body);
    }
    GError* err = nullptr;
    GInputStream* in = soup_session_send(session, msg, cancel, &err);
    int r = 0;
    if (!in) {
        error = std::string("HTTP ") + method + " failed: " + (err ? err->message : "no reply");
        r = WEBRTC_ERR_HTTP;
    } else {
        char chunk[8192];
        for (;;) {
            gssize n = g_input_stream_read(in, chunk, sizeof(chunk), cancel, &err);
            if (n <= 0) break;
            reply.body.append(chunk, static_cast<size_t>(n));
            // Stops after the chunk that passes the limit, so the body holds at most 65536 + 8192
            // = 73728 bytes and check_whip_reply can still see that it is too long.
            if (reply.body.size() > k_whip_answer_max) break;
        }
        g_input_stream_close(in, nullptr, nullptr);
        g_object_unref(in);
        reply.status = static_cast<int>(soup_message_get_status(msg));
        SoupMessageHeaders* resp = soup_message_get_response_headers(msg);
        const char* location = soup_message_headers_get_one(resp, "Location");
        const char* type = soup_message_headers_get_one(resp, "Content-Type");
        reply.location = location ? location : "";
        reply.content_type = type ? type : "";
    }
    if (err) g_error_free(err);
    g_object_unref(msg);
    g_object_unref(session);
    return r;
}

// Body of the worker thread: offer, POST, check of the reply, answer. Each failure ends it with
// one error event. It does not clear started, so whip_stop must be called before the session can
// start again.
void negotiate(whip_session* s, std::shared_ptr<rtc_peer> peer, GCancellable* cancel) {
    std::string offer, error;
    int r = peer->make_offer(url_host_is_loopback(s->url), offer, error);
    if (r != 0) return s->error(r, "offer failed: " + error);
    if (g_cancellable_is_cancelled(cancel)) return;
    whip_reply reply;
    r = http_exchange("POST", s->url, s->token, &offer, s->timeout_ms, cancel, reply, error);
    // Tested before r, because a cancelled exchange also returns an error and a stop asked for by
    // the user should not be reported as one.
    if (g_cancellable_is_cancelled(cancel)) return;
    if (r != 0) return s->error(r, error);
    whip_session_info info;
    r = check_whip_reply(s->url, reply, info, error);
    if (r != 0) return s->error(r, error);
    {
        // Stored before the answer is applied, so that whip_stop still ends the resource at the
        // endpoint when the peer refuses the answer.
        std::lock_guard<std::mutex> g(s->mutex);
        s->resource_url = info.resource_url;
    }
    r = peer->apply_answer(info.answer, error);
    if (r != 0) return s->error(r, "answer refused: " + error);
}

whip_session* session_of(webrtc_handle h) { return static_cast<whip_session*>(h); }

int send(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us, bool video) {
    whip_session* s = session_of(h);
    if (!s || !data || len == 0) return WEBRTC_ERR_INVALID;
    std::shared_ptr<rtc_peer> peer;
    {
        // The lock covers just the copy of the pointer. The copy keeps the peer alive if whip_stop
        // takes it out of the session while a frame is being sent.
        std::lock_guard<std::mutex> g(s->mutex);
        peer = s->peer;
    }
    if (!peer) return WEBRTC_ERR_NO_PEER;
    if (peer->consent_lost()) {
        // exchange lets only the first refused frame write the log line; the flag is cleared on
        // the next connected state.
        if (!s->consent_reported.exchange(true)) webrtc_lib_log(2, "WHIP: endpoint stopped answering");
        return WEBRTC_ERR_CONNECTION;
    }
    // Copies the data, so the caller may reuse its memory as soon as the send returns. The
    // reference held here is dropped whatever the result.
    GstBuffer* frame = gst_buffer_new_memdup(data, len);
    int r = video ? peer->send_video(frame, pts_us) : peer->send_audio(frame, pts_us);
    gst_buffer_unref(frame);
    return r;
}

} // namespace

extern "C" int whip_create(const whip_config* config, webrtc_handle* handle) {
    if (!handle) return WEBRTC_ERR_INVALID;
    *handle = nullptr;
    if (!webrtc_lib_ready()) return WEBRTC_ERR_STATE;
    // Resolving "/" serves as the URL check: it gives an empty string unless the endpoint is an
    // http(s) URL without spaces or control characters.
    if (!config || !config->endpoint_url || resolve_whip_location(config->endpoint_url, "/").empty())
        return WEBRTC_ERR_INVALID;
    if (!config->media.video_enabled && !config->media.audio_enabled) return WEBRTC_ERR_INVALID;
    *handle = new whip_session(*config);
    return 0;
}

extern "C" int whip_start(webrtc_handle h) {
    whip_session* s = session_of(h);
    if (!s) return WEBRTC_ERR_INVALID;
    std::lock_guard<std::mutex> g(s->mutex);
    if (s->started) return WEBRTC_ERR_STATE;
    rtc_peer_events ev;
    ev.state = [s](int old_state, int now) {
        s->emit(0, old_state, now);
        if (now == WEBRTC_STATE_CONNECTED) {
            s->was_connected = true;
            s->consent_reported = false;
            s->emit(3);
        } else if (now == WEBRTC_STATE_FAILED) {
            s->error(WEBRTC_ERR_CONNECTION, "peer connection failed");
        }
        // exchange sends the end event once per connection: connected, disconnected, failed gives
        // one event 4, and a failure before the first connection gives none.
        if ((now == WEBRTC_STATE_DISCONNECTED || now == WEBRTC_STATE_FAILED || now == WEBRTC_STATE_CLOSED) &&
            s->was_connected.exchange(false))
            s->emit(4);
    };
    ev.ice_state = [s](int old_state, int now) { s->emit(1, old_state, now); };
    s->peer = std::make_shared<rtc_peer>(s->media, std::move(ev), "WHIP");
    s->cancel = g_cancellable_new();
    s->resource_url.clear();
    s->started = true;
    std::shared_ptr<rtc_peer> peer = s->peer;
    GCancellable* cancel = s->cancel;
    // The worker holds its own reference to the peer but only a raw pointer to the cancellable,
    // which whip_stop therefore releases after the join.
    s->worker = std::thread([s, peer, cancel] { negotiate(s, peer, cancel); });
    return 0;
}

extern "C" int whip_stop(webrtc_handle h) {
    whip_session* s = session_of(h);
    if (!s) return WEBRTC_ERR_INVALID;
    std::shared_ptr<rtc_peer> peer;
    std::thread worker;
    GCancellable* cancel;
    std::string resource;
    {
        std::lock_guard<std::mutex> g(s->mutex);
        if (!s->started) return WEBRTC_ERR_STATE;
        // Cleared under the lock, so of two concurrent stops one proceeds and the other gets
        // WEBRTC_ERR_STATE.
        s->started = false;
        cancel = s->cancel;
        s->cancel = nullptr;
        worker = std::move(s->worker);
    }
    g_cancellable_cancel(cancel);
    // Joined without the mutex, because negotiate locks it to store the resource URL. whip_stop
    // must not be called from an event that the worker itself delivers, as the thread would then
    // join itself.
    if (worker.joinable()) worker.join();
    g_object_unref(cancel);
    {
        // Read after the join, when the worker can no longer change the resource URL.
        std::lock_guard<std::mutex> g(s->mutex);
        peer = std::move(s->peer);
        resource = std::move(s->resource_url);
    }
    if (peer) peer->stop();
    s->was_connected = false;
    if (!resource.empty()) {
        whip_reply reply;
        std::string error;
        // The default of 10000 ms becomes 3000 here, while a session timeout of 2000 stays 2000.
        int timeout = s->timeout_ms < k_delete_timeout_ms ? s->timeout_ms : k_delete_timeout_ms;
        // Best effort: a failed exchange is only logged, the reply's status is not looked at, and
        // the stop still returns 0. No cancellable is passed, since the session's own has already
        // been cancelled.
        if (http_exchange("DELETE", resource, s->token, nullptr, timeout, nullptr, reply, error) != 0)
            webrtc_lib_log(3, "WHIP: %s", error.c_str());
    }
    return 0;
}

extern "C" void whip_destroy(webrtc_handle h) {
    whip_session* s = session_of(h);
    if (!s) return;
    // Closed first, so the teardown below sends no events. It waits for a running callback, so
    // destroying the session from inside its own callback would block forever.
    s->gate.close();
    whip_stop(h);
    delete s;
}

extern "C" int whip_send_video(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us) {
    return send(h, data, len, pts_us, true);
}

extern "C" int whip_send_audio(webrtc_handle h, const uint8_t* data, uint32_t len, uint64_t pts_us) {
    return send(h, data, len, pts_us, false);
}
