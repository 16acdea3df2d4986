// SRT URLs from settings and web requests: any bytes are accepted or refused
// without a crash, and whatever is accepted keeps the record's limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "srt_url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    srt_options o;
    const int r = parse_srt_url(url, o);
    if (r != 0 && r != -1) abort();
    if (r == -1 && (o.mode != "caller" || !o.host.empty() || o.port != -1 || !o.streamid.empty() ||
                    !o.passphrase.empty() || o.latency != -1 || o.maxbw != -1))
        abort();
    if (o.port != -1 && (o.port < 1 || o.port > 65535)) abort();
    if (o.latency != -1 && (o.latency < 20 || o.latency > 8000)) abort();
    if (o.pbkeylen != -1 && o.pbkeylen != 16 && o.pbkeylen != 24 && o.pbkeylen != 32) abort();
    if (o.maxbw < -2147483648LL || o.maxbw > 2147483647LL) abort();
    if (o.mode == "listener" && !o.host.empty()) abort();
    // every text the record holds comes from the URL
    if (o.host.size() > size || o.streamid.size() > size || o.passphrase.size() > size || o.mode.size() > size + 6)
        abort();
    SrtUrlParserHelper::parse_parameters(url, o);
    return 0;
}
