/*
 * Uploads one HLS stream to an HTTPS server: each finished segment goes out as a PUT request, then
 * a playlist naming the last few segments follows on the same kept-alive connection. The free
 * functions derive the request targets from the upload URL, build request heads and playlists, and
 * parse responses from a growing byte buffer without doing I/O. The publisher is opened once and
 * then fed segments; after a send has dropped the connection, connect_transport() must succeed
 * before the next one. A recursive mutex is held through whole uploads, so the socket and the
 * status text have small locks of their own, which let interrupt() and get_status() work while an
 * upload blocks.
 */
#include "hls_publish.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base64.h"
#include "config.h"
#include "config_keys.h"
#include "current_dir.h"
#include "hls_splitter.h"
#include "log.h"
#include "redact.h"
#include "separate_url.h"
#include "sock5_helper.h"
#include "ssxxx_comm_sys.h"

namespace {

// Applies to a single blocking socket call, whereas the millisecond limits below are checked by
// the loops around the TLS calls.
constexpr int io_timeout_s = 10;
constexpr uint64_t handshake_limit_ms = 12000;
// Measured from the last bytes accepted, so a slow upload that keeps moving is not cut off.
constexpr uint64_t write_stall_limit_ms = 10000;
// Measured from the start of the drain, so a server that trickles bytes cannot prolong it.
constexpr uint64_t drain_limit_ms = 12000;
constexpr uint64_t max_request_bytes = 2147483648ULL;

// The size test comes first because the subtraction would wrap when the tail is longer than the
// string.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The cast to unsigned char matters: tolower() is undefined for negative values, which a plain
// char above 127 can have.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Also strips the '\r' that stays on a line when the caller splits at '\n' only. Text made up of
// blanks gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// False for an empty string and for signs, so "+5" and "-1" are refused before decimal() sees
// them.
bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// Decimal value, saturating far above any limit instead of wrapping.
uint64_t decimal(const std::string& s) {
    // The caller must have checked the text with all_digits(), since no character is tested here.
    // Leaving the loop at 2^40 keeps the next multiplication far from 64-bit overflow and lets
    // callers add an offset to the result.
    uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > (1ULL << 40)) return 1ULL << 40;
    }
    return v;
}

// A request head as it may be logged: the target's query masked.
std::string head_for_log(const std::string& target, const hls_upload_target& u, uint64_t length, const char* type) {
    // Built by the same function as the real head, so the log shows what is sent, except that the
    // query is masked and the login is replaced by a fixed text.
    return hls_put_head(redact_url(target), u.server, u.port, length, type,
                        u.authorization.empty() ? std::string() : std::string("Basic ***"));
}

// The error is a suffix for the public status and starts with a space, so "segment" plus "
// invalid_chunk" reads as two words; the message goes to the log. Fields already set, such as the
// status code, stay as they are.
http_read_result fail(http_response& r, const char* error, const std::string& message) {
    r.error = error;
    r.message = message;
    return HTTP_READ_FAILED;
}

// The chunked body from `pos`: the bytes of the whole body consumed, or MORE/FAILED.
http_read_result read_chunked(const std::string& b, size_t pos, http_response& r) {
    // No position is kept between calls: after MORE the caller appends bytes and the body is
    // parsed again from its first chunk.
    for (;;) {
        size_t le = b.find('\n', pos);
        if (le == std::string::npos) return HTTP_READ_MORE;
        std::string line = b.substr(pos, le - pos);
        // Chunk extensions after ';' are dropped, so "1a;name=x" is read as 1a, which is 26 bytes.
        size_t semi = line.find(';');
        if (semi != std::string::npos) line.erase(semi);
        line = trim(line);
        if (line.empty()) return fail(r, " invalid_chunk", "empty chunk size line");
        // This check is needed because strtoull() would accept a sign or a "0x" prefix and stop
        // quietly at the first bad character.
        if (line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(r, " invalid_chunk", "invalid chunk size: " + line);
        size_t data = le + 1;
        // Sizes beyond 64 bits read as the largest value (too large anyway).
        size_t digits = line.size() - std::min(line.find_first_not_of('0'), line.size());
        // Leading zeros do not count as digits: "0010" has two and gives 16. For "000" the search
        // finds nothing, the minimum turns that into the line length, and the digit count is 0,
        // which still parses as size 0.
        unsigned long long size = digits > 16 ? ~0ULL : strtoull(line.c_str(), nullptr, 16);
        // Written as a subtraction so that a huge size cannot wrap; the first test ensures that
        // limit minus data is not negative. Past this point the addition of data and size stays
        // within the limit.
        if (data > hls_response_limit || size > hls_response_limit - data)
            return fail(r, " response_too_large", "chunk too large: " + std::to_string(size));
        // A zero-size chunk ends the body, but the trailer must be consumed too, or its bytes
        // would be taken for the start of the next response.
        if (size == 0) {
            // Trailer lines up to an empty one.
            size_t p = data;
            for (;;) {
                size_t e = b.find('\n', p);
                if (e == std::string::npos) return HTTP_READ_MORE;
                std::string t = b.substr(p, e - p);
                p = e + 1;
                if (t.empty() || t == "\r") {
                    r.consumed = p;
                    return HTTP_READ_DONE;
                }
            }
        }
        size_t end = data + size;
        // One byte past the data is needed to tell a bare '\n' terminator from "\r\n"; the second
        // form then needs another byte.
        if (b.size() < end + 1) return HTTP_READ_MORE;
        if (b[end] == '\n') {
            pos = end + 1;
        } else if (b[end] == '\r') {
            if (b.size() < end + 2) return HTTP_READ_MORE;
            if (b[end + 1] != '\n') return fail(r, " invalid_chunk", "missing chunk terminator");
            pos = end + 2;
        } else {
            return fail(r, " invalid_chunk", "missing chunk terminator");
        }
    }
}

} // namespace

