/*
 * Splits an SRT URL into an srt_options structure and writes such a structure to the log with its
 * secrets hidden. parse_srt_url resets the options, checks the prefix, reads host and port, and
 * then lets parse_parameters apply the query. The listener rule and the range checks come last
 * because they depend on what the query has set. Numbers go through parse_number, where -1 means
 * both "unset" and "not a valid number".
 */
#include "srt_url_parser.h"

#include <cinttypes>

#include "log.h"
#include "redact.h"

namespace {

const char k_prefix[] = "srt://";
// sizeof counts the terminating zero as well: 7 - 1 = 6 characters.
const size_t k_prefix_len = sizeof(k_prefix) - 1;

// A signed 32-bit decimal number and nothing else (an optional sign, then
// digits); -1 for anything else, the empty text included.
int64_t parse_number(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    // At most one sign is consumed: in "--5" the second one is not a digit, so the result is -1.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return -1;
    int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        // The check after each digit keeps the magnitude at 2147483648 or less before the next
        // multiplication, so even a very long text cannot overflow 64 bits.
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > 2147483648LL) return -1;  // beyond 32 bits whatever follows
    }
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" gives -1.
    if (!negative && magnitude > 2147483647LL) return -1;
    return negative ? -magnitude : magnitude;
}

// The cast loses nothing, as parse_number stays within 32 bits.
int parse_int(const std::string& text) { return int(parse_number(text)); }

// Only the ends are trimmed, blanks inside stay; a text of nothing but blanks becomes empty.
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

void unset_unless(int& member, bool ok) {
    if (member != -1 && !ok) member = -1;
}

}  // namespace

bool SrtUrlParserHelper::parse_parameters(const std::string& query, srt_options& options) {
    size_t start = 0;
    // With <= a query ending in "&" gives one last empty piece, which is skipped for its empty
    // key. For "a=1" the start moves from 0 to 4, past the size of 3, and the loop ends.
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string piece = query.substr(start, amp - start);
        start = amp + 1;

        // Only the first "=" separates, so "streamid=r=live" gives the value "r=live". Values are
        // taken literally, without percent-decoding.
        size_t eq = piece.find('=');
        const std::string key = trim(eq == std::string::npos ? piece : piece.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(piece.substr(eq + 1));
        if (key.empty()) continue;
        if (key == "mode") {
            // An empty mode keeps the earlier one, whereas an empty streamid or passphrase clears
            // what an earlier piece had set.
            if (!value.empty()) options.mode = value;
        } else if (key == "streamid") {
            options.streamid = value;
        } else if (key == "passphrase") {
            options.passphrase = value;
        } else if (key == "pbkeylen") {
            options.pbkeylen = parse_int(value);
        } else if (key == "latency") {
            // A bad number also overrides: "latency=200&latency=x" ends as unset.
            options.latency = parse_int(value);
        } else if (key == "maxbw") {
            // Although the member has 64 bits, parse_number accepts at most 2147483647; a larger
            // rate counts as unset.
            options.maxbw = parse_number(value);
        } else if (key == "rcvbuf") {
            options.rcvbuf = parse_int(value);
        } else if (key == "sndbuf") {
            options.sndbuf = parse_int(value);
        } else if (key == "ipttl") {
            options.ipttl = parse_int(value);
        } else if (key == "conntimeo") {
            options.conntimeo = parse_int(value);
        }
    }
    return true;
}

int parse_srt_url(const std::string& url, srt_options& options) {
    options = srt_options();
    // The prefix must match in lower case and be followed by at least one character.
    if (url.size() <= k_prefix_len || url.compare(0, k_prefix_len, k_prefix) != 0) return -1;

    const std::string rest = url.substr(k_prefix_len);
    const size_t question = rest.find('?');
    const std::string address = rest.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : rest.substr(question + 1);

    if (!address.empty()) {
        // The last colon separates the port: "[v6]:9000" becomes the host "[v6]" and port 9000,
        // and the brackets are removed below. A bad port leaves -1 but keeps the host.
        const size_t colon = address.rfind(':');
        std::string host = address;
        if (colon != std::string::npos) {
            host = address.substr(0, colon);
            int port = parse_int(address.substr(colon + 1));
            options.port = port >= 1 && port <= 65535 ? port : -1;
        }
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        options.host = host;
    }
    if (!query.empty()) SrtUrlParserHelper::parse_parameters(query, options);

    // a listener binds every local address
    if (options.mode == "listener") options.host.clear();

    // Out-of-range values are dropped, not clamped: pbkeylen=20 or latency=10 ends as -1, and the
    // URL is still accepted.
    unset_unless(options.pbkeylen, options.pbkeylen == 16 || options.pbkeylen == 24 || options.pbkeylen == 32);
    unset_unless(options.latency, options.latency >= 20 && options.latency <= 8000);
    unset_unless(options.port, options.port >= 1 && options.port <= 65535);
    return 0;
}

void print_srt_options(const char* url, const srt_options& options) {
    std::string shown = url ? url : "";
    // The query is cut off first, because it can hold the pass phrase and the stream id.
    shown = redact_url(shown.substr(0, shown.find('?')));
    log_info_c(__FILE__, "url: \"%s\"", shown.c_str());
    // a host text carrying user information never shows it
    std::string host = options.host;
    // Searching from the end hides everything before the last "@": "user@x@box" is shown as
    // "***@box".
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host = "***" + host.substr(at);
    log_info_c(__FILE__, "  host: \"%s\"", host.c_str());
    log_info_c(__FILE__, "  port: %d", options.port);
    // a stream id is often a publishing key: only whether one is set shows
    log_info_c(__FILE__, "  streamid: \"%s\"", redact_secret(options.streamid).c_str());
    // A value of -1 in these lines means that the option was not set.
    log_info_c(__FILE__, "  pbkeylen: %d", options.pbkeylen);
    log_info_c(__FILE__, "  latency: %d", options.latency);
    log_info_c(__FILE__, "  maxbw: %" PRId64, options.maxbw);
    log_info_c(__FILE__, "  rcvbuf: %d", options.rcvbuf);
    log_info_c(__FILE__, "  sndbuf: %d", options.sndbuf);
    log_info_c(__FILE__, "  ipttl: %d", options.ipttl);
    log_info_c(__FILE__, "  conntimeo: %d", options.conntimeo);
}
