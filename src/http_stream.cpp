/*
 * Registers a handler per channel for each stream address and fans the encoder's output out to the
 * connections that asked for it. For an endless stream, a request queues the HTTP head and then
 * enters the connection in the channel's viewer table; the matching send function copies the ids
 * out under the table's lock and queues the bytes after releasing it. Playlists, HLS segments and
 * single pictures are answered complete from stored data and leave no viewer behind. A handler
 * that returns false leaves the path to the static files. Entries stay in the tables until
 * on_close erases them.
 */
#include "http_stream.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "frame_junction.h"
#include "log.h"
#include "muxer_par.h"

// The four stream heads carry no Content-Length because their bodies have no end known in advance:
// the client reads on until the connection closes.
const char* const k_http_ts_header =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Server: Box\r\n\r\n";
const char* const k_http_flv_header =
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Box\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n";
const char* const k_http_fmp4_header =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: video/mp4; charset=utf-8\r\n"
    "Keep-Alive: timeout=15, max=100\r\n\r\n";
// The boundary named here has to be the one that k_mjpeg_part_header writes after its two dashes,
// or clients cannot split the pictures.
const char* const k_http_mjpg_header =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Server: Box\r\nConnection: keep-alive\r\n\r\n";

namespace {

// The one %zu is filled by format_length. The callers allow 256 bytes, so the expanded text has to
// stay below that: if it were cut, the empty line that ends the headers would be lost and the body
// would be read as headers.
const char* const k_playlist_header =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\n"
    "Content-Type: application/vnd.apple.mpegurl\r\nCache-Control: no-cache, must-revalidate\r\n"
    "Pramga: no-cache\r\nConnection: keep-alive\r\n\r\n";
const char* const k_segment_header =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\nContent-Type: application/octet-stream\r\n"
    "Connection: keep-alive\r\n\r\n";
const char* const k_jpeg_header =
    "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
    "Server: Box\r\n\r\n";
const char* const k_mjpeg_part_header = "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n";

// Signed, so that packet offsets can be computed in the same type as the -1 that means "not
// found".
constexpr long ts_packet = 188;

// Expands a head with a single %zu. snprintf returns the length the whole text would need, not
// what it wrote, so a longer text is cut to limit - 1 characters, the last byte being the
// terminator. A formatting error gives an empty string.
std::string format_length(const char* format, size_t length, size_t limit) {
    std::vector<char> text(limit);
    int n = snprintf(text.data(), limit, format, length);
    if (n < 0) return std::string();
    return std::string(text.data(), static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1);
}

// The PID has 13 bits: the low five of the second byte, then the whole third byte. The upper three
// bits are flags and must be masked off: the bytes 0x41 0x00 give 0x100, not 0x4100.
int pid_of(const unsigned char* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// Takes the first byte of a NAL unit. For codec 96 the type is in the low five bits and 5 is an
// IDR slice (0x65 gives 5). Otherwise the byte is read as H.265, with six type bits above the
// lowest one: 19 and 20 are IDR, 21 is CRA (0x26 gives 19).
bool is_key_nal(int codec, unsigned char b) {
    if (codec == 96) return (b & 0x1F) == 5;
    int type = (b >> 1) & 0x3F;
    return type == 19 || type == 20 || type == 21;
}

// Has to pass before a channel is used as an index: the per-channel arrays are accessed without
// any further check.
bool valid_channel(int channel) { return channel >= 0 && channel < http_stream_channels; }

// An output switch of a channel's stream, as the settings pages store it.
bool output_on(int channel, uint32_t output_par::*output) {
    // Channels are numbered through the groups, four streams to each: channel 6 is group 1, stream
    // 2. The load is atomic because the switch can change while requests are being served.
    return __atomic_load_n(&(g_group[channel / 4].stream[channel % 4].*output), __ATOMIC_SEQ_CST) != 0;
}

// Pictures flow only while the stream encodes MJPEG and the page's switch is on.
bool pictures_on(int channel, uint32_t output_par::*page) {
    return running_video_codec(channel) == PT_MJPEG && output_on(channel, page);
}

// An empty text is refused as well, since parse_u64 would turn it into 0. parse_u64 itself relies
// on this check and subtracts '0' from whatever it gets.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal text to a number; false when it does not fit.
bool parse_u64(const std::string& s, uint64_t& out) {
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because the overflow would wrap silently. With v =
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; with 6 the
        // quotient is one smaller and the text is refused. `out` is then left as it was.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

} // namespace

// Looks for the first whole packet of `pid` on the 188-byte grid that starts at `data`; it does
// not search for a sync byte elsewhere. `from` and `to` are byte offsets, and a negative `to`
// means the end of the data.
long ts_find_pid_packet_offset(const unsigned char* data, unsigned long length, int pid, long from, long to) {
    if (!data || length < static_cast<unsigned long>(ts_packet)) return -1;
    long len = static_cast<long>(length);
    if (to < 0 || to > len) to = len;
    if (from < 0) from = 0;
    if (from >= to) return -1;
    // The range is widened to whole packets: `from` is rounded down and `to` up. From 200 to 380
    // the packets 1 and 2 are examined, at offsets 188 and 376. The loop also stops before a
    // packet that is cut off by the end of the data.
    long end_index = (to + ts_packet - 1) / ts_packet;
    for (long i = from / ts_packet; i < end_index && (i + 1) * ts_packet <= len; ++i) {
        const unsigned char* p = data + i * ts_packet;
        if (p[0] == 0x47 && pid_of(p) == pid) return i * ts_packet;
    }
    return -1;
}

// Finds where a decoder can start: the offset of the packet that begins the PES holding the first
// key frame NAL unit. When that PES began before `data`, the result is the packet in which the NAL
// unit was recognised, which ts_send tells apart by the packet's start flag. Codecs other than 96
// and 265 are not searched and give 0, so any position will do for them.
long ts_find_keyframe_offset(const unsigned char* data, unsigned long length, int pid, int codec) {
    if (!data || length < static_cast<unsigned long>(ts_packet)) return -1;
    if (codec != 96 && codec != 265) return 0;
    long pes_start = -1;
    // Room for the four bytes carried over and the largest payload of a packet, 188 - 4 = 184
    // bytes.
    unsigned char window[4 + 184];
    size_t kept = 0;
    for (unsigned long off = 0; off + ts_packet <= length; off += ts_packet) {
        const unsigned char* p = data + off;
        if (p[0] != 0x47 || pid_of(p) != pid) continue;
        // The adaptation field control: 1 is payload only, 3 is an adaptation field followed by
        // payload. The other two values carry no payload, so such a packet is skipped and the
        // carried bytes stay valid for the next one.
        int afc = (p[3] >> 4) & 3;
        const unsigned char* payload;
        size_t n;
        if (afc == 1) {
            payload = p + 4;
            n = 184;
        } else if (afc == 3) {
            // The length byte does not count itself, so the payload begins at 5 + l and has 183 -
            // l bytes: l = 7 leaves 176 bytes from offset 12. Above 182 nothing is left, and the
            // subtraction would wrap.
            unsigned l = p[4];
            if (l > 182) continue;
            payload = p + 5 + l;
            n = 183 - l;
        } else {
            continue;
        }
        // This flag marks the packet that begins a PES. It is noted before the payload is scanned,
        // so a key frame found in the very same packet reports this packet.
        if (p[1] & 0x40) pes_start = static_cast<long>(off);
        memcpy(window + kept, payload, n);
        size_t w = kept + n;
        // A start code may straddle two packets: the window keeps the last
        // four bytes of the previous one.
        for (size_t i = 0; i + 3 < w; ++i) {
            if (window[i] != 0 || window[i + 1] != 0) continue;
            // Accepts the three-byte and the four-byte start code. The byte after it must be in
            // the window too: when a packet ends in 00 00 00 01, those four bytes are carried over
            // and the type is read at index 4, the first byte of the next payload.
            size_t nal;
            if (window[i + 2] == 1) nal = i + 3;
            else if (window[i + 2] == 0 && i + 4 < w && window[i + 3] == 1) nal = i + 4;
            else continue;
            if (nal < w && is_key_nal(codec, window[nal])) return pes_start >= 0 ? pes_start : static_cast<long>(off);
        }
        kept = w < 4 ? w : 4;
        // The two ranges can overlap: after a one-byte payload the window holds five bytes, of
        // which four move down by one. That rules out memcpy.
        memmove(window, window + w - kept, kept);
    }
    return -1;
}

// Brings a stream address into the form of a request path, changing it in place: "live" becomes
// "/live". Empty text and "/" alone are refused, as they name no stream.
bool check_uri(std::string& path) {
    if (path.empty()) return false;
    if (path[0] == '/') return path.size() > 1;
    path.insert(path.begin(), '/');
    return true;
}

// Every channel gets its cache at once, so the HLS functions can use hls_[channel] without testing
// for null.
http_stream::http_stream(http_service& pages, tcp_service& service) : pages_(pages), service_(service) {
    for (int c = 0; c < http_stream_channels; ++c) hls_[c] = std::make_unique<hls_cache>(c);
}

// The addresses are read from the settings at the time of this call. The first registration of a
// path wins, so if two streams share an address, the lower channel gets it, and within a channel
// the format registered first. The handlers keep `this`, so the object has to outlive the page
// table's use of them.
void http_stream::add_page() {
    using handler = bool (http_stream::*)(int, unsigned, const std::string&, http_reply&);
    // Turns a member function and its channel into a page_handler. The connection id is narrowed
    // to unsigned, the key type of the viewer tables.
    auto bind = [this](int channel, handler h) -> page_handler {
        return [this, channel, h](const std::string& path, http_args, http_reply& reply, const std::string&,
                                  const std::string&, uint64_t id, int, const std::string&) {
            return (this->*h)(channel, static_cast<unsigned>(id), path, reply);
        };
    };
    for (int c = 0; c < http_stream_channels; ++c) {
        stream_par& st = g_group[c / 4].stream[c % 4];
        pages_.add_page(st.http_ts_uri.get(), bind(c, &http_stream::request_ts), page_role::viewer);
        pages_.add_page(st.http_jpg_uri.get(), bind(c, &http_stream::request_jpg), page_role::viewer);
        pages_.add_page(st.http_mjpg_uri.get(), bind(c, &http_stream::request_mjpg), page_role::viewer);
        pages_.add_page(st.http_hls_uri.get(), bind(c, &http_stream::request_hls), page_role::viewer);
        pages_.add_page(st.http_flv_uri.get(), bind(c, &http_stream::request_flv), page_role::viewer);
        pages_.add_page(st.http_private_uri.get(), bind(c, &http_stream::request_private), page_role::viewer);
        pages_.add_page(st.http_fmp4_uri.get(), bind(c, &http_stream::request_fmp4), page_role::viewer);
    }
    // An empty pattern would match every path and shadow the static files.
    std::string index = g_sys.http_index_hls_uri.get();
    if (!index.empty())
        pages_.add_pattern_page(index,
                            [this](const std::string& path, http_args, http_reply& reply, const std::string&,
                                   const std::string&, uint64_t id, int, const std::string&) {
                                return request_index_m3u8(static_cast<unsigned>(id), path, reply);
                            });
    // The pattern matches any path that contains ".ts", so request_mpg has to check the name
    // itself and return false for everything that is not a segment.
    pages_.add_pattern_page(".ts", [this](const std::string& path, http_args, http_reply& reply, const std::string&,
                                          const std::string&, uint64_t id, int, const std::string&) {
        return request_mpg(static_cast<unsigned>(id), path, reply);
    });
}

// Records what the connection is being used for. A channel of -1 stands for a request that belongs
// to no single channel, such as the index playlist; group and stream are then -1 too, since
// dividing would give group 0.
void http_stream::set_request_context(unsigned id, int channel, const char* kind, const std::string& path) {
    tcp_connection_context ctx;
    ctx.request = kind;
    ctx.uri = path;
    ctx.stream_id = channel;
    ctx.group = channel < 0 ? -1 : channel / 4;
    ctx.stream = channel < 0 ? -1 : channel % 4;
    service_.tcp_set_context(id, ctx);
}

// Answers a HEAD with the head alone. The live stream handlers call it before they enter the
// connection in a table, so a HEAD never becomes a viewer. On true the reply is already queued and
// the caller must return.
bool http_stream::head_only(unsigned id, const std::string& head, http_reply& reply) {
    if (!pages_.head_request(id)) return false;
    service_.tcp_send(id, head.data(), head.size());
    reply = {"octet", head};
    return true;
}

// ------------------------------------------------------------------ MPEG-TS

bool http_stream::request_ts(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel)) return false;
    if (!__atomic_load_n(&g_group[channel / 4].stream[channel % 4].http_ts_enable, __ATOMIC_SEQ_CST)) {
        log_info_c(__FILE__, "request_ts disabled:%d", channel);
        return false;
    }
    if (head_only(id, k_http_ts_header, reply)) return true;
    log_info_c(__FILE__, "request_ts:%d", channel);
    set_request_context(id, channel, "http-ts", path);
    live_viewer(id);
    // The header goes out before the viewer can be started by the producer.
    service_.tcp_send(id, k_http_ts_header, strlen(k_http_ts_header));
    {
        // The value is the viewer's state: 1 waits for a starting point, 0 receives everything.
        // emplace leaves an existing entry alone, so a repeated request on a running connection
        // does not send it back to waiting.
        auto& t = ts_viewers_[channel];
        std::lock_guard<std::mutex> g(t.lock);
        t.items.emplace(id, 1);
    }
    reply = {"octet", k_http_ts_header};
    return true;
}

