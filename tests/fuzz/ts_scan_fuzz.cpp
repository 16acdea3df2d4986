// MPEG-TS scans over arbitrary chunks and segment names from request paths:
// offsets stay inside the chunk on whole packets, and no path crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_service.h"
#include "http_stream.h"
#include "tcp_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static tcp_service* service = new_tcp_service();  // never started: sends go nowhere
    static http_service pages;
    static http_stream streams(pages, *service);
    int pid = size ? data[0] | ((size > 1 ? data[1] : 0) & 0x1f) << 8 : 0;
    for (int codec : {96, 265}) {
        long k = ts_find_keyframe_offset(data, size, pid, codec);
        if (k != -1 && (k < 0 || k % 188 != 0 || static_cast<size_t>(k) + 188 > size)) abort();
    }
    long from = size > 2 ? data[2] * 3 : 0, to = size > 3 ? data[3] * 50 : -1;
    long p = ts_find_pid_packet_offset(data, size, pid, from, to);
    if (p != -1 && (p < 0 || p % 188 != 0 || static_cast<size_t>(p) + 188 > size)) abort();

    std::string path(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
    http_reply reply;
    streams.request_mpg(100, path, reply);
    return 0;
}