// --- pure pieces ---

const char* parse_hls_upload_url(const std::string& url, hls_upload_target& out) {
    // Resetting first means that nothing from an earlier URL survives, but after a failure the
    // output may be partly filled and must not be used.
    out = hls_upload_target();
    // The target is copied unescaped into the request line, so a space or line break would change
    // the request itself. open() looks for the word "character" in this fault text to keep such a
    // URL out of the log.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return "invalid character in url";
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return "invalid https url";
    size_t slash = url.find('/', scheme.size());
    if (slash == std::string::npos || slash == scheme.size()) return "invalid https url path";
    std::string host = url.substr(scheme.size(), slash - scheme.size());
    // User information goes as the login of every request, never to the
    // name lookup, the certificate check or the Host header.
    const size_t at = host.rfind('@');
    // The search for the last '@' lets a password contain one unescaped. The login is
    // percent-decoded before encoding, because Basic authentication carries the plain characters.
    if (at != std::string::npos) {
        const std::string login = percent_decode(host.substr(0, at));
        // Base64 turns 3 bytes into 4, and the extra 8 leave room for rounding and padding: a
        // login of 10 bytes needs 16 characters and gets 21. The length goes in as the capacity
        // and is read back as the encoded size.
        std::vector<char> encoded(login.size() * 4 / 3 + 8);
        int length = (int)encoded.size();
        if (base64_encode(reinterpret_cast<const unsigned char*>(login.data()), (int)login.size(), encoded.data(),
                          &length) != 0)
            return "invalid user information in url";
        out.authorization = "Basic " + std::string(encoded.data(), (size_t)length);
        host.erase(0, at + 1);
        if (host.empty()) return "invalid https url path";
    }
    out.port = 443;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        std::string p = host.substr(colon + 1);
        // Five digits are the most a port can have; the range test then refuses 0 and values such
        // as 70000. A trailing colon without digits fails as well.
        if (!all_digits(p) || p.size() > 5 || decimal(p) < 1 || decimal(p) > 65535) return "invalid port in url";
        if (colon == 0) return "empty host before port in url";
        out.port = static_cast<int>(decimal(p));
        host.erase(colon);
    }
    out.server = host;
    out.target = url.substr(slash);
    // Without a '?' the position is npos, which makes the path the whole target and the query
    // empty.
    size_t q = out.target.find('?');
    std::string path = out.target.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : out.target.substr(q);
    // Tested before the path, so a query ending in "file=" wins whatever the path looks like. The
    // name is appended to the query: "/up?id=a&file=" gives "/up?id=a&file=index.m3u8" for the
    // playlist and "/up?id=a&file=index4.ts" for segment 4.
    if (ends_with(query, "file=")) {
        out.playlist_target = out.target + "index.m3u8";
        out.segment_target_prefix = out.target + "index";
        out.segment_name = "index";
        out.segment_target_suffix.clear();
    } else if (ends_with(path, ".m3u8")) {
        // The 5 is the length of ".m3u8". For "/live/ch1.m3u8?k=v" the path has 14 characters and
        // the last slash is at 5, which leaves 3 for "ch1"; segment 7 then goes to
        // "/live/ch17.ts?k=v" while the playlist lists it as "ch17.ts".
        size_t last = path.rfind('/');
        std::string base = path.substr(last + 1, path.size() - last - 1 - 5);
        if (base.empty()) return "invalid playlist filename in url";
        out.playlist_target = out.target;
        out.segment_target_prefix = path.substr(0, last + 1) + base;
        out.segment_name = base;
        out.segment_target_suffix = query;
    } else {
        // Any other path is taken as a directory, with or without its final slash: "/live?k=v"
        // puts the playlist at "/live/index.m3u8?k=v".
        std::string dir = ends_with(path, "/") ? path : path + "/";
        out.playlist_target = dir + "index.m3u8" + query;
        out.segment_target_prefix = dir + "index";
        out.segment_name = "index";
        out.segment_target_suffix = query;
    }
    return nullptr;
}

