#pragma once
// SRT URLs ("srt://host:port?key=value&...") of the SRT outputs and the
// output settings page, taken apart into the options an SRT socket gets.
// Pure text work: no socket, no library call, linear in the URL's length.
#include <cstdint>
#include <string>

// A numeric member holds -1 while it is unset.
struct srt_options {
    std::string mode = "caller";  // "caller" or the "mode" parameter
    std::string host;             // empty for a listener
    int port = -1;                // 1..65535
    std::string streamid;         // empty: none
    std::string passphrase;       // empty: no encryption
    int pbkeylen = -1;            // 16, 24 or 32 bytes
    int latency = -1;             // receiver latency, 20..8000 ms
    int64_t maxbw = -1;           // bytes per second
    int rcvbuf = -1;
    int sndbuf = -1;
    int ipttl = -1;
    int conntimeo = -1;  // ms
};

// 0 when the URL is accepted (it begins with "srt://" and has more after
// it), -1 when not. `options` is reset first either way; out-of-range
// members of an accepted URL are left unset (-1).
int parse_srt_url(const std::string& url, srt_options& options);

class SrtUrlParserHelper {
public:
    // Applies the query (the text after "?"): "&"-separated pieces, the key
    // before the first "=", both trimmed of spaces, tabs, CR and LF; unknown
    // keys and empty keys are ignored, a later piece overrides an earlier.
    // Always true.
    static bool parse_parameters(const std::string& query, srt_options& options);
};

// Info lines describing the options. The URL is shown without its query and
// user information, the stream id masked, the pass phrase never.
void print_srt_options(const char* url, const srt_options& options);
