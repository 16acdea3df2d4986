#pragma once
// RTSP request assembly and line helpers: no sockets, no state.
#include <cstddef>
#include <string>
#include <vector>

// Unconsumed bytes a connection may hold; past this it is closed.
constexpr size_t k_rtsp_recv_limit = 65536;

// First line containing `key` (case-sensitive, anywhere): the rest after the
// key with one leading space removed goes to `value` unless it is empty.
bool find_value(const std::vector<std::string>& lines, const std::string& key, std::string& value);
// Cuts `text` at each separator into non-empty pieces, stopping at an empty
// piece or when no separator is left; `text` keeps what follows.
void string2vector(std::vector<std::string>& lines, std::string& text, const std::string& separator);
void read_all(std::vector<std::string>& lines, std::string& text);

enum class rtsp_take { need_more, request, frame };
// Takes the next unit off the receive buffer: a request through its blank
// line (into `request`), or a client's interleaved frame (dropped).
rtsp_take rtsp_take_next(std::string& buffer, std::string& request);

// Method of a request line: up to its first space.
std::string rtsp_method(const std::string& first_line);
// Request URL: between the first and second space (to the end without a
// second one); empty without a space.
std::string rtsp_request_url(const std::string& first_line);
// Path of a URL: from the first "/" after "//" (first "/" without "//"; the
// whole URL without any "/").
std::string rtsp_url_path(const std::string& url);

struct rtsp_transport {
    bool interleaved = false;
    bool client_port = false;
    bool multicast = false;
    int first = -1;
    int second = -1;
};
// Reads "interleaved=%d-%d" (else "client_port=%d-%d") and notes "multicast".
rtsp_transport parse_rtsp_transport(const std::string& value);
// Whether rtsp_enable `mode` refuses the transport (461).
bool rtsp_transport_refused(const rtsp_transport& t, int mode);
