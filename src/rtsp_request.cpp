/*
 * Turns received bytes into requests and interleaved frames, judges the transport a client asks
 * for and writes replies. rtsp_splitter collects the bytes, and its next lets rtsp_parse take at
 * most one item off the front, then drops the bytes that item used. For a request, parse_head
 * splits the header block first, because its Content-Length decides how much body must have
 * arrived. A Transport value goes through parse_rtsp_transport, whose result
 * rtsp_transport_refused checks against the stream's mode.
 */
#include "rtsp_request.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

// Serves both lookups, from text to method and back; a method without a row here is read as
// unknown.
const struct {
    rtsp_method method;
    const char* name;
} k_methods[] = {
    {rtsp_method::options, "OPTIONS"},
    {rtsp_method::describe, "DESCRIBE"},
    {rtsp_method::setup, "SETUP"},
    {rtsp_method::play, "PLAY"},
    {rtsp_method::teardown, "TEARDOWN"},
    {rtsp_method::set_parameter, "SET_PARAMETER"},
    {rtsp_method::get_parameter, "GET_PARAMETER"},
    {rtsp_method::heartbeat, "HEARTBEAT"},
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trimmed(const std::string& s, size_t from) {
    size_t b = from, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    // With nothing after the colon, from equals the size and the result is an empty string.
    return s.substr(b, e - b);
}

// Content-Length: plain decimal digits; false for anything else or a value
// past the request limit.
bool content_length_of(const std::string& value, size_t& out) {
    // Nine digits give at most 999999999, so neither the sum below nor the caller's addition of
    // the header size can overflow. The caller compares the value with the limit.
    if (value.empty() || value.size() > 9) return false;
    size_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    out = n;
    return true;
}

// The request line and header lines of a header block (without its blank line).
void parse_head(const char* p, size_t len, rtsp_request& r) {
    size_t pos = 0;
    bool first = true;
    while (pos < len) {
        // The data has no terminating zero, so the search is bounded by length. The last line
        // comes without its line end and runs to len.
        const char* end = static_cast<const char*>(memmem(p + pos, len - pos, "\r\n", 2));
        size_t next = end ? static_cast<size_t>(end - p) : len;
        std::string line(p + pos, next - pos);
        pos = next + 2;
        if (first) {
            first = false;
            size_t a = line.find(' ');
            // For "PLAY /0 RTSP/1.0" the spaces are at 4 and 7, which gives method PLAY, url "/0"
            // and version "RTSP/1.0". Without a space the whole line is the method.
            r.method_text = line.substr(0, a);
            r.method = rtsp_method_of(r.method_text);
            if (a == std::string::npos) continue;
            size_t b = line.find(' ', a + 1);
            r.url = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
            if (b != std::string::npos) r.version = line.substr(b + 1);
            continue;
        }
        // Splitting at the first colon leaves later colons in the value. A blank before it voids
        // the line, which also drops folded continuation lines.
        size_t colon = line.find(':');
        // A line that is no "name: value" pair is passed over.
        if (colon == 0 || colon == std::string::npos || line.find_first_of(" \t") < colon) continue;
        r.headers.push_back({line.substr(0, colon), trimmed(line, colon + 1)});
    }
    if (const std::string* c = r.header("CSeq")) r.cseq = *c;
}

} // namespace

rtsp_method rtsp_method_of(const std::string& token) {
    for (const auto& m : k_methods)
        if (token == m.name) return m.method;
    return rtsp_method::unknown;
}

const char* rtsp_method_name(rtsp_method method) {
    for (const auto& m : k_methods)
        if (m.method == method) return m.name;
    return "unknown";
}

const std::string* rtsp_request::header(const std::string& name) const {
    // The pointer returned leads into headers, so it is good only while that vector is unchanged.
    for (const rtsp_header& h : headers)
        if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return &h.value;
    return nullptr;
}

