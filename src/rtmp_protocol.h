#pragma once
// The RTMP play protocol without sockets: handshake, incoming chunk
// reassembly, AMF0 command parsing, and the writers of outgoing chunked
// messages. A session takes received bytes and answers through its handler,
// so the whole exchange can be driven (and fuzzed) without a network.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared_buffer.h"

// ---------------------------------------------------------------- AMF0

enum : uint8_t {
    AMF0_NUMBER = 0x00,
    AMF0_BOOLEAN = 0x01,
    AMF0_STRING = 0x02,
    AMF0_OBJECT = 0x03,
    AMF0_NULL = 0x05,
    AMF0_UNDEFINED = 0x06,
    AMF0_ECMA_ARRAY = 0x08,
    AMF0_OBJECT_END = 0x09,
    AMF0_STRICT_ARRAY = 0x0a,
    AMF0_DATE = 0x0b,
    AMF0_LONG_STRING = 0x0c,
};

// Reads AMF0 values from a byte span; every read fails (false) instead of
// running past the end.
class amf0_reader {
public:
    amf0_reader(const uint8_t* data, size_t len) : p_(data), n_(len) {}
    bool at_end() const { return pos_ >= n_; }
    // The marker of the next value, -1 at the end.
    int peek() const { return pos_ < n_ ? p_[pos_] : -1; }
    // A string value (marker 0x02); nothing is consumed on failure.
    bool read_string(std::string& out);
    bool read_number(double& out);
    // Skips one value of any understood kind.
    bool skip_value();
    // With an object or ECMA array next: consumes it and gives the string
    // value of property `name` (false when absent or not a string).
    bool find_string_property(const std::string& name, std::string& out);

private:
    bool skip_value_depth(int depth);
    bool skip_properties(int depth, const std::string* name, std::string* found, bool* hit);
    bool read_u16(size_t& out);
    bool read_u32(size_t& out);
    bool take(size_t n);

    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Appends AMF0 values.
class amf0_writer {
public:
    amf0_writer& string(const std::string& s);
    amf0_writer& number(double v);
    amf0_writer& boolean(bool b);
    amf0_writer& null();
    amf0_writer& object_begin();
    amf0_writer& key(const std::string& k);  // property name inside an object
    amf0_writer& object_end();
    std::vector<uint8_t> bytes;
};

// ---------------------------------------------------------------- messages

enum : uint8_t {
    RTMP_SET_CHUNK_SIZE = 1,
    RTMP_USER_CONTROL = 4,
    RTMP_WINDOW_ACK_SIZE = 5,
    RTMP_SET_PEER_BANDWIDTH = 6,
    RTMP_AUDIO = 8,
    RTMP_VIDEO = 9,
    RTMP_AMF3_COMMAND = 17,
    RTMP_AMF0_DATA = 18,
    RTMP_AMF0_COMMAND = 20,
};

constexpr uint32_t k_rtmp_out_chunk_size = 4096;
constexpr uint32_t k_rtmp_max_message = 1048576;
constexpr size_t k_rtmp_max_chunk_streams = 64;
// Unconsumed input a connection may hold (bytes not yet parsed and partial
// messages): more ends the connection. Before its connect a client may hold
// only a little, so that strangers cannot pin the server's memory.
constexpr size_t k_rtmp_max_input = 2 * 1024 * 1024;
constexpr size_t k_rtmp_max_input_before_connect = 64 * 1024;

// Bytes one message takes on the wire.
size_t rtmp_message_wire_size(uint32_t timestamp, size_t len, uint32_t chunk_size);
// One whole message as chunks: a format 0 header, then continuation chunks
// (0xC0 | csid); an extended timestamp follows every chunk header when the
// timestamp is 0xFFFFFF or more. csid 2..63. An empty buffer when memory fails.
axis::shared_buffer rtmp_write_message(uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp,
                                       const uint8_t* payload, size_t len, uint32_t chunk_size);
// The same message written at `at` (rtmp_message_wire_size bytes); returns
// the end.
uint8_t* rtmp_put_message(uint8_t* at, uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp,
                          const uint8_t* payload, size_t len, uint32_t chunk_size);
// The same message in two pieces, for a timestamp below 0xFFFFFF only: the
// format 0 header (12 bytes), and the rest, which does not depend on the
// timestamp, so viewers on different timelines share it.
axis::shared_buffer rtmp_message_head(uint32_t csid, uint8_t type, uint32_t msid, uint32_t timestamp, size_t len);
axis::shared_buffer rtmp_message_body(uint32_t csid, const uint8_t* payload, size_t len, uint32_t chunk_size);

// The onStatus command (message stream 1, chunk stream 3); `details` is left
// out when empty.
axis::shared_buffer rtmp_on_status(const std::string& level, const std::string& code, const std::string& description,
                                   const std::string& details, uint32_t chunk_size);
// User Control event with one 32-bit value (Stream Begin 0, ping response 7).
axis::shared_buffer rtmp_user_control(uint16_t event, uint32_t value, uint32_t chunk_size);
// The data message granting sample access, sent after the play replies.
axis::shared_buffer rtmp_sample_access(uint32_t chunk_size);

// ---------------------------------------------------------------- paths

// Cut at "?", trimmed, "//" collapsed, with one leading "/" ("/" when empty).
std::string rtmp_normalize_path(const std::string& path);
// The normalised paths a play of `name` within `app` may match, in order.
std::vector<std::string> rtmp_play_candidates(const std::string& app, const std::string& name);

// ---------------------------------------------------------------- session

// What a session asks of its connection.
class rtmp_session_handler {
public:
    // One handshake reply or one whole chunked message.
    virtual void rtmp_send(axis::shared_buffer& bytes) = 0;
    // A play request: `valid` false when it carried no stream name.
    virtual void rtmp_play(bool valid, const std::string& name) = 0;
    // closeStream or deleteStream.
    virtual void rtmp_close_stream() = 0;
    // The session is about to hold `bytes` of input storage in all (it asks
    // before it grows and tells when it has shrunk): false refuses, the
    // input is not taken and the connection must end.
    virtual bool rtmp_storage(size_t bytes) {
        (void)bytes;
        return true;
    }

protected:
    ~rtmp_session_handler() = default;
};

struct rtmp_chunk_stream {
    uint32_t timestamp = 0;
    uint32_t delta = 0;
    uint32_t length = 0;
    uint8_t type = 0;
    uint32_t msid = 0;
    std::vector<uint8_t> payload;
    uint32_t received = 0;
    bool has_header = false;
    bool extended = false;
};

class rtmp_session {
public:
    explicit rtmp_session(rtmp_session_handler& h) : h_(h) {}