// Running viewers get the data through the gathering buffer; waiting ones are started when the
// tables and a starting point are there. pat_, pmt_ and ts_gather_ are used without a lock, so the
// calls for one channel, ts_flush included, must not overlap.
void http_stream::ts_send(int channel, const unsigned char* data, unsigned long len) {
    if (!valid_channel(channel) || !data || len == 0) return;
    std::set<unsigned> running, waiting;
    {
        auto& t = ts_viewers_[channel];
        std::lock_guard<std::mutex> g(t.lock);
        for (const auto& e : t.items) (e.second == 0 ? running : waiting).insert(e.first);
    }
    if (!waiting.empty()) {
        stream_par& st = g_group[channel / 4].stream[channel % 4];
        // The two table packets are kept between calls, because PAT, PMT and key frame may arrive
        // in different pieces. They are collected only while somebody waits.
        axis::shared_buffer& pat = pat_[channel];
        axis::shared_buffer& pmt = pmt_[channel];
        long o = ts_find_pid_packet_offset(data, len, 0, 0, -1);
        if (o >= 0 && len - static_cast<unsigned long>(o) >= ts_packet) pat.assign(data + o, ts_packet);
        o = ts_find_pid_packet_offset(data, len, static_cast<int>(st.venc_ts_pmt_start_pid), 0, -1);
        if (o >= 0 && len - static_cast<unsigned long>(o) >= ts_packet) pmt.assign(data + o, ts_packet);
        bool ready = pat.length() == ts_packet && pmt.length() == ts_packet;
        long s = -1;
        if (!__atomic_load_n(&g_sys.audio_only, __ATOMIC_SEQ_CST)) {
            const int codec = running_video_codec(channel);
            s = ts_find_keyframe_offset(data, len, static_cast<int>(st.ts_video_pid), codec);
            // A key frame whose PES began in an earlier chunk (its parameter
            // sets there) would start the viewer in the middle of it, with
            // nothing decodable until the next one: wait for that instead.
            if ((codec == 96 || codec == 265) && s >= 0 && static_cast<unsigned long>(s) + 1 < len &&
                (data[s + 1] & 0x40) == 0)
                s = -1;
        } else {
            // Without video there is no key frame to wait for: the start of any piece will do once
            // both tables are held.
            s = 0;
        }
        if (ready && s >= 0 && static_cast<unsigned long>(s) < len) {
            // The viewers count as running from the next call on. `running` was copied before this
            // change, so they receive the present piece only through the send below and not a
            // second time through the gathering.
            ts_viewers_[channel].set(waiting, 0);
            service_.tcp_send(waiting, pat.data(), ts_packet, pmt.data(), ts_packet, data + s,
                              len - static_cast<unsigned long>(s), nullptr, 0, 0);
            // Emptied so that a later viewer starts with tables taken from the stream at its own
            // time, not with these old ones.
            pat.resize(0);
            pmt.resize(0);
        }
    }
    if (running.empty()) return;
    // A frame comes as many small pieces: each viewer gets them as one
    // buffer, one queue entry and one write. Viewers that changed meanwhile
    // get what was gathered for them first, so nobody sees bytes twice or
    // out of order.
    ts_gather& g = ts_gather_[channel];
    if (g.bytes.length() > 0 && g.to != running) ts_flush(channel);
    if (!g.bytes.append_gathering(data, len)) return;
    // Remembers whom the gathered bytes are for. Swapping avoids a copy of the set, and `running`
    // is not needed any more. Bytes below the limit stay here until a later call fills the buffer
    // or finds other viewers, or until ts_flush is called.
    g.to.swap(running);
    if (g.bytes.length() >= k_ts_gather_limit) ts_flush(channel);
}

