/*
 * Checks the TLS wrapper in both roles against independent peers and against itself. The server
 * role runs in a thread that serves one connection to curl or openssl s_client, while the client
 * role connects to an openssl s_server child process; a last test joins both roles over a socket
 * pair. Certificates come from one generated test PKI shared by the tests, and its CA is set as
 * the trust store before each test. Results written by a server thread may be read only after that
 * thread has been joined, and a server context must outlive the connections made from it.
 */
#include "tls_wrapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <string>
#include <thread>

#include "box_process.h"
#include "test_pki.h"

namespace {

const test_pki& pki() {
    // Built on the first call and kept until the process ends, so the tests share one set of keys.
    // The char pointers that the tests take from its paths stay valid for the same reason.
    static test_pki p = make_test_pki(make_temp_dir("tlspki"));
    return p;
}

int listen_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the port be bound even if an older connection on it is still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void set_timeouts(int fd, int seconds) {
    // Makes a blocking read or write fail after the given time, so a peer that falls silent leads
    // to a failed check and not to a test run that hangs.
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Also used with a null connection, to read the error of a failed context creation, where no
// connection exists yet.
std::string error_text(tls_conn* c) {
    char buf[256];
    tls_error_string(c, buf, sizeof(buf));
    return buf;
}

// A null list leaves the choice of cipher suites to the wrapper; a list given here ends with 0.
tls_ctx* server_ctx(const int* suites = nullptr) {
    tls_server_cfg cfg;
    cfg.cert_file = pki().server_cert.c_str();
    cfg.key_file = pki().server_key.c_str();
    cfg.ciphersuites = suites;
    return tls_server_ctx_new(&cfg);
}

// Serves one TLS connection in a thread: handshake, read a request, answer
// a small HTTP reply. Records the handshake result and error text.
struct one_shot_server {
    int port = free_tcp_port();
    // The socket listens before the thread starts, so a client may connect at once and wait in the
    // backlog until accept is reached. Members are initialised in the order of declaration, so
    // port has to stay above lfd.
    int lfd = listen_loopback(port);
    // Borrowed. The tests keep the server in an inner block so that its destructor has joined the
    // thread before they free the context.
    tls_ctx* ctx;
    // Written by the thread without a lock, like error and request below. A test joins th first
    // and reads them afterwards.
    int handshake = -1;
    std::string error;
    std::string request;
    std::thread th;

    explicit one_shot_server(tls_ctx* c) : ctx(c) {
        th = std::thread([this] {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            set_timeouts(fd, 5);
            tls_conn* conn = tls_conn_new(ctx, fd, true);
            handshake = tls_handshake(conn);
            if (handshake == TLS_OK) {
                char buf[2048];
                int n = 0;
                if (tls_read(conn, buf, sizeof(buf), &n) == TLS_OK) request.assign(buf, n);
                // The reply is sent without its terminating zero byte, hence sizeof - 1 below.
                // Content-Length 5 is the length of "hello".
                const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
                tls_write(conn, reply, sizeof(reply) - 1, &n);
                tls_shutdown(conn);
            } else {
                error = error_text(conn);
            }
            tls_free(conn);
            close(fd);
        });
    }
    ~one_shot_server() {
        // A test may have joined already, and joining twice is an error. The thread waits in
        // accept without a time limit, so a test must make one connection or this join does not
        // return.
        if (th.joinable()) th.join();
        close(lfd);
    }
};

class TlsWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki().ok);
        tls_global_init();
        // Set again before each test, so a test may put another store in its place without
        // affecting the next one.
        tls_set_trust_store(pki().ca_cert.c_str());
    }
    void TearDown() override {
        tls_set_trust_store(nullptr);
        tls_global_cleanup();
    }
};

TEST_F(TlsWrapper, ServerAnswersCurlVerifyingTheTestCa) {
    tls_ctx* ctx = server_ctx();
    ASSERT_NE(ctx, nullptr);
    std::string out;
    {
        one_shot_server srv(ctx);
        // curl returns 0 only if the chain leads to the given CA and the certificate is valid for
        // localhost, so the exit code checks the certificate the server sends as well as the
        // transfer.
        int rc = run_client("curl -sS --max-time 10 --cacert '" + pki().ca_cert + "' https://localhost:" +
                                std::to_string(srv.port) + "/x",
                            &out, 20);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "hello");
        srv.th.join();
        EXPECT_EQ(srv.handshake, TLS_OK);
        EXPECT_NE(srv.request.find("GET /x HTTP/1.1"), std::string::npos);
    }
    tls_ctx_free(ctx);
}

