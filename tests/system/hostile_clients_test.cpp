// The real program against clients that hold its connection slots or write
// into its log. Clients that stay silent after a one-shot reply or an RTMP
// handshake are closed within the idle limit. One host with 320 silent
// sockets gets a share of each service, and another address is served at
// once. 300 silent sockets from several hosts fill the web, RTSP and RTMP
// services in turn, and a normal client (curl, curl over RTSP, an RTMP
// handshake) is still served within 15 s, because the silent ones are
// closed. A line feed in a text a client sends stays on its log line.
// The web server against a logged-in user's stream paths, another site's
// pages, body floods, challenge floods, broken requests and old TLS versions.
// One host against every server: its share of the slots whatever its
// connections do, the time each is left, and RTMP partial messages within
// one input budget.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "box_process.h"
#include "md5.h"
#include "onvif_wsdl.h"
#include "test_pki.h"

namespace {

using steady = std::chrono::steady_clock;

// From 127.0.0.<from>.
int connect_to(int port, int from = 1) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != 1) {
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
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

// Reads at least `n` bytes (or up to a pause of `ms`).
std::string read_some(int fd, size_t n, int ms = 3000) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An RTMP handshake on `fd`: C0+C1 sent, S0+S1+S2 (3073 bytes) back, C2 sent.
bool rtmp_handshake_on(int fd) {
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    if (!send_all(fd, c0c1) || read_some(fd, 3073).size() < 3073) return false;
    return send_all(fd, std::string(1536, '\0'));
}

bool rtmp_handshake(int port) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    bool ok = rtmp_handshake_on(fd);
    close(fd);
    return ok;
}

struct ports {
    int web, rtsp, rtmp;
};

// Fills the service on `port` with silent sockets from five addresses until
// it refuses more, then asks `served` until it answers; the time that took,
// in seconds.
double time_to_serve_under_silent_crowd(int port, const std::function<bool()>& served, box_process& box) {
    std::vector<int> silent;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_to(port, 10 + i % 5);
        EXPECT_GE(fd, 0);
        if (fd >= 0) silent.push_back(fd);
    }
    // The service is full once it closes a newcomer at once.
    bool full = false;
    for (int i = 0; i < 100 && !full; ++i) {
        int probe = connect_to(port, 20);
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

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        p.web = free_tcp_port();
        p.rtsp = free_tcp_port();
        while (p.rtsp == p.web) p.rtsp = free_tcp_port();
        p.rtmp = free_tcp_port();
        while (p.rtmp == p.web || p.rtmp == p.rtsp) p.rtmp = free_tcp_port();
        box.reset(new box_process({{"http_port1", std::to_string(p.web)},
                                   {"http_port2_enable", "0"},
                                   {"https_port1_enable", "0"},
                                   {"https_port2_enable", "0"},
                                   {"rtsp_port1", std::to_string(p.rtsp)},
                                   {"rtsp_port2_enable", "0"},
                                   {"rtmp_port", std::to_string(p.rtmp)},
                                   {"html_username", "admin"},
                                   {"html_password", "pw"}}));
        ASSERT_TRUE(box->start());
        for (int port : {p.web, p.rtsp, p.rtmp}) ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << port << box->log();
    }
    void TearDown() override { box->stop(); }

    bool web_served() {
        std::string code;
        run_client("curl -s -m 2 -o /dev/null -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(p.web) +
                       "/get_version?user=admin&pass=pw'",
                   &code, 5);
        return code == "200";
    }
    bool rtsp_served() {
        std::string out;
        run_client("curl -s -m 2 -i -X OPTIONS 'rtsp://127.0.0.1:" + std::to_string(p.rtsp) + "/0'", &out, 5);
        return out.find("RTSP/1.0 200 OK") != std::string::npos;
    }

    ports p{};
    std::unique_ptr<box_process> box;
};

TEST_F(HostileClients, SilentSocketsCannotLockOutAnyServer) {
    // Clients that had their one-shot reply, or only shook hands, then say
    // nothing: the idle limit (60 s) closes them while the rest runs.
    std::vector<std::pair<std::string, int>> quiet;
    // (Stream 0 encodes H.264: its picture page is not found.)
    for (const char* page : {"/0.jpg", "/get_version?user=admin&pass=pw"}) {
        int fd = connect_to(p.web);
        ASSERT_TRUE(send_all(fd, std::string("GET ") + page + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(read_some(fd, 12).substr(0, 12), page[1] == '0' ? "HTTP/1.1 404" : "HTTP/1.1 200") << page;
        quiet.emplace_back(page, fd);
    }
    int shook = connect_to(p.rtmp);
    ASSERT_TRUE(rtmp_handshake_on(shook));
    quiet.emplace_back("an RTMP handshake", shook);
    const auto quiet_since = steady::now();

    // One host keeps 320 silent sockets open on each service: it gets its
    // share, the rest is refused at once, and another address is served.
    for (int port : {p.web, p.rtsp, p.rtmp}) {
        std::vector<int> crowd;
        int refused = 0;
        for (int i = 0; i < 320; ++i) {
            int fd = connect_to(port, 2);
            if (fd < 0) continue;
            crowd.push_back(fd);
        }
        for (int fd : crowd) refused += closed_within(fd, 50);
        EXPECT_GE(refused, 320 - 64) << port;
        auto start = steady::now();
        bool ok = port == p.web ? web_served() : port == p.rtsp ? rtsp_served() : rtmp_handshake(p.rtmp);
        EXPECT_TRUE(ok) << port;
        EXPECT_LT(std::chrono::duration<double>(steady::now() - start).count(), 5.0) << port;
        for (int fd : crowd) close(fd);
    }
    EXPECT_TRUE(box->wait_for_log("127.0.0.2 holds 64 connections, rejecting new connection", 5000));

    double t_web = time_to_serve_under_silent_crowd(
        p.web, [&] { return web_served(); }, *box);
    EXPECT_LE(t_web, 15.0);
    double t_rtsp = time_to_serve_under_silent_crowd(
        p.rtsp, [&] { return rtsp_served(); }, *box);
    EXPECT_LE(t_rtsp, 15.0);
    double t_rtmp = time_to_serve_under_silent_crowd(
        p.rtmp, [&] { return rtmp_handshake(p.rtmp); }, *box);
    EXPECT_LE(t_rtmp, 15.0);

    const std::string log = box->log();
    EXPECT_NE(log.find("max connections (300) reached"), std::string::npos);
    EXPECT_NE(log.find("no request in time, closing"), std::string::npos);
    // A refused flood is no flood of log lines.
    size_t lines = 0;
    for (size_t at = log.find("max connections (300) reached"); at != std::string::npos;
         at = log.find("max connections (300) reached", at + 1))
        ++lines;
    EXPECT_LE(lines, 6u);

    for (auto& q : quiet) {
        const int left_ms =
            90000 - static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - quiet_since).count());
        EXPECT_TRUE(closed_within(q.second, left_ms > 0 ? left_ms : 0)) << q.first << " stayed past the idle limit";
        close(q.second);
    }
    EXPECT_NE(box->log().find("idle for 60000 ms, closing"), std::string::npos);
    std::printf("served after: web %.1f s, rtsp %.1f s, rtmp %.1f s\n", t_web, t_rtsp, t_rtmp);
}

