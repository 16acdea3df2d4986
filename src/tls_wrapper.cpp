/*
 * Runs TLS for server and client sockets on top of mbedTLS. A server context is built once from
 * certificate and key files and then lent to many connections, while a client connection builds
 * and owns a private context loaded with the trust store. Handshake, read, write and shutdown hand
 * their library code to one mapping function, which turns it into a tls_result and records the
 * details on the connection. The error text is formatted from that record, so it has to be fetched
 * before the next operation on the same connection overwrites it. Setup failures that leave no
 * connection are kept in a process-wide last error.
 */
#include "tls_wrapper.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "current_dir.h"

namespace {

// Balance of tls_global_init() and tls_global_cleanup() calls. It decides nothing but when
// g_last_error is reset.
std::atomic<int> g_refs{0};
// Latest nonzero code of any connection or setup, WANT_READ and WANT_WRITE included. Connections
// on different threads overwrite each other here, so where a tls_conn exists its own `last` is the
// one to read.
std::atomic<int> g_last_error{0};

// Guards g_trust_path, which may be replaced while other threads open client connections.
std::mutex g_trust_lock;
std::string g_trust_path;  // empty: the system store
const char* const k_system_trust_file = "/etc/ssl/certs/ca-certificates.crt";
const char* const k_system_trust_dir = "/etc/ssl/certs";

} // namespace

// Everything one role needs for its connections. The config holds pointers to the chain, key,
// generator and suites beside it, so the object has to stay at one address and outlive each
// tls_conn made from it.
struct tls_ctx {
    int is_server = 0;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt chain;  // own chain (server) or trusted certificates (client)
    mbedtls_pk_context key;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    std::mutex rng_lock;     // the server context is shared by all connection threads
    std::vector<int> suites;
};

struct tls_conn {
    mbedtls_ssl_context ssl;
    tls_ctx* ctx = nullptr;
    // Set only for client connections: the private context that tls_free() releases. Null means
    // ctx is borrowed and stays with its creator.
    tls_ctx* owned = nullptr;
    // Borrowed: tls_free() leaves the descriptor open. The socket callbacks get the address of
    // this field, so the connection object must not move.
    int fd = -1;
    int is_server = 0;
    int last = 0;
    // Level and description of the peer's fatal alert, both -1 when the last result was something
    // else; tls_error_string() picks its format by that.
    int alert_level = -1;
    int alert_desc = -1;
    int rec_type = -1;
    unsigned rec_len = 0;
    uint32_t verify_flags = 0;
    // An IP-literal server name, checked against the certificate's IP addresses.
    unsigned char ip[16];
    // 0 means no address check; otherwise 4 or 16, which is also the exact length of a matching
    // iPAddress entry.
    int ip_len = 0;
};

namespace {

// Random callback for each connection of the context. Every draw changes the generator's state, so
// without the lock two handshakes sharing the server context could corrupt it.
int locked_random(void* p, unsigned char* out, size_t len) {
    tls_ctx* ctx = static_cast<tls_ctx*>(p);
    std::lock_guard<std::mutex> g(ctx->rng_lock);
    return mbedtls_ctr_drbg_random(&ctx->drbg, out, len);
}

int sock_send(void* p, const unsigned char* buf, size_t len) {
    int fd = *static_cast<int*>(p);
    // MSG_NOSIGNAL turns a write to a closed peer into an error code; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t r = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    // An interrupted call is reported like a full socket buffer: nothing was sent and the caller
    // tries again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int sock_recv(void* p, unsigned char* buf, size_t len) {
    int fd = *static_cast<int*>(p);
    ssize_t r = ::recv(fd, buf, len, 0);
    if (r > 0) return static_cast<int>(r);
    // End of stream without a close notify is reported like a proper close, so both reach the
    // caller as TLS_CLOSED.
    if (r == 0) return MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// Must run before any step that can fail, because ctx_release() frees all five members and may do
// so only once they are initialised.
void ctx_init(tls_ctx* ctx) {
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_x509_crt_init(&ctx->chain);
    mbedtls_pk_init(&ctx->key);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    mbedtls_entropy_init(&ctx->entropy);
}

void ctx_release(tls_ctx* ctx) {
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_x509_crt_free(&ctx->chain);
    mbedtls_pk_free(&ctx->key);
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
    delete ctx;
}

// Defaults for the role, seeded generator. Returns the library code.
int ctx_setup(tls_ctx* ctx, bool server) {
    ctx->is_server = server ? 1 : 0;
    int r = mbedtls_ssl_config_defaults(&ctx->conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) return r;
    const char* pers = server ? "tls-server" : "tls-client";
    // Both labels are 10 characters long, matching the length passed here; a label of another
    // length needs that number changed too.
    r = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                              reinterpret_cast<const unsigned char*>(pers), 10);
    if (r != 0) return r;
    mbedtls_ssl_conf_rng(&ctx->conf, locked_random, ctx);
    // A server asks its clients for no certificate, while a client handshake fails unless the
    // peer's chain verifies against the trust store.
    mbedtls_ssl_conf_authmode(&ctx->conf, server ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_REQUIRED);
    return 0;
}

// Fills the client's chain from tls_trust_store(), be it a directory or one bundle file. A path
// that does not exist takes the file branch and comes back as the parser's error.
int load_trust_store(tls_ctx* ctx) {
    std::string path = tls_trust_store();
    struct stat st;
    int r;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        r = mbedtls_x509_crt_parse_path(&ctx->chain, path.c_str());
    else
        r = mbedtls_x509_crt_parse_file(&ctx->chain, path.c_str());
    // A positive count means some entries of a bundle were unusable; the rest stand.
    if (r < 0) return r;
    // An empty directory parses without error yet adds nothing, and the first list element then
    // still has version 0. Failing here reports the missing trust at once instead of during the
    // handshake.
    if (ctx->chain.version == 0) return MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
    mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->chain, nullptr);
    return 0;
}

