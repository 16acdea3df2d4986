/*
 * Runs simple_udp over loopback with real sockets: IPv6 and IPv4 binds, sends to literal
 * addresses, and the returns and log lines of failed calls. Most sockets bind port 0, and where a
 * test needs the number the kernel chose it reads it back with getsockname. Sender and receiver
 * live in one thread, which works because a sent loopback datagram waits in the receiver's queue
 * until recv is called.
 */
#include "simple_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "box_process.h"
#include "test_pki.h"

namespace {

TEST(SimpleUdp, MappedIpv4DestinationIsSentDottedIsRefused) {
    int port = free_udp_port();
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // Keeps the test from hanging if the datagram never arrives: recv gives up after 2 seconds.
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    simple_udp u;
    ASSERT_TRUE(u.bind_v6("::", 0, true));
    EXPECT_TRUE(fcntl(u.sock, F_GETFD) & FD_CLOEXEC);
    log_capture logs;
    // Dotted text is not valid IPv6 notation, so inet_pton rejects it. The mapped form below names
    // the same host in a way an IPv6 socket can use.
    EXPECT_EQ(u.send_v6("abc", 3, "127.0.0.1", port), -1);
    EXPECT_TRUE(logs.contains("inet_pton failed!"));
    EXPECT_EQ(u.send_v6("abc", 3, "::ffff:127.0.0.1", port), 3);
    char buf[8];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 3);
    close(rx);
}

TEST(SimpleUdp, BindFailures) {
    log_capture logs;
    simple_udp u;
    EXPECT_FALSE(u.bind_v6(nullptr, 0, false));
    EXPECT_TRUE(logs.contains("not found AF_INET6 addr"));
    EXPECT_FALSE(u.bind_v6("127.0.0.1", 0, false));  // no IPv6 result
    simple_udp first;
    ASSERT_TRUE(first.bind_v6("::1", 0, false));
    sockaddr_in6 a{};
    socklen_t len = sizeof(a);
    getsockname(first.sock, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin6_port);
    logs.clear();
    // The port is still held by first and reuse is off, so the bind itself fails, and the object
    // must end without a descriptor.
    EXPECT_FALSE(u.bind_v6("::1", port, false));
    EXPECT_EQ(u.sock, -1);
    EXPECT_TRUE(logs.contains("socket bind(" + std::to_string(port) + ") failed!"));
}

TEST(SimpleUdp, Ipv4Socket) {
    simple_udp u;
    EXPECT_FALSE(u.bind_v4("::1", 0, true));
    EXPECT_FALSE(u.bind_v4(nullptr, 0, true));
    ASSERT_TRUE(u.bind_v4("127.0.0.1", 0, true));
    EXPECT_FALSE(u.ipv6);
    EXPECT_TRUE(fcntl(u.sock, F_GETFD) & FD_CLOEXEC);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(u.sock, reinterpret_cast<sockaddr*>(&a), &len);
    simple_udp to;
    ASSERT_TRUE(to.bind_v4("127.0.0.1", 0, false));
    sockaddr_in b{};
    // getsockname overwrites the length with the size it wrote, so it is set again before each
    // call.
    len = sizeof(b);
    getsockname(to.sock, reinterpret_cast<sockaddr*>(&b), &len);
    // Dotted destinations on an IPv4 socket.
    EXPECT_EQ(u.send_v6("abcd", 4, "127.0.0.1", ntohs(b.sin_port)), 4);
    char buf[8];
    EXPECT_EQ(recv(to.sock, buf, sizeof(buf), 0), 4);
    // A second bind of the same port without reuse fails and leaves it closed.
    simple_udp again;
    EXPECT_FALSE(again.bind_v4("127.0.0.1", ntohs(b.sin_port), false));
    EXPECT_EQ(again.sock, -1);
    u.close();
    EXPECT_EQ(u.sock, -1);
}

} // namespace
