/*
 * Runs simple_tcp against real loopback sockets: listening, connecting, sending, receiving and the
 * failure paths. The plain tests play both ends in one thread, which works because the kernel
 * completes a loopback connect from the listen backlog before accept is called. The TLS tests
 * start an openssl s_server child for each test, trust the CA of a key set generated once, and
 * attach a TLS connection to an object that is already connected, after which send and recv go
 * through it. Log lines are compared as text, so a change of wording in simple_tcp breaks these
 * tests.
 */
#include "simple_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "box_process.h"
#include "test_pki.h"

namespace {

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::string peer_text(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    char buf[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof(buf));
    else
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof(buf));
    return buf;
}

// Dual stack: an IPv4 client reaches the "::" listener and shows as a mapped
// address; every descriptor made here is close-on-exec.
TEST(SimpleTcp, DualStackListenerAcceptsIpv4AndAllSocketsAreCloseOnExec) {
    int port = free_tcp_port();
    simple_tcp listener;
    ASSERT_TRUE(listener.listen_v6("::", port));
    EXPECT_TRUE(listener.ipv6);
    simple_tcp client;
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    EXPECT_FALSE(client.ipv6);
    int fd = listener.accept();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(peer_text(fd), "::ffff:127.0.0.1");

    simple_tcp v4;
    ASSERT_TRUE(v4.listen("127.0.0.1", free_tcp_port()));
    for (int d : {listener.sock, client.sock, fd, v4.sock}) EXPECT_TRUE(cloexec(d)) << d;

    // Plain send and receive, the empty send, and the peer's close.
    simple_tcp server;
    // The accepted descriptor is put straight into a second object, so recv and clear are tested
    // on the accepting side too.
    server.sock = fd;
    // The empty send must succeed without adding anything to the stream; the read of exactly 4
    // bytes below would differ otherwise.
    EXPECT_TRUE(client.send("", 0));
    EXPECT_TRUE(client.send("ping", 4));
    char buf[16];
    EXPECT_EQ(server.recv(buf, sizeof(buf)), 4);
    EXPECT_EQ(client.clear(), -1);
    EXPECT_EQ(client.sock, -1);
    // 0 means the peer closed in order, as distinct from the -1 that recv gives on an object
    // without a socket.
    EXPECT_EQ(server.recv(buf, sizeof(buf)), 0);
    server.clear();
    listener.clear();
    v4.clear();
}

TEST(SimpleTcp, TakenIpv6PortFailsAndIpv4CanFollowOnTheSameObject) {
    int port = free_tcp_port();
    // Hold [::]:port IPv6-only, so only the IPv6 listener clashes.
    int blocker = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    // Has to come before bind, since the option cannot be changed once an IPv6 socket is bound.
    setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    log_capture logs;
    simple_tcp s;
    EXPECT_FALSE(s.listen_v6("::", port));
    // The failed listener must leave no descriptor behind, because the same object is used for the
    // IPv4 listen below.
    EXPECT_EQ(s.sock, -1);
    EXPECT_TRUE(logs.contains("socket bind(" + std::to_string(port) + ") failed!"));
    EXPECT_TRUE(s.listen("0.0.0.0", port));
    EXPECT_FALSE(s.ipv6);
    s.clear();
    close(blocker);
}

TEST(SimpleTcp, ConnectFailuresAndClosedObject) {
    log_capture logs;
    simple_tcp s;
    EXPECT_FALSE(s.connect("127.0.0.1", free_tcp_port()));  // refused at once
    EXPECT_EQ(s.sock, -1);
    // The .invalid top-level domain is reserved and never resolves, so this fails in the resolver
    // and not at the connect step.
    EXPECT_FALSE(s.connect("no-such-host.invalid", 80));
    EXPECT_TRUE(logs.contains("getaddrinfo(no-such-host.invalid) failed: "));
    logs.clear();
    EXPECT_EQ(s.clear(), -1);  // a closed object only resets its flag
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(s.wait_tls_io(TLS_ERROR, 1));
    char buf[4];
    EXPECT_EQ(s.recv(buf, 4), -1);
    EXPECT_FALSE(s.send("x", 1));
}

// Needs SetUp to finish before a test body runs: an ASSERT that fails there makes gtest skip the
// body. Keys are shared by the tests, while the port and the server belong to one test.
class SimpleTcpTls : public ::testing::Test {
protected:
    static const test_pki& pki() {
        // Built on the first call and kept for the whole process, so the keys are generated only
        // once.
        static test_pki p = make_test_pki(make_temp_dir("tcppki"));
        return p;
    }
    void SetUp() override {
        ASSERT_TRUE(pki().ok);
        tls_set_trust_store(pki().ca_cert.c_str());
        port = free_tcp_port();
        // With -www the server answers a GET with an HTTP status page, which gives the tests a
        // reply to read. The port in the log name keeps the output of each server apart.
        server.reset(new child_program({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                        "-cert", pki().server_cert, "-key", pki().server_key, "-www", "-quiet"},
                                       pki().dir + "/s_server_" + std::to_string(port) + ".log"));
        // Without this wait a test could connect before the child has bound its port and be
        // refused.
        ASSERT_TRUE(wait_for_tcp_port(port, 60000));
    }
    void TearDown() override { tls_set_trust_store(nullptr); }
    int port = 0;
    std::unique_ptr<child_program> server;
};

TEST_F(SimpleTcpTls, SendAndReceiveThroughTls) {
    simple_tcp c;
    ASSERT_TRUE(c.connect("127.0.0.1", port));
    // The connection goes to an IP address, so the name to check the certificate against is passed
    // separately here.
    c.tls = tls_client_conn_new(c.sock, "localhost");
    ASSERT_NE(c.tls, nullptr);
    ASSERT_EQ(tls_handshake(c.tls), TLS_OK);
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(c.send(req.data(), static_cast<int>(req.size())));
    std::string reply;
    char buf[4096];
    int n;
    while ((n = c.recv(buf, sizeof(buf))) > 0) reply.append(buf, n);
    EXPECT_EQ(n, 0);  // the server's close notify reads as a plain close
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
    // Capture starts only now, so the line checked below comes from clear and not from the connect
    // or the transfer.
    log_capture logs;
    c.clear();
    EXPECT_EQ(c.tls, nullptr);
    EXPECT_TRUE(logs.contains("closesocket "));
}

TEST_F(SimpleTcpTls, FailureLineNamesOperationResultAndText) {
    simple_tcp c;
    ASSERT_TRUE(c.connect("127.0.0.1", port));
    // The certificate does not carry this name, so the handshake fails in verification while the
    // TCP connection itself is fine.
    c.tls = tls_client_conn_new(c.sock, "wrong.name.test");
    ASSERT_NE(c.tls, nullptr);
    tls_result r = tls_handshake(c.tls);
    ASSERT_EQ(r, TLS_ERROR);
    log_capture logs;
    simple_tcp::log_tls_failure(c.tls, "tls_handshake", r);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex("https tls_handshake failed\\(result=5 tls_err=0x2700 "
                                                       "mbedtls=0x2700 X509 - Certificate verification failed.*"
                                                       "Common Name.*\\(high:X509 - ")))
        << lines[0];
    EXPECT_EQ(tls_last_error(nullptr), 0);  // cleared after logging
    logs.clear();
    // With no connection and the last error already cleared there is nothing to describe, so the
    // line falls back to "no detail".
    simple_tcp::log_tls_failure(nullptr, "tls_read", TLS_NET_ERROR);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("https tls_read failed(result=4 tls_err=0 no detail)"), std::string::npos)
        << logs.lines()[0];
    c.clear();
}

} // namespace
