// Outside SOAP requests through the three dispatchers, the login decision,
// the UsernameToken extraction and the digest check: no crash, replies are
// whole envelopes (or nothing), extracted texts never outgrow the request and
// never carry control characters, and no token passes without its true digest.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base64.h"
#include "config.h"
#include "log.h"
#include "network_utils.h"
#include "onvif.h"
#include "sha1.h"
#include "shell.h"

namespace {

void no_effect() {}

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        set_log_level(-1);
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.lan[0].ip = "192.168.1.168";
        g_sys.lan[0].mac = "00:08:08:0a:1b:66";
        generate_onvif_address_pool();
        onvif_effects_get().save_config = no_effect;
        onvif_effects_get().stop_get_stream = no_effect;
        return true;
    }();
    (void)once;
    if (size < 1 || size > 70000) return 0;
    // The first byte picks the settings that change the answers.
    const uint8_t mode = data[0];
    g_sys.onvif_virtual_address_enable = mode & 1;
    g_sys.onvif_password_enable = (mode >> 1) & 1;
    for (auto& g : g_group)
        for (auto& s : g.stream) {
            s.venc_enable = (mode >> 2) & 1;
            s.rtsp_enable = (mode >> 3) & 1;
        }
    const std::string request(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* addresses[] = {"::ffff:192.168.1.170", "fe80::1", "10.0.0.1"};

    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    for (onvif_table t : {onvif_table::device, onvif_table::media, onvif_table::other}) {
        std::string reply = decl;
        std::string address = addresses[(mode >> 4) % 3];
        onvif_answer(t, reply, request, address, (mode & 0x80) ? 8086 : 80);
        if (reply.compare(0, decl.size(), decl) != 0) abort();
        if (reply.size() > decl.size()) {
            if (reply.compare(decl.size(), 18, "<SOAP-ENV:Envelope") != 0) abort();
            if (reply.compare(reply.size() - 20, 20, "</SOAP-ENV:Envelope>") != 0) abort();
        }
        if (address.compare(0, 7, "::ffff:") == 0) abort();
        onvif_needs_login(t, request);
    }
    // Whatever a Set stored stays a single clean line.
    if (has_control(g_sys.hostname) || has_control(g_sys.onvif_location) ||
        has_control(g_group[0].stream[0].osd[1].txt))
        abort();
    if (shell_journal().size() > 64) shell_clear_journal();

    onvif_token token;
    onvif_username_token(request, token);
    for (const std::string* p : {&token.username, &token.password, &token.nonce, &token.created})
        if (p->size() > request.size() || has_control(*p)) abort();
    // A token passes only with the true digest of its nonce and time.
    if (onvif_digest_check(token.username, token.nonce, token.created, token.password)) {
        unsigned char raw[4096];
        int raw_len = sizeof raw;
        if (base64_decode(token.nonce.data(), (int)token.nonce.size(), raw, &raw_len) != 0) abort();
        std::string text = std::string(reinterpret_cast<char*>(raw), (size_t)raw_len) + token.created + "pw";
        unsigned char digest[20];
        sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        char b64[64];
        int b64_len = sizeof b64;
        if (base64_encode(digest, 20, b64, &b64_len) != 0 || token.password != std::string(b64, (size_t)b64_len))
            abort();
    }

    std::string value;
    bool found = false;
    std::string node = get_node_string(request, 0, "tds:Name", &found);
    if (node.size() > request.size()) abort();
    get_number(request, mode % (request.size() + 1), "<Hour>");
    if (onvif_text_value(node, 128, value) && (value.size() > 128 || has_control(value))) abort();
    onvif_token_number(request, "QProfile");
    return 0;
}
