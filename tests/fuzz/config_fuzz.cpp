// box.ini text from an upload: line splitting, key lookup and value
// conversion must hold for any bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "current_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    get_lines(reinterpret_cast<const char*>(data), unsigned(size), lines);
    const read_ini ini(lines);
    for (const std::string& line : lines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const std::string* value = ini.find_line(key);
        if (!value) continue;
        if (config_field f = find_config_field(key)) config_field_set(f, *value);
        uint32_t u;
        int32_t i;
        read_ini::convert(*value, u);
        read_ini::convert(*value, i);
    }
    return 0;
}
