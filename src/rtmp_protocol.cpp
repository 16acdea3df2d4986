/*
 * Speaks the server side of RTMP for players that only pull streams. Received bytes enter through
 * rtmp_session::input, which runs the handshake and then has parse_chunk join chunks into one
 * message per chunk stream; complete messages go to handle_message, and commands from there to
 * handle_command, which reads them with amf0_reader. Replies are composed with amf0_writer and cut
 * into chunks by the same head and chunk writers that media messages use. Play, close and storage
 * requests go out through the session's handler, and storage is asked for before a buffer grows. A
 * false from input means the session cannot go on.
 */
#include "rtmp_protocol.h"

#include <algorithm>
#include <cstring>

#include "log.h"

namespace {

// Nesting of AMF0 objects and arrays a command may use; deeper input is
// refused rather than recursed into.
constexpr int k_amf0_max_depth = 32;

// These readers check no bounds: the caller has made sure the bytes are there. Each byte is
// widened before its shift, since a byte of 128 or more shifted by 24 would overflow int.
uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | be24(p + 1); }
uint32_t le32(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Appends the low `bytes` bytes of x, highest first: put_be(v, 2500000, 4) appends 00 26 25 A0.
void put_be(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The same into memory the caller has sized; returns the position after the last byte, so that
// header fields can be written in a chain.
uint8_t* put_be(uint8_t* p, uint32_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(x >> (8 * i));
    return p;
}

// Protocol control messages belong on chunk stream 2 and message stream 0, where a player expects
// them.
axis::shared_buffer control_message(uint8_t type, const std::vector<uint8_t>& payload, uint32_t chunk_size) {
    return rtmp_write_message(2, type, 0, 0, payload.data(), payload.size(), chunk_size);
}

// msid 0 answers commands about the connection, 1 speaks for the stream that createStream hands
// out.
axis::shared_buffer command(uint32_t msid, const amf0_writer& w, uint32_t chunk_size) {
    return rtmp_write_message(3, RTMP_AMF0_COMMAND, msid, 0, w.bytes.data(), w.bytes.size(), chunk_size);
}

} // namespace

// ---------------------------------------------------------------- AMF0 reader

bool amf0_reader::take(size_t n) {
    // pos_ never passes n_, so the subtraction cannot wrap; pos_ + n could, with a length taken
    // from the input.
    if (n > n_ - pos_) return false;
    pos_ += n;
    return true;
}

bool amf0_reader::read_u16(size_t& out) {
    if (n_ - pos_ < 2) return false;
    out = be16(p_ + pos_);
    pos_ += 2;
    return true;
}

bool amf0_reader::read_u32(size_t& out) {
    if (n_ - pos_ < 4) return false;
    out = be32(p_ + pos_);
    pos_ += 4;
    return true;
}

bool amf0_reader::read_string(std::string& out) {
    // Three bytes are the marker and the 16-bit length. On failure pos_ stays at the marker, so
    // the caller may still try the value as another type.
    if (peek() != AMF0_STRING || n_ - pos_ < 3) return false;
    const size_t len = be16(p_ + pos_ + 1);
    if (len > n_ - pos_ - 3) return false;
    out.assign(reinterpret_cast<const char*>(p_ + pos_ + 3), len);
    pos_ += 3 + len;
    return true;
}

bool amf0_reader::read_number(double& out) {
    if (peek() != AMF0_NUMBER || n_ - pos_ < 9) return false;
    // Marker, then a big-endian IEEE double. The bits are assembled as an integer and copied over,
    // which works whatever the host's byte order.
    uint64_t bits = (uint64_t(be32(p_ + pos_ + 1)) << 32) | be32(p_ + pos_ + 5);
    memcpy(&out, &bits, 8);
    pos_ += 9;
    return true;
}

bool amf0_reader::skip_value() { return skip_value_depth(0); }

// Walks key and value pairs up to the end marker, starting behind the object's marker (and an
// array's count). With a `name`, the first property of that name holding a string goes to `found`;
// one holding another type is skipped and the search goes on. Without a name, `found` and `hit`
// are not touched and may be null.
bool amf0_reader::skip_properties(int depth, const std::string* name, std::string* found, bool* hit) {
    for (;;) {
        size_t klen = 0;
        if (!read_u16(klen)) return false;
        // An empty key alone does not end the object, only one followed by the end marker;
        // otherwise it is an ordinary property with an empty name.
        if (klen == 0 && peek() == AMF0_OBJECT_END) {
            ++pos_;
            return true;
        }
        // Checked before the memcmp below, which would otherwise read past the input.
        if (klen > n_ - pos_) return false;
        bool wanted = name && !*hit && klen == name->size() && memcmp(p_ + pos_, name->data(), klen) == 0;
        pos_ += klen;
        if (wanted && peek() == AMF0_STRING) {
            if (!read_string(*found)) return false;
            *hit = true;
            continue;
        }
        if (!skip_value_depth(depth + 1)) return false;
    }
}

// Steps over one value of any supported type. Each nested value is one level deeper than its
// container, which bounds the recursion; an unknown marker fails, because its length cannot be
// known.
bool amf0_reader::skip_value_depth(int depth) {
    if (depth > k_amf0_max_depth) return false;
    size_t len = 0;
    switch (peek()) {
    case AMF0_NUMBER:
        return take(9);
    case AMF0_BOOLEAN:
        return take(2);
    case AMF0_STRING:
        ++pos_;
        return read_u16(len) && take(len);
    case AMF0_LONG_STRING:
        ++pos_;
        return read_u32(len) && take(len);
    case AMF0_NULL:
    case AMF0_UNDEFINED:
        return take(1);
    case AMF0_DATE:
        // Marker, 8-byte time and 2-byte time zone.
        return take(11);
    case AMF0_OBJECT:
        ++pos_;
        return skip_properties(depth, nullptr, nullptr, nullptr);
    case AMF0_ECMA_ARRAY:
        ++pos_;
        // The count is read only to get past it: the end marker closes the array, as it does an
        // object.
        return read_u32(len) && skip_properties(depth, nullptr, nullptr, nullptr);
    case AMF0_STRICT_ARRAY: {
        ++pos_;
        if (!read_u32(len)) return false;
        // Every value takes at least one byte, so a false count ends at the data's end.
        for (size_t i = 0; i < len; ++i)
            if (!skip_value_depth(depth + 1)) return false;
        return true;
    }
    default:
        return false;
    }
}

// Searches the object or ECMA array at the current position, top level only. `out` changes only on
// a hit, and the position afterwards is not to be relied on, since the walk may have stopped at a
// malformed property.
bool amf0_reader::find_string_property(const std::string& name, std::string& out) {
    const int marker = peek();
    size_t count = 0;
    if (marker == AMF0_OBJECT) {
        ++pos_;
    } else if (marker == AMF0_ECMA_ARRAY) {
        ++pos_;
        if (!read_u32(count)) return false;
    } else {
        return false;
    }
    // A property found before a malformed tail still counts.
    bool hit = false;
    std::string value;
    skip_properties(0, &name, &value, &hit);
    if (hit) out = value;
    return hit;
}

// ---------------------------------------------------------------- AMF0 writer

amf0_writer& amf0_writer::string(const std::string& s) {
    // The short form has a 16-bit length, so 65535 bytes still fit it and 65536 take the long
    // form.
    if (s.size() > 0xffff) {
        bytes.push_back(AMF0_LONG_STRING);
        put_be(bytes, s.size(), 4);
    } else {
        bytes.push_back(AMF0_STRING);
        put_be(bytes, s.size(), 2);
    }
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
}

amf0_writer& amf0_writer::number(double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    bytes.push_back(AMF0_NUMBER);
    put_be(bytes, bits, 8);
    return *this;
}

amf0_writer& amf0_writer::boolean(bool b) {
    bytes.push_back(AMF0_BOOLEAN);
    bytes.push_back(b ? 1 : 0);
    return *this;
}

amf0_writer& amf0_writer::null() {
    bytes.push_back(AMF0_NULL);
    return *this;
}

amf0_writer& amf0_writer::object_begin() {
    bytes.push_back(AMF0_OBJECT);
    return *this;
}

amf0_writer& amf0_writer::key(const std::string& k) {
    // Keys have no long form; a longer one is cut so that the length written matches the bytes
    // that follow.
    size_t n = std::min<size_t>(k.size(), 0xffff);
    put_be(bytes, n, 2);
    bytes.insert(bytes.end(), k.begin(), k.begin() + static_cast<long>(n));
    return *this;
}

amf0_writer& amf0_writer::object_end() {
    // An empty key (two zero bytes) and the end marker, the pair skip_properties looks for.
    bytes.insert(bytes.end(), {0, 0, AMF0_OBJECT_END});
    return *this;
}

// ---------------------------------------------------------------- messages

size_t rtmp_message_wire_size(uint32_t timestamp, size_t len, uint32_t chunk_size) {
    if (chunk_size == 0) chunk_size = k_rtmp_out_chunk_size;
    // Even an empty message has one chunk, its header. For 300 bytes in chunks of 128 that is 3
    // chunks: 12 + 2 * 1 + 300 = 314 bytes. From timestamp 0xffffff on, every header carries 4
    // bytes more: 12 + 4 + 2 * 5 + 300 = 326.
    size_t chunks = len == 0 ? 1 : (len + chunk_size - 1) / chunk_size;
    size_t ext = timestamp >= 0xffffff ? 4 : 0;
    return 12 + ext + (chunks - 1) * (1 + ext) + len;
}

namespace {

// Writes a full (type 0) header, 12 bytes or 16 with the extended timestamp. The single first byte
// holds chunk stream ids 2 to 63 only, as 0 and 1 there announce longer forms.
uint8_t* put_message_head(uint8_t* p, uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp, size_t len) {
    const bool ext = timestamp >= 0xffffff;
    *p++ = static_cast<uint8_t>(csid & 0x3f);
    // 0xffffff says that the real timestamp follows the header, so that value itself also needs
    // the extended form.
    p = put_be(p, ext ? 0xffffff : timestamp, 3);
    p = put_be(p, static_cast<uint32_t>(len), 3);
    *p++ = type;
    // The message stream id is the one little-endian field of the header.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(msid >> (8 * i));
    if (ext) p = put_be(p, timestamp, 4);
    return p;
}

// The payload as chunks after the first header: a continuation header
// (0xC0 | csid, then the extended timestamp when `ext`) before every chunk
// but the first.
void put_message_chunks(uint8_t* p, uint32_t csid, uint32_t timestamp, bool ext, const uint8_t* payload, size_t len,
                        uint32_t chunk_size) {
    size_t at = 0;
    for (;;) {
        // chunk_size must not be 0 here, or the loop would never advance; both callers replace 0
        // by the default first.
        size_t n = std::min<size_t>(len - at, chunk_size);
        if (n) memcpy(p, payload + at, n);
        p += n;
        at += n;
        // Tested before the next header is written, so a payload that fills its last chunk exactly
        // gets no empty chunk after it: 256 bytes at 128 give two chunks and one continuation
        // header.
        if (at >= len) break;
        *p++ = static_cast<uint8_t>(0xc0 | (csid & 0x3f));
        if (ext) p = put_be(p, timestamp, 4);
    }
}

} // namespace

// `at` needs room for rtmp_message_wire_size bytes; the return value is the position behind them,
// where a next message can go.
uint8_t* rtmp_put_message(uint8_t* at, uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp,
                          const uint8_t* payload, size_t len, uint32_t chunk_size) {
    if (chunk_size == 0) chunk_size = k_rtmp_out_chunk_size;
    uint8_t* p = put_message_head(at, csid, type, msid, timestamp, len);
    put_message_chunks(p, csid, timestamp, timestamp >= 0xffffff, payload, len, chunk_size);
    return at + rtmp_message_wire_size(timestamp, len, chunk_size);
}

axis::shared_buffer rtmp_write_message(uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp,
                                       const uint8_t* payload, size_t len, uint32_t chunk_size) {
    if (chunk_size == 0) chunk_size = k_rtmp_out_chunk_size;
    axis::shared_buffer b;
    // Without memory the result is an empty buffer, which callers recognise by its size.
    if (!b.resize(rtmp_message_wire_size(timestamp, len, chunk_size))) {
        b.resize(0);
        return b;
    }
    rtmp_put_message(b.data(), csid, type, msid, timestamp, payload, len, chunk_size);
    return b;
}

axis::shared_buffer rtmp_message_head(uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp, size_t len) {
    axis::shared_buffer b;
    // From 0xffffff on, the continuation headers would carry the timestamp too and the body could
    // not be shared. The empty result makes the caller build a whole message instead.
    if (timestamp >= 0xffffff || !b.resize(12)) {
        b.resize(0);
        return b;
    }
    put_message_head(b.data(), csid, type, msid, timestamp, len);
    return b;
}

axis::shared_buffer rtmp_message_body(uint32_t csid, const uint8_t* payload, size_t len, uint32_t chunk_size) {
    if (chunk_size == 0) chunk_size = k_rtmp_out_chunk_size;
    axis::shared_buffer b;
    // Sized and written as for timestamp 0 and less the first header, so it fits behind any head
    // from rtmp_message_head with the same csid and length. An empty payload gives an empty
    // buffer.
    if (!b.resize(rtmp_message_wire_size(0, len, chunk_size) - 12)) {
        b.resize(0);
        return b;
    }
    put_message_chunks(b.data(), csid, 0, false, payload, len, chunk_size);
    return b;
}

axis::shared_buffer rtmp_on_status(const std::string& level, const std::string& code, const std::string& description,
                                   const std::string& details, uint32_t chunk_size) {
    amf0_writer w;
    // A status is a notification, hence transaction 0 and a null command object.
    w.string("onStatus").number(0).null().object_begin();
    w.key("level").string(level).key("code").string(code).key("description").string(description);
    if (!details.empty()) w.key("details").string(details);
    w.key("isLive").boolean(true).object_end();
    return command(1, w, chunk_size);
}

axis::shared_buffer rtmp_user_control(uint16_t event, uint32_t value, uint32_t chunk_size) {
    std::vector<uint8_t> v;
    // Two bytes of event and four of value, the layout handle_message reads back from a player's
    // event.
    put_be(v, event, 2);
    put_be(v, value, 4);
    return control_message(RTMP_USER_CONTROL, v, chunk_size);
}

axis::shared_buffer rtmp_sample_access(uint32_t chunk_size) {
    amf0_writer w;
    w.string("|RtmpSampleAccess").number(0).null().boolean(false).boolean(false);
    return rtmp_write_message(5, RTMP_AMF0_DATA, 1, 0, w.bytes.data(), w.bytes.size(), chunk_size);
}

// ---------------------------------------------------------------- paths

std::string rtmp_normalize_path(const std::string& path) {
    // Cuts the query, trims spaces, collapses slashes and adds a leading one: " //live///cam?x=1"
    // becomes "/live/cam". An empty path becomes "/"; a trailing slash stays.
    std::string s = path.substr(0, path.find('?'));
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) {
        s.clear();
    } else {
        s = s.substr(b, s.find_last_not_of(' ') - b + 1);
    }
    // Collapsing runs of "/" in one pass is what repeated "//" -> "/" gives.
    std::string out;
    out.reserve(s.size() + 1);
    for (char c : s) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
    return out;
}