    // Appends received bytes and handles every complete handshake step and
    // chunk. False on a protocol error: the connection must end (the reason
    // is logged).
    bool input(const uint8_t* data, size_t len);
    // Bytes received and not yet consumed.
    size_t buffered() const { return in_.size() - in_pos_; }
    // Input held now: unparsed bytes and partial messages; and the most
    // held at once.
    size_t held() const;
    size_t peak_held() const { return peak_held_; }
    // The memory that input takes: the storage of the unparsed bytes and
    // of the partial messages.
    size_t storage() const;

    uint32_t in_chunk_size = 128;
    uint32_t out_chunk_size = k_rtmp_out_chunk_size;
    int handshake_state = 0;  // 0 waiting for C0+C1, 1 waiting for C2, 2 chunks
    std::string app;          // of connect, cut at "?"
    bool connected = false;   // connect was answered
    std::map<uint32_t, rtmp_chunk_stream> chunk_streams;

private:
    enum step { NEED_MORE, DONE, FAILED };
    step parse_chunk();
    void handle_message(const rtmp_chunk_stream& cs);
    void handle_command(const uint8_t* p, size_t n);
    void send(axis::shared_buffer b) { h_.rtmp_send(b); }

    size_t input_limit() const { return connected ? k_rtmp_max_input : k_rtmp_max_input_before_connect; }
    // Room for `needed` bytes in `v`, at most doubling its storage and never
    // past `most`, once the handler agrees.
    bool make_room(std::vector<uint8_t>& v, size_t needed, size_t most);
    // Tells the handler of storage given back since it was last told.
    void tell_storage();

    rtmp_session_handler& h_;
    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    size_t peak_held_ = 0;
    size_t told_storage_ = 0; // as the handler last heard
};
