// NMEA sentences come from the module's GPS port: any line must be handled
// without a crash and leave bounded position, time and altitude texts.
//
// Input: text split at "\r\n" into the lines the reader hands on.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "fm150-ae.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    read_gps_fm150ae reader;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        reader.handle_line(text.substr(pos, end - pos));
        pos = end + 2;
    }
    if (reader.info().size() > 3 * size + 256) abort();
    return 0;
}
