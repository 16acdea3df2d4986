#pragma once
// A viewer of a live HTTP stream that measures how evenly bytes arrive.
#include <cstddef>
#include <string>

// Reads http://127.0.0.1:port<path> for `ms`; the longest pause in
// milliseconds between two reads (-1 when it cannot connect); the bytes read
// go to *total.
long longest_pause_ms(int port, const std::string& path, int ms, size_t* total);