// Walks the subjectAltName extension for an iPAddress entry equal to ip.
bool crt_has_ip(const mbedtls_x509_crt* crt, const unsigned char* ip, int ip_len) {
    unsigned char* p = crt->v3_ext.p;
    // A certificate without extensions matches no address.
    if (p == nullptr || crt->v3_ext.len == 0) return false;
    const unsigned char* end = p + crt->v3_ext.len;
    size_t len;
    // The stored block is accepted with or without its outer [3] wrapper; either way p ends up at
    // the SEQUENCE of extensions.
    if (*p == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 3)) {
        if (mbedtls_asn1_get_tag(&p, end, &len, *p) != 0) return false;
        end = p + len;
    }
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
    end = p + len;
    static const unsigned char san_oid[] = {0x55, 0x1d, 0x11};
    while (p < end) {
        if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
        unsigned char* ext_end = p + len;
        size_t oid_len;
        if (mbedtls_asn1_get_tag(&p, ext_end, &oid_len, MBEDTLS_ASN1_OID) != 0) return false;
        bool is_san = oid_len == sizeof(san_oid) && memcmp(p, san_oid, oid_len) == 0;
        p += oid_len;
        if (!is_san) {
            p = ext_end;
            continue;
        }
        // The critical flag is optional in the encoding. It is read only to step over it, and its
        // value has no influence.
        if (p < ext_end && *p == MBEDTLS_ASN1_BOOLEAN) {
            int critical;
            if (mbedtls_asn1_get_bool(&p, ext_end, &critical) != 0) return false;
        }
        if (mbedtls_asn1_get_tag(&p, ext_end, &len, MBEDTLS_ASN1_OCTET_STRING) != 0) return false;
        if (mbedtls_asn1_get_tag(&p, ext_end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
            return false;
        const unsigned char* names_end = p + len;
        while (p < names_end) {
            // Each name is a tag byte, a length and a body. mbedtls_asn1_get_len() refuses a
            // length that runs past names_end, so neither memcmp nor the step to the next name
            // leaves the list. Comparing the length as well keeps a 4-byte IPv4 address from
            // matching the start of a 16-byte entry.
            unsigned char tag = *p++;
            if (mbedtls_asn1_get_len(&p, names_end, &len) != 0) return false;
            if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && len == static_cast<size_t>(ip_len) &&
                memcmp(p, ip, len) == 0)
                return true;
            p += len;
        }
        return false;
    }
    return false;
}

// The library calls this for the certificates of the chain, with depth 0 for the peer's own.
// Setting a flag instead of returning an error lets verification finish, and the handshake then
// fails with CERT_VERIFY_FAILED and flags that tls_error_string() can spell out.
int verify_ip(void* p, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    tls_conn* conn = static_cast<tls_conn*>(p);
    if (depth == 0 && conn->ip_len > 0 && !crt_has_ip(crt, conn->ip, conn->ip_len))
        *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    return 0;
}

