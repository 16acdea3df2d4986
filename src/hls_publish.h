#pragma once
// HLS upload: every finished MPEG-TS segment of a stream goes to a server
// with an HTTP PUT over TLS, followed by a rewritten live playlist naming the
// most recent segments. The connection stays open between requests and runs
// directly or through the SOCKS5 proxy. One publisher per channel, driven by
// the channel's "hls.publish" thread; the web pages read its status text.
//
// What only looks at bytes (URL forms, request heads, the playlist, the
// HTTP/1.1 response reader) is a set of free functions, testable and
// fuzzable without sockets. Query texts (they may carry the upload key)
// never reach a log line.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "shared_buffer.h"
#include "tls_wrapper.h"

constexpr size_t hls_response_limit = 262144; // bytes of responses buffered at most
constexpr size_t hls_head_limit = 8192;       // a response head; a request head; a playlist request

// Where the requests of one upload URL go.
struct hls_upload_target {
    std::string server; // host name or IPv4 address
    int port = 443;
    std::string authorization;          // "Basic ..." from the URL's user information; empty without
    std::string target;                 // path and query of the URL
    std::string playlist_target;        // the playlist PUT
    std::string segment_target_prefix;  // a segment PUT, before the segment number
    std::string segment_name = "index"; // a segment in the playlist, before its number
    std::string segment_target_suffix;  // after ".ts" in a segment PUT: the query with its "?"
};

// Splits an upload URL ("https://[user:password@]host[:port]/path[?query]").
// Null on success; otherwise the fault ("invalid port in url"...). A URL
// holding a space or a control character is refused (it would reach the
// request head).
const char* parse_hls_upload_url(const std::string& url, hls_upload_target& out);

// The head of a PUT of `length` bytes: Host names server and port; an
// Authorization header follows when `authorization` is not empty.
std::string hls_put_head(const std::string& target, const std::string& server, int port, uint64_t length,
                         const char* content_type, const std::string& authorization = std::string());

// A segment's real duration (meta[3], microseconds) as EXTINF lists it:
// seconds to the millisecond ("3.200"). A segment runs from key frame to key
// frame, so it may last longer or shorter than the cut time.
std::string hls_segment_duration(const axis::shared_buffer& segment);
// The target duration: `base`, raised to every window segment's duration
// rounded to the nearest second (a longer GOP makes longer segments).
unsigned hls_target_duration(unsigned base, const std::list<axis::shared_buffer>& window);
// The live playlist body after `sequence` segments, the window oldest first
// (version 3: durations with decimals); a segment whose meta[4] is 1 follows
// a break in the stream (EXT-X-DISCONTINUITY), and `discontinuities` such
// tags have left the window.
std::string hls_playlist(const std::list<axis::shared_buffer>& window, uint32_t sequence, unsigned target_duration,
                         const std::string& segment_name, uint32_t discontinuities = 0);

// --- HTTP/1.1 response reader (pure) ---

enum http_read_result {
    HTTP_READ_DONE = 0,   // a final response is complete (or its body runs until close)
    HTTP_READ_MORE = 1,   // more bytes are needed
    HTTP_READ_FAILED = 2, // see `error` and `message`
};

struct http_response {
    int code = 0;             // final status code, once read
    std::string status_text;  // from the code to the line end (control characters as "?")
    std::string head;         // the final head, for the debug line
    bool close = false;       // "Connection: close"
    bool until_close = false; // no length: the body runs until the server closes
    size_t consumed = 0;      // bytes of interim heads, the head and the body (the body not, with until_close)
    std::string error;        // status suffix: " header_too_large", " invalid_response", " invalid_chunk",
                              // " response_too_large"; empty for an unexpected status code
    std::string message;      // log text after "<label> response(<channel>) "
};

// Reads one response from the start of `bytes`: interim 1xx responses
// (not 101) are skipped; the body is framed by 204/304, chunked encoding,
// Content-Length or the connection's close. A head must fit in
// hls_head_limit bytes, a response in hls_response_limit.
http_read_result read_http_response(const std::string& bytes, http_response& out);

// --- the publisher ---

class https_publisher {
public:
    https_publisher() = default;
    ~https_publisher();
    https_publisher(const https_publisher&) = delete;
    https_publisher& operator=(const https_publisher&) = delete;

    // 0 connected; 1 already connected (nothing done); -1 invalid URL; -3 no
    // TCP connection; -4 TLS failed. The window and sequence are kept.
    int open(int channel, const char* url);
    // Disconnects and forgets the URL, the window and the sequence.
    void close();
    std::string get_status() const;
    bool is_opened();
    // The segment PUT, then the playlist PUT; 0, or -1 on any failure.
    int send_hls_segment(axis::shared_buffer& segment);
    // 0 when connected already, else the result of a connection attempt.
    int connect_transport();
    // Drops the TLS connection and the socket, and what was read.
    void disconnect_transport();
    // From another thread: shuts the connection down so a send or read
    // blocked on a silent server returns at once (the output is stopping).
    // It holds until resume(): a connection made after it is shut at once,
    // also one a thread that outlived its stop goes on to make.
    void interrupt();
    // The next run's thread, once the publisher is its own: connections
    // are made again.
    void resume();

private:
    int connect_attempt();
    int send_segment(axis::shared_buffer& segment, uint32_t number);
    int send_playlist();
    int read_http_status(const std::string& label);
    bool recv_http_data(const std::string& label);
    bool consume_http_body_until_close(const std::string& label);
    int64_t send(const uint8_t* data, size_t len);
    int read(uint8_t* buffer, int len);
    void set_status(const std::string& text);
    void set_socket(int fd);
    void log_tls_failure(const char* what, tls_conn* conn);

    int channel = -1;
    int sock = -1;
    tls_conn* tls = nullptr;
    hls_upload_target url;
    uint32_t sequence = 0;
    std::string response;
    bool close_requested = false;
    std::list<axis::shared_buffer> window;
    // The playlist's target duration (0 before the first segment), and the
    // discontinuities that left it.
    unsigned target = 0;
    uint32_t discontinuities = 0;
    int error_count = 0;
    std::recursive_mutex mutex;

    // The status has a lock of its own: the web pages read it while the
    // thread may sit in a slow request holding `mutex`.
    mutable std::mutex status_lock;
    std::string status = "disconnected";
    // Guards `sock` and `proxy_sock` against a concurrent close while
    // interrupt() shuts them down.
    std::mutex sock_lock;
    // The socket to the SOCKS5 proxy while its exchange runs, -1 otherwise.
    int proxy_sock = -1;
    bool interrupted = false;
};
