// SOCKS5 client against a scripted fake proxy: the exact bytes sent, every
// reply form and every failure text.
#include "sock5_helper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "box_process.h"
#include "log_capture.h"
#include "socks5_fake.h"

namespace {

// Takes ints so that values above 127, such as 0xff, need no cast at the call. Appending one by
// one also keeps zero bytes, which would end a string built from a plain literal.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

const std::string k_ok_v4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x07, 0x8f});

// Captures the helper's log lines for each test, and aim points a helper at the port of a fake
// proxy. Tests with several rows call clear_captured themselves, since SetUp runs once per test
// and not once per row.
class sock5_helper_test : public ::testing::Test {
protected:
    void SetUp() override { capture_log("sock5_helper"); }
    bool logged(const std::string& text) { return count_captured(text) > 0; }
    static void aim(socks5_helper& h, const socks5_fake& f) {
        h.proxy_host = "127.0.0.1";
        h.proxy_port = f.port();
        // Kept short so that a script that stops answering fails the test quickly.
        h.io_timeout = 2;
    }
};

TEST(Socks5Bytes, RequestsAreByteExact) {
    // Version, number of methods, then the methods. Method 2 (password) is offered only when there
    // are credentials; method 0 (none) is offered in both cases.
    EXPECT_EQ(socks5_greeting(true), bytes({5, 2, 0, 2}));
    EXPECT_EQ(socks5_greeting(false), bytes({5, 1, 0}));
    EXPECT_EQ(socks5_password_request("ab", "xyz"), bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    std::string r;
    // A dotted address goes out as type 1 with four raw bytes, not as text.
    ASSERT_TRUE(socks5_connect_request("192.168.7.9", 1935, r));
    EXPECT_EQ(r, bytes({5, 1, 0, 1, 192, 168, 7, 9, 0x07, 0x8f}));
    // A name goes out as type 3 behind its length, 12 for "live.example". Port 443 is 0x01bb, so
    // its bytes are 1 and 0xbb.
    ASSERT_TRUE(socks5_connect_request("live.example", 443, r));
    EXPECT_EQ(r, bytes({5, 1, 0, 3, 12}) + "live.example" + bytes({1, 0xbb}));
    // The length is a single byte, so 255 is the longest name: 5 header bytes, 255 of name and 2
    // of port make 262. One character more must be refused, not cut or wrapped to 0.
    ASSERT_TRUE(socks5_connect_request(std::string(255, 'n'), 80, r));
    EXPECT_EQ(r.size(), 5u + 255 + 2);
    EXPECT_FALSE(socks5_connect_request(std::string(256, 'n'), 80, r));
    // Counts what follows the type byte, port included: 4 + 2 = 6 for IPv4 and 16 + 2 = 18 for
    // IPv6. A name (type 3) carries its own length, so it has no fixed count and gives -1, just
    // like an unknown type.
    EXPECT_EQ(socks5_reply_address_bytes(1), 6);
    EXPECT_EQ(socks5_reply_address_bytes(4), 18);
    EXPECT_EQ(socks5_reply_address_bytes(3), -1);
    EXPECT_EQ(socks5_reply_address_bytes(9), -1);
}

// Method 2 with RFC 1929 credentials, CONNECT by name, a name-typed reply,
// and the target's first bytes left on the socket for its new owner.
TEST_F(sock5_helper_test, PasswordMethodAndConnectByName) {
    socks5_fake f({{4, bytes({5, 2})},
                   {1 + 1 + 4 + 1 + 6, bytes({1, 0})},
                   {5 + 9 + 2, bytes({5, 0, 0, 3, 4}) + "bind" + bytes({0, 80}) + "HELLO"}});
    socks5_helper h;
    aim(h, f);
    h.user = "user";
    h.password = "p@ss:w";
    ASSERT_TRUE(h.connect_to_proxy_timeout(2));
    ASSERT_TRUE(h.socks5_auth());
    ASSERT_TRUE(h.connect_target("nginx.test", 1935));
    // Ownership passes to the caller: the helper forgets the descriptor, and the test has to close
    // it.
    int fd = h.release_socket();
    EXPECT_EQ(h.sock, -1);
    ASSERT_GE(fd, 0);
    char buf[16] = {0};
    // "HELLO" was sent in the same block as the CONNECT reply. It can only be read here if the
    // helper stopped exactly at the end of the reply's port.
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf), "HELLO");
    close(fd);
    EXPECT_EQ(f.received(), bytes({5, 2, 0, 2}) + bytes({1, 4}) + "user" + bytes({6}) + "p@ss:w" +
                                bytes({5, 1, 0, 3, 10}) + "nginx.test" + bytes({0x07, 0x8f}));
    // A successful exchange logs nothing at all, so the password cannot show up in a log line
    // either.
    EXPECT_TRUE(captured_lines().empty());
    EXPECT_FALSE(logged("p@ss"));
}

