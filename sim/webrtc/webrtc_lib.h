#pragma once
// Process-wide parts of the WebRTC stand-in: initialisation, the log
// callback, the main-loop thread that runs the websocket clients, and the
// thread that ends peers whose own callbacks found them closed.
#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>

#include "webrtc/webrtc_api.h"

bool webrtc_lib_ready();
// Logs through the callback given to webrtc_set_log, when its level allows.
void webrtc_lib_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The context of the library's main-loop thread.
GMainContext* webrtc_lib_context();
// Runs fn on the main-loop thread and waits for it (at once when called there).
void webrtc_lib_run(const std::function<void()>& fn);
// Runs fn on the main-loop thread later.
void webrtc_lib_post(std::function<void()> fn);
// Runs fn on the disposal thread (teardown that must not run on a thread of
// the pipeline being torn down).
void webrtc_lib_dispose(std::function<void()> fn);

// Waits while the tests hold sends (webrtc_sim_hold_sends).
void webrtc_lib_wait_while_held();
// For tests, the stand-in only: while held, every send of a signalling
// session to its viewers waits until released, as a send into a stalled
// transport would.
void webrtc_sim_hold_sends(bool hold);
// The sends waiting on the hold right now.
int webrtc_sim_waiting_sends();

// The user's event callback guarded so that no event runs after `close`.
class event_gate {
public:
    event_gate(webrtc_event_cb cb, void* user) : cb_(cb), user_(user) {}
    // Calls the callback unless closed; waits for nothing else.
    void emit(void* handle, const void* event) {
        std::lock_guard<std::mutex> g(mutex_);
        if (!closed_ && cb_) cb_(handle, event, user_);
    }
    // After this returns no callback runs (one in progress is waited for).
    void close() {
        std::lock_guard<std::mutex> g(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    webrtc_event_cb cb_;
    void* user_;
    bool closed_ = false;
};