void http_stream::ts_flush(int channel) {
    if (!valid_channel(channel)) return;
    ts_gather& g = ts_gather_[channel];
    if (g.bytes.length() == 0) return;
    // The queued buffer keeps its block; the next pieces start a new one.
    service_.tcp_send(g.to, g.bytes);
    g.bytes = axis::shared_buffer();
    g.to.clear();
}

// ---------------------------------------------------------------------- FLV

bool http_stream::request_flv(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel) || !output_on(channel, &output_par::http_flv_enable)) return false;
    if (head_only(id, k_http_flv_header, reply)) return true;
    log_info_c(__FILE__, "request_flv:%d", channel);
    set_request_context(id, channel, "http-flv", path);
    live_viewer(id);
    // Must be queued before add_client, whose callback may queue the start units at once: the
    // client has to see the HTTP head first.
    service_.tcp_send(id, k_http_flv_header, strlen(k_http_flv_header));
    reply = {"octet", k_http_flv_header};

    // Queued under the state's lock: no unit can reach the viewer before it.
    flv_[channel].add_client(id, [&](const std::vector<axis::shared_buffer>& start) {
        for (axis::shared_buffer piece : start) service_.tcp_send(id, piece);
    });
    return true;
}

void http_stream::flv_send(int channel, const unsigned char* data, unsigned long len, int kind) {
    if (!valid_channel(channel) || !data || len == 0) return;
    bool audio_only = __atomic_load_n(&g_sys.audio_only, __ATOMIC_SEQ_CST) == 1;
    // One copy, kept for late joiners and shared by every live viewer.
    axis::shared_buffer unit;
    if (!flv_copy_shared_buffer(unit, data, len)) return;
    std::set<unsigned> starting, live;
    std::vector<axis::shared_buffer> start;
    // Files the unit in the channel's state and sorts the viewers: `starting` are to get the
    // pieces in `start` now, `live` are to get the unit itself.
    flv_[channel].on_unit(unit, kind, audio_only, starting, start, live);
    // The pump is the only sender of units: a viewer started here gets its
    // start before anything that follows.
    for (const axis::shared_buffer& piece : start) service_.tcp_send(starting, piece);
    // A unit of kind 3 is given to on_unit only and is not passed on to the viewers already live.
    if (kind != 3 && !live.empty()) service_.tcp_send(live, unit);
}