TEST_F(sock5_helper_test, ReplyAddressTypesAreConsumedExactly) {
    // Replies of every address form, by total length: IPv4 10 bytes, IPv6 4 + 16 + 2 = 22, an
    // empty name 4 + 1 + 0 + 2 = 7, and the longest name 4 + 1 + 255 + 2 = 262.
    struct row {
        std::string reply;
    } rows[] = {
        {k_ok_v4},
        {bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 1})},
        {bytes({5, 0, 0, 3, 0, 0, 1})},
        {bytes({5, 0, 0, 3, 255}) + std::string(255, 'x') + bytes({0, 1})},
    };
    for (const row& r : rows) {
        for (bool trickle : {false, true}) {
            if (trickle && r.reply.size() > 40) continue; // short reads: one byte per recv
            // The "T" behind the reply stands for the target's first byte. Reading one byte too
            // many would swallow it, and reading one too few would leave a port byte in its place.
            socks5_fake f({{3, bytes({5, 0})}, {10, r.reply + "T"}}, trickle);
            socks5_helper h;
            aim(h, f);
            ASSERT_TRUE(h.connect_to_proxy_timeout(2));
            ASSERT_TRUE(h.socks5_auth());
            ASSERT_TRUE(h.connect_target("127.0.0.1", 1935)) << r.reply.size();
            char c = 0;
            EXPECT_EQ(recv(h.sock, &c, 1, 0), 1);
            EXPECT_EQ(c, 'T') << r.reply.size() << " trickle " << trickle;
            h.close_socket();
            EXPECT_EQ(f.received(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x07, 0x8f}));
        }
    }
}

TEST_F(sock5_helper_test, FailuresAndTheirTexts) {
    // Each row scripts a proxy that breaks off at one stage. Rows where the connection closes
    // early expect two lines: the low-level cause in text and the stage it hit in summary. Rows
    // that fail on the content of a reply have only text.
    struct row {
        const char* what;
        std::vector<socks5_step> script;
        bool credentials;
        std::string target;
        const char* text;    // the failure's own line
        const char* summary; // the caller-level line
        // Shows how far the exchange got. A refused method stops after the greeting 5, 1, 0, a
        // refused password sends no CONNECT, and a name of 256 bytes is turned down before any
        // part of its request leaves.
        std::string sent;    // every byte the proxy saw
    } rows[] = {
        {"bad version",
         {{3, bytes({4, 0})}},
         false,
         "127.0.0.1",
         "Invalid SOCKS version in response: 4",
         nullptr,
         bytes({5, 1, 0})},
        {"no acceptable method",
         {{3, bytes({5, 0xff})}},
         false,
         "127.0.0.1",
         "Unsupported authentication method: 255",
         nullptr,
         bytes({5, 1, 0})},
        {"method 2 without credentials",
         {{3, bytes({5, 2})}},
         false,
         "127.0.0.1",
         "Server requires authentication but no credentials provided",
         nullptr,
         bytes({5, 1, 0})},
        {"auth refused",
         {{4, bytes({5, 2})}, {8, bytes({1, 1})}},
         true,
         "127.0.0.1",
         "Authentication failed with code: 1",
         nullptr,
         bytes({5, 2, 0, 2, 1, 1, 'u', 4, 'p', 'a', 's', 's'})},
        {"auth version",
         {{4, bytes({5, 2})}, {8, bytes({5, 0})}},
         true,
         "127.0.0.1",
         "Invalid authentication response version: 5",
         nullptr,
         bytes({5, 2, 0, 2, 1, 1, 'u', 4, 'p', 'a', 's', 's'})},
        {"closed during greeting",
         {{3, bytes({5}), true}},
         false,
         "127.0.0.1",
         "connection closed by peer",
         "Receive auth response failed",
         bytes({5, 1, 0})},
        {"target refused",
         {{3, bytes({5, 0})}, {10, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         false,
         "127.0.0.1",
         "Connect target failed, error code: 5",
         nullptr,
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"reply version",
         {{3, bytes({5, 0})}, {10, bytes({4, 0, 0, 1})}},
         false,
         "127.0.0.1",
         "Invalid SOCKS version in response",
         nullptr,
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"unknown address type",
         {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 7, 1, 2})}},
         false,
         "127.0.0.1",
         "Unknown address type in response: 7",
         nullptr,
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"short reply header",
         {{3, bytes({5, 0})}, {10, bytes({5, 0}), true}},
         false,
         "127.0.0.1",
         "connection closed by peer",
         "Receive response header failed",
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"short name",
         {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 3}), true}},
         false,
         "127.0.0.1",
         "connection closed by peer",
         "Receive domain length failed",
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"short address",
         {{3, bytes({5, 0})}, {10, bytes({5, 0, 0, 3, 200}) + "abc", true}},
         false,
         "127.0.0.1",
         "connection closed by peer",
         "Failed to receive remaining bytes",
         bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
        {"name of 256 bytes",
         {{3, bytes({5, 0})}},
         false,
         std::string(256, 'd'),
         "Domain name too long",
         nullptr,
         bytes({5, 1, 0})},
    };
    for (const row& r : rows) {
        // Several rows share a text, so a line left from an earlier row could satisfy this one.
        clear_captured();
        socks5_fake f(r.script);
        socks5_helper h;
        aim(h, f);
        if (r.credentials) {
            h.user = "u";
            h.password = "pass";
        }
        ASSERT_TRUE(h.connect_to_proxy_timeout(2)) << r.what;
        // The && keeps connect_target from running after a failed authentication, as a caller
        // would do it; otherwise a CONNECT could show up in the bytes compared below.
        bool ok = h.socks5_auth() && h.connect_target(r.target, 80);
        EXPECT_FALSE(ok) << r.what;
        EXPECT_TRUE(logged(r.text)) << r.what;
        if (r.summary) {
            EXPECT_TRUE(logged(r.summary)) << r.what;
        }
        // Closing first means no further bytes can reach the proxy when its record is compared.
        h.close_socket();
        EXPECT_EQ(f.received(), r.sent) << r.what;
    }
}

