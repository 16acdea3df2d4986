#pragma once
// Log lines captured through set_log_sink, safe from any thread.
#include <cstddef>
#include <string>
#include <vector>

// Forgets earlier lines and installs the sink; with a component name only
// that module's lines are kept.
void capture_log(const std::string& component = "");
std::vector<std::string> captured_lines();
// How many captured lines contain `text`.
size_t count_captured(const std::string& text);
// Forgets the lines captured so far and keeps capturing.
void clear_captured();