std::vector<std::string> rtmp_play_candidates(const std::string& app, const std::string& name) {
    std::vector<std::string> out;
    // App "live" with name "cam" gives "/live/cam" and "/cam", so a player may put the whole path
    // in the name or split it between the two. Without an app only the name counts.
    if (rtmp_normalize_path(app) != "/") {
        std::string rest = !name.empty() && name[0] == '/' ? name.substr(1) : name;
        out.push_back(rtmp_normalize_path(app + "/" + rest));
    }
    std::string n = rtmp_normalize_path(name);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    return out;
}

// ---------------------------------------------------------------- session

size_t rtmp_session::held() const {
    // Bytes in use: input not yet parsed plus the partial messages. This is what input_limit()
    // bounds, whereas storage() counts the capacity the vectors really occupy.
    size_t n = buffered();
    for (const auto& cs : chunk_streams) n += cs.second.payload.size();
    return n;
}

size_t rtmp_session::storage() const {
    size_t n = in_.capacity();
    for (const auto& cs : chunk_streams) n += cs.second.payload.capacity();
    return n;
}

// Grows one of the session's own buffers, after the handler has agreed to the new total. Capacity
// doubles to keep copying rare, but stops at `most` unless more is needed: for a 1000-byte message
// arriving 128 bytes at a time it goes 128, 256, 512, 1000.
bool rtmp_session::make_room(std::vector<uint8_t>& v, size_t needed, size_t most) {
    if (needed <= v.capacity()) return true;
    const size_t room = std::max(needed, std::min(most, v.capacity() * 2));
    const size_t total = storage() - v.capacity() + room;
    if (!h_.rtmp_storage(total)) return false;
    told_storage_ = total;
    v.reserve(room);
    return true;
}

