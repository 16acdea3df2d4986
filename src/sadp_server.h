#pragma once
// The SADP configuration server: after discovery, a configuration tool opens
// a TCP connection to sadp_port and exchanges fixed-layout requests. The
// device answers with a small ack or one of a set of canned blocks, chosen by
// the request's declared length (bytes 0-3, big-endian), its command (bytes
// 8-9) and a few sub-code bytes. Nothing a request carries changes the
// device.
//
// Choosing the answer is a pure function over the received bytes; the
// threads only move bytes between it and the sockets.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simple_tcp.h"

// One read of at most this many bytes is one request.
const size_t sadp_request_max = 16384;
// Connections served at once; one more is closed at once.
const int sadp_max_connections = 16;

// 16 bytes: the big-endian words 16, v, v, 0.
std::vector<uint8_t> sadp_ack(uint32_t v);

// The canned replies.
enum class sadp_block {
    response_20_0201,
    response_20_020C04,
    response_20_1110,
    response_20_be1e9,
    response_20_690d,
    response_24_0f42,
    response_24_110010,
    response_24_110040,
    response_54,
    response_54_5A,
    response_e0,
    response_67_6775,
    response_424_0110,
};
const std::vector<uint8_t>& sadp_block_bytes(sadp_block block);
// The capability text (1133 bytes, CR LF lines) that response_424_0110 and
// the device-information reply carry after their 16-byte head.
extern const char* const sadp_device_info;

// A reply: an ack (when ack is not 0), then `repeat` copies of a block.
struct sadp_reply {
    uint32_t ack = 0;
    int repeat = 0;
    sadp_block block = sadp_block::response_20_0201;
};

// One row of the request table: every given test must hold.
struct sadp_byte_test {
    uint8_t offset;
    uint8_t value, or_value;  // equal when only one value is accepted
};
struct sadp_request_row {
    std::vector<uint32_t> lengths;  // declared lengths; empty: any
    int32_t command;                // -1: any
    std::vector<sadp_byte_test> bytes;
    bool isapi_path;                // the received bytes hold the thermometry path
    bool answered;                  // false: the unknown request, no reply
    sadp_reply reply;
};
// In order; the first matching row answers. The last row matches anything.
const std::vector<sadp_request_row>& sadp_request_table();

struct sadp_answer {
    enum kind { http_get, reply, unknown } what = unknown;
    int row = 0;                  // 1-based row of the table; 0 for "GET "
    uint32_t declared_length = 0;
    std::vector<uint8_t> bytes;   // reply
};
// Classifies one request of `received` bytes. Bytes past the received ones
// read as 0; nothing past them is read.
sadp_answer sadp_handle_request(const uint8_t* data, size_t received);

class sadp_server {
public:
    static sadp_server& Get();
    // Once: starts the accept thread (never joined).
    void start();
    // Listens on sadp_port ("::", else 0.0.0.0) and serves every connection
    // on a detached thread, at most sadp_max_connections at once.
    void thread_do();
    // One connection, until five idle seconds (or failed reads) in a row.
    void sadp_client_do(int socket);
    int connections() const { return connections_.load(); }

private:
    sadp_server() = default;
    std::atomic<bool> started_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::unique_ptr<simple_tcp> listener_;
};

void start_sadp_server();
