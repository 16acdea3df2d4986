// The HLS upload's response reader over any server bytes: it completes,
// asks for more or fails with a known reason, and what it reports stays
// inside the bytes and the limits. Each prefix is read as well, as the bytes
// arrive piece by piece.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hls_publish.h"

namespace {

void check(const std::string& bytes) {
    http_response r;
    http_read_result res = read_http_response(bytes, r);
    if (res == HTTP_READ_DONE) {
        if (r.consumed > bytes.size() || r.consumed > hls_response_limit) abort();
        if (r.code < 200 || r.code > 299) abort();
        if (r.head.size() > hls_head_limit) abort();
    } else if (res == HTTP_READ_FAILED) {
        static const char* const known[] = {"", " header_too_large", " invalid_response", " invalid_chunk",
                                            " response_too_large"};
        bool ok = false;
        for (const char* k : known) ok = ok || r.error == k;
        if (!ok || r.message.empty()) abort();
    } else if (res != HTTP_READ_MORE) {
        abort();
    }
    for (char c : r.status_text)
        if (static_cast<unsigned char>(c) < 0x20) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check(bytes);
    for (size_t cut = 1; cut < size; cut += 1 + cut / 4) check(bytes.substr(0, cut));
    return 0;
}