// The head ends with its blank line, and exactly `length` body bytes must follow, or the server
// would misread the next request on the connection. The port is written into Host even when it is
// 443. Response bodies are skipped without being decoded, so the encodings offered here need no
// decoder.
std::string hls_put_head(const std::string& target, const std::string& server, int port, uint64_t length,
                         const char* content_type, const std::string& authorization) {
    return "PUT " + target + " HTTP/1.1\r\nHost: " + server + ":" + std::to_string(port) +
           (authorization.empty() ? std::string() : "\r\nAuthorization: " + authorization) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Type: " + content_type +
           "\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: keep-alive\r\nUser-Agent: "
           "Tarvo/2.02\r\n\r\n";
}

// A missing duration or time base gives "0.000" instead of a division by zero. With a time base of
// 1000000, a duration of 5005000 gives "5.005".
std::string hls_segment_duration(const axis::shared_buffer& segment) {
    int base = platform_av_time_base();
    char text[32];
    snprintf(text, sizeof text, "%.3f", segment.meta[3] > 0 && base > 0 ? double(segment.meta[3]) / base : 0.0);
    return text;
}

// The result is at least `base` and at least the rounded duration of each segment in the window;
// segments without a duration are passed over.
unsigned hls_target_duration(unsigned base, const std::list<axis::shared_buffer>& window) {
    int tb = platform_av_time_base();
    unsigned td = base;
    for (const auto& s : window) {
        if (s.meta[3] <= 0 || tb <= 0) continue;
        // Adding half a unit rounds to the nearest second: with a time base of 1000000, 5400000
        // gives 5 and 5500000 gives 6. The widening to 64 bits comes before the addition, so a
        // long duration does not overflow there.
        unsigned rounded = static_cast<unsigned>((static_cast<int64_t>(s.meta[3]) + tb / 2) / tb);
        td = std::max(td, rounded);
    }
    return td;
}

std::string hls_playlist(const std::list<axis::shared_buffer>& window, uint32_t sequence, unsigned target_duration,
                         const std::string& segment_name, uint32_t discontinuities) {
    // The sequence is the number after the newest segment, so three segments with sequence 8 are
    // numbered 5, 6 and 7. The window must therefore hold consecutive segments. A sequence smaller
    // than the window gives 0 instead of wrapping.
    uint32_t first = sequence >= window.size() ? sequence - static_cast<uint32_t>(window.size()) : 0;
    std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    if (discontinuities > 0) body += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuities) + "\n";
    body += "#EXT-X-TARGETDURATION:" + std::to_string(target_duration) + "\n";
    uint32_t n = first;
    for (const auto& s : window) {
        // The tag applies to the segment that follows it, so it has to come before that segment's
        // EXTINF line.
        if (s.meta[4] == 1) body += "#EXT-X-DISCONTINUITY\n";
        body += "#EXTINF:" + hls_segment_duration(s) + ",\n";
        // Names are relative to the playlist and carry no query; the number must match the one
        // send_segment() put into the upload target.
        body += segment_name + std::to_string(n++) + ".ts\n";
    }
    return body;
}