// Texts a client sends reach log lines (the RTSP method, path and host, an
// upload id): a line feed in one of them stays on that line, shown as '?'.
TEST_F(HostileClients, LineFeedsInClientTextsStayOnTheirLogLine) {
    const std::string web = "http://127.0.0.1:" + std::to_string(p.web);
    std::string out;
    ASSERT_EQ(run_client("curl -s -m 5 -o /dev/null '" + web + "/debug?cmd=log_level&file=debug&user=admin&pass=pw'",
                         &out, 10),
              0);
    const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(p.rtsp);
    struct {
        const char* marker;
        int port;
        std::string request;
    } cases[] = {
        {"FORGED-method", p.rtsp, "X\nFORGED-method " + rtsp + "/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"FORGED-path", p.rtsp, "DESCRIBE " + rtsp + "/a\nFORGED-path RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
        {"FORGED-host", p.rtsp, "DESCRIBE rtsp://h\nFORGED-host/b RTSP/1.0\r\nCSeq: 3\r\n\r\n"},
        {"FORGED-id", p.web, "GET /up_progress?id=u%0AFORGED-id&user=admin&pass=pw HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (auto& c : cases) {
        int fd = connect_to(c.port);
        ASSERT_TRUE(send_all(fd, c.request)) << c.marker;
        read_some(fd, 1, 2000);
        close(fd);
        EXPECT_TRUE(box->wait_for_log(std::string("?") + c.marker, 5000)) << c.marker << " was not logged";
    }
    const std::string log = box->log();
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) EXPECT_NE(line.compare(0, 7, "FORGED-"), 0) << "a line of the client's: " << line;
}

// ------------------------------------------------------------ the web server

// Everything received on `fd` until `done(received)` holds, the peer closes
// or `ms` pass.
std::string receive_until(int fd, const std::function<bool(const std::string&)>& done, int ms = 10000) {
    std::string got;
    auto end = steady::now() + std::chrono::milliseconds(ms);
    while (!done(got) && steady::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}


// One request on a fresh connection from 127.0.0.1; the whole reply.
std::string request_once(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0 || !send_all(fd, request)) {
        if (fd >= 0) close(fd);
        return "";
    }
    std::string r = receive_until(fd, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    close(fd);
    return r;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// One box for the web cases: HTTPS on, the login admin/pw, and two stream
// paths stored as a box.ini written before the pages checked them could hold
// them: named like management pages.
class HostileWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        web_ = free_tcp_port();
        do tls_ = free_tcp_port();
        while (tls_ == web_);
        box_ = new box_process({{"http_port1", std::to_string(web_)},
                                {"http_port2_enable", "0"},
                                {"https_enable", "1"},
                                {"https_port1", std::to_string(tls_)},
                                {"https_port1_enable", "1"},
                                {"https_port2_enable", "0"},
                                {"rtsp_port1_enable", "0"},
                                {"rtsp_port2_enable", "0"},
                                {"rtmp_port_enable", "0"},
                                {"html_username", "admin"},
                                {"html_password", "pw"},
                                {"g0_s0_http_mjpg_uri", "/get_sys"},
                                {"g0_s0_http_flv_uri", "/set_output"}});
        pki_ = new test_pki(make_test_pki(make_temp_dir("hostilepki")));
        ASSERT_TRUE(pki_->ok);
        write_text_file(box_->root() + "/box/public.crt", read_text_file(pki_->server_cert));
        write_text_file(box_->root() + "/box/private.key", read_text_file(pki_->server_key));
        ASSERT_TRUE(box_->start());
        ASSERT_TRUE(wait_for_tcp_port(web_, 60000)) << box_->log();
        ASSERT_TRUE(wait_for_tcp_port(tls_, 10000)) << box_->log();
    }
    static void TearDownTestSuite() {
        delete box_;
        box_ = nullptr;
        if (pki_) remove_tree(pki_->dir);
        delete pki_;
        pki_ = nullptr;
    }
    static std::string url(const std::string& target) {
        return "'http://127.0.0.1:" + std::to_string(web_) + target + "'";
    }
    // curl's body, or with `code` only the status code.
    static std::string curl(const std::string& args, bool code = false) {
        std::string out;
        run_client("curl -s -m 10 " + std::string(code ? "-o /dev/null -w '%{http_code}' " : "") + args, &out, 20);
        return out;
    }

    static box_process* box_;
    static test_pki* pki_;
    static int web_, tls_;
};
box_process* HostileWeb::box_ = nullptr;
test_pki* HostileWeb::pki_ = nullptr;
int HostileWeb::web_ = 0;
int HostileWeb::tls_ = 0;

// A stream path frees its stream's page from the login, never a management
// page: one pointed at any page is refused ("failed"), and stream paths
// already stored with a page's name leave that page behind the login.
TEST_F(HostileWeb, StreamPathsNeverFreeAPage) {
    EXPECT_EQ(curl(url("/get_sys"), true), "401");
    EXPECT_EQ(curl(url("/set_output?http_ts_uri=/x"), true), "401");
    const char* const kinds[] = {"http_ts_uri",  "http_flv_uri",      "http_jpg_uri",  "http_mjpg_uri",
                                 "http_hls_uri", "http_hls_fmp4_uri", "http_fmp4_uri", "http_private_uri"};
    const char* const pages[] = {"/reboot",
                                 "/reset",
                                 "/get_version",
                                 "/",
                                 "/set_output",
                                 "/set_sys",
                                 "/set_adv",
                                 "/set_input",
                                 "/set_osd",
                                 "/set_misc",
                                 "/set_time",
                                 "/list_osd_logo",
                                 "/get_osd_logo",
                                 "/del_osd_logo",
                                 "/get_sys",
                                 "/get_adv",
                                 "/get_input",
                                 "/get_output",
                                 "/get_osd",
                                 "/get_status",
                                 "/get_record_files",
                                 "/get_wifi",
                                 "/threads",
                                 "/snapshot",
                                 "/webrtc_stream",
                                 "/generate_alirtc_token",
                                 "/debug",
                                 "/up_progress",
                                 "/onvif/device_service",
                                 "/onvif/Media"};
    // One curl for every setting, one for every page.
    std::string sets, gets, expected_sets, expected_gets;
    size_t k = 0;
    for (const char* page : pages) {
        sets +=
            url("/set_output?user=admin&pass=pw&save_config_only=1&" + std::string(kinds[k++ % 8]) + "=" + page) + " ";
        expected_sets += "failed\n";
        if (std::string(page).find("/onvif/") != std::string::npos) continue; // login-free by its operation
        gets += url(page) + " ";
        expected_gets += "401\n";
    }
    EXPECT_EQ(curl("-w '\\n' " + sets), expected_sets);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}\\n' " + gets), expected_gets);
    // A path of its own is taken.
    EXPECT_EQ(curl(url("/set_output?user=admin&pass=pw&save_config_only=1&http_jpg_uri=/cam0.jpg")), "succeed");
    const std::string output = curl(url("/get_output?user=admin&pass=pw"));
    EXPECT_NE(output.find("<http_jpg_uri>/cam0.jpg</http_jpg_uri>"), std::string::npos) << output.substr(0, 2000);
}