// Success wipes the details of the previous failure. Any other code is stored first and translated
// afterwards, so tls_last_error() is nonzero even after a plain TLS_WANT_READ.
tls_result map_result(tls_conn* conn, int r) {
    if (r == 0) {
        conn->last = 0;
        conn->alert_level = conn->alert_desc = -1;
        conn->rec_type = -1;
        conn->rec_len = 0;
        return TLS_OK;
    }
    conn->last = r;
    g_last_error = r;
    conn->alert_level = conn->alert_desc = -1;
    conn->rec_type = conn->ssl.in_msgtype;
    conn->rec_len = static_cast<unsigned>(conn->ssl.in_msglen);
    // An alert body is two bytes, level and description, e.g. 2 and 48 for a fatal unknown_ca.
    // They are copied now because the next record reuses the buffer.
    if (r == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && conn->ssl.in_msgtype == MBEDTLS_SSL_MSG_ALERT &&
        conn->ssl.in_msglen >= 2 && conn->ssl.in_msg != nullptr) {
        conn->alert_level = conn->ssl.in_msg[0];
        conn->alert_desc = conn->ssl.in_msg[1];
    }
    if (r == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) conn->verify_flags = mbedtls_ssl_get_verify_result(&conn->ssl);
    switch (r) {
    case MBEDTLS_ERR_SSL_WANT_READ: return TLS_WANT_READ;
    case MBEDTLS_ERR_SSL_WANT_WRITE: return TLS_WANT_WRITE;
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY: return TLS_CLOSED;
    case MBEDTLS_ERR_NET_CONN_RESET:
    case MBEDTLS_ERR_NET_SEND_FAILED:
    case MBEDTLS_ERR_NET_RECV_FAILED: return TLS_NET_ERROR;
    default: return TLS_ERROR;
    }
}

const char* alert_name(int n) {
    switch (n) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 21: return "decryption_failed";
    case 22: return "record_overflow";
    case 30: return "decompression_failure";
    case 40: return "handshake_failure";
    case 41: return "no_cert";
    case 42: return "bad_cert";
    case 43: return "unsupported_cert";
    case 44: return "cert_revoked";
    case 45: return "cert_expired";
    case 46: return "cert_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 100: return "no_renegotiation";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 115: return "unknown_psk_identity";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "unknown";
    }
}

// Takes over `owned` only on success. When it returns null the caller still has to release the
// context, as tls_client_conn_new() does.
tls_conn* conn_new(tls_ctx* ctx, tls_ctx* owned, int fd, const char* host) {
    tls_conn* conn = new tls_conn();
    mbedtls_ssl_init(&conn->ssl);
    conn->ctx = ctx;
    conn->owned = owned;
    conn->fd = fd;
    conn->is_server = ctx->is_server;
    int r = mbedtls_ssl_setup(&conn->ssl, &ctx->conf);
    if (r == 0 && !ctx->is_server && host != nullptr && host[0] != '\0') {
        // An address is no server name: it is matched against the certificate's IP entries.
        if (inet_pton(AF_INET, host, conn->ip) == 1)
            conn->ip_len = 4;
        else if (inet_pton(AF_INET6, host, conn->ip) == 1)
            conn->ip_len = 16;
        // With an address the library is given no host name, so it sends no server name and makes
        // no name check of its own; verify_ip() does the matching instead.
        if (conn->ip_len > 0)
            mbedtls_ssl_set_verify(&conn->ssl, verify_ip, conn);
        else
            r = mbedtls_ssl_set_hostname(&conn->ssl, host);
    }
    if (r != 0) {
        g_last_error = r;
        mbedtls_ssl_free(&conn->ssl);
        delete conn;
        return nullptr;
    }
    mbedtls_ssl_set_bio(&conn->ssl, &conn->fd, sock_send, sock_recv, nullptr);
    return conn;
}

} // namespace

int tls_global_init() {
    ++g_refs;
    return 0;
}

void tls_global_cleanup() {
    // A failed exchange reloads cur, and the cur > 0 test keeps an unmatched cleanup from driving
    // the count negative. After a successful exchange cur still holds the old count, so 1 means
    // this call dropped the last reference.
    int cur = g_refs.load();
    while (cur > 0 && !g_refs.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur == 1) g_last_error = 0;
}

