// The library stand-in's life cycle and sockets: start and stop rules, SOAP
// over a real TCP connection, and WS-Discovery (Hello on start and after a
// discovery restart, ProbeMatches to a Probe, Bye on stop). Runs inside the
// test sandbox, whose loopback carries the multicast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "onvif/onvif_api.h"
#include "shell.h"

namespace {

// Fields not set here are zero or null, so the record carries no streams and no further texts. The
// texts that are set are string literals and outlive the call.
onvif_host_config record(int port, int mode) {
    onvif_host_config c = {};
    c.manufacturer = "Morvale";
    c.model = "H.26x Encoder";
    c.service_port = port;
    c.service_mode = mode;
    c.discovery_enable = 1;
    return c;
}

// One HTTP exchange on 127.0.0.1; the whole answer up to the server's close.
std::string http_exchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return "connect failed";
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test program.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // The 10 s limit applies to each wait, not to the whole exchange. On a timeout, an error
        // or the server's close, whatever has arrived so far is returned.
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

// Asking for Connection: close lets http_exchange end at the server's close instead of waiting out
// its poll. The length is counted from the body, so callers can pass text of any size.
std::string post(const std::string& body) {
    return "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A socket on the discovery port joined to the group on loopback.
int discovery_listener() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // This has to come before bind. It lets the listener share port 3702 with another socket that
    // sets the same option, which the library needs for its own discovery.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(3702);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    ip_mreq m = {};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    return fd;
}

// The next datagram holding `part`, waiting up to 10 s.
std::string wait_for(int fd, const std::string& part) {
    // Fifty waits of 200 ms make the 10 s. Datagrams that don't match are thrown away and use up a
    // turn, so messages must be awaited in the order they are sent. An empty string means nothing
    // matched.
    for (int i = 0; i < 50; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, (size_t)n).find(part) != std::string::npos) return std::string(buf, (size_t)n);
    }
    return std::string();
}

// The MessageID is fixed because the answer has to repeat it in RelatesTo, which is how the test
// knows that the match belongs to this Probe.
const char* const kProbe =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><e:Header>"
    "<w:MessageID>uuid:0f1e2d3c-0000-4000-8000-000000000001</w:MessageID>"
    "<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
    "<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"
    "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>";

class OnvifLib : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.lan[0].dhcp_enable = 0;
        // The loopback address makes the announced URLs predictable, and the MAC ends up in the
        // device's UUID.
        g_sys.lan[0].ip = "127.0.0.1";
        g_sys.lan[0].mac = "00:08:08:0A:1B:66";
        g_sys.onvif_virtual_address_enable = 0;
        capture_log();
    }
    // Runs even when an ASSERT leaves a test early. A library left running would make the next
    // test's onvif_start return ONVIF_ERR_STATE.
    void TearDown() override { onvif_stop(); }
};

} // namespace

TEST_F(OnvifLib, StartAndStopRules) {
    onvif_stop(); // never started: harmless
    onvif_stop();
    EXPECT_EQ(onvif_start(nullptr), ONVIF_ERR_INVALID);
    const int port = free_tcp_port();
    onvif_host_config c = record(port, 3);
    // Mode 3 is refused as invalid, and the start with mode 2 right after it must succeed, so a
    // refused start leaves nothing behind.
    EXPECT_EQ(onvif_start(&c), ONVIF_ERR_INVALID);
    c = record(port, 2);
    c.discovery_enable = 0;
    ASSERT_EQ(onvif_start(&c), 0);
    // The second start is refused, but the first server goes on answering, as the exchanges below
    // show.
    EXPECT_EQ(onvif_start(&c), ONVIF_ERR_STATE);

    // The record lives only during the call: the library kept copies.
    const std::string answer = http_exchange(port, post("<s:Envelope><s:Body><GetSystemDateAndTime/></s:Body></s:Envelope>"));
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("<tt:UTCDateTime>"), std::string::npos) << answer;
    const std::string refused = http_exchange(port, post("<s:Envelope><s:Body><GetProfiles/></s:Body></s:Envelope>"));
    EXPECT_EQ(refused.compare(0, 12, "HTTP/1.1 400"), 0) << refused;
    EXPECT_NE(refused.find("ter:NotAuthorized"), std::string::npos);
    EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\n\r\n").compare(0, 12, "HTTP/1.1 405"), 0);

    onvif_stop();
    EXPECT_EQ(http_exchange(port, post("<a/>")), "connect failed");
    // The port another program holds cannot be served.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); // past our closed connections
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_EQ(onvif_start(&c), ONVIF_ERR_BIND);
    close(holder);
    // Had the failed start left the library marked as running, this would return ONVIF_ERR_STATE
    // instead of 0.
    ASSERT_EQ(onvif_start(&c), 0); // and once it is free again
}

