#pragma once
// What the settings page fuzz targets share: a private BOX_ROOT with a saved
// default configuration, and the check that box.ini is still one "key:value"
// line per setting, in order, whatever the arguments carried.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "log.h"

namespace settings_fuzz {

inline std::string& root() {
    static std::string dir;
    return dir;
}

inline void remove_root() {
    if (root().empty()) return;
    nftw(
        root().c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Every key save_config writes, in order, then the MAC line.
inline const std::vector<std::string>& expected_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for_each_config_key([&k](const std::string& key, const config_field&) { k.push_back(key); });
        k.push_back("mac0");
        return k;
    }();
    return keys;
}

// Once per process: the root, quiet logging, the defaults saved.
inline void setup_once(const char* tag) {
    if (!root().empty()) return;
    // Memory-backed when possible: every input saves box.ini, and each save
    // waits for fsync, which on a disk costs a run most of its speed.
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = base + "/box-" + tag + "-XXXXXX";
    if (!mkdtemp(&dir[0])) abort();
    root() = dir;
    atexit(remove_root);
    setenv("BOX_ROOT", dir.c_str(), 1);
    mkdir((root() + "/box").c_str(), 0755);
    set_log_level(LOG_ERROR);
    default_config();
    check_config();
    save_config();
}

inline void check_box_ini() {
    const std::string text = file2string(config_dir() + "box.ini");
    size_t p = 0;
    for (const std::string& key : expected_keys()) {
        const size_t end = text.find('\n', p);
        if (end == std::string::npos) abort();
        if (text.compare(p, key.size() + 1, key + ":") != 0) abort();
        for (size_t i = p; i < end; ++i)
            if (text[i] == '\r' || text[i] == '\0') abort();
        p = end + 1;
    }
    if (p != text.size()) abort();
}

} // namespace settings_fuzz