// Requests that change the device: refused when another site's page made the
// browser send them, served as before without Origin and Referer; a login
// in a form body counts; the login name and password change only with the
// old password; no reply lets another site read it.
TEST_F(HostileWeb, RequestsThatChangeTheDevice) {
    const std::string set = url("/set_sys?user=admin&pass=pw&dev_type=hostile");
    EXPECT_EQ(curl("-H 'Origin: http://evil.example' " + set, true), "403");
    EXPECT_EQ(curl("-H 'Referer: http://evil.example/page.html' " + set, true), "403");
    EXPECT_EQ(curl(set), "succeed");
    EXPECT_EQ(curl("-H 'Origin: http://127.0.0.1:" + std::to_string(web_) + "' " + set), "succeed");
    EXPECT_TRUE(box_->wait_for_log("cross-site request refused: /set_sys from http://evil.example", 5000));

    EXPECT_EQ(curl("-d 'user=admin&pass=pw&dev_type=form' " + url("/set_sys")), "succeed");
    EXPECT_EQ(curl("-d 'user=admin&pass=wrong&dev_type=form' " + url("/set_sys"), true), "401");

    std::string headers;
    run_client("curl -s -i -m 10 -H 'Origin: http://evil.example' " + url("/get_version?user=admin&pass=pw") + " " +
                   url("/style.css"),
               &headers, 20);
    EXPECT_NE(headers.find("HTTP/1.1 200 OK"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("Access-Control"), std::string::npos) << headers;

    EXPECT_EQ(curl(url("/set_sys?user=admin&pass=pw&html_username=root")), "failed");
    EXPECT_EQ(curl(url("/set_sys?user=admin&pass=pw&html_password=other")), "failed");
    EXPECT_EQ(curl(url("/get_version?user=admin&pass=pw"), true), "200") << "the login is unchanged";
    EXPECT_EQ(curl(url("/set_sys?user=admin&pass=pw&old_password=pw&html_username=root&html_password=pw2")), "succeed");
    EXPECT_EQ(curl(url("/get_version?user=root&pass=pw2"), true), "200");
    EXPECT_EQ(curl(url("/set_sys?user=root&pass=pw2&old_password=pw2&html_username=admin&html_password=pw")),
              "succeed");
}

// Bodies sent where no page reads them hold none of the server's memory: a
// flood of 8 MiB bodies to a login-free path, trickled, leaves a logged-in
// settings request served. Broken lengths and request lines get 400, and an
// upload with one says so in its progress code.
TEST_F(HostileWeb, BodyFloodAndBrokenRequests) {
    std::vector<int> flood;
    for (int i = 0; i < 8; ++i) {
        int fd = connect_to(web_, 2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /x.css HTTP/1.1\r\nHost: box\r\nContent-Length: 8388608\r\n\r\n" +
                                     std::string(65536, 'x')));
        flood.push_back(fd);
    }
    for (int fd : flood) {
        std::string r = receive_until(fd, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        EXPECT_EQ(status_line(r), "HTTP/1.1 404 Not Found") << "answered before the body";
    }
    for (int fd : flood) EXPECT_TRUE(send_all(fd, std::string(65536, 'y')));
    EXPECT_EQ(curl("-d 'user=admin&pass=pw&dev_type=busy' " + url("/set_sys")), "succeed");
    for (int fd : flood) close(fd);

    EXPECT_EQ(
        status_line(request_once(web_, "POST /get_version?user=admin&pass=pw HTTP/1.1\r\nContent-Length: -1\r\n\r\n")),
        "HTTP/1.1 400 Bad Request");
    const std::string body =
        "--zz\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"load\"\r\n\r\nX\r\n--zz--\r\n";
    EXPECT_EQ(
        status_line(request_once(web_, "POST /up%00load?id=broken7 HTTP/1.1\r\nContent-Type: multipart/form-data; "
                                       "boundary=zz\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body)),
        "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(curl(url("/up_progress?user=admin&pass=pw&id=broken7")), "-12");
}

// 1100 challenges to a stranger do not push out the nonce of a client that
// logged in with Digest; an answer whose nonce is gone is told "stale=true".
TEST_F(HostileWeb, DigestSessionSurvivesAChallengeFlood) {
    auto answer = [](const std::string& nonce, const std::string& nc) {
        const std::string ha1 = md5("admin:kelvane:pw");
        const std::string resp = md5(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + md5("GET:/get_version"));
        return "GET /get_version HTTP/1.1\r\nAuthorization: Digest username=\"admin\", realm=\"kelvane\", nonce=\"" +
               nonce + "\", uri=\"/get_version\", response=\"" + resp + "\", qop=auth, nc=" + nc +
               ", cnonce=\"c0ffee\"\r\n\r\n";
    };
    auto nonce_in = [](const std::string& reply) {
        std::smatch m;
        return std::regex_search(reply, m, std::regex("nonce=\"([0-9a-f]{32})\"")) ? m[1].str() : std::string();
    };
    int op = connect_to(web_);
    ASSERT_GE(op, 0);
    auto ask = [op](const std::string& request) {
        EXPECT_TRUE(send_all(op, request));
        return receive_until(op, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    };
    const std::string nonce = nonce_in(ask("GET /get_version HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(nonce.size(), 32u);
    EXPECT_EQ(status_line(ask(answer(nonce, "00000001"))), "HTTP/1.1 200 OK");

    int stranger = connect_to(web_, 3);
    ASSERT_GE(stranger, 0);
    std::string many;
    for (int i = 0; i < 1100; ++i) many += "GET /get_version HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(send_all(stranger, many));
    const std::string challenges = receive_until(
        stranger, [](const std::string& b) { return count_of(b, "\r\n\r\n") >= 1100; }, 30000);
    EXPECT_EQ(count_of(challenges, "401 UNAUTHORIZED"), 1100u);
    close(stranger);

    EXPECT_EQ(status_line(ask(answer(nonce, "00000002"))), "HTTP/1.1 200 OK") << "the session's nonce is kept";
    const std::string gone = nonce_in(challenges);
    const std::string reply = ask(answer(gone, "00000001"));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 401 UNAUTHORIZED");
    EXPECT_NE(reply.find(", stale=true\r\n"), std::string::npos) << reply;
    close(op);
    // A real client takes the hint and answers the new nonce itself.
    EXPECT_EQ(curl("--digest -u admin:pw " + url("/get_version"), true), "200");
}

// HTTPS offers TLS 1.2 and up: openssl s_client is refused at TLS 1.1 (even
// with every old cipher allowed) and served at TLS 1.2.
TEST_F(HostileWeb, HttpsRefusesTls11) {
    const std::string connect =
        "openssl s_client -connect 127.0.0.1:" + std::to_string(tls_) + " -CAfile '" + pki_->ca_cert + "' ";
    std::string old_version, current;
    EXPECT_NE(run_client(connect + "-tls1_1 -cipher 'DEFAULT@SECLEVEL=0' < /dev/null", &old_version, 20), 0);
    EXPECT_NE(old_version.find("Cipher is (NONE)"), std::string::npos) << old_version;
    EXPECT_EQ(run_client(connect + "-tls1_2 < /dev/null", &current, 20), 0) << current;
    EXPECT_NE(current.find("Protocol  : TLSv1.2"), std::string::npos) << current;
}

// ------------------------------------------------------------ one host against every server

// True once the server ended `fd` (closed or reset it) within `ms`; what it
// sent before is read and dropped.
bool ended_within(int fd, int ms) {
    auto end = steady::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// An RTMP client's message on `csid` (format 0, then 128-byte chunks), or
// its first chunks when it announces `declared` bytes.
std::string rtmp_message(uint8_t csid, uint8_t type, const std::string& payload, size_t declared = 0) {
    const size_t n = declared ? declared : payload.size();
    std::string m = {char(csid), 0, 0, 0, char(n >> 16), char(n >> 8), char(n), char(type), 0, 0, 0, 0};
    for (size_t at = 0; at < payload.size(); at += 128) {
        if (at) m += char(0xc0 | csid);
        m += payload.substr(at, 128);
    }
    return m;
}

std::string rtmp_connect() {
    std::string amf = std::string("\x02\x00\x07", 3) + "connect" + std::string("\x00\x3f\xf0\0\0\0\0\0\0", 9);
    amf += std::string("\x03\x00\x03", 3) + "app" + std::string("\x02\x00\x04", 3) + "live" +
           std::string("\x00\x00\x09", 3);
    return rtmp_message(3, 20, amf);
}

std::string rtmp_window_ack() { return rtmp_message(2, 5, std::string("\x00\x26\x25\xa0", 4)); }

// One box for the hosts' cases: small pictures, HTTPS on, the login admin/pw.
class HostileHosts : public ::testing::Test {
protected:
    void SetUp() override {
        rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
            rl.rlim_cur = 4096;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        web = free_tcp_port();
        do tls = free_tcp_port();
        while (tls == web);
        do rtsp = free_tcp_port();
        while (rtsp == web || rtsp == tls);
        do rtmp = free_tcp_port();
        while (rtmp == web || rtmp == tls || rtmp == rtsp);
        box.reset(new box_process({{"http_port1", std::to_string(web)},
                                   {"http_port2_enable", "0"},
                                   {"https_enable", "1"},
                                   {"https_port1", std::to_string(tls)},
                                   {"https_port1_enable", "1"},
                                   {"https_port2_enable", "0"},
                                   {"rtsp_port1", std::to_string(rtsp)},
                                   {"rtsp_port2_enable", "0"},
                                   {"rtmp_port", std::to_string(rtmp)},
                                   {"html_username", "admin"},
                                   {"html_password", "pw"}}));
        pki.reset(new test_pki(make_test_pki(make_temp_dir("hostspki"))));
        ASSERT_TRUE(pki->ok);
        write_text_file(box->root() + "/box/public.crt", read_text_file(pki->server_cert));
        write_text_file(box->root() + "/box/private.key", read_text_file(pki->server_key));
        mkdir((box->root() + "/sim").c_str(), 0755);
        for (int n = 0; n < 4; ++n)
            write_text_file(box->root() + "/sim/input" + std::to_string(n) + ".conf",
                            "width=160\nheight=120\nfps=5\naudio=off\n");
        ASSERT_TRUE(box->start());
        for (int port : {web, tls, rtsp, rtmp}) ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << port << box->log();
    }
    void TearDown() override {
        box->stop();
        if (pki) remove_tree(pki->dir);
    }

    // An honest client on 127.0.0.3 is served by the service on `port`.
    bool honest_served(int port) {
        std::string out;
        const std::string curl = "curl -s -m 4 --interface 127.0.0.3 ";
        const std::string page = ":" + std::to_string(port) + "/get_version?user=admin&pass=pw'";
        if (port == web || port == tls) {
            run_client(curl + "-k -o /dev/null -w '%{http_code}' '" + (port == web ? "http" : "https") +
                           "://127.0.0.1" + page,
                       &out, 8);
            return out == "200";
        }
        if (port == rtsp) {
            run_client(curl + "-i -X OPTIONS 'rtsp://127.0.0.1:" + std::to_string(port) + "/0'", &out, 8);
            return out.find("RTSP/1.0 200 OK") != std::string::npos;
        }
        int fd = connect_to(port, 3);
        bool ok =
            fd >= 0 && rtmp_handshake_on(fd) && send_all(fd, rtmp_connect()) &&
            receive_until(
                fd, [](const std::string& b) { return b.find("NetConnection.Connect.Success") != std::string::npos; },
                4000)
                    .find("NetConnection.Connect.Success") != std::string::npos;
        if (fd >= 0) close(fd);
        return ok;
    }

    int web = 0, tls = 0, rtsp = 0, rtmp = 0;
    std::unique_ptr<box_process> box;
    std::unique_ptr<test_pki> pki;
};

// One address opens 300 connections to a server, each in a state that used to
// keep it forever: it gets a share of the slots, the rest is refused at once,
// and an honest client on another address is served (over HTTP and HTTPS for
// the web server). Then the admitted ones, still doing what they did every
// 20 s, are closed in time: a stream page that never gets its stream and a
// 404 by the idle limit, a trickled body by its pace, OPTIONS and Window
// Acknowledgement Size by the time to play.
TEST_F(HostileHosts, OneAddressCannotHoldAnyServer) {
    struct attack {
        const char* name;
        int port;
        int from;
        std::string opening;
        std::string every_20s; // "": silent
        int closed_by_s;       // after the opening
        std::vector<int> admitted;
        double last_closed_s = -1;
    } attacks[] = {
        {"GET /1.mjpg of an H.264 stream", web, 2, "GET /1.mjpg HTTP/1.1\r\nHost: x\r\n\r\n", "", 75, {}},
        {"GET /15.flv", web, 4, "GET /15.flv HTTP/1.1\r\nHost: x\r\n\r\n", "", 75, {}},
        {"POST of 8 MB, a byte every 20 s",
         web,
         5,
         "POST /set_sys HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\nx",
         "x",
         40,
         {}},
        {"RTSP OPTIONS every 20 s",
         rtsp,
         2,
         "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
         "OPTIONS rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n",
         75,
         {}},
        {"RTMP Window Acknowledgement Size every 20 s", rtmp, 2, rtmp_window_ack(), rtmp_window_ack(), 75, {}},
    };
    const auto start = steady::now();
    auto since_start = [&] { return std::chrono::duration<double>(steady::now() - start).count(); };
    for (auto& a : attacks) {
        int refused = 0;
        for (int i = 0; i < 300; ++i) {
            int fd = connect_to(a.port, a.from);
            if (fd < 0) {
                ++refused;
                continue;
            }
            bool ok = (a.port != rtmp || rtmp_handshake_on(fd)) && send_all(fd, a.opening) && !ended_within(fd, 50);
            if (ok) {
                a.admitted.push_back(fd);
            } else {
                ++refused;
                close(fd);
            }
        }
        EXPECT_GE(refused, 300 - 64) << a.name;
        EXPECT_GE(a.admitted.size(), 1u) << a.name;
        auto asked = steady::now();
        EXPECT_TRUE(honest_served(a.port)) << a.name << "\n" << box->log().substr(0, 3000);
        if (a.port == web) {
            EXPECT_TRUE(honest_served(tls)) << a.name;
        }
        EXPECT_LT(std::chrono::duration<double>(steady::now() - asked).count(), 10.0) << a.name;
    }
    EXPECT_TRUE(box->wait_for_log("127.0.0.2 holds 64 connections, rejecting new connection", 5000));

    // Each attacker keeps at it every 20 s; every admitted connection ends.
    const double opened = since_start();
    double next_round = opened + 20;
    for (;;) {
        bool open = false;
        for (auto& a : attacks) {
            for (int& fd : a.admitted) {
                if (fd < 0) continue;
                if (ended_within(fd, 0)) {
                    close(fd);
                    fd = -1;
                    a.last_closed_s = since_start() - opened;
                } else {
                    open = true;
                }
            }
        }
        if (!open || since_start() - opened > 100) break;
        if (since_start() >= next_round) {
            for (auto& a : attacks)
                for (int fd : a.admitted)
                    if (fd >= 0 && !a.every_20s.empty()) send_all(fd, a.every_20s);
            next_round += 20;
        }
        usleep(200000);
    }
    for (auto& a : attacks) {
        int left = 0;
        for (int fd : a.admitted)
            if (fd >= 0) {
                ++left;
                close(fd);
            }
        EXPECT_EQ(left, 0) << a.name << " kept its connections";
        EXPECT_LE(a.last_closed_s, a.closed_by_s) << a.name;
        std::printf("%s: %zu admitted, the last closed after %.0f s\n", a.name, a.admitted.size(), a.last_closed_s);
    }
}

// 290 clients that each connect and hold most of a 1 MiB message (from five
// addresses, within each one's share of slots) borrow from one input budget:
// box's resident memory grows by well under 100 MiB while they hold it, the
// clients past the budget are closed, and an honest player still connects.
TEST_F(HostileHosts, RtmpFloodStaysWithinItsInputBudget) {
    auto rss_kib = [&] {
        std::string status = read_text_file("/proc/" + std::to_string(box->pid()) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
    };
    ASSERT_TRUE(honest_served(rtmp));
    // Once the pictures flow, box's memory settles.
    long before = rss_kib();
    for (int i = 0; i < 20; ++i) {
        usleep(500000);
        const long now = rss_kib();
        if (std::labs(now - before) < 512) break;
        before = now;
    }
    // Its last KiB never comes.
    const std::string partial = rtmp_message(4, 20, std::string((1 << 20) - 1024, '\0'), 1 << 20);
    std::vector<int> held;
    int ended = 0;
    for (int i = 0; i < 290; ++i) {
        int fd = connect_to(rtmp, 10 + i % 5);
        ASSERT_GE(fd, 0) << i;
        // A ping after the partial message: its answer says box took all of it.
        const uint32_t v = 0xc0ffee00u + static_cast<uint32_t>(i);
        const std::string value = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        const std::string ping = rtmp_message(2, 4, std::string("\x00\x06", 2) + value);
        const std::string pong = std::string("\x00\x07", 2) + value;
        bool ok = rtmp_handshake_on(fd) && send_all(fd, rtmp_connect() + partial + ping) &&
                  receive_until(
                      fd, [&](const std::string& b) { return b.find(pong) != std::string::npos; }, 10000)
                          .find(pong) != std::string::npos;
        if (ok) {
            held.push_back(fd);
        } else {
            ++ended;
            close(fd);
        }
    }
    long most = 0;
    for (int i = 0; i < 5; ++i, usleep(200000)) most = std::max(most, rss_kib());
    EXPECT_TRUE(honest_served(rtmp)) << "while the flood holds its messages";
    for (int fd : held) close(fd);
    std::printf("rtmp flood: %zu held, %d ended; resident %ld KiB before, %ld KiB at most while held\n", held.size(),
                ended, before, most);
    EXPECT_GT(ended, 0);
    EXPECT_LT(most - before, 100 * 1024L);
    EXPECT_TRUE(box->wait_for_log("rtmp input budget spent", 5000));
}

// ------------------------------------------------------------ browsers, guessers, framing

// Everything received on a fresh connection from 127.0.0.<from> after
// `request`, until the server closes or `ms` pass.
std::string exchange(int port, const std::string& request, int ms = 3000, int from = 1, bool* closed = nullptr) {
    int fd = connect_to(port, from);
    if (fd < 0 || !send_all(fd, request)) {
        if (fd >= 0) close(fd);
        return "";
    }
    std::string got;
    bool peer_closed = false;
    auto end = steady::now() + std::chrono::milliseconds(ms);
    while (steady::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            peer_closed = n == 0;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (closed) *closed = peer_closed;
    return got;
}

// A page of another site made the browser send the request: its fetch
// metadata say so even when it carries neither Origin nor Referer (a
// navigation from a page with referrer=no-referrer, with the operator's
// cached login). Scripts send none and are served; so are the device's own
// pages (same-origin) and an address typed by the operator (none).
TEST_F(HostileWeb, FetchMetadataOfAnotherSiteIsRefused) {
    const std::string nav = "-H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: document' --digest -u admin:pw ";
    for (const char* site : {"cross-site", "same-site"}) {
        EXPECT_EQ(
            curl(nav + "-H 'Sec-Fetch-Site: " + site + "' " + url("/set_adv?old_password=pw&http_no_auth=1"), true),
            "403")
            << site;
        EXPECT_EQ(curl(nav + "-H 'Sec-Fetch-Site: " + site + "' " + url("/set_sys?dev_type=meta"), true), "403")
            << site;
    }
    EXPECT_EQ(curl(url("/get_sys"), true), "401") << "the login is still on";
    EXPECT_TRUE(box_->wait_for_log("cross-site request refused: /set_adv from Sec-Fetch-Site: cross-site", 5000));
    for (const char* site : {"same-origin", "none"})
        EXPECT_EQ(curl(nav + "-H 'Sec-Fetch-Site: " + site + "' " + url("/set_sys?dev_type=meta")), "succeed") << site;
    EXPECT_EQ(curl("--digest -u admin:pw " + url("/set_sys?dev_type=script")), "succeed");
    // Reading is no change: another site's page learns nothing from it.
    EXPECT_EQ(curl(nav + "-H 'Sec-Fetch-Site: cross-site' " + url("/get_version"), true), "200");
}

// The switches that open the device to everyone (no web login, telnet,
// SSH) change only with the old password, as the login itself does; a
// request that sends them back unchanged (the settings form sends every
// field) needs none.
TEST_F(HostileWeb, SwitchesThatOpenTheDeviceNeedTheOldPassword) {
    auto adv = [](const std::string& name) {
        const std::string page = curl(url("/get_adv?user=admin&pass=pw"));
        const std::string open = "<" + name + ">";
        const size_t at = page.find(open);
        return at == std::string::npos ? std::string("?")
                                       : page.substr(at + open.size(), page.find('<', at + 1) - at - open.size());
    };
    const struct {
        const char* name;
        const char* stored;
        const char* other;
    } switches[] = {{"http_no_auth", "0", "1"}, {"telnetd_enable", "0", "1"}, {"sshd_enable", "1", "0"}};
    for (const auto& s : switches) {
        ASSERT_EQ(adv(s.name), s.stored) << s.name;
        const std::string change = std::string("&") + s.name + "=" + s.other;
        EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw" + change)), "failed") << s.name;
        EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw&old_password=wrong" + change)), "failed") << s.name;
        EXPECT_EQ(adv(s.name), s.stored) << s.name;
        EXPECT_EQ(curl(url(std::string("/set_adv?user=admin&pass=pw&") + s.name + "=" + s.stored)), "succeed")
            << s.name;
    }
    EXPECT_EQ(curl(url("/get_sys"), true), "401");
    EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw&old_password=pw&http_no_auth=1")), "succeed");
    EXPECT_EQ(curl(url("/get_sys"), true), "200");
    EXPECT_EQ(curl(url("/set_adv?old_password=pw&http_no_auth=0")), "succeed");
    EXPECT_EQ(curl(url("/get_sys"), true), "401");
}

// A guessing loop on keep-alive connections: after its first 100 wrong
// passwords an address has fewer than 50 guesses a second checked, one log
// line names it, and another address logs in at once.
TEST_F(HostileWeb, PasswordGuessingIsSlowedForThatAddressOnly) {
    int fd = connect_to(web_, 7);
    ASSERT_GE(fd, 0);
    int sent = 0;
    // Sends `n` guesses in one go and reads their answers: the 401s (checked
    // and refused) among them.
    auto guesses = [&](int n) {
        std::string batch;
        for (int i = 0; i < n; ++i)
            batch += "GET /get_version?user=admin&pass=guess" + std::to_string(sent++) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_TRUE(send_all(fd, batch));
        const std::string replies = receive_until(
            fd, [n](const std::string& b) { return count_of(b, "\r\n\r\n") >= size_t(n); }, 20000);
        EXPECT_EQ(count_of(replies, "HTTP/1.1 "), size_t(n));
        return count_of(replies, "HTTP/1.1 401 ");
    };
    EXPECT_EQ(guesses(100), 100u);
    size_t checked = 0;
    const auto start = steady::now();
    while (steady::now() - start < std::chrono::seconds(3)) checked += guesses(200);
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    close(fd);
    EXPECT_LT(checked / seconds, 50.0) << checked << " guesses checked in " << seconds << " s";
    EXPECT_TRUE(box_->wait_for_log("login failures from 127.0.0.7", 5000)) << box_->log().substr(0, 4000);
    EXPECT_EQ(count_of(box_->log(), "login failures from 127.0.0.7"), 1u);
    std::string code;
    const auto other = steady::now();
    run_client("curl -s -m 5 --interface 127.0.0.8 -o /dev/null -w '%{http_code}' " +
                   url("/get_version?user=admin&pass=pw"),
               &code, 10);
    EXPECT_EQ(code, "200");
    EXPECT_LT(std::chrono::duration<double>(steady::now() - other).count(), 2.0);
}

// Publish URLs in the forms that carried their secret past the masks: an
// RTMP key followed by "/", a token in a short query parameter, the token of
// an SRT stream id and an upload URL's user information. Neither the pages
// nor the log show any of them.
TEST_F(HostileWeb, PublishUrlSecretsStayOffPagesAndLog) {
    const std::string dead = "127.0.0.1:" + std::to_string(free_tcp_port());
    const std::string set = "curl -s -m 20 -G --data-urlencode user=admin --data-urlencode pass=pw "
                            "--data-urlencode input=3 --data-urlencode output=0 "
                            "--data-urlencode rtmp_publish_enable_0=1 --data-urlencode 'rtmp_publish_uri_0=rtmp://" +
                            dead +
                            "/live/KEY-A1/' "
                            "--data-urlencode srt_publish_enable=1 --data-urlencode "
                            "'srt_publish_uri=srt://" +
                            dead +
                            "?mode=caller&streamid=#!::r=live,m=publish,t=TOK-B2' "
                            "--data-urlencode hls_publish_enable=1 --data-urlencode "
                            "'hls_publish_uri=https://up:PASS-C3@" +
                            dead + "/live/?a=TOK-D4' " + url("/set_output");
    std::string out;
    run_client(set, &out, 30);
    EXPECT_EQ(out, "succeed");
    // The request's own log line, the upload's connection lines, the SRT options.
    EXPECT_TRUE(box_->wait_for_log("rtmp_publish_uri_0=rtmp://" + dead + "/live/***&", 5000));
    EXPECT_TRUE(box_->wait_for_log("hls_publish: server=127.0.0.1", 30000)) << box_->log().substr(0, 8000);
    EXPECT_TRUE(box_->wait_for_log("streamid: \"***\"", 30000)) << box_->log().substr(0, 8000);
    const std::string output = curl(url("/get_output?user=admin&pass=pw&input=3&output=0"));
    const std::string status = curl(url("/get_status?user=admin&pass=pw"));
    EXPECT_NE(output.find("rtmp://" + dead + "/live/"), std::string::npos) << output.substr(0, 3000);
    EXPECT_NE(status.find("hls_publish_url0"), std::string::npos);
    for (const char* secret : {"KEY-A1", "TOK-B2", "PASS-C3", "TOK-D4"}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
        EXPECT_EQ(status.find(secret), std::string::npos) << secret;
        EXPECT_EQ(box_->log().find(secret), std::string::npos) << secret;
    }
    run_client("curl -s -m 20 " +
                   url("/set_output?user=admin&pass=pw&input=3&output=0&rtmp_publish_enable_0=0&srt_publish_enable=0&"
                       "hls_publish_enable=0"),
               &out, 30);
}

// With httpts_password_enable every HTTP live stream kind needs the login
// (continuous streams, pictures, playlists and the fMP4 initialisation
// segment); HLS media segments stay reachable, as players fetch them by the
// names the playlist gave them.
TEST_F(HostileWeb, StreamLoginCoversEveryStreamKind) {
    EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw&httpts_password_enable=1")), "succeed");
    const char* const guarded[] = {"/4.ts",  "/4.flv", "/4.mjpg",     "/4.jpg",          "/4.m3u8",
                                   "/4.mp4", "/4.pte", "/4_mp4.m3u8", "/4_mp4_init.mp4", "/index.m3u8"};
    for (const char* path : guarded) {
        EXPECT_EQ(curl("-m 2 " + url(path), true), "401") << path;
        EXPECT_NE(curl("-I --digest -u admin:pw " + url(path), true), "401") << path;
    }
    EXPECT_EQ(curl(url("/4_123.ts"), true), "404") << "a segment is judged by its name alone";
    EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw&httpts_password_enable=0")), "succeed");
    EXPECT_EQ(curl("-m 2 " + url("/4.jpg"), true), "404");
}

// Requests whose length two parsers could read differently are refused and
// their connection closed, so nothing in them runs as a request of its own:
// two different Content-Length headers, Transfer-Encoding (with or without
// Content-Length: no request body is ever chunked here). A GET's body and a
// Content-Length in lower case are bodies too.
TEST_F(HostileWeb, AmbiguousFramingIsRefused) {
    const std::string inner = "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string n = std::to_string(inner.size());
    const struct {
        const char* what;
        std::string head;
        const char* status;
        bool closes;
    } cases[] = {
        {"two lengths", "POST /x.css HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " + n + "\r\n",
         "HTTP/1.1 400 Bad Request", true},
        {"two lengths, one in lower case", "POST /x.css HTTP/1.1\r\ncontent-length: " + n + "\r\nContent-Length: 0\r\n",
         "HTTP/1.1 400 Bad Request", true},
        {"length and chunks", "POST /x.css HTTP/1.1\r\nContent-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n",
         "HTTP/1.1 400 Bad Request", true},
        {"chunks", "POST /x.css HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 501 Not Implemented", true},
        {"a GET's body", "GET /x.css HTTP/1.1\r\nContent-Length: " + n + "\r\n", "HTTP/1.1 404 Not Found", false},
        {"lower-case length", "POST /x.css HTTP/1.1\r\ncontent-length: " + n + "\r\n", "HTTP/1.1 404 Not Found", false},
    };
    for (const auto& c : cases) {
        bool closed = false;
        const std::string got = exchange(web_, c.head + "Host: x\r\n\r\n" + inner, 1000, 1, &closed);
        EXPECT_EQ(status_line(got), c.status) << c.what;
        EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << c.what << ": " << got;
        if (c.closes) {
            EXPECT_TRUE(closed) << c.what;
        }
    }
}

// HEAD gets the headers a GET would get and nothing more: a live stream
// sends no byte of its stream, and its connection is no viewer.
TEST_F(HostileWeb, HeadGetsHeadersOnly) {
    const struct {
        const char* target;
        const char* status;
    } cases[] = {{"/0.ts", "HTTP/1.1 200 OK"},
                 {"/0.mp4", "HTTP/1.1 200 OK"},
                 {"/0.pte", "HTTP/1.1 200 OK"},
                 {"/get_version?user=admin&pass=pw", "HTTP/1.1 200 OK"}};
    for (const auto& c : cases) {
        int fd = connect_to(web_);
        ASSERT_TRUE(send_all(fd, std::string("HEAD ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string got = receive_until(
            fd, [](const std::string&) { return false; }, 1000);
        EXPECT_EQ(status_line(got), c.status) << c.target;
        EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4) << c.target << " sent a body";
        const std::string users = curl(url("/get_status?user=admin&pass=pw"));
        EXPECT_NE(users.find("<ts0>0</ts0>"), std::string::npos) << c.target;
        EXPECT_NE(users.find("<pri0>0</pri0>"), std::string::npos) << c.target;
        close(fd);
    }
}

// Pages of a stream or format that is off carry nothing: 404 at once, and
// a 404 is no error in the log.
TEST_F(HostileWeb, PagesOfStreamsThatAreOffAreNotFound) {
    // Channel 4 (group 1, stream 0) encodes H.264 with TS, fMP4 and the
    // private format, without FLV; channel 5 has none of them.
    for (const char* path : {"/4.flv", "/5.mp4", "/5.pte", "/4.mjpg", "/4.jpg"}) {
        const auto start = steady::now();
        const std::string got = request_once(web_, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(status_line(got), "HTTP/1.1 404 Not Found") << path;
        EXPECT_LT(std::chrono::duration<double>(steady::now() - start).count(), 1.0) << path;
    }
    EXPECT_EQ(status_line(request_once(web_, "GET /4.ts HTTP/1.1\r\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
    std::istringstream lines(box_->log());
    std::string line;
    while (std::getline(lines, line))
        if (line.find("[error]") != std::string::npos) {
            for (const char* name : {"4.flv", "5.mp4", "5.pte", "4.mjpg", "4.jpg"})
                EXPECT_EQ(line.find(name), std::string::npos) << line;
        }
}

// The built-in ONVIF responder (on the web port) tells a client whose time
// it did not set so: a day the month does not have gets a SOAP fault.
TEST_F(HostileWeb, ImpossibleOnvifDateGetsAFault) {
    EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw&onvif_mode=0")), "succeed");
    const std::string dir = make_temp_dir("hostile_onvif");
    write_text_file(dir + "/onvif.wsdl", k_onvif_test_wsdl);
    write_text_file(dir + "/client.py",
                    std::string(k_onvif_zeep_prologue) + R"(device = signed.create_service(DB, base + 'device_service')
for day in (31, 9):
    try:
        device.SetSystemDateAndTime(DateTimeType='Manual', DaylightSavings=False,
                                    UTCDateTime={'Time': {'Hour': 8, 'Minute': 7, 'Second': 6},
                                                 'Date': {'Year': 2024, 'Month': 3 if day == 9 else 2, 'Day': day}})
        print('day%d=set' % day)
    except Fault as e:
        print('day%d=fault %s' % (day, ','.join(c.localname for c in e.subcodes)))
)");
    std::string out;
    EXPECT_EQ(run_client("/usr/bin/python3 " + dir + "/client.py " + dir + "/onvif.wsdl 127.0.0.1 " +
                             std::to_string(web_) + " pw",
                         &out, 60),
              0)
        << out;
    EXPECT_NE(out.find("day31=fault InvalidArgVal,InvalidDateTime"), std::string::npos) << out;
    EXPECT_NE(out.find("day9=set"), std::string::npos) << out;
    EXPECT_TRUE(box_->wait_for_log("date -u -s 2024.03.09-08:07:06", 10000));
    EXPECT_EQ(box_->log().find("date -u -s 2024.02.31"), std::string::npos);
    EXPECT_EQ(curl(url("/set_adv?user=admin&pass=pw&onvif_mode=1")), "succeed");
    remove_tree(dir);
}

} // namespace
