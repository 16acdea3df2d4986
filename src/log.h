#pragma once
// The process-wide logger: one line per message on standard output, handed
// on to the log shipper once the line is written.
#include <cstdarg>
#include <string>

enum log_level { LOG_ERROR = 0, LOG_WARN = 1, LOG_INFO = 2, LOG_DEBUG = 3 };

void log_error_c(const char* src, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_warn_c(const char* src, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_info_c(const char* src, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_debug_c(const char* src, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_write(int level, const char* src, const char* fmt, va_list ap);

void set_log_level(int level);
int get_log_level();

// The shipper's own diagnostics: always written, no level test, no lock,
// never handed back to the shipper.
void print_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Component shown for a source path: base name without its last extension,
// at most 63 characters; a word without slash and dot is its own component.
std::string log_component(const char* src);

// Where finished lines go after standard output. The shipper installs its
// hand-off here; tests install a recorder. Called outside the log mutex.
using log_sink = void (*)(int level, const char* component, const char* line);
void set_log_sink(log_sink sink);

// Convenience macros for modules: the component is the calling file.
#define LOGE(...) log_error_c(__FILE__, __VA_ARGS__)
#define LOGW(...) log_warn_c(__FILE__, __VA_ARGS__)
#define LOGI(...) log_info_c(__FILE__, __VA_ARGS__)
#define LOGD(...) log_debug_c(__FILE__, __VA_ARGS__)
