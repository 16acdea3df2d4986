// Outside bytes through the ONVIF library stand-in's HTTP framing, SOAP
// parser and request answer: no crash, the parser's bounds hold on whatever
// it accepts, a frame never claims more bytes than it was given, and every
// answer is a whole envelope with a status the library sends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"
#include "log.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_parse.h"
#include "onvif_host.h"
#include "shell.h"

namespace {

void no_effect() {}

// Depth and element count of an accepted tree.
void measure(const soap_node& n, int depth, int& max_depth, size_t& count) {
    if (n.name.empty()) abort();
    if (depth > max_depth) max_depth = depth;
    ++count;
    for (const soap_node& c : n.children) measure(c, depth + 1, max_depth, count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static onvif_lib_config config = [] {
        set_log_level(-1);
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        onvif_host_effects& e = onvif_host_effects_get();
        e.check_config = no_effect;
        e.save_config = no_effect;
        e.stop_get_stream = no_effect;
        onvif_lib_config c;
        c.manufacturer = "Morvale";
        c.service_port = 8899;
        c.mode = 1;
        onvif_lib_stream s;
        s.token = "profile_0_0";
        s.uri = "rtsp://192.168.1.168:554/0";
        c.streams.push_back(s);
        return c;
    }();
    if (size > 70000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    soap_node root;
    if (soap_parse(text, root)) {
        if (size > k_soap_max_bytes) abort();
        int depth = 0;
        size_t count = 0;
        measure(root, 1, depth, count);
        if (depth > k_soap_max_depth || count > k_soap_max_elements) abort();
        soap_request request;
        soap_read_request(root, request);
    }

    onvif_http_request request;
    size_t used = 0;
    int status = 0;
    switch (onvif_http_take(text, request, used, status)) {
    case onvif_http_frame::done:
        if (used > size || request.body.size() > k_soap_max_bytes || request.method != "POST") abort();
        break;
    case onvif_http_frame::error:
        if (status < 400 || status > 501) abort();
        break;
    case onvif_http_frame::need_more: break;
    }

    const onvif_lib_reply reply =
        onvif_lib_answer(config, size % 2 ? "/onvif/media" : "/onvif/device_service", text, "192.168.1.168", 8899);
    if (reply.status != 200 && reply.status != 400) abort();
    const std::string end = "</env:Envelope>";
    if (reply.body.size() < end.size() || reply.body.compare(reply.body.size() - end.size(), end.size(), end) != 0)
        abort();
    if (shell_journal().size() > 64) shell_clear_journal();
    return 0;
}
