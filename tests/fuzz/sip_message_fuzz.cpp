// SIP datagrams from the network never crash the GB28181 stand-in's parser;
// what it accepts keeps within its limits, and the Digest challenge and SDP
// offer readers take any header or body text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gb28181/sip_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sip_message m;
    std::string error;
    if (!parse_sip_message(reinterpret_cast<const char*>(data), size, m, error)) {
        if (error.empty()) abort();
        return 0;
    }
    if (m.headers.size() > k_sip_max_headers || m.body.size() > k_sip_max_body || size > k_sip_max_message) abort();
    if (!m.header("Call-ID") || !m.header("CSeq")) abort();
    sip_digest_challenge c;
    if (const std::string* h = m.header("WWW-Authenticate")) {
        if (parse_digest_challenge(*h, c, error) && c.nonce.empty()) abort();
    }
    sdp_offer o;
    if (parse_sdp_offer(m.body, o, error) && (o.port < 1 || o.port > 65535 || o.address.empty())) abort();
    sip_uri_user(m.uri);
    sip_header_param(*m.header("From"), "tag");
    return 0;
}
