#pragma once
// RTSP on the wire without sockets: a connection's received bytes taken apart
// into parsed requests and the client's interleaved frames, the Transport
// header, the stream's transport rules and the text of every reply.
#include <cstddef>
#include <string>
#include <vector>

// The most a request (header block and body) may span, and the most
// unconsumed bytes a connection may hold while no request end is in sight.
constexpr size_t k_rtsp_recv_limit = 65536;
// Replies longer than this are cut.
constexpr size_t k_rtsp_reply_limit = 2047;

enum class rtsp_method { options, describe, setup, play, teardown, set_parameter, get_parameter, heartbeat, unknown };
// Methods are compared exactly (they are case-sensitive).
rtsp_method rtsp_method_of(const std::string& token);
const char* rtsp_method_name(rtsp_method method);

struct rtsp_header {
    std::string name;
    std::string value;
};

struct rtsp_request {
    rtsp_method method = rtsp_method::unknown;
    std::string method_text;          // the request line up to its first space
    std::string url;                  // between the first and second space; empty without a space
    std::string version;              // after the second space
    std::string cseq;                 // empty when the request has none
    std::vector<rtsp_header> headers; // in the order sent, values without surrounding blanks
    size_t content_length = 0;
    std::string body;
    // Value of the first header of that name in any letter case; null when absent.
    const std::string* header(const std::string& name) const;
};

// A client's interleaved frame ("$", channel, 16-bit length, payload):
// RTCP receiver reports on the RTSP connection.
struct rtsp_frame {
    int channel = 0;
    std::string payload;
};

enum class rtsp_item_kind {
    need_more, // nothing complete yet
    request,
    frame,
    bad, // the bytes cannot be framed (`error` says why); nothing after them can be read
};

struct rtsp_item {
    rtsp_item_kind kind = rtsp_item_kind::need_more;
    rtsp_request request;
    rtsp_frame frame;
    std::string error;
};

// Parses the item at the start of `data`. At a message boundary blank lines
// are skipped and a leading "$" starts an interleaved frame; anything else is
// a request through its blank line and its Content-Length body. `used` is the
// number of bytes the item spans (never more than `len`), 0 when more bytes
// are needed or they are bad. `searched`, when given, spares a connection that
// trickles in a long request from rescanning it: on entry, how many leading
// bytes an earlier call found to hold no request end; on return, the same for
// this call (0 when it found one).
rtsp_item_kind rtsp_parse(const char* data, size_t len, rtsp_item& item, size_t& used, size_t* searched = nullptr);

// A connection's unconsumed bytes, taken off one item at a time.
class rtsp_splitter {
public:
    void append(const char* data, size_t len);
    // The next item; a bad one keeps the bytes (the connection is finished).
    rtsp_item_kind next(rtsp_item& item);
    size_t buffered() const { return buffer_.size(); }
    void clear();

private:
    std::string buffer_;
    size_t searched_ = 0; // leading bytes already known to hold no request end
};

// How a stream's rtsp_enable setting lets it be played.
enum class rtsp_mode { off = 0, all = 1, multicast_only = 2, udp_only = 3, tcp_only = 4 };
// Values outside 0..4 allow every transport.
rtsp_mode rtsp_mode_of(unsigned value);

// How a session's packets travel (the last SETUP decides).
enum class rtsp_transport { none = -1, tcp = 0, udp = 1, multicast = 2 };

// What a Transport header asks for; each mark counts wherever it occurs.
struct rtsp_transport_header {
    bool interleaved = false;
    bool client_port = false;
    bool multicast = false;
    int first = -1; // "interleaved=%d-%d", else "client_port=%d-%d"
    int second = -1;
    // The first kind present: interleaved, client ports, multicast.
    rtsp_transport kind() const;
};
rtsp_transport_header parse_rtsp_transport(const std::string& value);
// Whether a stream in `mode` refuses the transport (461).
bool rtsp_transport_refused(const rtsp_transport_header& t, rtsp_mode mode);

// Path of a URL: from the first "/" after "//" (first "/" without "//"; the
// whole URL without any "/").
std::string rtsp_url_path(const std::string& url);

// Reason phrase of the statuses this server sends.
const char* rtsp_reason(int status);
// One reply: status line, CSeq ("0" for a request without one), the given
// header lines in order and the blank line, cut at k_rtsp_reply_limit.
std::string rtsp_reply_text(int status, const std::string& cseq, const std::vector<rtsp_header>& headers);