TEST_F(TlsWrapper, ServerWithoutCommonCipherSuiteFails) {
    // The server accepts one ECDHE suite, while the client below offers only AES256-SHA, which
    // uses plain RSA key exchange. Fixing TLS 1.2 keeps the client from adding TLS 1.3 suites of
    // its own.
    static const int suites[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, 0};
    tls_ctx* ctx = server_ctx(suites);
    ASSERT_NE(ctx, nullptr);
    {
        one_shot_server srv(ctx);
        std::string out;
        run_client("openssl s_client -connect 127.0.0.1:" + std::to_string(srv.port) +
                       " -tls1_2 -cipher AES256-SHA </dev/null",
                   &out, 20);
        srv.th.join();
        EXPECT_EQ(srv.handshake, TLS_ERROR);
        EXPECT_NE(srv.error.find("no ciphersuites in common"), std::string::npos) << srv.error;
        // rfind with position 0 can match only at the very start, so this checks that the text
        // begins with the library's error code.
        EXPECT_EQ(srv.error.rfind("mbedtls=0x", 0), 0u) << srv.error;
    }
    tls_ctx_free(ctx);
}

TEST_F(TlsWrapper, KeyPassPhrase) {
    struct {
        const char* pass;
        bool ok;
        const char* text;
    } cases[] = {
        {"s3cret", true, ""},
        {"wrong", false, "password"},
        {"", false, "password"},
        {nullptr, false, "password"},
    };
    for (const auto& c : cases) {
        // The error text is read without a connection and outlives the call that set it, so it is
        // emptied to keep one case from seeing the text of the case before.
        tls_clear_error();
        tls_server_cfg cfg;
        cfg.cert_file = pki().server_cert.c_str();
        cfg.key_file = pki().enc_key.c_str();
        cfg.key_password = c.pass;
        tls_ctx* ctx = tls_server_ctx_new(&cfg);
        EXPECT_EQ(ctx != nullptr, c.ok) << (c.pass ? c.pass : "(null)");
        std::string text = error_text(nullptr);
        if (c.ok) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
            EXPECT_EQ(text.rfind("mbedtls=0x", 0), 0u) << text;
        }
        // Also reached with a null context in the cases where creation failed.
        tls_ctx_free(ctx);
    }
    tls_server_cfg missing;
    missing.cert_file = "/nonexistent/cert.pem";
    missing.key_file = pki().server_key.c_str();
    EXPECT_EQ(tls_server_ctx_new(&missing), nullptr);
    EXPECT_EQ(tls_server_ctx_new(nullptr), nullptr);
}

// Our client against openssl s_server: chain and name checks.
class TlsClient : public TlsWrapper {
protected:
    struct outcome {
        int handshake;
        std::string error;
        std::string reply;
    };
    // Starts a separate openssl server on a free port for each call, runs one handshake against it
    // and, if that succeeds, fetches a page. The caller gets the handshake result with either the
    // reply or the error text. A null host asks for the chain check without a name check.
    outcome connect_to(const std::string& cert, const std::string& key, const char* host,
                       const std::vector<std::string>& extra = {}) {
        int port = free_tcp_port();
        // With -www the server answers a GET with a status page of its own, which gives the caller
        // an HTTP reply to look for.
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", cert, "-key", key, "-www", "-quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_program srv(argv, pki().dir + "/s_server.log");
        EXPECT_TRUE(wait_for_tcp_port(port, 60000)) << srv.output();
        int fd = connect_loopback(port);
        set_timeouts(fd, 5);
        outcome o;
        tls_conn* c = tls_client_conn_new(fd, host);
        EXPECT_NE(c, nullptr);
        o.handshake = tls_handshake(c);
        if (o.handshake == TLS_OK) {
            const char req[] = "GET / HTTP/1.0\r\n\r\n";
            int n = 0;
            EXPECT_EQ(tls_write(c, req, sizeof(req) - 1, &n), TLS_OK);
            char buf[4096];
            while (tls_read(c, buf, sizeof(buf), &n) == TLS_OK) o.reply.append(buf, n);
        } else {
            // Has to be read before tls_free, because the text belongs to this connection.
            o.error = error_text(c);
        }
        tls_free(c);
        close(fd);
        return o;
    }
};

TEST_F(TlsClient, VerifiesChainAndServerName) {
    struct {
        bool other_cert;
        const char* host;
        bool ok;
        const char* reason;
    } cases[] = {
        {false, "localhost", true, ""},
        {false, "127.0.0.1", true, ""},  // IP literal against the IP entries
        {false, "::1", true, ""},
        {false, nullptr, true, ""},      // chain only
        {false, "127.0.0.2", false, "Common Name"},
        {false, "elsewhere.test", false, "Common Name"},
        {true, "localhost", false, "Common Name"},
        {true, "127.0.0.1", false, "Common Name"},
        {true, "elsewhere.test", true, ""},
    };
    for (const auto& c : cases) {
        // Certificate and key are chosen by the same flag, since a server cannot start with a key
        // that does not fit its certificate. The other certificate has the same issuer but is
        // valid for elsewhere.test, so its failures come from the name and not from the chain.
        std::string cert = c.other_cert ? pki().other_cert : pki().server_cert;
        std::string key = c.other_cert ? pki().other_key : pki().server_key;
        outcome o = connect_to(cert, key, c.host);
        SCOPED_TRACE(std::string(c.host ? c.host : "(null)") + (c.other_cert ? " other" : ""));
        if (c.ok) {
            EXPECT_EQ(o.handshake, TLS_OK) << o.error;
            EXPECT_NE(o.reply.find("HTTP/1.0 200"), std::string::npos);
        } else {
            EXPECT_EQ(o.handshake, TLS_ERROR);
            EXPECT_NE(o.error.find("Certificate verification failed"), std::string::npos) << o.error;
            EXPECT_NE(o.error.find(c.reason), std::string::npos) << o.error;
        }
    }
}