void rtmp_session::tell_storage() {
    const size_t now = storage();
    // Growth was already reported by make_room; only a decrease is news here, and it lets the
    // handler return what was borrowed.
    if (now >= told_storage_) return;
    told_storage_ = now;
    h_.rtmp_storage(now);
}

bool rtmp_session::input(const uint8_t* data, size_t len) {
    // Parsing only advances in_pos_; consumed bytes are removed once per call, so the rest is not
    // moved for every chunk.
    if (in_pos_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(in_pos_));
        in_pos_ = 0;
    }
    if (len) {
        if (!make_room(in_, in_.size() + len, SIZE_MAX)) return false;
        in_.insert(in_.end(), data, data + len);
    }
    for (;;) {
        if (handshake_state == 0) {
            // C0 is one byte and C1 1536. Nothing is consumed until both are complete, however the
            // bytes were split on the way.
            if (buffered() < 1537) break;
            // S0, S1 of zeros, S2 echoing C1: one buffer.
            axis::shared_buffer b;
            if (!b.resize(3073)) return false;
            b.data()[0] = 3;
            memset(b.data() + 1, 0, 1536);
            memcpy(b.data() + 1537, in_.data() + in_pos_ + 1, 1536);
            in_pos_ += 1537;
            handshake_state = 1;
            send(b);
            continue;
        }
        if (handshake_state == 1) {
            // C2 is skipped unread. Chunks that arrived right behind it are parsed in the same
            // call.
            if (buffered() < 1536) break;
            in_pos_ += 1536;
            handshake_state = 2;
            continue;
        }
        step s = parse_chunk();
        if (s == FAILED) return false;
        if (s == NEED_MORE) break;
    }
    const size_t now_held = held();
    peak_held_ = std::max(peak_held_, now_held);
    if (now_held > input_limit()) {
        log_error_c(__FILE__, "rtmp input too large, size:%zu", now_held);
        return false;
    }
    if (buffered() == 0) {
        // Drained: the storage goes back, a player sends little once it plays.
        std::vector<uint8_t>().swap(in_);
        // The next call would otherwise erase in_pos_ bytes from an empty vector.
        in_pos_ = 0;
    }
    tell_storage();
    return true;
}

