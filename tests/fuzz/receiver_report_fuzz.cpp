// Receiver reports come from a socket: any datagram either parses into a
// report with plausible sizes and rates or is refused, never read past its end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "input_monitor_it66021x4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * receiver_report_buffer_size) return 0;
    std::vector<unsigned char> exact(data, data + size); // so reading past the end is caught
    receiver_report r;
    if (!parse_receiver_report(exact.data(), exact.size(), r)) return 0;
    if (size < receiver_report_length) abort();
    if (r.width != 0 && (r.width < 0 || r.width > 8192 || r.height <= 0 || r.height > 4320 || r.rate > 240)) abort();
    std::vector<unsigned char> again = encode_receiver_report(r);
    receiver_report back;
    if (!parse_receiver_report(again.data(), again.size(), back)) abort();
    if (back.port != r.port || back.width != r.width || back.height != r.height || back.rate != r.rate) abort();
    return 0;
}
