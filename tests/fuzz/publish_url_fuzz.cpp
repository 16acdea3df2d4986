// Publish URLs from the settings: masking for logs and pages, and the HLS
// upload's split of a URL into the server it connects to and the login it
// sends. Any bytes are handled without a crash; a password never survives
// either mask, and an accepted upload URL can never add a line to a request.
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hls_publish.h"
#include "log.h"
#include "redact.h"

namespace {

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The password of "scheme://user:password@host/...", when it appears in the
// URL only there (otherwise the host or path may legitimately show it).
std::string only_password(const std::string& url) {
    size_t start = 0;
    while (start < url.size() && (isalnum((unsigned char)url[start]) || strchr("+-.", url[start]) != nullptr)) ++start;
    if (start == 0 || !isalpha((unsigned char)url[0]) || url.compare(start, 3, "://") != 0) return std::string();
    start += 3;
    const size_t end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string::npos) return std::string();
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at) return std::string();
    const std::string password = authority.substr(colon + 1, at - colon - 1);
    if (password.size() < 4 || password.find('*') != std::string::npos) return std::string();
    if (url.find(password) != url.rfind(password)) return std::string();
    return password;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        set_log_level(-1);
        return true;
    }();
    (void)quiet;
    if (size > 4096) return 0;
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string password = only_password(url);
    for (url_view view : {url_view::log, url_view::page}) {
        const std::string masked = mask_url(url, "***", view);
        if (!password.empty() && masked.find(password) != std::string::npos) abort();
    }
    const std::string logged = redact_url(url);
    if (!password.empty() && logged.find(password) != std::string::npos) abort();

    hls_upload_target t;
    if (parse_hls_upload_url(url, t) != nullptr) return 0;
    if (t.server.empty() || t.server.find('@') != std::string::npos || t.port < 1 || t.port > 65535) abort();
    if (!password.empty() && (t.server.find(password) != std::string::npos ||
                              t.target.find(password) != std::string::npos))
        abort();
    for (const std::string* target : {&t.playlist_target, &t.target}) {
        const std::string head = hls_put_head(*target, t.server, t.port, 1, "video/mp2t", t.authorization);
        // One request head: its only blank line is its end.
        if (head.find("\r\n\r\n") != head.size() - 4 || has_line_break(t.authorization)) abort();
    }
    return 0;
}