tls_ctx* tls_server_ctx_new(const tls_server_cfg* cfg) {
    if (cfg == nullptr || cfg->cert_file == nullptr || cfg->key_file == nullptr) return nullptr;
    tls_ctx* ctx = new tls_ctx();
    ctx_init(ctx);
    // From here r carries the first failure: later steps run only while it is 0, and the block at
    // the end releases the half-built context.
    int r = ctx_setup(ctx, true);
    // TLS 1.0 and 1.1 are broken: servers offer TLS 1.2 and up only.
    if (r == 0) mbedtls_ssl_conf_min_version(&ctx->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if (r == 0) r = mbedtls_x509_crt_parse_file(&ctx->chain, cfg->cert_file);
    if (r == 0) {
        const char* pass = cfg->key_password && cfg->key_password[0] ? cfg->key_password : nullptr;
        r = mbedtls_pk_parse_keyfile(&ctx->key, cfg->key_file, pass);
    }
    if (r == 0) r = mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->chain, &ctx->key);
    if (r == 0 && cfg->ciphersuites != nullptr) {
        for (const int* s = cfg->ciphersuites; *s != 0; ++s) ctx->suites.push_back(*s);
        // The terminator goes in before data() is taken. The config keeps that pointer, not a
        // copy, so a later push_back could leave it pointing at freed storage.
        ctx->suites.push_back(0);
        mbedtls_ssl_conf_ciphersuites(&ctx->conf, ctx->suites.data());
    }
    if (r != 0) {
        // A bundle with unusable entries parses to a positive count: a failure for our own chain.
        g_last_error = r > 0 ? MBEDTLS_ERR_X509_INVALID_FORMAT : r;
        ctx_release(ctx);
        return nullptr;
    }
    return ctx;
}

void tls_ctx_free(tls_ctx* ctx) {
    if (ctx != nullptr) ctx_release(ctx);
}

tls_conn* tls_conn_new(tls_ctx* ctx, int fd, bool is_server) {
    // A context of the other role is refused with null, and g_last_error is left as it was.
    if (ctx == nullptr || (ctx->is_server != 0) != is_server) return nullptr;
    return conn_new(ctx, nullptr, fd, nullptr);
}

// Loads the trust store anew for each connection, so a changed store applies to the next
// connection and not to those already open.
tls_conn* tls_client_conn_new(int fd, const char* host) {
    tls_ctx* ctx = new tls_ctx();
    ctx_init(ctx);
    int r = ctx_setup(ctx, false);
    if (r == 0) r = load_trust_store(ctx);
    if (r != 0) {
        g_last_error = r;
        ctx_release(ctx);
        return nullptr;
    }
    tls_conn* conn = conn_new(ctx, ctx, fd, host);
    if (conn == nullptr) ctx_release(ctx);
    return conn;
}

// On a non-blocking socket this is called repeatedly: after TLS_WANT_READ or TLS_WANT_WRITE the
// library resumes where it stopped.
tls_result tls_handshake(tls_conn* conn) {
    if (conn == nullptr) return TLS_BAD_ARG;
    return map_result(conn, mbedtls_ssl_handshake(&conn->ssl));
}