// --------------------------------------------------------------------- fMP4

bool http_stream::request_fmp4(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel) || !output_on(channel, &output_par::http_fmp4_enable)) return false;
    if (head_only(id, k_http_fmp4_header, reply)) return true;
    log_info_c(__FILE__, "request_fmp4:%d", channel);
    set_request_context(id, channel, "http-fmp4", path);
    live_viewer(id);
    service_.tcp_send(id, k_http_fmp4_header, strlen(k_http_fmp4_header));
    {
        auto& t = fmp4_viewers_[channel];
        std::lock_guard<std::mutex> g(t.lock);
        // 1 means that the viewer is still owed the initialisation segment; fmp4_send sets it to
        // 0.
        t.items.emplace(id, 1);
    }
    reply = {"octet", k_http_fmp4_header};
    return true;
}

void http_stream::fmp4_send(int channel, const unsigned char* data, unsigned long len, int kind) {
    if (!valid_channel(channel) || !data) return;
    // Kind 3 is the initialisation segment. It is stored for viewers who come later, replacing the
    // previous one, and is not sent to anybody here.
    if (kind == 3) {
        axis::shared_buffer init(data, len);
        std::lock_guard<std::recursive_mutex> g(fmp4_init_lock_);
        fmp4_init_[channel] = init;
        return;
    }
    auto& t = fmp4_viewers_[channel];
    std::set<unsigned> fresh, running;
    {
        std::lock_guard<std::mutex> g(t.lock);
        for (auto& e : t.items) {
            if (e.second == 1) {
                e.second = 0;
                fresh.insert(e.first);
            }
            // Deliberately not an "else": a viewer just changed from 1 to 0 joins `running` in the
            // same pass, so it gets the initialisation segment and then this very fragment.
            if (e.second == 0) running.insert(e.first);
        }
    }
    if (!fresh.empty()) {
        axis::shared_buffer init;
        bool have = false;
        {
            std::lock_guard<std::recursive_mutex> g(fmp4_init_lock_);
            auto it = fmp4_init_.find(channel);
            if (it != fmp4_init_.end()) {
                init = it->second;  // stored segments are replaced, never changed
                have = true;
            }
        }
        if (have)
            for (unsigned id : fresh) service_.tcp_send(id, init);
    }
    if (!running.empty() && len) service_.tcp_send(running, data, len, nullptr, 0, nullptr, 0, nullptr, 0, 0);
}

