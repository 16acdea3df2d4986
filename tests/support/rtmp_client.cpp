/*
 * Plays the client side of RTMP in three layers: builders that turn values into AMF0 and chunked
 * messages, a reader that puts the server's chunks back together, and a socket that moves bytes
 * with deadlines. A test connects, sends a request, takes the server's handshake off with
 * read_raw, and only then calls read_messages, because the reader expects chunks from its first
 * byte. Decoded messages pile up in the reader, and their payloads can be turned into text for
 * comparison.
 */
#include "rtmp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Big-endian read of n bytes, at most 4 for the result to fit: 01 00 gives 256. The caller checks
// the bounds.
uint32_t rd(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Writes the low n bytes of x, highest first; higher bits are dropped, so x = 300 with n = 2 gives
// 01 2C.
void wr(std::vector<uint8_t>& v, uint64_t x, int n) {
    for (int i = n - 1; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

// A cursor over one payload, which it refers to and does not copy. Once ok turns false it stays
// false, and that ends nested objects and the caller's loop alike.
struct amf_text {
    const std::vector<uint8_t>& b;
    size_t at = 0;
    bool ok = true;
    bool need(size_t n) {
        // Since at never passes the end, the subtraction cannot wrap; comparing at + n with the
        // size could.
        if (b.size() - at < n) ok = false;
        return ok;
    }
    std::string value() {
        if (!need(1)) return "?";
        uint8_t m = b[at++];
        switch (m) {
        case 0: {
            if (!need(8)) return "?";
            // The double arrives big-endian. It is assembled as an integer first, so the copy
            // below works whatever the byte order of the host.
            uint64_t bits = (uint64_t(rd(&b[at], 4)) << 32) | rd(&b[at + 4], 4);
            at += 8;
            double d;
            memcpy(&d, &bits, 8);
            char t[32];
            snprintf(t, sizeof t, "%g", d);
            return t;
        }
        case 1:
            if (!need(1)) return "?";
            return b[at++] ? "true" : "false";
        case 2: {
            if (!need(2)) return "?";
            size_t n = rd(&b[at], 2);
            at += 2;
            if (!need(n)) return "?";
            std::string s(b.begin() + long(at), b.begin() + long(at + n));
            at += n;
            return s;
        }
        case 3: {
            std::string s = "{";
            for (;;) {
                if (!need(3)) return "?";
                size_t n = rd(&b[at], 2);
                // An empty key followed by marker 9 ends the object. An empty key before another
                // marker is an ordinary property.
                if (n == 0 && b[at + 2] == 9) {
                    at += 3;
                    break;
                }
                at += 2;
                if (!need(n)) return "?";
                // A size above 1 means a property already follows the brace, so the result reads
                // {a=1,b=2} without a trailing comma.
                if (s.size() > 1) s += ",";
                s += std::string(b.begin() + long(at), b.begin() + long(at + n)) + "=";
                at += n;
                // Recursion handles nested objects; a failure inside makes the whole object "?".
                s += value();
                if (!ok) return "?";
            }
            return s + "}";
        }
        case 5:
            return "null";
        default:
            ok = false;
            return "?";
        }
    }
};

} // namespace

// Tries to take one whole message off the front of buf_. True without progress means more bytes
// are needed: nothing is consumed then, and the next call parses again from the first header.
// False means the bytes break the expected format, with the reason in error.
bool rtmp_reader::parse_one(bool& progressed) {
    progressed = false;
    if (buf_.size() < 12) return true;
    const uint8_t* p = buf_.data();
    if ((p[0] >> 6) != 0) {
        error = "message does not start with a format 0 chunk";
        return false;
    }
    rtmp_message m;
    m.csid = p[0] & 0x3f;
    if (m.csid < 2) {
        error = "multi-byte basic header";
        return false;
    }
    uint32_t ts = rd(p + 1, 3);
    uint32_t len = rd(p + 4, 3);
    m.type = p[7];
    // The stream id is the one little-endian field of the header: 01 00 00 00 is stream 1.
    m.msid = p[8] | (p[9] << 8) | (p[10] << 16) | (uint32_t(p[11]) << 24);
    size_t at = 12;
    m.extended = ts == 0xffffff;
    if (m.extended) {
        if (buf_.size() < at + 4) return true;
        ts = rd(p + at, 4);
        at += 4;
        // The extended field is only allowed for values that do not fit the 3-byte one, so a
        // smaller value is an error.
        if (ts < 0xffffff) {
            error = "extended timestamp below 0xFFFFFF";
            return false;
        }
    }
    m.timestamp = ts;
    uint32_t got = 0;
    for (;;) {
        // With 4096-byte chunks a message of 10000 bytes comes as 4096, 4096 and 1808. An empty
        // message still passes here once and counts as one chunk.
        uint32_t n = std::min(len - got, chunk_size_);
        if (buf_.size() < at + n) return true;
        m.payload.insert(m.payload.end(), p + at, p + at + n);
        at += n;
        got += n;
        ++m.chunks;
        if (got >= len) break;
        if (buf_.size() < at + 1) return true;
        // The next chunk must continue this same message; chunks of another message in between are
        // reported as an error.
        if (p[at] != (0xc0 | m.csid)) {
            error = "bad continuation header";
            return false;
        }
        ++at;
        if (m.extended) {
            if (buf_.size() < at + 4) return true;
            if (rd(p + at, 4) != ts) {
                error = "continuation without the extended timestamp";
                return false;
            }
            at += 4;
        }
    }
    // p points into buf_, so the erase has to wait until the message is fully copied out.
    buf_.erase(buf_.begin(), buf_.begin() + long(at));
    messages.push_back(std::move(m));
    progressed = true;
    return true;
}

bool rtmp_reader::feed(const uint8_t* data, size_t len) {
    // An error is final: later bytes are refused, while messages decoded before it stay available.
    if (!error.empty()) return false;
    buf_.insert(buf_.end(), data, data + len);
    for (;;) {
        bool progressed = false;
        if (!parse_one(progressed)) return false;
        if (!progressed) return true;
    }
}

std::vector<std::string> amf0_texts(const std::vector<uint8_t>& payload) {
    std::vector<std::string> out;
    amf_text t{payload};
    while (t.ok && t.at < payload.size()) out.push_back(t.value());
    if (!t.ok) out.push_back("?");
    return out;
}

namespace amf {
// The length field has two bytes, so s may hold at most 65535 bytes.
std::vector<uint8_t> str(const std::string& s) {
    std::vector<uint8_t> v = {2};
    wr(v, s.size(), 2);
    v.insert(v.end(), s.begin(), s.end());
    return v;
}
std::vector<uint8_t> num(double d) {
    std::vector<uint8_t> v = {0};
    uint64_t bits;
    memcpy(&bits, &d, 8);
    wr(v, bits, 8);
    return v;
}
std::vector<uint8_t> null() { return {5}; }
// Each property value must already be encoded, by num or str for example. Keys carry a length but
// no type marker, unlike string values.
std::vector<uint8_t> obj(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& props) {
    std::vector<uint8_t> v = {3};
    for (auto& p : props) {
        wr(v, p.first.size(), 2);
        v.insert(v.end(), p.first.begin(), p.first.end());
        v.insert(v.end(), p.second.begin(), p.second.end());
    }
    v.insert(v.end(), {0, 0, 9});
    return v;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
}  // namespace amf

// Byte 0 is the protocol version. With seed 1 the pattern after it starts 8, 15, 22, so a test can
// compute what an echo must contain.
std::vector<uint8_t> rtmp_c0c1(uint8_t seed) {
    std::vector<uint8_t> v(1537);
    v[0] = 3;
    for (size_t i = 1; i < v.size(); ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

std::vector<uint8_t> rtmp_client_message(uint32_t csid, uint8_t type, uint32_t msid, uint32_t ts,
                                         const std::vector<uint8_t>& payload, uint32_t chunk_size) {
    // 1-byte basic header below 64, else the 2-byte form (csid < 320).
    auto basic = [&](std::vector<uint8_t>& v, uint8_t fmt) {
        if (csid < 64) {
            v.push_back(uint8_t(fmt | csid));
        } else {
            // Low bits of 0 announce a second byte holding csid - 64: csid 70 is written as 00 06,
            // and as C0 06 on a continuation.
            v.push_back(fmt);
            v.push_back(uint8_t(csid - 64));
        }
    };
    std::vector<uint8_t> v;
    basic(v, 0);
    // 0xFFFFFF itself needs the extended field too, because in the 3-byte field that value is the
    // sign that one follows.
    bool ext = ts >= 0xffffff;
    wr(v, ext ? 0xffffff : ts, 3);
    wr(v, payload.size(), 3);
    v.push_back(type);
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(msid >> (8 * i)));
    if (ext) wr(v, ts, 4);
    size_t at = 0;
    for (;;) {
        size_t n = std::min<size_t>(payload.size() - at, chunk_size);
        v.insert(v.end(), payload.begin() + long(at), payload.begin() + long(at + n));
        at += n;
        // Checked after the copy, so an empty payload still gives one chunk, and a payload of
        // exactly 128 bytes gets no empty continuation. chunk_size must be above 0 or the loop
        // would not advance.
        if (at >= payload.size()) break;
        basic(v, 0xc0);
        if (ext) wr(v, ts, 4);
    }
    return v;
}

// Nothing is read between the parts, so C2 is filler rather than an echo of the server's bytes,
// and play names stream 1 without having seen the createStream reply.
std::vector<uint8_t> rtmp_play_request(const std::string& app, const std::string& name) {
    std::vector<uint8_t> v = rtmp_c0c1(1);
    std::vector<uint8_t> c2(1536, 0x5a);
    v.insert(v.end(), c2.begin(), c2.end());
    auto add = [&](const std::vector<uint8_t>& m) { v.insert(v.end(), m.begin(), m.end()); };
    add(rtmp_client_message(3, 20, 0, 0,
                            amf::cat({amf::str("connect"), amf::num(1),
                                      amf::obj({{"app", amf::str(app)}, {"tcUrl", amf::str("rtmp://127.0.0.1/" + app)}})})));
    add(rtmp_client_message(3, 20, 0, 0, amf::cat({amf::str("createStream"), amf::num(2), amf::null()})));
    add(rtmp_client_message(8, 20, 1, 0, amf::cat({amf::str("play"), amf::num(3), amf::null(), amf::str(name)})));
    return v;
}

rtmp_socket::~rtmp_socket() {
    if (fd >= 0) close(fd);
}

bool rtmp_socket::connect_to(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When connect fails, fd stays open until the destructor closes it.
    return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool rtmp_socket::send_bytes(const std::vector<uint8_t>& v) {
    size_t at = 0;
    while (at < v.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd, v.data() + at, v.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

namespace {
// Reads what is there within the time left; -1 on close or error, 0 on timeout.
ssize_t read_some(int fd, uint8_t* buf, size_t cap, std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    // Polling first keeps the blocking recv from running past the deadline.
    if (poll(&p, 1, int(left)) <= 0) return 0;
    ssize_t n = recv(fd, buf, cap, 0);
    return n > 0 ? n : -1;
}
} // namespace

bool rtmp_socket::read_raw(size_t n, std::vector<uint8_t>& out, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    out.clear();
    while (out.size() < n) {
        uint8_t b[4096];
        // Asks for no more than is still missing, so chunks that follow the handshake stay in the
        // socket for read_messages.
        ssize_t r = read_some(fd, b, std::min(sizeof b, n - out.size()), end);
        if (r <= 0) return false;
        out.insert(out.end(), b, b + r);
    }
    return true;
}

bool rtmp_socket::read_messages(size_t count, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // count is a total that includes messages from earlier calls: after waiting for 3, the next
    // two need 5.
    while (reader.messages.size() < count) {
        uint8_t b[65536];
        ssize_t r = read_some(fd, b, sizeof b, end);
        if (r <= 0 || !reader.feed(b, size_t(r))) return false;
    }
    return true;
}

// Reads and discards whatever still arrives, since the end of the stream shows only after the
// pending data. A reset counts as closed too. The reader sees none of these bytes.
bool rtmp_socket::wait_closed(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        uint8_t b[65536];
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) return false;
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return true;
    }
}
