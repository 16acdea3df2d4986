// Messages of the input microcontroller arrive as raw serial bytes: any text
// parses into a report of groups 0..3 or is dropped.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "input_monitor_uart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> exact(data, data + size);
    uart3_report r;
    if (!parse_uart3_message(exact.data(), exact.size(), r)) return 0;
    if (r.group < 0 || r.group > 3 || r.scan > scan_half_height) abort();
    return 0;
}
