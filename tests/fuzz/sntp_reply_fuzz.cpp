// The SNTP reply check over arbitrary datagrams. The first 8 bytes are the
// transmit time of our request; the rest is what came back.
#include <cstdint>
#include <cstdlib>

#include "ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 8 + 512) return 0;
    uint64_t sent = 0;
    for (int i = 0; i < 8; ++i) sent = (sent << 8) | data[i];
    const uint8_t* reply = data + 8;
    const size_t len = size - 8;
    sntp_reply r;
    if (parse_sntp_reply(reply, len, sent, r) != nullptr) return 0;
    // Accepted only whole, from a synchronised server, answering us.
    if (len < 48 || r.mode != 4 || (r.version != 3 && r.version != 4)) abort();
    if (r.stratum < 1 || r.stratum > 15 || r.leap == 3 || r.origin != sent) abort();
    // Any timestamps give a bounded offset (half of +-2^31 s each way).
    int64_t offset = sntp_offset_ms(sent, r.receive, r.transmit, sent ^ r.transmit);
    if (offset > 2147483648000LL || offset < -2147483648000LL) abort();
    return 0;
}
