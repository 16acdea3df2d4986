#pragma once
// The retained log files (kept by the start scripts in the temporary
// directory's "logs") joined into one text for the debug page.
#include <string>
#include <vector>

// dir + "/" + name for every entry whose name ends in ".log", directory order.
std::vector<std::string> get_log_files(const std::string& dir);
// Every log file, oldest first, each under "=== Log File: <path> ===".
std::string log2string();
// The same over any directory.
std::string log2string(const std::string& dir);
