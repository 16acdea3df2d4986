// Random argument lists (a query string, URL-decoded as the web server does)
// through the whole output settings page in-process: rows, check, save and
// the apply step. Nothing may crash, and box.ini must stay one "key:value"
// line per setting, in order, whatever the arguments carried.
#include <cstdint>
#include <string>

#include "output_settings.h"
#include "separate_url.h"
#include "settings_fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    settings_fuzz::setup_once("output-fuzz");
    http_args args;
    parse_args(std::string(reinterpret_cast<const char*>(data), size), 0, args);
    // a forced restart or a group reset only raises flags here: no pump runs
    set_output_settings(args);
    settings_fuzz::check_box_ini();
    return 0;
}