// Stateless: each call parses the buffer from its start and resets the result. MORE asks for more
// bytes, and DONE sets how many to remove. The buffer itself is left unchanged.
http_read_result read_http_response(const std::string& b, http_response& r) {
    r = http_response();
    size_t start = 0;
    for (;;) {
        // The earliest blank line ends the head.
        size_t crlf = b.find("\r\n\r\n", start);
        // Bare line feeds are accepted as well. A search that finds nothing returns npos, the
        // largest value, so the minimum picks whichever blank line exists.
        size_t lf = b.find("\n\n", start);
        size_t end = std::min(crlf, lf);
        size_t term = end == crlf ? 4 : 2;
        if (end == std::string::npos) {
            // Counted from `start`, so the limit applies to each head and not to interim responses
            // before it. It also stops a head that never ends from being buffered up to the larger
            // response limit.
            if (b.size() - start > hls_head_limit) return fail(r, " header_too_large", "header too large");
            return HTTP_READ_MORE;
        }
        if (end - start > hls_head_limit) return fail(r, " header_too_large", "header too large");
        std::string head = b.substr(start, end - start);
        r.head = head;
        // Status line: "HTTP/1.1 201 Created".
        size_t le = head.find('\n');
        if (le == std::string::npos) return fail(r, " invalid_response", "invalid http status");
        std::string line = head.substr(0, le);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t sp = line.find(' ');
        if (sp == std::string::npos) return fail(r, " invalid_response", "invalid http status");
        // For "HTTP/1.1 201 Created" this is 9, which gives code 201 and the text "201 Created".
        // The length test ensures that three characters exist before they are read.
        size_t at = line.find_first_not_of(' ', sp);
        if (at == std::string::npos || at + 3 > line.size() || !isdigit(static_cast<unsigned char>(line[at])) ||
            !isdigit(static_cast<unsigned char>(line[at + 1])) || !isdigit(static_cast<unsigned char>(line[at + 2])))
            return fail(r, " invalid_response", "invalid http status");
        int code = (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
        // Shown on the web pages: bounded, without control characters.
        std::string text = printable(line.substr(at), 256);
        // Header lines.
        bool chunked = false, close = false, has_length = false;
        uint64_t length = 0;
        size_t pos = le + 1;
        while (pos < head.size()) {
            size_t e = head.find('\n', pos);
            if (e == std::string::npos) e = head.size();
            std::string h = head.substr(pos, e - pos);
            pos = e + 1;
            size_t colon = h.find(':');
            // A line without a colon is ignored rather than treated as an error.
            if (colon == std::string::npos) continue;
            std::string name = lower(trim(h.substr(0, colon)));
            std::string value = trim(h.substr(colon + 1));
            if (name == "content-length") {
                if (!all_digits(value)) return fail(r, " invalid_response", "invalid Content-Length: " + value);
                length = decimal(value);
                has_length = true;
            } else if (name == "transfer-encoding") {
                if (lower(value).find("chunked") != std::string::npos) chunked = true;
            } else if (name == "connection") {
                if (lower(value).find("close") != std::string::npos) close = true;
            }
        }
        size_t body = end + term;
        // Interim responses such as 100 Continue have no body and come before the real one, so
        // parsing goes on behind them. 101 is left out because it would end HTTP on the
        // connection; it fails below as an unexpected status.
        if (code >= 100 && code <= 199 && code != 101) {
            start = body;
            continue;
        }
        // Set before the status is judged, so that a refusal such as "403 Forbidden" still reaches
        // the caller. That failure has an empty error for the same reason: a suffix would make
        // read_http_status() overwrite the server's own text.
        r.code = code;
        r.status_text = text;
        r.close = close;
        if (code < 200 || code > 299) return fail(r, "", "unexpected status: " + text);
        // A 204 has no body whatever its headers say, so this must come before the framing checks.
        if (code == 204 || code == 304) {
            r.consumed = body;
            return HTTP_READ_DONE;
        }
        // Chunked framing takes precedence over Content-Length, as HTTP requires when both are
        // present.
        if (chunked) return read_chunked(b, body, r);
        if (has_length) {
            // Counted from the start of the buffer, interim heads included, because that is what
            // gets erased. decimal() caps the length at 2^40, so the sum cannot wrap.
            uint64_t need = body + length;
            if (need > hls_response_limit)
                return fail(r, " response_too_large",
                            "requires too much buffered data: " +
                                std::to_string(static_cast<unsigned long long>(need)));
            if (b.size() < need) return HTTP_READ_MORE;
            r.consumed = static_cast<size_t>(need);
            return HTTP_READ_DONE;
        }
        // With neither length nor chunks, the body runs until the connection ends. Only the head
        // is consumed here; the caller has to drain the rest.
        if (close) {
            r.until_close = true;
            r.consumed = body;
            return HTTP_READ_DONE;
        }
        return fail(r, " invalid_response", "missing body framing");
    }
}

// --- the publisher ---

https_publisher::~https_publisher() { close(); }

// Uses only the status lock, so it can be called with or without the main mutex held.
void https_publisher::set_status(const std::string& text) {
    std::lock_guard<std::mutex> g(status_lock);
    status = text;
}

std::string https_publisher::get_status() const {
    std::lock_guard<std::mutex> g(status_lock);
    return status;
}

bool https_publisher::is_opened() {
    std::lock_guard<std::recursive_mutex> g(mutex);
    return sock >= 0 && tls != nullptr;
}

// Sole place where the registered socket is replaced or closed; passing -1 closes it. Registering
// the same descriptor again leaves it open, which connect_attempt() relies on when it registers
// once before connecting and once after.
void https_publisher::set_socket(int fd) {
    std::lock_guard<std::mutex> g(sock_lock);
    if (sock >= 0 && sock != fd) ::close(sock);
    sock = fd;
    // A stop that came while no socket was registered still ends this one.
    if (interrupted && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The interrupted state lasts until this call; until then every connection attempt ends at once
// with -3.
void https_publisher::resume() {
    std::lock_guard<std::mutex> g(sock_lock);
    interrupted = false;
}

// Does not take the main mutex, since an upload may hold it for as long as it blocks. The sockets
// are shut down but not closed: blocked calls return, while the descriptor number stays reserved
// until its owner closes it.
void https_publisher::interrupt() {
    std::lock_guard<std::mutex> g(sock_lock);
    interrupted = true;
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
    if (proxy_sock >= 0) ::shutdown(proxy_sock, SHUT_RDWR);
}

void https_publisher::log_tls_failure(const char* what, tls_conn* conn) {
    char text[256];
    tls_error_string(conn, text, sizeof(text));
    LOGE("%s server=%s tls_err=%#x %s", what, url.server.c_str(), static_cast<unsigned>(abs(tls_last_error(conn))),
         text[0] ? text : "no detail");
}

// Returns 1 when a connection exists already, -1 for a bad URL, and otherwise the result of
// connect_attempt(). The URL and channel are kept when connecting fails, so connect_transport()
// can try again without a new open().
int https_publisher::open(int ch, const char* u) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (sock >= 0 || tls != nullptr) return 1;
    std::string text = u ? u : "";
    hls_upload_target t;
    const char* fault = parse_hls_upload_url(text, t);
    if (fault != nullptr) {
        // A URL with control characters is not shown at all.
        std::string shown = strstr(fault, "character") ? std::string("(not shown)") : redact_url(text);
        LOGE("hls_publish: %s: %s", fault, shown.c_str());
        set_status("invalid_url");
        return -1;
    }
    url = t;
    channel = ch;
    set_status("connecting");
    LOGI("url=%s", redact_url(text).c_str());
    LOGI("server=%s", url.server.c_str());
    LOGI("port=%d", url.port);
    LOGI("target=%s", redact_url(url.target).c_str());
    LOGI("playlist_target=%s", redact_url(url.playlist_target).c_str());
    LOGI("segment_target_prefix=%s", redact_url(url.segment_target_prefix).c_str());
    LOGI("segment_target_suffix=%s", redact_url(url.segment_target_suffix).c_str());
    int r = connect_attempt();
    if (r == 0) LOGI("https_publisher open(%d) success", channel);
    return r;
}

// Reconnects with the URL from open(). The window and sequence are untouched, so the numbering
// carries on.
int https_publisher::connect_transport() {
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (sock >= 0 && tls != nullptr) return 0;
    return connect_attempt();
}

// The caller holds the main mutex. Returns 0 with a finished TLS session, -3 when no TCP
// connection came about and -4 when TLS failed; after a failure no socket stays registered.
int https_publisher::connect_attempt() {
    int fd = -1;
    bool ok = false;
    bool stopping;
    {
        std::lock_guard<std::mutex> g(sock_lock);
        stopping = interrupted;
    }
    if (stopping) { // not even a name lookup
        set_status("connect_error");
        return -3;
    }
    if (g_sys.socks5_proxy_enable) {
        std::string user = g_sys.socks5_proxy_user.get();
        std::string pass = g_sys.socks5_proxy_pass.get();
        // User and password must be both set or both empty. A half-filled login fails the attempt
        // rather than going to the proxy without authentication.
        if (user.empty() != pass.empty()) {
            LOGE("hls_publish(%d) socks5 auth config invalid", channel);
        } else {
            socks5_helper h;
            h.io_timeout = io_timeout_s;
            h.proxy_host = g_sys.socks5_proxy_host.get();
            // A port of 0 counts as not set and becomes 1080, the standard SOCKS port.
            h.proxy_port = g_sys.socks5_proxy_port ? static_cast<int>(g_sys.socks5_proxy_port) : 1080;
            h.user = user;
            h.password = pass;
            // interrupt() reaches the proxy exchange too.
            h.on_socket = [this](int fd) {
                // Taking the same lock as interrupt() leaves no gap: either interrupt() finds this
                // descriptor, or this callback finds the flag already set.
                std::lock_guard<std::mutex> g(sock_lock);
                proxy_sock = fd;
                if (interrupted && fd >= 0) ::shutdown(fd, SHUT_RDWR);
            };
            LOGI("hls_publish(%d) connect via socks5 %s:%u", channel, h.proxy_host.c_str(),
                 static_cast<unsigned>(h.proxy_port));
            // Each step needs the one before it, and the first failure leaves fd at -1. The server
            // name goes to the proxy unresolved.
            if (h.connect_to_proxy_timeout(5) && h.socks5_auth() && h.connect_target(url.server, url.port))
                fd = h.release_socket();
            if (fd < 0)
                LOGE("hls_publish(%d) socks5 release_socket failed", channel);
            else
                ok = true;
        }
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        // Restricts the lookup to IPv4, which makes the copy into a sockaddr_in below valid. Only
        // the first address returned is tried.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo(url.server.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            LOGE("gethostbyname(%s) error!", url.server.c_str());
        } else {
            struct sockaddr_in addr;
            memcpy(&addr, res->ai_addr, sizeof(addr));
            addr.sin_port = htons(static_cast<uint16_t>(url.port));
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                LOGE("create socket error!");
            } else {
                set_socket(fd); // interrupt() can end the connect too
                // The send time-out also bounds the connect.
                struct timeval tv = {io_timeout_s, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
                    LOGE("connect server error!");
                else
                    ok = true;
            }
        }
        if (res) freeaddrinfo(res);
    }
    if (ok) {
        struct timeval tv = {io_timeout_s, 0};
        int on = 1, idle = 60, interval = 15, probes = 3;
        // Repeated here because a socket from the proxy path has not been through the direct
        // branch. With these keepalive values a silent idle peer is noticed after about 60 + 3 *
        // 15 = 105 seconds.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    }
    if (fd >= 0) set_socket(fd);
    if (!ok) {
        // Closes the descriptor if the direct path had already registered it before its connect
        // failed.
        set_socket(-1);
        set_status("connect_error");
        return -3;
    }

    // Paired with one tls_global_cleanup(): in the failure branch below, or in
    // disconnect_transport() once the session is in use.
    tls_global_init();
    tls_clear_error();
    // The name is checked against the certificate; an address literal
    // against the certificate's IP addresses.
    tls_conn* c = tls_client_conn_new(fd, url.server.c_str());
    bool done = false;
    if (c == nullptr) {
        log_tls_failure("tls_client_conn_new failed!", nullptr);
    } else {
        uint64_t t0 = monotonic_millisecond();
        for (;;) {
            tls_result r = tls_handshake(c);
            if (r == TLS_OK) {
                done = true;
                break;
            }
            if (r != TLS_WANT_READ && r != TLS_WANT_WRITE) {
                char what[64];
                snprintf(what, sizeof(what), "tls_handshake failed! (result=%d)", static_cast<int>(r));
                log_tls_failure(what, c);
                break;
            }
            // Checked only between calls, so the time a single handshake call spends blocked comes
            // on top of the limit.
            if (monotonic_millisecond() - t0 >= handshake_limit_ms) {
                LOGE("tls_handshake timeout! server=%s", url.server.c_str());
                break;
            }
            usleep(1000);
        }
    }
    if (!done) {
        // The session is freed before its socket is closed, so it does not outlive the descriptor
        // it works on.
        tls_free(c);
        tls_global_cleanup();
        LOGE("tls_init error!");
        set_status("tls_error");
        set_socket(-1);
        return -4;
    }
    // Stored only after the handshake, so a non-null session means one that can carry requests.
    tls = c;
    close_requested = false;
    return 0;
}

// Drops the connection but keeps the URL, window and sequence, so an upload can continue over a
// new one.
void https_publisher::disconnect_transport() {
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (tls != nullptr) {
        // The goodbye must not wait long on a server that stopped reading.
        struct timeval tv = {1, 0};
        // Replaces the 10-second send time-out with 1 second; the socket is closed right after, so
        // nothing has to be restored.
        if (sock >= 0) setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        tls_shutdown(tls);
        tls_free(tls);
        tls = nullptr;
        tls_global_cleanup();
    }
    set_socket(-1);
    // Bytes left from this connection would otherwise be parsed as the answer to the first request
    // on the next.
    response.clear();
    close_requested = false;
}

// Ends the upload as a whole: the next open() numbers its segments from 0 with an empty window.
void https_publisher::close() {
    std::lock_guard<std::recursive_mutex> g(mutex);
    // An object that was never opened, or is closed already, returns here with its status
    // unchanged, so "invalid_url" from a failed open() stays readable.
    if (channel == -1 && url.server.empty() && url.target.empty() && window.empty() && sequence == 0 && sock < 0 &&
        tls == nullptr)
        return;
    LOGI("https_publisher close(%d)", channel);
    disconnect_transport();
    {
        std::lock_guard<std::mutex> s(status_lock);
        int code = status.size() >= 3 && isdigit(static_cast<unsigned char>(status[0])) &&
                           isdigit(static_cast<unsigned char>(status[1])) &&
                           isdigit(static_cast<unsigned char>(status[2]))
                       ? std::atoi(status.substr(0, 3).c_str())
                       : 0;
        // Only harmless states are replaced: "201 Created" becomes "disconnected", while "403
        // Forbidden" or "tls_error" stays as the reason the upload ended.
        if (status.empty() || status == "connecting" || status == "disconnected" || (code >= 200 && code <= 399))
            status = "disconnected";
    }
    channel = -1;
    url = hls_upload_target();
    url.port = 0;
    response.clear();
    sequence = 0;
    error_count = 0;
    window.clear();
    target = 0;
    discontinuities = 0;
}

// Returns the full length or -1, never a partial count. After a failure part of the request may be
// out, so the connection cannot carry another one.
int64_t https_publisher::send(const uint8_t* data, size_t len) {
    size_t done = 0;
    uint64_t last = monotonic_millisecond();
    while (done < len) {
        // tls_write() takes an int length, so data is offered in pieces of at most 1 MiB; a
        // segment of 3 MiB needs at least three calls.
        int part = static_cast<int>(std::min<size_t>(len - done, 1 << 20));
        int n = 0;
        tls_result r = tls_write(tls, data + done, part, &n);
        if (r == TLS_OK) {
            if (n <= 0) {
                // Success with no bytes written would otherwise loop forever, since each pass
                // would also restart the stall timer.
                LOGE("tls_write returned no progress");
                return -1;
            }
            done += static_cast<size_t>(n);
            last = monotonic_millisecond();
            continue;
        }
        if (r == TLS_WANT_READ || r == TLS_WANT_WRITE) {
            // `done` has not moved, so the retry offers the same bytes at the same address again,
            // as TLS libraries commonly require.
            if (monotonic_millisecond() - last >= write_stall_limit_ms) {
                LOGE("tls_write timeout waiting for %s", r == TLS_WANT_READ ? "read" : "write");
                return -1;
            }
            usleep(1000);
            continue;
        }
        char text[256];
        tls_error_string(tls, text, sizeof(text));
        const char* detail = text[0] ? text : "no detail";
        if (r == TLS_NET_ERROR)
            LOGE("TLS_RESULT_IO_ERROR: %s", detail);
        else if (r == TLS_ERROR)
            LOGE("TLS_RESULT_TLS_ERROR: %s", detail);
        else if (r == TLS_CLOSED)
            LOGE("TLS_RESULT_PEER_CLOSED");
        else
            LOGE("Unknown TLS Result: %d (%s)", static_cast<int>(r), detail);
        return -1;
    }
    return static_cast<int64_t>(len);
}

// A single attempt: "want read", which a receive time-out can cause, counts as a failure just like
// a closed connection.
int https_publisher::read(uint8_t* buffer, int len) {
    int n = 0;
    if (tls == nullptr || tls_read(tls, buffer, len, &n) != TLS_OK || n <= 0) return -1;
    return n;
}

// Appends one read to the response buffer. False means that the status is already set and the
// caller should just give up.
bool https_publisher::recv_http_data(const std::string& label) {
    uint8_t buf[4096];
    int n = read(buf, sizeof(buf));
    if (n <= 0) {
        set_status(label + " read_error");
        LOGE("%s response(%d) read failed", label.c_str(), channel);
        return false;
    }
    response.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    if (response.size() > hls_response_limit) {
        set_status(label + " response_too_large");
        LOGE("%s response(%d) exceeded buffer limit: %zu", label.c_str(), channel, response.size());
        return false;
    }
    return true;
}

// Reads the rest of a body that only the end of the connection delimits. The bytes are collected
// to enforce the size limit, and the caller then discards them.
bool https_publisher::consume_http_body_until_close(const std::string& label) {
    uint64_t t0 = monotonic_millisecond();
    uint8_t buf[4096];
    for (;;) {
        if (monotonic_millisecond() - t0 >= drain_limit_ms) {
            set_status(label + " read_timeout");
            LOGE("%s response(%d) timed out waiting for connection close", label.c_str(), channel);
            return false;
        }
        int n = 0;
        tls_result r = tls_read(tls, buf, sizeof(buf), &n);
        if (r == TLS_OK) {
            response.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            if (response.size() > hls_response_limit) {
                set_status(label + " response_too_large");
                LOGE("%s response(%d) exceeded buffer limit while draining close-delimited body: %zu", label.c_str(),
                     channel, response.size());
                return false;
            }
            continue;
        }
        if (r == TLS_CLOSED) return true;
        if (r == TLS_WANT_READ || r == TLS_WANT_WRITE) {
            usleep(1000);
            continue;
        }
        char text[256];
        tls_error_string(tls, text, sizeof(text));
        std::string t = text;
        // Many servers close the TCP connection without a TLS close notification. For a body that
        // ends with the connection this is a normal end, so these errors, and one without text,
        // count as success.
        if (r == TLS_NET_ERROR &&
            (t.empty() || t.find("peer closed") != std::string::npos || t.find("close notify") != std::string::npos ||
             t.find("syscall error") != std::string::npos)) {
            LOGI("%s response(%d) treat io eof as connection close: %s", label.c_str(), channel, text);
            return true;
        }
        set_status(label + " read_error");
        LOGE("%s response(%d) read failed while draining close-delimited body: %s", label.c_str(), channel,
             t.empty() ? "no detail" : text);
        return false;
    }
}

// Reads exactly one response: 0 for a complete 2xx answer, -1 otherwise. On success
// close_requested tells the caller whether the connection must be given up before another request.
int https_publisher::read_http_status(const std::string& label) {
    close_requested = false;
    for (;;) {
        http_response r;
        http_read_result res = read_http_response(response, r);
        if (res == HTTP_READ_MORE) {
            if (!recv_http_data(label)) return -1;
            continue;
        }
        if (!r.head.empty()) LOGD("%s response header(%d):%s", label.c_str(), channel, r.head.c_str());
        // The code is non-zero once a final status line has been parsed, so the server's text is
        // shown even when the body framing then fails and a more specific error replaces it.
        if (r.code != 0) set_status(r.status_text);
        if (res == HTTP_READ_FAILED) {
            if (!r.error.empty()) set_status(label + r.error);
            LOGE("%s response(%d) %s", label.c_str(), channel, r.message.c_str());
            return -1;
        }
        // Only this response is removed; bytes that arrived behind it stay for the next call.
        response.erase(0, r.consumed);
        if (r.until_close) {
            if (!consume_http_body_until_close(label)) return -1;
            response.clear();
            close_requested = true;
            return 0;
        }
        close_requested = r.close;
        return 0;
    }
}

int https_publisher::send_segment(axis::shared_buffer& segment, uint32_t number) {
    // With prefix "/live/index", number 12 and suffix "?k=v" this gives "/live/index12.ts?k=v".
    std::string target = url.segment_target_prefix + std::to_string(number) + ".ts" + url.segment_target_suffix;
    const char* type = "application/octet-stream";
    std::string head = hls_put_head(target, url.server, url.port, segment.length(), type, url.authorization);
    LOGD("send segment(%d):%s", channel, head_for_log(target, url, segment.length(), type).c_str());
    uint64_t total = head.size() + segment.length();
    // Checked before anything is written, so the connection stays usable after this refusal and
    // error_count does not rise.
    if (total >= max_request_bytes) {
        set_status("segment too_large");
        LOGE("send segment(%d) too large: %zu", channel, static_cast<size_t>(total));
        return -1;
    }
    // A head that does not fit its buffer would go out cut.
    bool fits = head.size() < hls_head_limit;
    if (!fits) LOGE("send segment(%d) head too large: %zu", channel, head.size());
    if (!fits || send(reinterpret_cast<const uint8_t*>(head.data()), head.size()) < 0 ||
        send(segment.data(), segment.length()) < 0) {
        // Counts failed sends only; a refusal by the server shows in the status and leaves the
        // counter alone.
        ++error_count;
        set_status("segment send_error");
        LOGE("send segment(%d) error, alldata=%zu, error_cnt=%d", channel, static_cast<size_t>(total), error_count);
        return -1;
    }
    return read_http_status("segment");
}

// Must run after the window and sequence have been updated, because the first media sequence
// number is worked out from both.
int https_publisher::send_playlist() {
    std::string body = hls_playlist(window, sequence, target, url.segment_name, discontinuities);
    const char* type = "text/plain";
    std::string request =
        hls_put_head(url.playlist_target, url.server, url.port, body.size(), type, url.authorization) + body;
    LOGD("send list(%d):%s%s", channel, head_for_log(url.playlist_target, url, body.size(), type).c_str(),
         body.c_str());
    // The limit covers head and body together here, as the playlist goes out in the same write as
    // its head.
    bool fits = request.size() < hls_head_limit;
    if (!fits) LOGE("send list(%d) too large: %zu", channel, request.size());
    if (!fits || send(reinterpret_cast<const uint8_t*>(request.data()), request.size()) < 0) {
        ++error_count;
        set_status("list send_error");
        LOGE("send list(%d) error count(%d)", channel, error_count);
        return -1;
    }
    return read_http_status("list");
}

// Uploads the segment first and the playlist second, so a player is not sent to a segment the
// server lacks. If the segment fails, nothing is recorded and the next call uses the same number;
// if the playlist fails, the segment stays in the window and the next playlist lists it.
int https_publisher::send_hls_segment(axis::shared_buffer& segment) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    if (sock < 0 || tls == nullptr) return -1;
    uint32_t n = sequence;
    if (send_segment(segment, n) < 0) return -1;
    // The playlist still has to go out, so the connection is replaced at once. If that fails, the
    // window and sequence have not moved yet.
    if (close_requested) {
        LOGI("hls_publish(%d) reconnect after segment response requested connection close", channel);
        disconnect_transport();
        set_status("connecting");
        if (connect_attempt() != 0) return -1;
    }
    uint32_t limit = g_sys.hls_buffer_number;
    // Values outside 2 to 20 fall back to a window of three segments.
    if (limit < 2 || limit > 20) limit = 3;
    unsigned base = g_sys.hls_splitter_time;
    if (url.server.find(HLS_UPLOAD_HOST) != std::string::npos) ++base;
    // The first segment of the upload follows no break.
    axis::shared_buffer entry = segment;
    if (n == 0) entry.meta[4] = 0;
    // A trial copy of what the window would hold if the current playlist went on. It shows which
    // target the remaining segments need before the real window is changed.
    std::list<axis::shared_buffer> stay(window);
    while (stay.size() >= limit) stay.pop_front();
    stay.push_back(entry);
    const unsigned need = hls_target_duration(base, {entry});
    auto drop_front = [this] {
        // Once a segment marked with a break leaves the playlist, its tag is gone too; counting it
        // in the discontinuity sequence lets players keep their place.
        if (window.front().meta[4] == 1) ++discontinuities;
        window.pop_front();
    };
    // A new playlist starts with this segment alone. Numbering is not restarted: with n = 8 the
    // window holds one entry and sequence becomes 9, so the first number listed is 8.
    if (hls_begins_playlist(target, need, hls_target_duration(base, stay))) {
        while (!window.empty()) drop_front();
        target = need;
    }
    while (window.size() >= limit) drop_front();
    // With a limit of 3 and segments 5, 6 and 7 listed, adding 8 has dropped 5; sequence becomes 9
    // and the playlist starts at 9 - 3 = 6. Both values must change together, or the listed names
    // would no longer match the uploads.
    window.push_back(entry);
    sequence = n + 1;
    if (send_playlist() < 0) return -1;
    // Nothing is left to send, so there is no reconnect here. The next call returns -1 until
    // connect_transport() has succeeded.
    if (close_requested) {
        LOGI("hls_publish(%d) list response requested connection close", channel);
        disconnect_transport();
    }
    // Reached only when both uploads succeeded, so the counter holds the send failures since the
    // last complete round.
    error_count = 0;
    return 0;
}
