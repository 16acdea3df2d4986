// SHOUTcast URIs from the settings: any bytes are accepted or refused
// without a crash; what is accepted can never add a line to the protocol.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log.h"
#include "shoutcast_muxer.h"

namespace {

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        set_log_level(-1); // every parse logs; keep the run quiet
        return true;
    }();
    (void)quiet;
    if (size > 4096) return 0;
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string auth, host;
    int port = 0;
    shoutcast_params params;
    if (!shoutcast_muxer::parse_url(url, auth, host, port, params)) return 0;
    if (host.empty() || host.size() > size || auth.size() > size) abort();
    if (has_line_break(auth)) abort();
    for (const auto& p : params)
        if (p.first.empty() || has_line_break(p.first) || has_line_break(p.second) ||
            p.first.find(':') != std::string::npos)
            abort();
    // The password line is one line, the announcement ends with its blank line only.
    std::string line = shoutcast_password_line(auth, params);
    if (line.find("\r\n") != line.size() - 2) abort();
    std::string a = shoutcast_announcement(params, 128000);
    if (a.find("\r\n\r\n") != a.size() - 4) abort();
    return 0;
}