// ---------------------------------------------------------------------- HLS

void http_stream::hls_send(int channel, const axis::shared_buffer& segment) {
    if (!valid_channel(channel)) return;
    hls_[channel]->push_buffer(segment);
}

bool http_stream::request_hls(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel)) return false;
    set_request_context(id, channel, "http-hls-m3u8", path);
    std::string text = hls_[channel]->playlist();
    // With no playlist to offer the request is declined. Returning false is still possible here
    // because nothing has been queued yet.
    if (text.empty()) return false;
    std::string head = format_length(k_playlist_header, text.size(), 256);
    if (head_only(id, head, reply)) return true;
    service_.tcp_send(id, head.data(), head.size(), text.data(), text.size());
    reply = {"octet", head};
    return true;
}

bool http_stream::request_index_m3u8(unsigned id, const std::string& path, http_reply& reply) {
    std::string text = get_index_m3u8();
    if (text.empty()) return false;
    set_request_context(id, -1, "http-hls-index", path);
    std::string head = format_length(k_playlist_header, text.size(), 256);
    if (head_only(id, head, reply)) return true;
    service_.tcp_send(id, head.data(), head.size(), text.data(), text.size());
    reply = {"octet", head};
    return true;
}

// Serves a segment named "<channel>_<stamp>.ts" in any directory: "/live/3_1700.ts" asks for stamp
// 1700 of channel 3. Nothing is queued until the name is parsed and the segment found, so each
// failure can return false.
bool http_stream::request_mpg(unsigned id, const std::string& path, http_reply& reply) {
    size_t dot = path.rfind(".ts");
    size_t under = path.rfind('_');
    if (dot == std::string::npos || under == std::string::npos || under >= dot) return false;
    size_t slash = path.rfind('/');
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    // The last underscore may belong to a directory: in "/a_b/12.ts" it is at 2 while the name
    // begins at 5. The length under - begin would then wrap.
    if (begin > under) return false;
    std::string channel_text = path.substr(begin, under - begin);
    std::string stamp_text = path.substr(under + 1, dot - under - 1);
    if (!all_digits(channel_text) || !all_digits(stamp_text)) return false;
    uint64_t channel = 0, stamp = 0;
    // The range of the channel is checked while it is still 64 bits wide and before it becomes an
    // index into hls_.
    if (!parse_u64(channel_text, channel) || channel > 15 || !parse_u64(stamp_text, stamp)) return false;
    axis::shared_buffer segment;
    if (!hls_[channel]->get_buffer(segment, stamp)) return false;
    set_request_context(id, static_cast<int>(channel), "http-hls-ts", path);
    std::string head = format_length(k_segment_header, segment.length(), 256);
    if (head_only(id, head, reply)) return true;
    service_.tcp_send(id, head.data(), head.size(), segment.data(), segment.length());
    reply = {"octet", head};
    return true;
}

