// Random argument lists (a query string, URL-decoded as the web server does)
// through the whole output settings page in-process: rows, check, save and
// the apply step. Nothing may crash, and box.ini must stay one "key:value"
// line per setting, in order, whatever the arguments carried.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "output_settings.h"
#include "separate_url.h"

namespace {

std::string g_root;

void remove_root() {
    if (g_root.empty()) return;
    nftw(g_root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Every key save_config writes, in order, then the MAC line.
const std::vector<std::string>& expected_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for_each_config_key([&k](const std::string& key, const config_field&) { k.push_back(key); });
        k.push_back("mac0");
        return k;
    }();
    return keys;
}

void setup_once() {
    if (!g_root.empty()) return;
    char dir[] = "/tmp/box-output-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    g_root = dir;
    atexit(remove_root);
    setenv("BOX_ROOT", dir, 1);
    mkdir((g_root + "/box").c_str(), 0755);
    set_log_level(LOG_ERROR);
    default_config();
    check_config();
    save_config();
}

void check_box_ini() {
    const std::string text = file2string(config_dir() + "box.ini");
    const std::vector<std::string>& keys = expected_keys();
    size_t p = 0;
    for (const std::string& key : keys) {
        const size_t end = text.find('\n', p);
        if (end == std::string::npos) abort();
        if (text.compare(p, key.size() + 1, key + ":") != 0) abort();
        for (size_t i = p; i < end; ++i)
            if (text[i] == '\r' || text[i] == '\0') abort();
        p = end + 1;
    }
    if (p != text.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    http_args args;
    parse_args(std::string(reinterpret_cast<const char*>(data), size), 0, args);
    // a forced restart or a group reset only raises flags here: no pump runs
    set_output_settings(args);
    check_box_ini();
    return 0;
}
