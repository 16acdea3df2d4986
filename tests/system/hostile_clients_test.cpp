// The real program against clients that hold its connection slots: 300
// sockets that never send a byte fill the web, RTSP and RTMP services in
// turn, and a normal client (curl, curl over RTSP, an RTMP handshake) is
// still served within 15 s, because the silent ones are closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "box_process.h"

namespace {

using steady = std::chrono::steady_clock;

int connect_to(int port) {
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

// True when the server closed the socket within `ms`.
bool closed_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// An RTMP handshake: C0+C1 sent, S0+S1+S2 (3073 bytes) back.
bool rtmp_handshake(int port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    bool ok = send(fd, c0c1.data(), c0c1.size(), MSG_NOSIGNAL) == (ssize_t)c0c1.size();
    size_t got = 0;
    char buf[4096];
    while (ok && got < 3073) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return got >= 3073;
}

// Fills the service on `port` with silent sockets until it refuses more,
// then asks `served` until it answers; the time that took, in seconds.
double time_to_serve_under_silent_crowd(int port, const std::function<bool()>& served, box_process& box) {
    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) silent.push_back(fd);
    }
    // The service is full once it closes a newcomer at once.
    bool full = false;
    for (int i = 0; i < 100 && !full; ++i) {
        int probe = connect_to(port);
        full = probe >= 0 && closed_within(probe, 500);
        if (probe >= 0) close(probe);
    }
    EXPECT_TRUE(full) << "300 silent sockets did not fill the service";
    auto start = steady::now();
    bool ok = false;
    while (!ok && steady::now() - start < std::chrono::seconds(40)) {
        ok = served();
        if (!ok) usleep(250000);
    }
    double took = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_TRUE(ok) << box.log().substr(0, 4000);
    // And the crowd is gone: every silent socket was closed by the server.
    int closed = 0;
    for (int fd : silent) {
        if (closed_within(fd, 20000)) ++closed;
        close(fd);
    }
    EXPECT_EQ(closed, 300);
    return took;
}

TEST(HostileClients, SilentSocketsCannotLockOutAnyServer) {
    const int web = free_tcp_port();
    int rtsp = free_tcp_port();
    while (rtsp == web) rtsp = free_tcp_port();
    int rtmp = free_tcp_port();
    while (rtmp == web || rtmp == rtsp) rtmp = free_tcp_port();
    box_process box({{"http_port1", std::to_string(web)},
                     {"http_port2_enable", "0"},
                     {"https_port1_enable", "0"},
                     {"https_port2_enable", "0"},
                     {"rtsp_port1", std::to_string(rtsp)},
                     {"rtsp_port2_enable", "0"},
                     {"rtmp_port", std::to_string(rtmp)},
                     {"html_username", "admin"},
                     {"html_password", "pw"}});
    ASSERT_TRUE(box.start());
    for (int port : {web, rtsp, rtmp}) ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << port << box.log();

    const std::string base = "http://127.0.0.1:" + std::to_string(web);
    double t_web = time_to_serve_under_silent_crowd(web, [&] {
        std::string code;
        run_client("curl -s -m 2 -o /dev/null -w '%{http_code}' '" + base + "/get_version?user=admin&pass=pw'", &code,
                   5);
        return code == "200";
    }, box);
    EXPECT_LE(t_web, 15.0);

    const std::string rtsp_url = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/0";
    double t_rtsp = time_to_serve_under_silent_crowd(rtsp, [&] {
        std::string out;
        run_client("curl -s -m 2 -i -X OPTIONS '" + rtsp_url + "'", &out, 5);
        return out.find("RTSP/1.0 200 OK") != std::string::npos;
    }, box);
    EXPECT_LE(t_rtsp, 15.0);

    double t_rtmp = time_to_serve_under_silent_crowd(rtmp, [&] { return rtmp_handshake(rtmp); }, box);
    EXPECT_LE(t_rtmp, 15.0);

    EXPECT_NE(box.log().find("max connections (300) reached"), std::string::npos);
    EXPECT_NE(box.log().find("no request in time, closing"), std::string::npos);
    std::printf("served after: web %.1f s, rtsp %.1f s, rtmp %.1f s\n", t_web, t_rtsp, t_rtmp);
    box.stop();
}

} // namespace