TEST_F(OnvifLib, DiscoveryAnnouncesAndAnswers) {
    std::string why;
    // Outside the sandbox the test is skipped. Inside it, missing multicast or blocked LAN traffic
    // is a failure, since the sandbox is meant to provide both.
    if (!in_test_sandbox(&why)) GTEST_SKIP() << "needs the private network namespace: " << why;
    ASSERT_TRUE(sandbox_loopback_multicast(why)) << why;
    ASSERT_TRUE(lan_traffic_allowed(&why)) << why;
    // The listener must join the group before the start: Hello goes out at that moment and is not
    // kept for sockets that join later.
    int listener = discovery_listener();
    ASSERT_GE(listener, 0);
    const int port = free_tcp_port();
    onvif_host_config c = record(port, 1);
    ASSERT_EQ(onvif_start(&c), 0);
    const std::string xaddrs = "<wsdd:XAddrs>http://127.0.0.1:" + std::to_string(port) + "/onvif/device_service";
    std::string hello = wait_for(listener, "discovery/Hello<");
    EXPECT_NE(hello.find(xaddrs), std::string::npos) << hello;
    // The last twelve digits, 0008080a1b66, are the MAC from SetUp in lower case without its
    // colons.
    EXPECT_NE(hello.find("urn:uuid:99e68065-39b6-cd88-b8ea-0008080a1b66"), std::string::npos) << hello;

    // A multicast Probe gets one match back, to the prober.
    int prober = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr via = {};
    inet_pton(AF_INET, "127.0.0.1", &via);
    // Sends the Probe out through loopback, where the library is listening, rather than through
    // the interface the routing table would choose.
    setsockopt(prober, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(3702);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    sendto(prober, kProbe, strlen(kProbe), 0, (sockaddr*)&to, sizeof to);
    // The prober never joined the group and has a port of its own from sendto, so a match read
    // here came by unicast to the sender.
    std::string match = wait_for(prober, "ProbeMatches");
    EXPECT_NE(match.find("<wsa:RelatesTo>uuid:0f1e2d3c-0000-4000-8000-000000000001</wsa:RelatesTo>"),
              std::string::npos)
        << match;
    EXPECT_NE(match.find("http://127.0.0.1:" + std::to_string(port) + "/onvif/device_service"), std::string::npos);
    close(prober);

    // A discovery restart binds again and says Hello again; mode 2 stays quiet.
    onvif_discovery_restart(1);
    // The Hello sent at the start was already taken off the socket above, so this one must come
    // from the restart.
    EXPECT_NE(wait_for(listener, "discovery/Hello<"), "");
    onvif_stop();
    EXPECT_NE(wait_for(listener, "discovery/Bye<"), "");
    c = record(port, 2);
    ASSERT_EQ(onvif_start(&c), 0);
    onvif_discovery_restart(2);
    // The record still has discovery_enable set to 1, so it is mode 2 alone that keeps the library
    // quiet. A passing run has to wait here until wait_for gives up.
    EXPECT_EQ(wait_for(listener, "discovery/Hello<"), "");
    close(listener);
}