TEST_F(TlsClient, UntrustedIssuerIsRefused) {
    tls_set_trust_store(pki().other_cert.c_str());  // a store without the test CA
    outcome o = connect_to(pki().server_cert, pki().server_key, "localhost");
    EXPECT_EQ(o.handshake, TLS_ERROR);
    EXPECT_NE(o.error.find("not correctly signed by the trusted CA"), std::string::npos) << o.error;
}

TEST_F(TlsClient, FatalAlertFromPeerIsNamed) {
    // The server offers only an anonymous suite the client never proposes.
    outcome o = connect_to(pki().server_cert, pki().server_key, "localhost",
                           {"-tls1_2", "-cipher", "ADH-AES128-SHA:@SECLEVEL=0"});
    EXPECT_EQ(o.handshake, TLS_ERROR);
    // 40 is the number of handshake_failure in the TLS standard. Anonymous suites end with TLS 1.2
    // and need OpenSSL's security level 0, hence the server options above.
    EXPECT_NE(o.error.find("alert:fatal/handshake_failure[40]"), std::string::npos) << o.error;
}

// In-process pair over a socket pair: pending bytes, peer close, bad arguments.
TEST_F(TlsWrapper, PendingPeerCloseAndBadArguments) {
    tls_ctx* ctx = server_ctx();
    ASSERT_NE(ctx, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_timeouts(sv[0], 5);
    set_timeouts(sv[1], 5);
    // A handshake needs both sides to take turns on blocking sockets, so the server side has its
    // own thread; in one thread the first read would wait for itself. The thread uses locals of
    // this test by reference and is joined before they go away.
    std::thread server([&] {
        tls_conn* s = tls_conn_new(ctx, sv[1], true);
        if (tls_handshake(s) == TLS_OK) {
            std::string data(100, 'x');
            int n = 0;
            tls_write(s, data.data(), 100, &n);
        }
        tls_free(s);  // no close notify: the TCP stream just ends
        shutdown(sv[1], SHUT_RDWR);
    });
    tls_conn* c = tls_client_conn_new(sv[0], "localhost");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(tls_handshake(c), TLS_OK);
    EXPECT_NE(tls_cipher(c), nullptr);
    char buf[16];
    int n = -1;
    EXPECT_EQ(tls_read(c, buf, 10, &n), TLS_OK);
    EXPECT_EQ(n, 10);
    // The server sent its 100 bytes in one write. Reading 10 decrypts the whole record, and the
    // other 90 wait inside the connection, where polling the socket would not show them.
    EXPECT_EQ(tls_pending(c), 90);
    EXPECT_EQ(tls_read(c, nullptr, 10, &n), TLS_BAD_ARG);
    EXPECT_EQ(tls_read(c, buf, 0, &n), TLS_BAD_ARG);
    EXPECT_EQ(tls_pending(c), 90);  // untouched by the refused calls
    char rest[200];
    EXPECT_EQ(tls_read(c, rest, sizeof(rest), &n), TLS_OK);
    EXPECT_EQ(n, 90);
    // After the join the server has shut down its end, so the next read is sure to meet the end of
    // the stream. It must report a close with 0 bytes even though no close notify came.
    server.join();
    EXPECT_EQ(tls_read(c, rest, sizeof(rest), &n), TLS_CLOSED);
    EXPECT_EQ(n, 0);
    tls_free(c);
    close(sv[0]);
    close(sv[1]);

    // Both socket numbers are closed by now; these calls have to be refused for their arguments
    // alone. With a null connection, shutdown counts as done, nothing is pending and there is no
    // cipher name.
    EXPECT_EQ(tls_conn_new(ctx, sv[0], false), nullptr);  // server context, client role
    EXPECT_EQ(tls_conn_new(nullptr, sv[0], true), nullptr);
    EXPECT_EQ(tls_write(nullptr, "x", 1, &n), TLS_BAD_ARG);
    EXPECT_EQ(tls_shutdown(nullptr), TLS_OK);
    EXPECT_EQ(tls_pending(nullptr), 0);
    EXPECT_EQ(tls_cipher(nullptr), nullptr);
    tls_ctx_free(ctx);
}

} // namespace
