// Outside bytes through the web server's request handling: the parsing
// helpers on the whole input, then the connection's request cycle fed in
// chunks. Nothing may crash, every reply must be a whole HTTP response, and
// the helpers' results must stay inside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "config.h"
#include "http_service.h"
#include "log.h"
#include "separate_url.h"
#include "../support/recording_service.h"

namespace {

void check_helpers(const std::string& in) {
    uint64_t hl = 0, bl = 0;
    std::string type, boundary, sid;
    bool complete = body_complete(in, hl, bl, type, boundary, sid);
    if (hl > in.size()) abort();
    if (complete && bl != 0 && hl + bl > in.size() && hl + bl >= hl) abort();

    std::string method, path;
    http_args args;
    if (request_line_assign(in, method, path, args)) {
        if (path.empty() || path.find('?') != std::string::npos) abort();
        for (const auto& a : args)
            if (a.first.empty() || (a.first != "xml" && a.first != "sdp" && a.second.empty())) abort();
    }
    std::string v;
    if (header_field(in, "Content-Length", v) && v.size() > in.size()) abort();
    std::string body = in;
    if (strip_header(body) && body.size() >= in.size()) abort();
    std::string decoded = url_decode(in);
    if (decoded.size() > in.size()) abort();
    std::string masked = redact_request_url(in);
    (void)masked;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        setenv("BOX_ROOT", "/nonexistent-box-fuzz-root", 0);
        set_log_level(-1);
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        set_web_root("/nonexistent-box-fuzz-root/web/");
        return true;
    }();
    (void)once;
    if (size > 200000) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    check_helpers(in);

    // The request cycle, fed in chunks whose sizes come from the first byte.
    recording_service svc;
    http_service pages;
    pages.add_page("/p", [](const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                            uint64_t, int, const std::string&) {
        reply = {"text/html", "ok"};
        return true;
    });
    http_client client(100, pages, 80, svc, pages.nonces(), pages.bodies());
    size_t step = size ? (size_t)(data[0] % 64) + 1 : 1;
    for (size_t off = 0; off < size; off += step) {
        axis::shared_buffer chunk;
        chunk.assign(data + off, std::min(step, size - off));
        chunk.text2 = "127.0.0.1";
        client.on_recv(100, chunk);
    }
    // Every reply starts with a status line; no body is held past its request.
    if (!svc.sent.empty() && svc.sent.compare(0, 9, "HTTP/1.1 ") != 0) abort();
    if (pages.bodies().held() != client.held_body_bytes()) abort();
    return 0;
}
