// Outside bytes through the RTSP parser and one RTSP session, fed in chunks.
// A parse never spans more bytes than it was given, the chunked split yields
// the same items as one parse of the whole input and keeps exactly the
// unparsed rest; nothing may crash, every reply is a whole RTSP response or
// the SDP announced just before it, and the unconsumed input stays bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "network_utils.h"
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
    void set_idle_limit(unsigned, int ms) override {
        if (ms != 0) abort(); // only a session playing elsewhere than its connection
    }
    void set_deadline(unsigned, int ms) override {
        if (ms != k_tcp_idle_request_ms) abort();
    }
    void set_viewer(unsigned) override {}
};

void quiet(int, const char*, const char*) {}

std::string item_text(const rtsp_item& it) {
    std::string t = std::to_string(static_cast<int>(it.kind)) + "|";
    if (it.kind == rtsp_item_kind::frame) return t + std::to_string(it.frame.channel) + "|" + it.frame.payload;
    const rtsp_request& r = it.request;
    t += std::to_string(static_cast<int>(r.method)) + "|" + r.method_text + "|" + r.url + "|" + r.version + "|" +
         r.cseq + "|" + std::to_string(r.content_length) + "|" + r.body;
    for (const rtsp_header& h : r.headers) t += "|" + h.name + ":" + h.value;
    return t;
}

// Items of the whole input, parsed in place; `rest` is the offset where the
// parse stopped and `last` why.
std::vector<std::string> parse_whole(const std::string& in, size_t& rest, rtsp_item_kind& last) {
    std::vector<std::string> items;
    rest = 0;
    for (;;) {
        rtsp_item it;
        size_t used = 99999999;
        last = rtsp_parse(in.data() + rest, in.size() - rest, it, used);
        if (used > in.size() - rest) abort();
        if (last != rtsp_item_kind::request && last != rtsp_item_kind::frame) {
            if (used != 0) abort();
            return items;
        }
        if (used == 0) abort();
        items.push_back(item_text(it));
        rest += used;
    }
}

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

    size_t rest = 0;
    rtsp_item_kind last;
    std::vector<std::string> whole = parse_whole(in, rest, last);
    rtsp_splitter split;
    std::vector<std::string> chunked;
    rtsp_item_kind end = rtsp_item_kind::need_more;
    for (size_t off = 0; off < in.size() && end != rtsp_item_kind::bad; off += chunk) {
        split.append(in.data() + off, in.size() - off < chunk ? in.size() - off : chunk);
        rtsp_item it;
        while ((end = split.next(it)) == rtsp_item_kind::request || end == rtsp_item_kind::frame)
            chunked.push_back(item_text(it));
    }
    if (chunked != whole || end != last) abort();
    if (end == rtsp_item_kind::need_more && split.buffered() != in.size() - rest) abort();
    // Parsing a prefix, then its unparsed rest with what follows, gives the
    // items of the whole.
    size_t cut = (static_cast<size_t>(data[1]) * 257u) % (in.size() + 1), prefix_rest = 0, tail_rest = 0;
    rtsp_item_kind prefix_last, tail_last;
    std::vector<std::string> items = parse_whole(in.substr(0, cut), prefix_rest, prefix_last);
    if (prefix_last == rtsp_item_kind::need_more) {
        std::vector<std::string> tail = parse_whole(in.substr(prefix_rest), tail_rest, tail_last);
        items.insert(items.end(), tail.begin(), tail.end());
        if (items != whole || tail_last != last || prefix_rest + tail_rest != rest) abort();
    }

    for (const std::string& url : {std::string(in, 0, 256), std::string()})
        if (rtsp_url_path(url).size() > url.size() || extract_rtsp_host(url).size() > url.size()) abort();
    rtsp_transport_header t = parse_rtsp_transport(in);
    for (unsigned m = 0; m < 6; ++m) rtsp_transport_refused(t, rtsp_mode_of(m));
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
