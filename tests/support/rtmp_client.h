#pragma once
// A test-side RTMP player, written apart from the server's own code: builds
// the client's handshake and commands, decodes what the server sends, and
// talks to a server over a loopback socket.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct rtmp_message {
    uint32_t csid = 0;
    uint8_t type = 0;
    uint32_t msid = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> payload;
    int chunks = 0;           // chunks the message came in
    bool extended = false;    // an extended timestamp followed the first header
};

// Decodes the server's chunk stream: format 0 first chunks and 0xC0|csid
// continuations, extended timestamps checked on every chunk.
class rtmp_reader {
public:
    explicit rtmp_reader(uint32_t chunk_size = 4096) : chunk_size_(chunk_size) {}
    // False once the bytes do not form the expected chunks (see error).
    bool feed(const uint8_t* data, size_t len);
    bool feed(const std::vector<uint8_t>& v) { return feed(v.data(), v.size()); }
    std::vector<rtmp_message> messages;
    std::string error;
    size_t pending() const { return buf_.size(); }

private:
    bool parse_one(bool& progressed);
    uint32_t chunk_size_;
    std::vector<uint8_t> buf_;
};

// AMF0 values of a command or data message as text: strings as they are,
// numbers as %g, "null", "true"/"false", objects as {k=v,...}; "?" on error.
std::vector<std::string> amf0_texts(const std::vector<uint8_t>& payload);

// Client-side AMF0 values.
namespace amf {
std::vector<uint8_t> str(const std::string& s);
std::vector<uint8_t> num(double v);
std::vector<uint8_t> null();
std::vector<uint8_t> obj(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& props);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
}  // namespace amf

// C0 and C1 (1537 bytes; C1 is a counting pattern from `seed`).
std::vector<uint8_t> rtmp_c0c1(uint8_t seed);
// One message as a client writes it: format 0, then format 3 chunks of
// `chunk_size` bytes.
std::vector<uint8_t> rtmp_client_message(uint32_t csid, uint8_t type, uint32_t msid, uint32_t ts,
                                         const std::vector<uint8_t>& payload, uint32_t chunk_size = 128);
// C0+C1, C2, connect(app), createStream, play(name) in one piece.
std::vector<uint8_t> rtmp_play_request(const std::string& app, const std::string& name);

// A blocking loopback player.
class rtmp_socket {
public:
    ~rtmp_socket();
    bool connect_to(int port);
    bool send_bytes(const std::vector<uint8_t>& v);
    // Reads raw bytes until `n` arrived or `ms` pass.
    bool read_raw(size_t n, std::vector<uint8_t>& out, int ms);
    // Feeds the reader until it holds `count` messages, or `ms` pass.
    bool read_messages(size_t count, int ms);
    // True when the server closed the connection within `ms`.
    bool wait_closed(int ms);
    rtmp_reader reader;
    int fd = -1;
};
