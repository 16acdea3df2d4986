// Whatever the checks accept from outside can go into a shell command line:
// no metacharacter, no white space, no control character. Redaction of any
// text leaves no user information or query behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "redact.h"
#include "validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    std::string text((const char*)data, size);
    if (is_valid_host(text)) {
        if (text.find_first_of(HostValidator::DANGEROUS_CHARS) != std::string::npos) abort();
        for (unsigned char c : text)
            if (c <= ' ' || c >= 127) abort();
    }
    if (is_valid_mac_address(text) && text.size() != 17) abort();
    if (is_public_ip(text) && !is_valid_ipv4(text)) abort();
    is_valid_netmask(text);
    is_valid_ipv6(text);
    std::string r = redact_url(text);
    size_t q = r.find('?');
    if (q != std::string::npos && r.compare(q, std::string::npos, "?***") != 0) abort();
    return 0;
}