// ------------------------------------------------------------ JPEG, MJPEG

void http_stream::jpg_send(int channel, const unsigned char* data, unsigned long len) {
    if (!valid_channel(channel) || !data) return;
    // The bytes are copied before the lock is taken, so readers of the slot wait only for the
    // exchange of the buffer.
    axis::shared_buffer picture(data, len);
    {
        jpeg_slot& j = jpeg_[channel];
        std::lock_guard<std::mutex> g(j.lock);
        j.picture = picture;
        j.held = true;
        j.stored_ms = monotonic_millisecond();
    }
    std::set<unsigned> viewers = mjpeg_viewers_[channel].copy();
    if (viewers.empty()) return;
    std::string head = format_length(k_mjpeg_part_header, len, 512);
    service_.tcp_send(viewers, head.data(), head.size(), data, len, "\r\n", 2, nullptr, 0, 1);
}

bool http_stream::request_jpg(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel) || !pictures_on(channel, &output_par::http_jpg_enable)) return false;
    set_request_context(id, channel, "http-jpg", path);
    axis::shared_buffer picture;
    {
        jpeg_slot& j = jpeg_[channel];
        std::lock_guard<std::mutex> g(j.lock);
        if (j.held) picture = j.picture;  // stored pictures are replaced, never changed
    }
    std::string head = format_length(k_jpeg_header, picture.length(), 256);
    if (head_only(id, head, reply)) return true;
    service_.tcp_send(id, head.data(), head.size(), picture.data(), picture.length());
    reply = {"octet", head};
    return true;
}