TEST_F(sock5_helper_test, CredentialChecksSendNothing) {
    struct row {
        std::string user, password;
        const char* text;
    } rows[] = {
        {"", "x", "Username or password not provided"},
        {"x", "", "Username or password not provided"},
        {std::string(256, 'u'), "x", "Username or password too long (max 255 bytes)"},
        {"x", std::string(256, 'p'), "Username or password too long (max 255 bytes)"},
    };
    for (const row& r : rows) {
        clear_captured();
        // The script is empty because the credentials must be rejected before a byte is written.
        // The greeting is skipped too, by calling authenticate_with_password directly, so the
        // record has to be empty.
        socks5_fake f({});
        socks5_helper h;
        aim(h, f);
        h.user = r.user;
        h.password = r.password;
        ASSERT_TRUE(h.connect_to_proxy_timeout(2));
        EXPECT_FALSE(h.authenticate_with_password());
        EXPECT_TRUE(logged(r.text)) << r.text;
        h.close_socket();
        EXPECT_EQ(f.received(), "");
    }
    // A helper that was never connected must be turned away by each call with its own message, not
    // by an error from the socket layer.
    socks5_helper none;
    EXPECT_FALSE(none.socks5_auth());
    EXPECT_TRUE(logged("Invalid socket in socks5_auth"));
    EXPECT_FALSE(none.authenticate_with_password());
    EXPECT_TRUE(logged("Invalid socket in authenticate_with_password"));
}

TEST_F(sock5_helper_test, ProxyConnectFailures) {
    socks5_helper h;
    h.proxy_host = "127.0.0.1";
    // Nothing listens on this port, so the loopback connect is refused at once and does not run
    // into the timeout.
    h.proxy_port = free_tcp_port();
    EXPECT_FALSE(h.connect_to_proxy_timeout(2));
    EXPECT_EQ(h.sock, -1);
    EXPECT_TRUE(logged("Connection refused"));

    clear_captured();
    // A DNS label may have at most 63 characters. With 64 the name cannot be resolved, and its
    // full length must still appear in the log line.
    h.proxy_host = std::string(64, 'a') + ".invalid";
    EXPECT_FALSE(h.connect_to_proxy_timeout(2));
    EXPECT_EQ(h.sock, -1);
    EXPECT_TRUE(logged("Failed to resolve hostname " + h.proxy_host + ": "));
    EXPECT_TRUE(logged("Failed to resolve proxy hostname"));
}

// A proxy that never answers: each read gives up after io_timeout.
TEST_F(sock5_helper_test, SilentProxyTimesOut) {
    socks5_fake f({{3, ""}});
    socks5_helper h;
    aim(h, f);
    // Overrides the value set by aim. The fake takes the 3-byte greeting and sends nothing back,
    // so only the receive timeout can end the call.
    h.io_timeout = 1;
    ASSERT_TRUE(h.connect_to_proxy_timeout(2));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.socks5_auth());
    // The upper bound leaves slack for a slow machine but still catches a read that ignores
    // io_timeout. The steady clock is not affected by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_TRUE(logged("recv failed: "));
    EXPECT_TRUE(logged("Receive auth response failed"));
}

} // namespace