// Takes one chunk from in_pos_. On NEED_MORE nothing is consumed, and the same chunk is parsed
// again from its first byte when more input has come.
rtmp_session::step rtmp_session::parse_chunk() {
    // Header bytes by format: 0 has timestamp, length, type and message stream (3 + 3 + 1 + 4), 1
    // leaves out the stream, 2 has just the time delta, 3 nothing.
    static const size_t header_len[4] = {11, 7, 3, 0};
    const uint8_t* p = in_.data() + in_pos_;
    const size_t avail = buffered();
    if (avail < 1) return NEED_MORE;
    const int fmt = p[0] >> 6;
    uint32_t csid = p[0] & 0x3f;
    size_t at = 1;
    // Ids from 64 on take one or two more bytes, low byte first: 00 05 is 5 + 64 = 69, and 01 05
    // 01 is 256 + 5 + 64 = 325.
    if (csid == 0) {
        if (avail < 2) return NEED_MORE;
        csid = p[1] + 64u;
        at = 2;
    } else if (csid == 1) {
        if (avail < 3) return NEED_MORE;
        csid = p[2] * 256u + p[1] + 64u;
        at = 3;
    }
    if (avail < at + header_len[fmt]) return NEED_MORE;

    auto it = chunk_streams.find(csid);
    if (it == chunk_streams.end()) {
        if (chunk_streams.size() >= k_rtmp_max_chunk_streams) {
            log_error_c(__FILE__, "rtmp too many chunk streams, csid:%u", csid);
            return FAILED;
        }
        it = chunk_streams.emplace(csid, rtmp_chunk_stream()).first;
    }
    rtmp_chunk_stream& cs = it->second;
    // Without a full header there is nothing to continue: parsing stalls and
    // the input limit ends the connection.
    if (fmt != 0 && !cs.has_header) return NEED_MORE;

    // Work on copies: nothing changes until the whole chunk is buffered.
    const uint8_t* h = p + at;
    uint32_t timestamp = cs.timestamp, delta = cs.delta, length = cs.length, received = cs.received;
    uint32_t msid = cs.msid;
    uint8_t type = cs.type;
    bool extended = cs.extended;
    const uint32_t field = fmt <= 2 ? be24(h) : 0;
    switch (fmt) {
    case 0:
        timestamp = field;
        delta = 0;
        length = be24(h + 3);
        type = h[6];
        msid = le32(h + 7);
        // Formats 0 to 2 start a message, even if the previous one on this chunk stream was
        // incomplete; its bytes are then dropped below.
        received = 0;
        break;
    case 1:
        delta = field;
        timestamp += delta;
        length = be24(h + 3);
        type = h[6];
        received = 0;
        break;
    case 2:
        delta = field;
        timestamp += delta;
        received = 0;
        break;
    default:
        // Format 3 continues an unfinished message. After a complete one it starts another with
        // the same length and type, a further delta later.
        if (received >= length) {
            timestamp += delta;
            received = 0;
        }
        break;
    }
    // Format 3 has no field of its own and keeps the flag: its chunks repeat the 4 extended bytes,
    // which are read past here.
    if (fmt <= 2) extended = field == 0xffffff;
    at += header_len[fmt];
    if (extended) {
        if (avail < at + 4) return NEED_MORE;
        const uint32_t x = be32(p + at);
        at += 4;
        if (fmt == 0) {
            timestamp = x;
        } else if (fmt != 3) {
            // The placeholder 0xffffff was added above as if it were the delta; it is taken out
            // again and the real delta put in. From 1000 with a delta of 16777216 the result is
            // 16778216.
            timestamp = timestamp - 0xffffff + x;
            delta = x;
        }
    }
    if (length > k_rtmp_max_message) {
        log_error_c(__FILE__, "rtmp message too large, len:%u", length);
        return FAILED;
    }
    // received never exceeds length here, so the difference cannot wrap; the last chunk is simply
    // shorter, 44 bytes for 300 in chunks of 128.
    const uint32_t n = std::min(length - received, in_chunk_size);
    if (avail < at + n) return NEED_MORE;

    // The whole chunk is buffered from here on, so the copies can be stored without a later retry
    // applying the delta twice.
    cs.timestamp = timestamp;
    cs.delta = delta;
    cs.length = length;
    cs.type = type;
    cs.msid = msid;
    cs.extended = extended;
    if (fmt == 0) cs.has_header = true;
    // Comes before the size check, so an abandoned message no longer counts; this chunk's bytes
    // do, as they are still in in_.
    if (received == 0) cs.payload.clear();
    // Partial messages of all chunk streams together stay within the input
    // bound: 64 streams each holding most of a 1 MiB message would otherwise
    // pin 64 MiB per connection.
    const size_t now_held = held();
    peak_held_ = std::max(peak_held_, now_held);
    if (now_held > input_limit()) {
        log_error_c(__FILE__, "rtmp partial messages too large, size:%zu", now_held);
        return FAILED;
    }
    // Grows with the bytes that really arrive, never past the announced length.
    if (!make_room(cs.payload, cs.payload.size() + n, length)) return FAILED;
    // p still points into in_, which nothing has resized since the top of the function.
    cs.payload.insert(cs.payload.end(), p + at, p + at + n);
    cs.received = received + n;
    in_pos_ += at + n;
    if (cs.received >= cs.length) {
        handle_message(cs);
        // clear() would keep the capacity, so one large message would hold its storage for the
        // life of the connection. Smaller buffers stay for the next message.
        if (cs.payload.capacity() > 65536) std::vector<uint8_t>().swap(cs.payload);
        else cs.payload.clear();
    }
    return DONE;
}

