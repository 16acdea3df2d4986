/*
 * Replaces libav's log callback with one that cleans each message, maps its level and hands it to
 * box's log through log_write_fmt. It works only on its own stack, so messages from several
 * threads share no buffer here.
 */
#include "board/libav_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/log.h>
}

#include "log.h"

namespace {

void log_write_fmt(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_write_fmt(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_write(level, "libav", fmt, ap);
    va_end(ap);
}

void forward(void* avcl, int level, const char* fmt, va_list ap) {
    // A larger number means more detail in libav, so this drops debug and trace.
    if (level > AV_LOG_VERBOSE) return;
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    if (n == 0) return;
    for (char* p = line; *p; ++p)
        if (*p == '\n' || *p == '\r') *p = ' ';  // one log line per message
    // The context's name ("mp4", "aac"...) tells which stand-in spoke.
    const char* name = avcl ? (*(AVClass**)avcl)->item_name(avcl) : nullptr;
    // Panic and fatal lie below AV_LOG_ERROR and count as errors; info and verbose become debug.
    int ours = level <= AV_LOG_ERROR ? LOG_ERROR : level <= AV_LOG_WARNING ? LOG_WARN : LOG_DEBUG;
    if (name)
        log_write_fmt(ours, "%s: %s", name, line);
    else
        log_write_fmt(ours, "%s", line);
}

} // namespace

void sim_route_libav_log() { av_log_set_callback(forward); }
