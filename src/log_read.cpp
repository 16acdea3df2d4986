/*
 * Joins the ".log" files of one directory into a single string. The listing is filtered by suffix,
 * ordered by modification time and then read file by file into memory. A directory or file that
 * cannot be opened costs an error line, not an exception, so the result may be empty or partial.
 */
#include "log_read.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "current_dir.h"
#include "log.h"

std::vector<std::string> get_log_files(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        log_error_c(__FILE__, "Error: Cannot open directory: %s", dir.c_str());
        return files;
    }
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        if (path.size() > 3 && path.compare(path.size() - 4, 4, ".log") == 0) files.push_back(path);
    }
    closedir(d);
    return files;
}

std::string log2string(const std::string& dir) {
    std::vector<std::string> files = get_log_files(dir);
    if (files.empty()) {
        log_error_c(__FILE__, "No log files found in directory: %s", dir.c_str());
        return "";
    }
    std::vector<std::pair<time_t, std::string>> dated;
    for (auto& f : files) {
        struct stat st;
        // A file whose stat() fails gets time 0, so it sorts ahead of the dated ones and is still
        // tried below.
        dated.emplace_back(stat(f.c_str(), &st) == 0 ? st.st_mtime : 0, f);
    }
    // Stable, so files with equal times keep directory order.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const std::pair<time_t, std::string>& a, const std::pair<time_t, std::string>& b) {
                         return a.first < b.first;
                     });
    std::string out;
    for (auto& d : dated) {
        std::ifstream in(d.second, std::ios::binary);
        if (!in.is_open()) {
            log_error_c(__FILE__, "Error: Cannot open log file: %s", d.second.c_str());
            continue;
        }
        out += "=== Log File: " + d.second + " ===\n";
        // Adding the line end here also closes a last line that lacks one, so the next header
        // starts on its own line.
        std::string line;
        while (std::getline(in, line)) out += line + "\n";
    }
    return out;
}

std::string log2string() { return log2string(tmp_dir() + "logs"); }
