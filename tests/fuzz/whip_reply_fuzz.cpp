// The WHIP endpoint's reply (status line fields, Location, body) never
// crashes its check; an accepted reply has an http(s) resource URL without
// spaces or control characters and an answer within the limit.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "webrtc/webrtc_api.h"
#include "webrtc/whip_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: endpoint \n location \n content type \n body
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (auto& p : parts) {
        size_t nl = in.find('\n', at);
        if (nl == std::string::npos) return 0;
        p = in.substr(at, nl - at);
        at = nl + 1;
    }
    whip_reply reply;
    reply.status = size % 3 == 0 ? 200 : 201;
    reply.location = parts[1];
    reply.content_type = parts[2];
    reply.body = in.substr(at);
    whip_session_info info;
    std::string error;
    int r = check_whip_reply(parts[0], reply, info, error);
    if (r == 0) {
        if (info.answer.size() > k_whip_answer_max || info.answer.compare(0, 3, "v=0") != 0) abort();
        const std::string& url = info.resource_url;
        if (strncasecmp(url.c_str(), "http://", 7) != 0 && strncasecmp(url.c_str(), "https://", 8) != 0) abort();
        for (unsigned char c : url)
            if (c <= 0x20 || c == 0x7f) abort();
    } else if (r != WEBRTC_ERR_HTTP && r != WEBRTC_ERR_SDP) {
        abort();
    } else if (error.empty()) {
        abort();
    }
    url_host_is_loopback(parts[0]);
    resolve_whip_location(parts[0], parts[1]);
    return 0;
}