tls_result tls_read(tls_conn* conn, void* buf, int len, int* n) {
    // Zeroed before the arguments are checked, so *n is valid on every return.
    if (n) *n = 0;
    if (conn == nullptr || buf == nullptr || len <= 0) return TLS_BAD_ARG;
    int r = mbedtls_ssl_read(&conn->ssl, static_cast<unsigned char*>(buf), static_cast<size_t>(len));
    if (r > 0) {
        if (n) *n = r;
        return map_result(conn, 0);
    }
    if (r == 0) {
        map_result(conn, MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
        return TLS_CLOSED;
    }
    return map_result(conn, r);
}

// *n can be less than len, since the library writes at most one record per call; the caller sends
// the rest. After TLS_WANT_READ or TLS_WANT_WRITE the same data has to be passed again, because
// its record may already be encrypted and partly sent.
tls_result tls_write(tls_conn* conn, const void* buf, int len, int* n) {
    if (n) *n = 0;
    if (conn == nullptr || buf == nullptr || len <= 0) return TLS_BAD_ARG;
    int r = mbedtls_ssl_write(&conn->ssl, static_cast<const unsigned char*>(buf), static_cast<size_t>(len));
    if (r > 0) {
        if (n) *n = r;
        return map_result(conn, 0);
    }
    if (r == 0) {
        map_result(conn, MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
        return TLS_CLOSED;
    }
    return map_result(conn, r);
}

// Only sends the close notify. It neither waits for the peer's answer nor closes the socket.
tls_result tls_shutdown(tls_conn* conn) {
    if (conn == nullptr) return TLS_OK;
    return map_result(conn, mbedtls_ssl_close_notify(&conn->ssl));
}

void tls_free(tls_conn* conn) {
    if (conn == nullptr) return;
    // The session goes before the context, because it still refers to the config inside it.
    mbedtls_ssl_free(&conn->ssl);
    if (conn->owned != nullptr) ctx_release(conn->owned);
    delete conn;
}

const char* tls_cipher(tls_conn* conn) {
    if (conn == nullptr) return nullptr;
    return mbedtls_ssl_get_ciphersuite(&conn->ssl);
}

// Counts bytes already decrypted inside the library. Polling the socket does not show them, so a
// loop that waits without asking here can sleep on data it already has.
int tls_pending(tls_conn* conn) {
    if (conn == nullptr) return 0;
    return static_cast<int>(mbedtls_ssl_get_bytes_avail(&conn->ssl));
}

int tls_last_error(tls_conn* conn) {
    return conn ? conn->last : g_last_error.load();
}

void tls_error_string(tls_conn* conn, char* buf, int size) {
    if (buf == nullptr || size <= 0) return;
    buf[0] = '\0';
    int code = tls_last_error(conn);
    if (code == 0) return;
    char text[192];
    mbedtls_strerror(code, text, sizeof(text));
    if (conn != nullptr && code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && conn->verify_flags != 0) {
        // Name the verification reasons, e.g. the name mismatch or the unknown issuer.
        char info[512];
        int n = mbedtls_x509_crt_verify_info(info, sizeof(info), "", conn->verify_flags);
        if (n > 0) {
            // The library writes one reason per line; "a\nb\n" becomes "a;b", which keeps the
            // error text on a single line.
            std::string reasons(info, static_cast<size_t>(n));
            for (char& c : reasons)
                if (c == '\n') c = ';';
            while (!reasons.empty() && reasons.back() == ';') reasons.pop_back();
            // Assembled in a separate string because snprintf must not read from the buffer it
            // writes. The result is cut to 191 characters.
            std::string full = std::string(text) + ": " + reasons;
            snprintf(text, sizeof(text), "%s", full.c_str());
        }
    }
    const char* high = mbedtls_high_level_strerr(code);
    const char* low = mbedtls_low_level_strerr(code);
    if (high == nullptr) high = "-";
    if (low == nullptr) low = "-";
    // The library's codes are negative; the sign is dropped for printing, so -0x7780 appears as
    // 0x7780.
    unsigned abs_code = static_cast<unsigned>(code < 0 ? -code : code);
    if (conn != nullptr && conn->alert_desc >= 0) {
        const char* level = conn->alert_level == 1 ? "warning" : conn->alert_level == 2 ? "fatal" : "unknown";
        snprintf(buf, static_cast<size_t>(size), "mbedtls=%#x %s (high:%s low:%s alert:%s/%s[%d])", abs_code, text,
                 high, low, level, alert_name(conn->alert_desc), conn->alert_desc);
    } else if (conn != nullptr && conn->rec_type >= 0) {
        snprintf(buf, static_cast<size_t>(size), "mbedtls=%#x %s (high:%s low:%s in_msg_type:%d in_msg_len:%u)",
                 abs_code, text, high, low, conn->rec_type, conn->rec_len);
    } else {
        snprintf(buf, static_cast<size_t>(size), "mbedtls=%#x %s (high:%s low:%s)", abs_code, text, high, low);
    }
}

void tls_clear_error() {
    g_last_error = 0;
}

std::string tls_trust_store() {
    {
        // The lock ends with this block, so the file checks below do not hold up other threads.
        std::lock_guard<std::mutex> g(g_trust_lock);
        if (!g_trust_path.empty()) return g_trust_path;
    }
    std::string file = box_path(k_system_trust_file);
    struct stat st;
    // The directory is returned unchecked; if it is missing too, load_trust_store() reports the
    // failure.
    return stat(file.c_str(), &st) == 0 ? file : box_path(k_system_trust_dir);
}

void tls_set_trust_store(const char* path) {
    std::lock_guard<std::mutex> g(g_trust_lock);
    g_trust_path = path ? path : "";
}