bool http_stream::request_mjpg(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel) || !pictures_on(channel, &output_par::http_mjpg_enable)) return false;
    if (head_only(id, k_http_mjpg_header, reply)) return true;
    log_info_c(__FILE__, "request_mjpg:%d", channel);
    set_request_context(id, channel, "http-mjpg", path);
    live_viewer(id);
    // Queued before the id enters the table: from then on jpg_send may send a part at any moment,
    // and it has to follow the head. The first picture comes with the next jpg_send.
    service_.tcp_send(id, k_http_mjpg_header, strlen(k_http_mjpg_header));
    {
        id_set& s = mjpeg_viewers_[channel];
        std::lock_guard<std::mutex> g(s.lock);
        s.ids.insert(id);
    }
    reply = {"octet", k_http_mjpg_header};
    return true;
}

// Hands out a copy of the bytes, so the caller's buffer is independent of the slot. False when
// there is no picture yet, when it is too old or when the copy fails.
bool http_stream::jpg_get(int channel, axis::shared_buffer& out, unsigned max_age_ms) {
    if (!valid_channel(channel)) return false;
    jpeg_slot& j = jpeg_[channel];
    std::lock_guard<std::mutex> g(j.lock);
    if (!j.held) return false;
    // The limit itself still passes: with a picture stored at 1000 and a maximum age of 500, a
    // call at 1500 gets it and one at 1501 does not.
    if (monotonic_millisecond() - j.stored_ms > max_age_ms) return false;
    return out.assign(j.picture.data(), j.picture.length());
}

