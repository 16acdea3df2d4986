/*
 * Creates one server TLS context on the first init, counts further inits as references to it, and
 * frees it with the last matching uninit. A failed first init leaves no context, so the next call
 * tries again from the start.
 */
#include "https_tls.h"

#include "config.h"
#include "current_dir.h"
#include "log.h"

namespace {

// Plain variables: init and uninit come only from service start and stop,
// never at the same time.
tls_ctx* g_ctx = nullptr;
int g_refs = 0;

} // namespace

int https_ssl_init() {
    if (g_ctx != nullptr) {
        ++g_refs;
        return 0;
    }
    tls_global_init();
    std::string pass = g_sys.https_private_pass.get();
    tls_server_cfg cfg;
    cfg.cert_file = public_key_file().c_str();
    cfg.key_file = private_key_file().c_str();
    cfg.key_password = pass.c_str();
    cfg.cipher_list = "HIGH:!aNULL:!MD5:!RC4:!3DES:!DES:!IDEA";
    cfg.ciphersuites = nullptr;
    cfg.verify_depth = 5;
    tls_ctx* ctx = tls_server_ctx_new(&cfg);
    if (ctx != nullptr) {
        g_ctx = ctx;
        g_refs = 1;
        return 0;
    }
    char text[256];
    tls_error_string(nullptr, text, sizeof(text));
    if (text[0] != '\0')
        LOGE("https tls server context init failed: %s", text);
    else
        LOGE("https tls server context init failed");
    tls_clear_error();
    // Undoes tls_global_init here, because without a context https_ssl_uninit returns before its
    // own cleanup.
    tls_global_cleanup();
    return -1;
}

int https_ssl_uninit() {
    if (g_ctx == nullptr) return 1;
    // A count of 1 means this is the last user; with 2 or more only the count drops.
    if (g_refs < 2) {
        tls_ctx_free(g_ctx);
        g_ctx = nullptr;
        g_refs = 0;
        tls_global_cleanup();
    } else {
        --g_refs;
    }
    return 0;
}

tls_ctx* https_get_tls_ctx() {
    return g_ctx;
}
