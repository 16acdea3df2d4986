#include "log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_log_mutex;
int g_level = LOG_INFO;
std::atomic<log_sink> g_sink{nullptr};

const char* level_tag(int level) {
    switch (level) {
    case 0: return "[error]";
    case 1: return "[warn ]";
    case 2: return "[info ]";
    case 3: return "[debug]";
    default: return "[?????]";
    }
}

void time_text(char* out, size_t size) {
    out[0] = 0;
    time_t now = time(nullptr);
    struct tm tm_now;
    if (localtime_r(&now, &tm_now) == nullptr) return;
    if (strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm_now) == 0) out[0] = 0;
}

constexpr size_t k_line_size = 1200;
constexpr size_t k_message_size = 1024;

// Builds "time tag component: message" (or without component) into line,
// the message formatted in place (at most k_message_size - 1 characters):
// one buffer, since every connection thread logs and their stacks are small.
// A message is one line whatever its texts hold: a line feed or another
// control character from a peer's text would otherwise add a line of the
// peer's choosing to the log and to the shipped log. Each is shown as '?';
// line ends closing the message become the one line end it may have.
void compose(char* line, const char* tag, const char* component, const char* fmt, va_list ap) {
    char now[32];
    time_text(now, sizeof(now));
    int head = component && component[0] ? snprintf(line, k_line_size, "%s %s %s: ", now, tag, component)
                                         : snprintf(line, k_line_size, "%s %s ", now, tag);
    size_t at = head < 0 ? 0 : std::min(static_cast<size_t>(head), k_line_size - 1);
    line[at] = 0;
    vsnprintf(line + at, std::min(k_line_size - at, k_message_size), fmt, ap);
    size_t end = at + strlen(line + at);
    const size_t full = end;
    while (end > at && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    for (size_t i = at; i < end; ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) line[i] = '?';
    if (end < full) line[end++] = '\n';
    line[end] = 0;
}

void write_line(const char* line) {
    size_t n = strlen(line);
    fwrite(line, 1, n, stdout);
    if (n == 0 || line[n - 1] != '\n') fputc('\n', stdout);
    fflush(stdout);
}

} // namespace

std::string log_component(const char* src) {
    if (src == nullptr || src[0] == 0) return std::string();
    const char* base = src;
    for (const char* p = src; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::string name(base);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    if (name.size() > 63) name.resize(63);
    return name;
}

void log_write(int level, const char* src, const char* fmt, va_list ap) {
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        if (level > g_level) return;
    }
    std::string component = log_component(src);
    char line[k_line_size];
    compose(line, level_tag(level), component.c_str(), fmt, ap);
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        write_line(line);
    }
    log_sink sink = g_sink.load();
    if (sink) sink(level, component.empty() ? nullptr : component.c_str(), line);
}

#define BOX_LOG_WRITER(name, level)                 \
    void name(const char* src, const char* fmt, ...) { \
        va_list ap;                                 \
        va_start(ap, fmt);                          \
        log_write(level, src, fmt, ap);             \
        va_end(ap);                                 \
    }
BOX_LOG_WRITER(log_error_c, LOG_ERROR)
BOX_LOG_WRITER(log_warn_c, LOG_WARN)
BOX_LOG_WRITER(log_info_c, LOG_INFO)
BOX_LOG_WRITER(log_debug_c, LOG_DEBUG)
#undef BOX_LOG_WRITER

void set_log_level(int level) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_level = level;
}

int get_log_level() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_level;
}

void print_message(const char* fmt, ...) {
    char line[k_line_size];
    va_list ap;
    va_start(ap, fmt);
    compose(line, "[info ]", nullptr, fmt, ap);
    va_end(ap);
    write_line(line);
}

void set_log_sink(log_sink sink) { g_sink.store(sink); }
