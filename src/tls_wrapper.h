#pragma once
// TLS over an already connected socket descriptor, without exposing the TLS
// library: small result codes, one formatted error text per failure. This
// module is the only one that knows the library underneath.
#include <cstdint>
#include <string>

// Result of every I/O operation.
enum tls_result {
    TLS_OK = 0,
    TLS_WANT_READ = 1,   // call again when the socket is readable
    TLS_WANT_WRITE = 2,  // call again when the socket is writable
    TLS_CLOSED = 3,      // peer closed (close notify or end of stream)
    TLS_NET_ERROR = 4,
    TLS_ERROR = 5,       // any other failure, fatal alerts included
    TLS_BAD_ARG = 6,
};

struct tls_server_cfg {
    const char* cert_file = nullptr;    // certificate chain, PEM or DER
    const char* key_file = nullptr;     // private key
    const char* key_password = nullptr; // null or empty: none
    const char* cipher_list = nullptr;  // carried for the caller, not read here
    const int* ciphersuites = nullptr;  // zero-terminated suite ids; null: defaults
    int verify_depth = 0;               // carried for the caller, not read here
};

struct tls_ctx;
struct tls_conn;

int tls_global_init();
void tls_global_cleanup();

tls_ctx* tls_server_ctx_new(const tls_server_cfg* cfg);
void tls_ctx_free(tls_ctx* ctx);

tls_conn* tls_conn_new(tls_ctx* ctx, int fd, bool is_server);
// A client connection with its own client context. `host` (null or empty:
// none) is sent as server name and checked against the certificate; an IP
// literal is checked against the certificate's IP addresses.
tls_conn* tls_client_conn_new(int fd, const char* host);

tls_result tls_handshake(tls_conn* conn);
tls_result tls_read(tls_conn* conn, void* buf, int len, int* n);
tls_result tls_write(tls_conn* conn, const void* buf, int len, int* n);
tls_result tls_shutdown(tls_conn* conn);
void tls_free(tls_conn* conn);

const char* tls_cipher(tls_conn* conn);
int tls_pending(tls_conn* conn);
int tls_last_error(tls_conn* conn);
void tls_error_string(tls_conn* conn, char* buf, int size);
void tls_clear_error();

// The trusted certificates client connections verify against: a PEM bundle
// file or a directory of certificates. Null restores the system store, the
// appliance's "/etc/ssl/certs/ca-certificates.crt" (its directory when the
// bundle is missing) through the path seam.
void tls_set_trust_store(const char* path);
// The store in use; every TLS client of the program (the push outputs'
// libraries included) verifies against it.
std::string tls_trust_store();
