/*
 * Collects log lines in one list that the sink fills and tests read. One mutex guards both the
 * list and the component filter.
 */
#include "log_capture.h"

#include <mutex>

#include "log.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
std::string g_component;

void record(int, const char* component, const char* line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stores a copy of the text, so `line` need not outlive the call.
    if (g_component.empty() || g_component == component) g_lines.push_back(line);
}

} // namespace

void capture_log(const std::string& component) {
    {
        // This lock is released before set_log_sink runs, so no call into the logger is made while
        // holding it.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.clear();
        g_component = component;
    }
    set_log_sink(record);
}

std::vector<std::string> captured_lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

size_t count_captured(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const std::string& l : g_lines)
        if (l.find(text) != std::string::npos) n++;
    return n;
}

void clear_captured() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}
