// Outside Ethernet frames through the SADP query test and reply builder: no
// crash, nothing read past the frame, frames shorter than a query ignored,
// every reply sealed and addressed as the query asks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sadp_discover.h"

// Classifies one raw frame, builds the replies for it and aborts when the two disagree or a reply
// is malformed. Odd input lengths use the four-address pool identity, even ones the single-address
// identity, so the fuzzer reaches both by changing length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    static const sadp_identity plain = [] {
        sadp_identity id;
        id.mac = "02:44:00:0a:1b:66";
        id.ip = "10.44.0.8";
        id.netmask = "255.255.255.0";
        id.gateway = "10.44.0.1";
        id.device_id = 4294967294u;
        id.sadp_port = 8000;
        id.http_port = 80;
        return id;
    }();
    static const sadp_identity pool = [] {
        sadp_identity id = plain;
        id.virtual_addresses = true;
        // Only entries 0 and 3 are complete MACs; the empty and five-byte ones must yield no
        // reply, hence two replies below.
        const char* macs[4] = {"02:44:00:0a:1b:66", "", "02:44:00:0a:1b", "02:44:00:0a:1b:69"};
        for (int i = 0; i < 4; ++i) {
            id.pool_ip[i] = "10.44.0." + std::to_string(8 + i);
            id.pool_mac[i] = macs[i];
        }
        return id;
    }();
    // An exact-size heap copy lets the sanitizer catch reads past the frame.
    std::vector<uint8_t> frame(data, data + size);
    const uint8_t* f = frame.empty() ? nullptr : frame.data();
    const int kind = sadp_query_kind(f, frame.size());
    const sadp_identity& id = size % 2 ? pool : plain;
    const std::vector<sadp_frame> replies = sadp_replies(f, frame.size(), id);
    if (size < sadp_query_min && (kind != 0 || !replies.empty())) abort();
    if (kind == 0 && !replies.empty()) abort();
    if (kind != 0 && replies.size() != (size % 2 ? 2u : 1u)) abort();
    for (const sadp_frame& r : replies) {
        // The stored checksum is big-endian: bytes 0x12, 0x34 compare as 0x1234.
        if (sadp_check(r.data(), 14, 260, 26) != (r[26] << 8 | r[27])) abort();
        if (sadp_check(r.data(), 260, 416, 262) != (r[262] << 8 | r[263])) abort();
        if (memcmp(&r[38], data + 6, 6) != 0 || r[20] != data[20] || r[21] != data[21]) abort();
        static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        if (memcmp(&r[0], kind == 1 ? broadcast : data + 6, 6) != 0) abort();
        // A reply that counted as a query could make devices answer each other endlessly.
        if (sadp_query_kind(r.data(), r.size()) != 0) abort();
    }
    return 0;
}
