#include "ssxxx_venc.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "log.h"
#include "ssxxx_user_pic.h"

namespace {

std::mutex g_pump_mutex;
std::condition_variable g_pump_wake;
bool g_run_get_stream = false;

} // namespace

int StartSys() {
    log_debug_c(__FILE__, "StartSys");
    return 0;
}

int StopSys() {
    log_debug_c(__FILE__, "StopSys");
    return 0;
}

int StartVi(int group, vi_par&, stream_par (&)[4], sys_par&, bool) {
    log_debug_c(__FILE__, "group=%d StartVi", group);
    return 0;
}

int StopVi(int group, vi_par&, bool) {
    log_debug_c(__FILE__, "group=%d StopVi", group);
    return 0;
}

void RestartVi(int group, vi_par& vi, stream_par (&streams)[4], sys_par& sys) {
    log_debug_c(__FILE__, "group=%d RestartVi", group);
    DisableUserPic(group);
    StopVi(group, vi, false);
    StartVi(group, vi, streams, sys, false);
}

int StartVenc(int group, int stream, vi_par&, venc_par&, sys_par&) {
    log_debug_c(__FILE__, "group=%d StartVenc: stream=%d", group, stream);
    return 0;
}

void StopVenc(int group, int stream) { log_debug_c(__FILE__, "group=%d StopVenc: stream=%d", group, stream); }

void StartGetStream() {
    std::unique_lock<std::mutex> lock(g_pump_mutex);
    g_run_get_stream = true;
    bool stopped = g_pump_wake.wait_for(lock, std::chrono::seconds(5), [] { return !g_run_get_stream; });
    g_run_get_stream = false;
    if (!stopped) log_error_c(__FILE__, "get venc stream time out, exit thread");
}

void StopGetStream() {
    {
        std::lock_guard<std::mutex> lock(g_pump_mutex);
        g_run_get_stream = false;
    }
    g_pump_wake.notify_all();
}