void rtmp_session::handle_message(const rtmp_chunk_stream& cs) {
    const uint8_t* p = cs.payload.data();
    const size_t n = cs.payload.size();
    switch (cs.type) {
    case RTMP_SET_CHUNK_SIZE:
        if (n >= 4) {
            // The top bit is not part of the size. Zero is ignored, since no chunk could then
            // carry data, and the new size applies from the next chunk on.
            uint32_t v = be32(p) & 0x7fffffff;
            if (v != 0) in_chunk_size = std::min(v, k_rtmp_max_message);
        }
        break;
    case RTMP_USER_CONTROL:
        // Event 6 is a ping request; the answer, event 7, returns its 4-byte value unchanged.
        if (n >= 6 && be16(p) == 6) send(rtmp_user_control(7, be32(p + 2), out_chunk_size));
        break;
    case RTMP_AMF0_COMMAND:
        handle_command(p, n);
        break;
    case RTMP_AMF3_COMMAND:
        // An AMF3 command starts with a format byte; 0 means that plain AMF0 follows.
        if (n >= 1 && p[0] == 0) handle_command(p + 1, n - 1);
        break;
    default:
        break;
    }
}

void rtmp_session::handle_command(const uint8_t* p, size_t n) {
    amf0_reader r(p, n);
    std::string name;
    double transaction = 0;
    // A command without a name and a transaction number is dropped and the connection goes on.
    if (!r.read_string(name) || !r.read_number(transaction)) return;
    if (name == "connect") {
        connected = true;
        std::string a;
        if (r.find_string_property("app", a)) app = a.substr(0, a.find('?'));
        std::vector<uint8_t> v;
        put_be(v, 2500000, 4);
        send(control_message(RTMP_WINDOW_ACK_SIZE, v, out_chunk_size));
        // v still holds the 4-byte window, so this makes the 5-byte bandwidth message; 2 is the
        // dynamic limit type.
        v.push_back(2);
        send(control_message(RTMP_SET_PEER_BANDWIDTH, v, out_chunk_size));
        v.clear();
        put_be(v, out_chunk_size, 4);
        // Goes out before the longer _result, so the player knows the chunk size by then. The
        // control payloads up to here are 5 bytes at most and fit one chunk even at the protocol's
        // default of 128.
        send(control_message(RTMP_SET_CHUNK_SIZE, v, out_chunk_size));
        amf0_writer w;
        // The transaction number is echoed, as the player matches the reply to its request by it.
        w.string("_result").number(transaction);
        w.object_begin().key("fmsVer").string("FMS/3,5,1,516").key("capabilities").number(31).object_end();
        w.object_begin().key("level").string("status").key("code").string("NetConnection.Connect.Success");
        w.key("description").string("Connection succeeded.").key("objectEncoding").number(0).object_end();
        send(command(0, w, out_chunk_size));
        amf0_writer bw;
        bw.string("onBWDone").number(0).null();
        send(command(0, bw, out_chunk_size));
    } else if (name == "createStream") {
        amf0_writer w;
        // Every createStream gets stream 1, the message stream that onStatus and media are sent
        // on.
        w.string("_result").number(transaction).null().number(1);
        send(command(0, w, out_chunk_size));
    } else if (name == "play") {
        std::string stream;
        // The command object comes before the name and is skipped, whatever its type. Without a
        // readable name the handler is still called, with false, so that it can answer with an
        // error.
        bool ok = r.skip_value() && r.read_string(stream);
        h_.rtmp_play(ok, ok ? stream : std::string());
    } else if (name == "closeStream" || name == "deleteStream") {
        h_.rtmp_close_stream();
    }
}
