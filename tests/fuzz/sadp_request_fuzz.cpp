// Outside TCP reads through the SADP request classifier: no crash, nothing
// read past the received bytes whatever the declared length, the same answer
// as for the read zero-filled to a full buffer, "GET " never answered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sadp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > sadp_request_max) return 0;
    // An exact-size copy, so a read past the end is caught by the sanitizer.
    std::vector<uint8_t> read(data, data + size);
    const sadp_answer a = sadp_handle_request(read.empty() ? nullptr : read.data(), read.size());
    if (a.row < 0 || a.row > 27) abort();
    if ((a.what == sadp_answer::reply) != !a.bytes.empty()) abort();
    if (size >= 4 && memcmp(data, "GET ", 4) == 0 && a.what != sadp_answer::http_get) abort();
    if (a.what == sadp_answer::reply && (a.bytes.size() < 16 || a.bytes.size() > 2000)) abort();

    std::vector<uint8_t> padded(read);
    padded.resize(sadp_request_max, 0);
    const sadp_answer b = sadp_handle_request(padded.data(), padded.size());
    if (b.row != a.row || b.bytes != a.bytes) abort();
    return 0;
}