rtsp_item_kind rtsp_parse(const char* data, size_t len, rtsp_item& item, size_t& used, size_t* searched) {
    used = 0;
    size_t known = searched ? *searched : 0;
    // Cleared first, so only the path that finds no header end sets it again.
    if (searched) *searched = 0;
    item.kind = rtsp_item_kind::need_more;
    size_t start = 0;
    // Blank lines between messages are passed over.
    for (;;) {
        // A lone "\r" at the end is kept, as its "\n" may still be on the way. The skipped bytes
        // count in used only once an item is complete.
        if (start < len && data[start] == '\n')
            start += 1;
        else if (start + 1 < len && data[start] == '\r' && data[start + 1] == '\n')
            start += 2;
        else
            break;
    }
    if (start < len && data[start] == '$') {
        if (len - start < 4) return item.kind;
        // The length is big-endian, and the casts keep bytes from 0x80 up from turning negative.
        // Bytes 0 and 8 mean a payload of 8, so 12 bytes must be present.
        size_t n = (static_cast<size_t>(static_cast<unsigned char>(data[start + 2])) << 8) |
                   static_cast<unsigned char>(data[start + 3]);
        if (len - start < 4 + n) return item.kind;
        item.frame.channel = static_cast<unsigned char>(data[start + 1]);
        item.frame.payload.assign(data + start + 4, n);
        used = start + 4 + n;
        return item.kind = rtsp_item_kind::frame;
    }
    // Goes back three bytes because the four-byte end mark may straddle two reads: with 100 bytes
    // known the search starts at 97.
    size_t from = known > start + 3 ? known - 3 : start;
    const char* end = from < len ? static_cast<const char*>(memmem(data + from, len - from, "\r\n\r\n", 4)) : nullptr;
    if (end == nullptr) {
        if (searched) *searched = len;
        if (len <= k_rtsp_recv_limit) return item.kind;
        item.error = std::to_string(len) + " bytes without a complete request";
        return item.kind = rtsp_item_kind::bad;
    }
    size_t head = static_cast<size_t>(end - data) + 4;
    if (head > k_rtsp_recv_limit) {
        item.error = "request header of " + std::to_string(head) + " bytes";
        return item.kind = rtsp_item_kind::bad;
    }
    rtsp_request r;
    parse_head(data + start, head - 4 - start, r);
    if (const std::string* cl = r.header("Content-Length")) {
        // The limit covers header and body together: a header of 200 bytes allows a body of 65336,
        // and one more is bad.
        if (!content_length_of(*cl, r.content_length) || head + r.content_length > k_rtsp_recv_limit) {
            item.error = "Content-Length not a number or past the request limit";
            return item.kind = rtsp_item_kind::bad;
        }
    }
    // The body is still incomplete. The end mark was found, so searched stays 0 and the next call
    // parses the header again.
    if (len - head < r.content_length) return item.kind;
    r.body.assign(data + head, r.content_length);
    // Filled only for a complete request. In other cases item.request keeps its earlier content,
    // so callers must go by kind.
    item.request = std::move(r);
    used = head + item.request.content_length;
    return item.kind = rtsp_item_kind::request;
}

void rtsp_splitter::append(const char* data, size_t len) { buffer_.append(data, len); }

rtsp_item_kind rtsp_splitter::next(rtsp_item& item) {
    size_t used = 0;
    rtsp_item_kind k = rtsp_parse(buffer_.data(), buffer_.size(), item, used, &searched_);
    // used is 0 for need_more and bad, which leaves the buffer whole and searched_ valid for its
    // front.
    buffer_.erase(0, used);
    return k;
}

void rtsp_splitter::clear() {
    buffer_.clear();
    // A count left from the old bytes would make the next search start too far in and miss a
    // header end.
    searched_ = 0;
}

rtsp_mode rtsp_mode_of(unsigned value) { return value <= 4 ? static_cast<rtsp_mode>(value) : rtsp_mode::all; }

rtsp_transport rtsp_transport_header::kind() const {
    // The order matches parse_rtsp_transport, which reads the numbers of interleaved first, so
    // kind and numbers belong together.
    if (interleaved) return rtsp_transport::tcp;
    if (client_port) return rtsp_transport::udp;
    if (multicast) return rtsp_transport::multicast;
    return rtsp_transport::none;
}

rtsp_transport_header parse_rtsp_transport(const std::string& value) {
    rtsp_transport_header t;
    size_t i = value.find("interleaved=");
    size_t c = value.find("client_port=");
    t.interleaved = i != std::string::npos;
    t.client_port = c != std::string::npos;
    t.multicast = value.find("multicast") != std::string::npos;
    // "interleaved=0-1" gives 0 and 1; "client_port=5000" gives 5000 and leaves second at -1.
    if (t.interleaved)
        sscanf(value.c_str() + i, "interleaved=%d-%d", &t.first, &t.second);
    else if (t.client_port)
        sscanf(value.c_str() + c, "client_port=%d-%d", &t.first, &t.second);
    return t;
}

bool rtsp_transport_refused(const rtsp_transport_header& t, rtsp_mode mode) {
    bool udp_only = mode == rtsp_mode::udp_only, tcp_only = mode == rtsp_mode::tcp_only;
    bool mc_only = mode == rtsp_mode::multicast_only;
    // Asking for both leaves the choice open, so every single-transport mode refuses it. Modes off
    // and all refuse nothing in this function.
    if (t.interleaved && t.client_port) return mc_only || udp_only || tcp_only;
    if (t.interleaved) return mc_only || udp_only || (t.multicast && tcp_only);
    if (t.client_port) return mc_only || tcp_only || (t.multicast && udp_only);
    if (t.multicast) return udp_only || tcp_only;
    // A header without marks is not refused here; kind() reports none for it.
    return false;
}

std::string rtsp_url_path(const std::string& url) {
    size_t from = 0;
    size_t s = url.find("//");
    if (s != std::string::npos) from = s + 2;
    size_t p = url.find('/', from);
    if (p == std::string::npos) return url;
    return url.substr(p);
}

const char* rtsp_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Stream Not Found";
    case 461: return "Unsupported Transport";
    // A phrase for any other status, because rtsp_reply_text appends the result to a string and a
    // null would be undefined.
    default: return "Error";
    }
}

std::string rtsp_reply_text(int status, const std::string& cseq, const std::vector<rtsp_header>& headers) {
    std::string text = "RTSP/1.0 " + std::to_string(status) + " " + rtsp_reason(status) + "\r\nCSeq: ";
    text += cseq.empty() ? "0" : cseq;
    text += "\r\n";
    for (const rtsp_header& h : headers) text += h.name + ": " + h.value + "\r\n";
    text += "\r\n";
    if (text.size() > k_rtsp_reply_limit) text.resize(k_rtsp_reply_limit);
    return text;
}
