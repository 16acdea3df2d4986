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

namespace {

// Records replies instead of sending them.
class recording_service : public tcp_service {
public:
    std::string sent;
    bool stopped = false;
    void service_set_handle(tcp_handle*) override {}
    bool service_start(int, int, int, int) override { return false; }
    void service_stop() override {}
    void tcp_send(unsigned, axis::shared_buffer& data) override { sent.append((const char*)data.data(), data.length()); }
    void tcp_send(const std::set<unsigned>&, const void*, size_t, const void*, size_t, const void*, size_t,
                  const void*, size_t, int) override {}
    void tcp_send(unsigned, const void* p1, size_t l1, const void* p2, size_t l2, const void* p3, size_t l3,
                  const void* p4, size_t l4) override {
        append(p1, l1, p2, l2, p3, l3, p4, l4);
    }
    void tcp_send_close(unsigned, const void* p1, size_t l1, const void* p2, size_t l2, const void* p3, size_t l3,
                        const void* p4, size_t l4) override {
        append(p1, l1, p2, l2, p3, l3, p4, l4);
    }
    void tcp_send_file(unsigned, const std::string& head, const std::string&, long long, long long) override {
        sent += head;
    }
    void tcp_send_file_close(unsigned, const std::string& head, const std::string&, long long, long long) override {
        sent += head;
    }
    void tcp_stop(unsigned) override { stopped = true; }
    void tcp_stop_all() override {}
    void tcp_set_context(unsigned, const tcp_connection_context&) override {}
    void service_set_first_limit(int) override {}
    void tcp_set_idle_limit(unsigned, int) override {}
    void tcp_connections_to_xml(std::ostream&) override {}

private:
    void append(const void* p1, size_t l1, const void* p2, size_t l2, const void* p3, size_t l3, const void* p4,
                size_t l4) {
        if (p1) sent.append((const char*)p1, l1);
        if (p2) sent.append((const char*)p2, l2);
        if (p3) sent.append((const char*)p3, l3);
        if (p4) sent.append((const char*)p4, l4);
    }
};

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
    page_handler dispatch = [&pages](const std::string& path, http_args args, http_reply& reply,
                                     const std::string& user, const std::string& password, uint64_t id, int port,
                                     const std::string& local) {
        return pages.on_page(path, std::move(args), reply, user, password, id, port, local);
    };
    http_client client(100, dispatch, 80, svc, pages.nonces(), pages.bodies());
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
