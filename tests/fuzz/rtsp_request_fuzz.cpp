// Outside bytes through one RTSP session: request assembly, the line
// helpers and every method handler, fed in chunks. Nothing may crash, every
// reply is a whole RTSP response or the SDP announced just before it, and the
// unconsumed input stays bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "rtsp_manager.h"
#include "rtsp_request.h"
#include "url_to_sdp.h"

namespace {

class checking_link : public rtsp_link {
public:
    size_t expect_body = 0;
    bool stopped = false;
    void send(unsigned, const std::string& bytes) override {
        if (expect_body) {
            if (bytes.size() != expect_body) abort();
            expect_body = 0;
            return;
        }
        if (bytes.compare(0, 9, "RTSP/1.0 ") != 0 || bytes.size() > 2047) abort();
        // Echoed values hold no CRLF, so only a DESCRIBE reply matches.
        const std::string mark = "\r\nContent-Type: application/sdp\r\nContent-Length: ";
        size_t cl = bytes.find(mark);
        if (cl != std::string::npos) expect_body = strtoul(bytes.c_str() + cl + mark.size(), nullptr, 10);
    }
    void set_context(unsigned, const tcp_connection_context& c) override {
        if (c.stream_id < -1 || c.stream_id > 15) abort();
    }
    void stop(unsigned) override { stopped = true; }
};

void quiet(int, const char*, const char*) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        set_log_sink(quiet);
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.udp_ttl = 1;
        for (auto& g : g_group)
            for (auto& s : g.stream) {
                s.rtsp_multicast_ip = "127.0.0.1";
                s.rtsp_multicast_port = 41000;
                s.venc_codec = 96;
            }
        g_group[1].stream[2].rtsp_uri = "/live";
        return true;
    }();
    (void)once;
    if (size < 2) return 0;
    // The first byte picks the stream settings, the second the chunk size.
    int mode = data[0] % 5;
    g_sys.httpts_password_enable = (data[0] >> 3) & 1;
    g_sys.rtsp_default_stream = ((data[0] >> 4) & 1) ? static_cast<int>(data[0]) - 200 : -1;
    for (auto& g : g_group)
        for (auto& s : g.stream) s.rtsp_enable = static_cast<uint32_t>(mode);
    size_t chunk = 1 + data[1] % 97;
    std::string in(reinterpret_cast<const char*>(data) + 2, size - 2);

    // The helpers alone, on the whole input.
    std::vector<std::string> lines;
    std::string copy = in, value;
    read_all(lines, copy);
    find_value(lines, "CSeq:", value);
    if (!lines.empty()) {
        std::string url = rtsp_request_url(lines[0]);
        if (rtsp_url_path(url).size() > url.size() || rtsp_url_host(url).size() > url.size()) abort();
    }
    rtsp_transport t = parse_rtsp_transport(in);
    for (int m = 0; m < 5; ++m) rtsp_transport_refused(t, m);
    std::string sdp_in = in, sdp_out;
    strip_sdp(sdp_in, sdp_out);

    checking_link link;
    {
        rtsp_user u(&link, 900, 20080);
        for (size_t off = 0; off < in.size(); off += chunk) {
            size_t n = in.size() - off < chunk ? in.size() - off : chunk;
            u.on_recv(in.data() + off, n, "127.0.0.1");
            if (u.buffered() > k_rtsp_recv_limit) abort();
        }
        if (u.channel() < -1 || u.channel() > 15) abort();
    }
    del_rtsp_user(900u);
    for (int ch = 0; ch < 16; ++ch)
        while (rtsp_multicast::get().started(ch)) rtsp_multicast::get().stop_multicast(ch / 4, ch % 4);
    return 0;
}
