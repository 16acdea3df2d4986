/*
 * Brings up GStreamer once per process and owns two background threads that run work for the rest
 * of the library. webrtc_global_init must succeed before webrtc_lib_post or webrtc_lib_run is
 * used, since both rely on the main context it creates. Work given to webrtc_lib_post travels
 * through that context, and webrtc_lib_run adds a wait for its end; webrtc_lib_dispose puts work
 * on a mutex-guarded queue that dispose_loop empties in order. The log callback and level are
 * atomics, so logging takes no lock.
 */
#include "webrtc/webrtc_lib.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "send_hold.h"

namespace {

std::mutex g_init_mutex;
std::atomic<bool> g_ready{false};
std::atomic<int> g_log_level{3};
std::atomic<webrtc_log_cb> g_log_cb{nullptr};
GMainContext* g_context = nullptr;
GMainLoop* g_loop = nullptr;

// The tests' hold on sends; never destroyed, like the disposal state.
send_hold& the_hold() {
    static send_hold* h = new send_hold;
    return *h;
}

// Disposal thread. Its state is never destroyed: the thread runs until the
// process ends, and a condition destroyed at exit would wait for it forever.
struct dispose_state {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
};
dispose_state& disposal() {
    static dispose_state* d = new dispose_state;
    return *d;
}

void dispose_loop() {
    dispose_state& d = disposal();
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lk(d.mutex);
            d.wake.wait(lk, [&] { return !d.queue.empty(); });
            fn = std::move(d.queue.front());
            d.queue.pop_front();
        }
        // Runs with the mutex released, so fn may itself call webrtc_lib_dispose, and a slow
        // teardown does not block threads that queue more work.
        fn();
    }
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    // Removes the source after one run; GLib then calls free_posted, which deletes the function
    // object.
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

extern "C" int webrtc_global_init(int) {
    std::lock_guard<std::mutex> g(g_init_mutex);
    if (g_ready) return 0;
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        if (err) g_error_free(err);
        return WEBRTC_ERR_PIPELINE;
    }
    // Looks up the needed elements now, so a missing plugin fails the initialisation and not a
    // later session. g_ready stays false on failure, so a later call tries again.
    for (const char* name :
         {"webrtcbin", "appsrc", "rtph264pay", "rtph265pay", "rtpopuspay", "rtppcmapay", "rtppcmupay"}) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (!f) return WEBRTC_ERR_PIPELINE;
        gst_object_unref(f);
    }
    g_context = g_main_context_new();
    g_loop = g_main_loop_new(g_context, FALSE);
    std::thread([] {
        // Makes g_context the default for asynchronous GLib calls begun on this thread, so their
        // callbacks come back to this loop.
        g_main_context_push_thread_default(g_context);
        g_main_loop_run(g_loop);
    }).detach();
    std::thread(dispose_loop).detach();
    // Set last: a thread that reads true here also sees g_context and g_loop already filled in.
    g_ready = true;
    return 0;
}

bool webrtc_lib_ready() { return g_ready; }

extern "C" void webrtc_set_log(int level, webrtc_log_cb cb) {
    g_log_level = level;
    g_log_cb = cb;
}

void webrtc_lib_log(int level, const char* fmt, ...) {
    // One read serves both the null test and the call, so a concurrent webrtc_set_log(level,
    // nullptr) cannot slip in between.
    webrtc_log_cb cb = g_log_cb;
    if (!cb || level > g_log_level) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off; the result is still terminated.
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    cb(level, text);
}

extern "C" const char* webrtc_get_version(void) {
    static std::string version = std::string("gst-webrtc-standin/1.0 (") + gst_version_string() + ")";
    return version.c_str();
}

extern "C" const char* webrtc_error_string(int code) {
    switch (code) {
    case WEBRTC_OK: return "ok";
    case WEBRTC_ERR_INVALID: return "invalid argument";
    case WEBRTC_ERR_STATE: return "wrong state";
    case WEBRTC_ERR_NO_MEMORY: return "out of memory";
    case WEBRTC_ERR_NO_PEER: return "no connected peer";
    case WEBRTC_ERR_LIMIT: return "limit reached";
    case WEBRTC_ERR_HTTP: return "HTTP exchange failed";
    case WEBRTC_ERR_SDP: return "unusable session description";
    case WEBRTC_ERR_CONNECTION: return "connection failed";
    case WEBRTC_ERR_PIPELINE: return "media pipeline failed";
    case WEBRTC_ERR_TIMEOUT: return "timed out";
    default: return "unknown error";
    }
}

extern "C" const char* webrtc_state_string(int state) {
    static const char* const names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    return state >= 0 && state < 6 ? names[state] : "unknown";
}

extern "C" const char* webrtc_ice_state_string(int state) {
    static const char* const names[] = {"new",    "checking",     "connected", "completed",
                                        "failed", "disconnected", "closed"};
    return state >= 0 && state < 7 ? names[state] : "unknown";
}

extern "C" void webrtc_free_string(char* text) { free(text); }

GMainContext* webrtc_lib_context() { return g_context; }

void webrtc_lib_post(std::function<void()> fn) {
    // The heap copy belongs to GLib from here and is deleted by free_posted. When the caller
    // already owns the context, GLib runs it before this call returns.
    g_main_context_invoke_full(g_context, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                               free_posted);
}

void webrtc_lib_run(const std::function<void()>& fn) {
    // On the loop thread a wait would block the very thread that has to run fn, so it is called
    // directly.
    if (g_main_context_is_owner(g_context)) {
        fn();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    webrtc_lib_post([&] {
        fn();
        std::lock_guard<std::mutex> g(m);
        done = true;
        // Notified with the mutex held because m and cv live on the waiter's stack: the waiter
        // cannot return and destroy them until this lock is released.
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return done; });
}

void webrtc_lib_dispose(std::function<void()> fn) {
    dispose_state& d = disposal();
    std::lock_guard<std::mutex> g(d.mutex);
    d.queue.push_back(std::move(fn));
    d.wake.notify_one();
}

void webrtc_lib_wait_while_held() { the_hold().wait_while_held(); }

void webrtc_sim_hold_sends(bool hold) { the_hold().hold(hold); }

int webrtc_sim_waiting_sends() { return the_hold().waiting(); }