// ------------------------------------------------------------ private format

bool http_stream::request_private(int channel, unsigned id, const std::string& path, http_reply& reply) {
    if (!valid_channel(channel) || !output_on(channel, &output_par::http_private_enable)) return false;
    // A HEAD gets the core's empty 200 and starts nothing.
    if (pages_.head_request(id)) return true;
    log_info_c(__FILE__, "request_private:%d", channel);
    set_request_context(id, channel, "http-private", path);
    live_viewer(id);
    {
        id_set& s = private_viewers_[channel];
        std::lock_guard<std::mutex> g(s.lock);
        s.ids.insert(id);
    }
    // The type is empty and not "octet" because no head was queued here: producing the reply is
    // left to the caller.
    reply = {std::string(), std::string()};
    return true;
}

void http_stream::private_send(int channel, const unsigned char* data, unsigned long len) {
    if (!valid_channel(channel) || !data || len == 0) return;
    std::set<unsigned> viewers = private_viewers_[channel].copy();
    if (!viewers.empty()) service_.tcp_send(viewers, data, len, nullptr, 0, nullptr, 0, nullptr, 0, 0);
}

// ------------------------------------------------------------------ closing

void http_stream::on_close(unsigned id) {
    for (int c = 0; c < http_stream_channels; ++c) {
        {
            std::lock_guard<std::mutex> g(ts_viewers_[c].lock);
            ts_viewers_[c].items.erase(id);
        }
        {
            flv_stream_state& st = flv_[c];
            std::lock_guard<std::mutex> g(st.mutex);
            st.clients.erase(id);
        }
        {
            std::lock_guard<std::mutex> g(private_viewers_[c].lock);
            private_viewers_[c].ids.erase(id);
        }
        {
            std::lock_guard<std::mutex> g(mjpeg_viewers_[c].lock);
            mjpeg_viewers_[c].ids.erase(id);
        }
        {
            std::lock_guard<std::mutex> g(fmp4_viewers_[c].lock);
            fmp4_viewers_[c].items.erase(id);
        }
    }
}

// The mask keeps the index within 0 to 15 instead of refusing a bad channel: 17 reads channel 1,
// and -1 reads channel 15.
size_t http_stream::flv_viewer_count(int channel) {
    flv_stream_state& flv = flv_[channel & 15];
    std::lock_guard<std::mutex> g(flv.mutex);
    return flv.clients.size();
}

size_t http_stream::private_viewer_count(int channel) {
    id_set& set = private_viewers_[channel & 15];
    std::lock_guard<std::mutex> g(set.lock);
    return set.ids.size();
}

// Counts table entries, not connections: one that entered two streams counts twice. The tables are
// locked one at a time, so the sum is no snapshot of a single moment while viewers come and go.
size_t http_stream::viewer_entries() {
    size_t n = 0;
    for (int c = 0; c < http_stream_channels; ++c) {
        n += ts_viewers_[c].size() + fmp4_viewers_[c].size();
        {
            std::lock_guard<std::mutex> g(flv_[c].mutex);
            n += flv_[c].clients.size();
        }
        n += private_viewers_[c].copy().size() + mjpeg_viewers_[c].copy().size();
    }
    return n;
}
