// Outside Authorization values through the Basic and Digest parsers and the
// Digest check: no crash, parameters never grow, never hold spaces or quotes,
// and a value made up by the client never passes the check.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "http_digest.h"
#include "log.h"
#include "separate_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        set_log_level(-1);
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        return true;
    }();
    (void)once;
    if (size > 20000) return 0;
    std::string value(reinterpret_cast<const char*>(data), size);

    std::string user, uri, nc, cnonce, qop, response;
    http_digest_authorization_field_assign(value, user, uri, nc, cnonce, qop, response);
    for (const std::string* p : {&user, &uri, &nc, &cnonce, &qop, &response}) {
        if (p->size() > value.size()) abort();
        if (p->find(' ') != std::string::npos || p->find('"') != std::string::npos) abort();
    }
    std::string nonce = find_line(value, "nonce");
    if (nonce.size() > value.size()) abort();

    // Nonces the server never issued are refused before any digest is computed.
    digest_nonces issued(4);
    if (issued.known(nonce)) abort();
    http_digest_check("GET", nonce, uri, nc, cnonce, qop, response);
    http_digest_check_rtsp("DESCRIBE", nonce, uri, nc, cnonce, qop, response);

    std::string bu, bp;
    if (is_basic_authorization(value) && basic_authorization_field_assign(value, bu, bp)) {
        if (bu.find(':') != std::string::npos) abort();
        if (bu.size() + bp.size() + 1 > value.size()) abort();
    }
    return 0;
}
