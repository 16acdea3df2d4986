// The web server in this process on free loopback ports, talked to with curl
// and with a raw socket client for exact bytes.
#include "web_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "http_up_progress.h"
#include "log.h"
#include "log_capture.h"
#include "md5.h"
#include "onvif.h"
#include "python_reader.h"
#include "sha1.h"
#include "shell.h"
#include "test_pki.h"
#include "update_package.h"
#include "webrtc_p2p_http_muxer.h"

namespace {

// Stands in for the device's reboot control, so that a reboot page leaves a record instead of
// restarting the machine. The server's threads write to it while the test thread polls it, which
// is why the list is behind a mutex and the counter is atomic.
class fake_reboot : public device::reboot_control {
public:
    std::atomic<int> exits{0};
    void reboot(const std::string& request) override {
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(request);
    }
    // Returns to the caller, where a real exit would end the test process. The exit code is
    // dropped and just the number of calls is kept.
    void exit_process(int) override { exits++; }
    // Looks for the exact command text anywhere in the record, not just in the last entry. A test
    // that wants to prove a new request must therefore call clear() first, or an older equal one
    // would satisfy it.
    bool requested(const std::string& request) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& r : requests)
            if (r == request) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        requests.clear();
    }
    std::mutex lock;
    std::vector<std::string> requests;
};

// The one instance is handed to the device layer by address before the server starts. As a
// function static it lives until the process ends, so server threads can't reach a dead object
// while a test fixture is torn down.
fake_reboot& reboots() {
    static fake_reboot r;
    return r;
}

// Zero until SetUpTestSuite picks the ports. The helper fetch() also takes port 0 to mean g_http.
int g_http = 0, g_http2 = 0, g_https = 0;

// The certificates are made at the first call and reused afterwards. The server is given this
// server certificate and curl this CA certificate, so both sides must come from the same set.
const test_pki& pki() {
    static test_pki p = make_test_pki(make_temp_dir("webpki"));
    return p;
}

// One connection to the server with exact bytes both ways.
class raw_client {
public:
    // A failed connect leaves fd_ at -1, which ok() reports and the destructor skips. The address
    // is always loopback, so the port alone selects the listener.
    explicit raw_client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~raw_client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take fewer bytes than offered, so the loop goes on from the first
            // unsent one; the 8 MiB body relies on that. MSG_NOSIGNAL turns writing to a
            // connection the server has closed into a failed send, where SIGPIPE would otherwise
            // kill the test process.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    // Reads until `pred(received)` holds, the peer closes or `ms` pass.
    template <typename Pred>
    std::string read_until(Pred pred, int ms = 5000) {
        // The deadline is fixed once and the wait is worked out anew for each round, so a peer
        // that sends a byte now and then can't stretch the total time beyond `ms`.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The predicate is asked before the socket is touched. Bytes left over from an earlier
        // read can thus satisfy it at once, which the second of two pipelined responses needs when
        // both arrived together.
        while (!pred(buf_)) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            // An orderly close and a receive error both count as closed. Bytes received before it
            // stay in the buffer, so a test can still compare the last reply.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            buf_.append(tmp, (size_t)n);
        }
        // The caller gets whatever has arrived, also after a timeout or a close, and nothing is
        // removed from the buffer. A caller that needs to know whether the predicate was met has
        // to check the text itself.
        return buf_;
    }
    // One whole response (headers and Content-Length body), removed from the buffer.
    std::string response(int ms = 5000) {
        read_until([](const std::string& b) { return complete_length(b) != std::string::npos; }, ms);
        // After the wait the length is computed again, since the wait may have ended by timeout or
        // close. An incomplete response gives an empty string and its bytes stay in the buffer,
        // where pending() shows them.
        size_t n = complete_length(buf_);
        if (n == std::string::npos) return "";
        std::string r = buf_.substr(0, n);
        // Cutting off exactly one response leaves the next pipelined one at the front for the
        // following call.
        buf_.erase(0, n);
        return r;
    }
    // True when the server closed the connection within `ms`.
    bool closed_by_peer(int ms = 3000) {
        // The predicate ignores the bytes and looks at closed_, which read_until sets when the
        // peer goes. Reading therefore continues up to the close or the timeout, and what came in
        // is in pending() afterwards. With a short `ms` and an expected false it also serves to
        // collect a reply on a connection that stays open.
        read_until([this](const std::string&) { return closed_; }, ms);
        return closed_;
    }
    std::string pending() const { return buf_; }

    // Gives the size of the first whole response in the buffer, or npos while it is incomplete.
    // For "HTTP/1.1 200 OK", "Content-Length: 2" and the body "hi" the blank line is found at 34,
    // so the result is 34 + 4 + 2 = 40; with 39 bytes received it is still npos.
    static size_t complete_length(const std::string& b) {
        size_t blank = b.find("\r\n\r\n");
        if (blank == std::string::npos) return std::string::npos;
        std::smatch m;
        // The search is confined to the headers, so a body that happens to contain the words can't
        // set the length. The four bytes of the blank line are included because the pattern needs
        // the line break after the last header.
        std::string head = b.substr(0, blank + 4);
        size_t body = 0;
        // Without the header the body counts as empty and the response ends at its blank line. A
        // live stream or the answer to a HEAD request therefore can't be read with response() and
        // needs read_until instead.
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)\r\n"))) body = std::stoul(m[1]);
        if (b.size() < blank + 4 + body) return std::string::npos;
        return blank + 4 + body;
    }

private:
    int fd_ = -1;
    std::string buf_;
    bool closed_ = false;
};

// Without a line break the whole text is returned, so an empty reply from a failed fetch gives an
// empty status and the comparison fails visibly.
std::string status_of(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) {
    size_t p = response.find("\r\n\r\n");
    return p == std::string::npos ? "" : response.substr(p + 4);
}
// Returns an empty string when no challenge is present. The tests compare the result or check its
// length, so a missing nonce doesn't go unnoticed.
std::string nonce_of(const std::string& response) {
    std::smatch m;
    if (std::regex_search(response, m, std::regex("nonce=\"([0-9a-f]+)\""))) return m[1];
    return "";
}

// One request on a fresh connection.
std::string fetch(const std::string& request, int port = 0) {
    // A failure to connect or send and an incomplete answer all end in an empty string. The
    // connection is closed when the client goes out of scope, so each call starts without leftover
    // bytes.
    raw_client c(port ? port : g_http);
    if (!c.ok() || !c.send(request)) return "";
    return c.response();
}
// The closing blank line is added here, so each line in extra_headers must bring its own line
// break. Without one it would run into the blank line and the server would go on waiting for the
// end of the headers.
std::string get(const std::string& target, const std::string& extra_headers = "") {
    return fetch("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra_headers + "\r\n");
}

const std::string kLogin = "user=admin&pass=pw";

// The arguments become part of a shell command, so callers put URLs in single quotes; an unquoted
// & would cut the command in two. With -s -S the progress meter is off while errors are still
// printed, and -m 10 ends a transfer that hangs.
std::string curl(const std::string& args) {
    std::string out;
    run_client("curl -s -S -m 10 " + args, &out, 20);
    return out;
}

void write_file(const std::string& path, const std::string& text) { write_text_file(path, text); }
bool file_exists_for_test(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class WebServer : public ::testing::Test {
protected:
    // Prepares everything the server reads and then starts it, once for the whole suite: the test
    // root, the replaced reboot control, ports, certificates, web files and stream names. The test
    // root comes first because the paths used further down are asked for after it, and the server
    // start comes last so that it finds its settings and certificates in place.
    static void SetUpTestSuite() {
        test_box_root();
        device::set_reboot(&reboots());
        g_sys.net_packet_drop_threshold = 5000; // the configured default
        g_http = free_tcp_port();
        // A port that was handed out isn't bound yet, so the next call may return the same number.
        // Drawing again until they differ keeps the three listeners apart.
        do g_http2 = free_tcp_port(); while (g_http2 == g_http);
        do g_https = free_tcp_port(); while (g_https == g_http || g_https == g_http2);
        g_sys.http_port1 = (uint32_t)g_http;
        g_sys.http_port1_enable = 1;
        g_sys.http_port2 = (uint32_t)g_http2;
        g_sys.http_port2_enable = 1;
        g_sys.https_enable = 1;
        g_sys.https_port1 = (uint32_t)g_https;
        g_sys.https_port1_enable = 1;
        g_sys.https_port2_enable = 0;
        g_sys.https_private_pass = "";
        g_sys.onvif_mode = 0;
        ASSERT_TRUE(pki().ok);
        // The certificate and its key are copied to where the server looks for them. They have to
        // belong together and be there before the start, as the HTTPS port is opened with them.
        write_file(public_key_file(), read_text_file(pki().server_cert));
        write_file(private_key_file(), read_text_file(pki().server_key));

        std::string root = runtime_dir() + "/web/";
        set_web_root(root);
        mkdir(root.c_str(), 0755);
        mkdir((root + "sub").c_str(), 0755);
        write_file(root + "index.html", "<html>index</html>");
        write_file(root + "indexE.html", "<html>english</html>");
        write_file(root + "style.css", "body{}");
        write_file(root + "app.js", "var a;");
        write_file(root + "data.json", "{}");
        write_file(root + "page.htm", "<p>");
        write_file(root + "notes.txt", "plain");
        write_file(root + "list.m3u8", "#EXTM3U\n");
        mkdir(disk_dir().c_str(), 0755);
        // A recording of 1000 known bytes under a name of the form the disk page accepts. The
        // "notes.txt" next to it exists as well, so its refusal later is due to its name and not
        // to a missing file.
        write_file(disk_dir() + "20240301_090507_4.ts", std::string(1000, 'T'));
        write_file(disk_dir() + "notes.txt", "x");
        mkdir(fmp4_dir().c_str(), 0755);
        write_file(fmp4_dir() + "seg1.m4s", "MOOF");

        // Group 0, stream 0 gets a name for each kind of live output, but just FLV and the private
        // stream are enabled. A name that is set and not enabled lets the tests tell the login
        // check from the lookup: "/live0.ts" gives 404 without a stream login and 401 with one.
        output_par& o = g_group[0].stream[0];
        o.http_ts_uri = "/live0.ts";
        o.http_flv_uri = "/live0.flv";
        o.http_hls_uri = "/live0.m3u8";
        o.http_fmp4_uri = "/live0.mp4";
        o.http_jpg_uri = "/live0.jpg";
        o.http_mjpg_uri = "/live0.mjpg";
        o.http_hls_fmp4_uri = "/live0f.m3u8";
        o.http_private_uri = "/live0.priv";
        o.http_flv_enable = 1;
        o.http_private_enable = 1;

        ASSERT_EQ(start_web_manager(), 0);
        ASSERT_NE(g_web_manager, nullptr);
        // The tests connect right away, so the suite waits until the first port accepts
        // connections. The fatal assertions stop the suite here instead of letting each test fail
        // on its own.
        ASSERT_TRUE(wait_for_tcp_port(g_http, 5000));
    }

    static void TearDownTestSuite() { stop_web_manager(); }

    // The server keeps running between tests and reads the shared settings, so the login and
    // access settings that tests alter are put back before each one. A test that touches other
    // settings, files or hooks must undo that itself where it matters to others.
    void SetUp() override {
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.http_no_auth = 0;
        g_sys.httpts_password_enable = 0;
        g_sys.onvif_password_enable = 0;
        g_sys.onvif_enable = 0;
        g_sys.firmware_download = 0;
        g_sys.language = "chinese";
    }
};

TEST_F(WebServer, PageReplyExactBytes) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n2.22</version>\r\n";
    // The whole reply is compared, header order included. The length is taken from the expected
    // body, so changing the version text doesn't need a second edit.
    EXPECT_EQ(get("/get_version?" + kLogin), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                 "\r\nContent-Type: text/xml\r\n\r\n" + body);
    // The second plain port and the HTTPS port serve the same pages.
    EXPECT_EQ(body_of(fetch("GET /get_version?" + kLogin + " HTTP/1.1\r\n\r\n", g_http2)), body);
    // Here curl checks the certificate chain against the test CA and the name "localhost", so the
    // test also shows that the server presents the certificate installed during setup.
    std::string out = curl("--cacert '" + pki().ca_cert + "' 'https://localhost:" + std::to_string(g_https) +
                           "/get_version?" + kLogin + "'");
    EXPECT_EQ(out, body);
}

TEST_F(WebServer, RefusedLoginGetsChallengeAndKeepsTheConnection) {
    raw_client c(g_http);
    ASSERT_TRUE(c.send("GET /get_version HTTP/1.1\r\n\r\n"));
    std::string r1 = c.response();
    // The full match fixes the order of the headers and allows a nonce of exactly 32 hex digits,
    // the one part that differs between replies. "Content-Length: 0" together with keep-alive is
    // what lets the client see the end of this reply and send again on the same connection.
    EXPECT_TRUE(std::regex_match(r1, std::regex("HTTP/1\\.1 401 UNAUTHORIZED\r\nServer: box\r\n"
                                                "WWW-Authenticate: Digest qop=\"auth\", realm=\"kelvane\", "
                                                "nonce=\"[0-9a-f]{32}\"\r\nContent-Type: text/html\r\n"
                                                "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n")))
        << r1;
    ASSERT_TRUE(c.send("GET /get_version HTTP/1.1\r\n\r\n"));
    std::string r2 = c.response();
    EXPECT_EQ(status_of(r2), "HTTP/1.1 401 UNAUTHORIZED");
    // The second request carried no login either and gets a challenge of its own with a new nonce.
    EXPECT_NE(nonce_of(r1), nonce_of(r2));
}

// Builds the header a browser would send after a challenge, for MD5 with qop "auth". The method
// and the path go into the hash, so a header made for GET doesn't fit HEAD, and the uri must equal
// the requested path. The realm has to be the one from the challenge, since it is hashed with the
// password.
std::string digest_header(const std::string& method, const std::string& uri, const std::string& nonce,
                          const std::string& user, const std::string& pass, const std::string& nc = "00000001") {
    std::string ha1 = md5(user + ":kelvane:" + pass);
    // The parts are joined with colons in a fixed order: hashed login, nonce, count, client nonce,
    // qop, hashed method and path. The client nonce "abc" appears again in the header below; the
    // two must agree or the server computes another value.
    std::string resp = md5(ha1 + ":" + nonce + ":" + nc + ":abc:auth:" + md5(method + ":" + uri));
    return "Authorization: Digest username=\"" + user + "\", realm=\"kelvane\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", response=\"" + resp + "\", qop=auth, nc=" + nc + ", cnonce=\"abc\"\r\n";
}

std::string basic_header(const std::string& creds) {
    char out[256];
    // The length goes in as the buffer's capacity and comes back as the number of characters
    // written, which is why the string is built with an explicit length.
    int len = sizeof out;
    base64_encode(reinterpret_cast<const unsigned char*>(creds.data()), (int)creds.size(), out, &len);
    return "Authorization: Basic " + std::string(out, (size_t)len) + "\r\n";
}

TEST_F(WebServer, LoginByArgumentsBasicAndDigest) {
    // One nonce from a real challenge serves the digest rows of the table. The made-up nonce row
    // uses the right password, so its refusal shows that the server accepts nonces it has issued
    // and not any well-formed one. The HEAD row raises the count to 00000002 because the same
    // nonce was already used with 00000001.
    std::string issued = nonce_of(get("/get_version"));
    ASSERT_EQ(issued.size(), 32u);
    struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"arguments", "GET /get_version?" + kLogin + " HTTP/1.1\r\n\r\n", "200 OK"},
        {"wrong argument", "GET /get_version?user=admin&pass=PW HTTP/1.1\r\n\r\n", "401 UNAUTHORIZED"},
        {"user only", "GET /get_version?user=admin HTTP/1.1\r\n\r\n", "401 UNAUTHORIZED"},
        {"basic", "GET /get_version HTTP/1.1\r\n" + basic_header("admin:pw") + "\r\n", "200 OK"},
        {"basic wrong", "GET /get_version HTTP/1.1\r\n" + basic_header("admin:x") + "\r\n", "401 UNAUTHORIZED"},
        {"digest", "GET /get_version HTTP/1.1\r\n" + digest_header("GET", "/get_version", issued, "admin", "pw") + "\r\n",
         "200 OK"},
        {"digest head",
         "HEAD /get_version HTTP/1.1\r\n" + digest_header("HEAD", "/get_version", issued, "admin", "pw", "00000002") +
             "\r\n",
         "200 OK"},
        {"digest wrong password",
         "GET /get_version HTTP/1.1\r\n" + digest_header("GET", "/get_version", issued, "admin", "x") + "\r\n",
         "401 UNAUTHORIZED"},
        {"digest made-up nonce",
         "GET /get_version HTTP/1.1\r\n" +
             digest_header("GET", "/get_version", "0123456789abcdef0123456789abcdef", "admin", "pw") + "\r\n",
         "401 UNAUTHORIZED"},
        {"digest empty response",
         "GET /get_version HTTP/1.1\r\nAuthorization: Digest username=\"admin\", nonce=\"" + issued +
             "\", uri=\"/get_version\", response=\"\"\r\n\r\n",
         "401 UNAUTHORIZED"},
    };
    for (const auto& c : cases) {
        // The reply to HEAD announces the length of a body that doesn't follow, so response()
        // would wait for it in vain. This branch reads the raw bytes instead.
        if (c.request.compare(0, 5, "HEAD ") == 0) {
            // The head alone: what follows its blank line is nothing.
            raw_client h(g_http);
            ASSERT_TRUE(h.send(c.request));
            // The predicate is never true, so reading goes on for the full 500 ms unless the
            // server closes first. That leaves time for stray body bytes to show up.
            const std::string got = h.read_until([](const std::string&) { return false; }, 500);
            EXPECT_EQ(status_of(got), std::string("HTTP/1.1 ") + c.status) << c.what;
            // The reply has to end with its blank line: the position of that line plus its four
            // bytes must be the full size.
            EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4) << c.what;
            continue;
        }
        EXPECT_EQ(status_of(fetch(c.request)), std::string("HTTP/1.1 ") + c.status) << c.what;
    }

    // Real clients.
    const std::string url = "'http://127.0.0.1:" + std::to_string(g_http) + "/get_version'";
    // curl answers the challenge by itself, so these lines test the exchange with an independent
    // client and not with the hashes computed above.
    EXPECT_NE(curl("--digest -u admin:pw " + url).find("<version>"), std::string::npos);
    EXPECT_NE(curl("--basic -u admin:pw " + url).find("<version>"), std::string::npos);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --digest -u admin:nope " + url), "401");
}

TEST_F(WebServer, NoAuthSettingAndEmptyUser) {
    g_sys.http_no_auth = 1;
    EXPECT_EQ(status_of(get("/get_version")), "HTTP/1.1 200 OK");
    // With the login switched off, wrong credentials are not held against the request either.
    EXPECT_EQ(status_of(get("/get_version", basic_header("who:wrong"))), "HTTP/1.1 200 OK");
    g_sys.http_no_auth = 0;
    g_sys.html_username = "";
    g_sys.html_password = "";
    // An empty stored name and password must not turn empty credentials into a match, neither from
    // a header nor from the arguments. Otherwise a device without a configured login would be open
    // to anyone.
    EXPECT_EQ(status_of(get("/get_version", basic_header(":"))), "HTTP/1.1 401 UNAUTHORIZED");
    EXPECT_EQ(status_of(get("/get_version?user=&pass=")), "HTTP/1.1 401 UNAUTHORIZED");
}

TEST_F(WebServer, PipelinedAndSplitRequests) {
    raw_client c(g_http);
    // Three requests leave in one send. The answers must come back in the order of the requests,
    // and a 404 in the sequence must not cost the connection, which is used again below.
    ASSERT_TRUE(c.send("GET /style.css HTTP/1.1\r\n\r\nGET /get_version?" + kLogin +
                       " HTTP/1.1\r\n\r\nGET /missing.css HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(body_of(c.response()), "body{}");
    EXPECT_NE(body_of(c.response()).find("2.22"), std::string::npos);
    EXPECT_EQ(status_of(c.response()), "HTTP/1.1 404 Not Found");

    // A POST body is its own: the pipelined request after it is not read as
    // arguments. (The login of a request with a body is decided by its
    // headers, so it travels in the query.)
    const std::string form = "output=1&input=2";
    // The form and the next request travel in one piece. Content-Length is the one mark between
    // them: if the server took more, "GET /app.js" would vanish into the body; if it took less,
    // the rest of the form would be read as a request line.
    ASSERT_TRUE(c.send("POST /get_version?" + kLogin + " HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) +
                       "\r\n\r\n" + form + "GET /app.js HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(status_of(c.response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(c.response()), "var a;");

    const std::string req = "GET /page.htm HTTP/1.1\r\nHost: x\r\n\r\n";
    // Each byte is sent alone with a short pause, so the server tends to see the request in many
    // pieces, with line breaks and the blank line split as well. It must keep the partial text and
    // answer once it is complete.
    for (char ch : req) {
        ASSERT_TRUE(c.send(std::string(1, ch)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(body_of(c.response()), "<p>");
    EXPECT_EQ(c.pending(), ""); // answered once, nothing more
}

TEST_F(WebServer, HeaderLimitBoundary) {
    const std::string line = "GET /style.css HTTP/1.1\r\nX-Fill: ";
    // Exactly 65536 bytes before the blank line: served.
    {
        raw_client c(g_http);
        // The fill makes the text before the blank line exactly 65536 bytes, whatever the length
        // of the first line.
        std::string head = line + std::string(65536 - line.size(), 'a');
        ASSERT_TRUE(c.send(head));
        // The pause lets the server handle the full 65536 bytes while the end of the headers is
        // still missing. A check that fires at the limit instead of above it would refuse the
        // request at this point.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(c.send("\r\n\r\n"));
        EXPECT_EQ(body_of(c.response()), "body{}");
    }
    // One more byte without the end of the headers: 431 and the connection closes.
    {
        raw_client c(g_http);
        ASSERT_TRUE(c.send(line + std::string(65537 - line.size(), 'a')));
        // The result is ignored on purpose, as the server may already have closed the connection.
        // The added request checks that nothing is served after the refusal: the comparison below
        // allows the 431 reply and no further byte.
        c.send("\r\n\r\nGET /style.css HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(c.pending(),
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // Headers of 65537 bytes arriving with their blank line are refused alike.
    {
        raw_client c(g_http);
        // The server may refuse and close while this is still being written, so a failed send is
        // no error here.
        c.send(line + std::string(65537 - line.size(), 'a') + "\r\n\r\n");
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(status_of(c.pending()), "HTTP/1.1 431 Request Header Fields Too Large");
    }
}

TEST_F(WebServer, BodyLimitBoundary) {
    const std::string k413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    {
        raw_client c(g_http);
        // One byte over 8 MiB (8 * 1024 * 1024 = 8388608). No body byte is sent, so the refusal
        // has to come from the declared length alone.
        ASSERT_TRUE(c.send("POST /x?" + kLogin + " HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(c.pending(), k413);
    }
    {
        // Exactly 8 MiB is read whole and answered (no such page or file: 404).
        raw_client c(g_http);
        ASSERT_TRUE(c.send("POST /nothing?" + kLogin + " HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n"));
        ASSERT_TRUE(c.send(std::string(8388608, 'b')));
        // The 404 shows that the request got past the size check and the login to the lookup. The
        // wait is longer because the whole 8 MiB has to be taken in first.
        EXPECT_EQ(status_of(c.response(20000)), "HTTP/1.1 404 Not Found");
    }
    {
        raw_client c(g_http);
        // Multipart uploads have a limit of their own, here exceeded by one byte: 256 * 1024 *
        // 1024 = 268435456. The login is in a header, and the refusal again comes before any body
        // byte.
        ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\n" + basic_header("admin:pw") +
                           "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 268435457\r\n\r\n"));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(c.pending(), k413);
    }
    {
        // 256 MiB declared for an upload is within the limit: the progress
        // reply begins while the body is due, and the connection stays.
        raw_client c(g_http);
        ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\n" + basic_header("admin:pw") +
                           "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 268435456\r\n\r\n--zz"));
        // A connection that stays open for 300 ms is the expected result. The same call gathers
        // the start of the reply, which the following lines look at.
        EXPECT_FALSE(c.closed_by_peer(300));
        EXPECT_EQ(status_of(c.pending()), "HTTP/1.1 200 OK");
        // The reply has a fixed length of 16384 bytes, announced before the upload is finished.
        // Its body is made of dots sent as the data comes in, so the client sees progress during
        // the transfer.
        EXPECT_NE(c.pending().find("Content-Length: 16384\r\n"), std::string::npos);
        EXPECT_NE(c.pending().find("\r\n\r\n."), std::string::npos) << "a dot per piece received";
    }
}

TEST_F(WebServer, UploadLoginIsCheckedAtTheHeaders) {
    raw_client c(g_http);
    const std::string body = "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nDATA\r\n--zz--\r\n";
    // Just the headers go out, with no login in them. The server can't be waiting for the body to
    // decide, because the test doesn't send it until it has read the challenge.
    ASSERT_TRUE(c.send("POST /upload?id=1 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    // The challenge comes before a single body byte was sent.
    EXPECT_EQ(status_of(c.response()), "HTTP/1.1 401 UNAUTHORIZED");
    // The body is then passed over and the connection serves the next request.
    ASSERT_TRUE(c.send(body + "GET /style.css HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(body_of(c.response()), "body{}");
}

// Uploads as a browser sends them, with curl: the 16384-byte dot reply, the
// file at its target, and the outcome read from "/up_progress".
std::string progress_of(const std::string& id) { return body_of(get("/up_progress?id=" + id + "&" + kLogin)); }

// The upload's reply ends independently of the outcome, so the result is polled by id. "1" means
// done and a minus sign starts an error code; values such as "0" or "0.07" mean that it isn't
// settled yet. After 2000 rounds with 10 ms pauses the last value is returned, and the caller's
// comparison then fails.
std::string wait_progress(const std::string& id) {
    std::string p;
    for (int i = 0; i < 2000; i++) {
        p = progress_of(id);
        if (p == "1" || (!p.empty() && p[0] == '-')) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
}

// In the form, "@path" names the file to read and "filename=" the name told to the server. One
// local file can therefore play any upload, which the refusal table makes use of.
std::string curl_upload(const std::string& form, const std::string& id, const std::string& login = "admin:pw") {
    return curl("-u " + login + " -F '" + form + "' 'http://127.0.0.1:" + std::to_string(g_http) + "/upgrade?id=" +
                id + "'");
}

TEST_F(WebServer, UploadsWithCurl) {
    const std::string dir = make_temp_dir("uploads") + "/";
    write_file(dir + "settings", "html_username=admin\n");
    write_file(config_dir() + "box.ini", "old=1\n");
    const std::string dots(16384, '.');
    // The name sent, not the name on disk, decides where the file goes: the local "settings"
    // replaces "box.ini" in the configuration directory.
    EXPECT_EQ(curl_upload("upgrade=@" + dir + "settings;filename=box.ini", "c1"), dots);
    EXPECT_EQ(wait_progress("c1"), "1");
    EXPECT_EQ(read_text_file(config_dir() + "box.ini"), "html_username=admin\n");
    struct stat st;
    ASSERT_EQ(stat((config_dir() + "box.ini").c_str(), &st), 0);
    // The settings hold the login, so the new file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A body over 1 MiB: curl waits for "100 Continue"; the bytes arrive whole.
    std::string big(20 << 20, 0);
    // Fills the 20 MiB with a pattern that moves with the position: index 1 gives 131 >> 7 = 1,
    // index 100 gives 13100 >> 7 = 102. It repeats only after 32768 bytes, so a lost, doubled or
    // swapped piece of another size changes the content.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 131 >> 7);
    write_file(dir + "kernel", big);
    EXPECT_EQ(curl_upload("upgrade=@" + dir + "kernel;filename=uImage", "c2"), dots);
    EXPECT_EQ(wait_progress("c2"), "1");
    // The comparison is made outside the macro so that a mismatch doesn't print two texts of 20
    // MiB.
    EXPECT_TRUE(read_text_file(tmp_dir() + "uImage") == big);
    // The progress value can reach "1" before the background writer has let go of the body.
    // Waiting for it to go idle first keeps the check of the held memory from depending on timing.
    ASSERT_TRUE(g_long_progress.wait_idle(20000));
    EXPECT_EQ(upload_budget().held(), 0u) << "the writer gave the body's memory back";

    struct {
        const char* what;
        std::string form, id, login, code;
    } refusals[] = {
        {"part not named upgrade", "file=@" + dir + "settings;filename=box.ini", "c3", "admin:pw", "-1"},
        {"no target", "upgrade=@" + dir + "settings;filename=pubkey.pem", "c4", "admin:pw", "-6"},
        {"names are case-sensitive", "upgrade=@" + dir + "settings;filename=UP_v2.bin", "c5", "admin:pw", "-6"},
        {"logo name with a blank", "upgrade=@" + dir + "settings;filename=logo 1.png", "c6", "admin:pw", "-6"},
        {"wrong login", "upgrade=@" + dir + "settings;filename=box.ini", "c7", "admin:bad", "-5"},
    };
    for (const auto& r : refusals) {
        // The reply body is of no interest here. Each row has its own id, so its code can't be
        // mistaken for the outcome of an earlier upload.
        curl_upload(r.form, r.id, r.login);
        EXPECT_EQ(wait_progress(r.id), r.code) << r.what;
    }
    // None of the refused uploads may have touched the settings written by the first one,
    // including the one that used the right file name with a wrong password.
    EXPECT_EQ(read_text_file(config_dir() + "box.ini"), "html_username=admin\n");
    EXPECT_EQ(progress_of("never-used"), "0");
    // Sets the progress directly to 7, which the page shows as the fraction 0.07; the four
    // characters match the announced length.
    http_up_progress("p7", 7);
    EXPECT_EQ(get("/up_progress?id=p7&" + kLogin), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/html\r\n"
                                                   "\r\n0.07");
    remove_tree(dir);
}

// An update package signed with a key openssl made: verified, unpacked and
// run through the seams, then the reboot; a wrongly signed one changes nothing.
TEST_F(WebServer, SignedUpdatePackageWithCurl) {
    const std::string dir = make_temp_dir("package") + "/";
    // openssl makes a fresh key pair, 70000 random bytes as the archive and a SHA-256 signature
    // over them. The signature of a 2048-bit key has 2048 / 8 = 256 bytes, which the check below
    // confirms before the package is put together.
    ASSERT_EQ(run_client("cd " + dir +
                         " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem 2>/dev/null"
                         " && openssl pkey -in k.pem -pubout -out pub.pem"
                         " && head -c 70000 /dev/urandom > archive"
                         " && openssl dgst -sha256 -sign k.pem -out sig archive"),
              0);
    const std::string sig = read_text_file(dir + "sig");
    ASSERT_EQ(sig.size(), 256u);
    // The first part contains zero bytes, so its length is given explicitly; as a plain literal it
    // would be an empty string. The package is the archive, then the signature, then this trailer.
    const std::string trailer = std::string("\0\0\1\0", 4) + "BOXSIG01";
    write_file(dir + "good", read_text_file(dir + "archive") + sig + trailer);
    std::string bad = read_text_file(dir + "archive") + sig + trailer;
    // Flips one bit inside the archive. Layout, sizes and trailer stay as in the good package, so
    // the signature check is the step that has to notice.
    bad[100] ^= 1;
    write_file(dir + "bad", bad);
    make_dirs(box_path("/etc/box/"));
    write_file(update_key_file(), read_text_file(dir + "pub.pem"));

    // Earlier requests and commands are removed so that the negative checks below speak about this
    // upload alone.
    reboots().clear();
    shell_clear_journal();
    curl_upload("upgrade=@" + dir + "bad;filename=uk_2024.bin", "k1");
    EXPECT_EQ(wait_progress("k1"), "-13");
    // A refused package must stop before unpacking: no unpack command in the journal and no reboot
    // request.
    EXPECT_FALSE(shell_ran(config_dir() + "unrar"));
    EXPECT_FALSE(reboots().requested("reboot -d 2 &"));

    curl_upload("upgrade=@" + dir + "good;filename=uk_2024.bin", "k2");
    EXPECT_EQ(wait_progress("k2"), "1");
    // The temporary file's name goes on after "uk." with a part the test doesn't know, so the
    // checks use just the beginning of the commands. Unpacking the archive and running the script
    // in it are both expected.
    EXPECT_TRUE(shell_ran(config_dir() + "unrar x -o+ '" + tmp_dir() + "uk."));
    EXPECT_TRUE(shell_ran("sh '" + tmp_dir() + "uk."));
    // The reboot is requested some time after the progress shows success, so it is polled for up
    // to about 20 seconds.
    for (int i = 0; i < 2000 && !reboots().requested("reboot -d 2 &"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reboots().requested("reboot -d 2 &"));
    // The key is taken away again so that later tests don't run with an update key installed.
    unlink(update_key_file().c_str());
    remove_tree(dir);
}

TEST_F(WebServer, DotDotRemoval) {
    // Cutting "../" once out of "/..././" leaves "/../", so a single pass wouldn't be enough. The
    // page is found, so nothing of it is left in the name that is looked up.
    EXPECT_NE(body_of(get("/..././get_version?" + kLogin)).find("2.22"), std::string::npos);
    EXPECT_EQ(body_of(get("/sub/../style.css")), "");  // /sub/style.css: no such file
    EXPECT_EQ(status_of(get("/sub/../style.css")), "HTTP/1.1 404 Not Found");
    // The login is valid, so the 404 comes from the path itself: the dots are gone and what
    // remains is looked up below the web root, where there is no such file.
    EXPECT_EQ(status_of(get("/../../../../../../etc/passwd?" + kLogin)), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(get("/../style.css")), "body{}");
}

// Each row gives a path, the expected status without any login, and the stream password setting it
// is tried with. Paths that appear twice show what the setting changes: "/live0.flv" is free with
// 0 and refused with 1. A 404 in a row means that the request got past the login and found nothing
// to serve.
TEST_F(WebServer, LoginExemptions) {
    struct {
        const char* path;
        const char* status;
        int httpts_password;
    } cases[] = {
        {"/style.css", "200 OK", 0},
        {"/page.htm", "200 OK", 0},
        {"/list.m3u8", "200 OK", 0},
        {"/data.json", "401 UNAUTHORIZED", 0},
        {"/notes.txt", "401 UNAUTHORIZED", 0},
        {"/disk/20240301_090507_4.ts", "401 UNAUTHORIZED", 0}, // record downloads always need the login
        {"/", "401 UNAUTHORIZED", 0},
        {"/live0.flv", "200 OK", 0}, // stream paths are exempt
        {"/live0.priv", "200 OK", 0},
        {"/live0.mjpg", "404 Not Found", 0}, // an H.264 stream has no pictures
        {"/live0.ts", "404 Not Found", 0},
        // the stream login covers every live stream kind
        {"/live0.ts", "401 UNAUTHORIZED", 1},
        {"/live0.m3u8", "401 UNAUTHORIZED", 1},
        {"/live0.mp4", "401 UNAUTHORIZED", 1},
        {"/live0.flv", "401 UNAUTHORIZED", 1},
        {"/live0.mjpg", "401 UNAUTHORIZED", 1},
        {"/live0.jpg", "401 UNAUTHORIZED", 1},
        {"/live0f.m3u8", "401 UNAUTHORIZED", 1},
        {"/live0f_init.mp4", "401 UNAUTHORIZED", 1},
        {"/live0.priv", "401 UNAUTHORIZED", 1},
        {"/list.m3u8", "401 UNAUTHORIZED", 1},
        // media segments stay free, players fetch them by name
        {"/seg1.m4s", "200 OK", 1},
        {"/0_12.ts", "404 Not Found", 1},
    };
    for (const auto& c : cases) {
        g_sys.httpts_password_enable = (uint32_t)c.httpts_password;
        EXPECT_EQ(status_of(get(c.path)), std::string("HTTP/1.1 ") + c.status) << c.path << " " << c.httpts_password;
    }
    // The same "/" that was refused in the table is served without a login for this User-Agent.
    EXPECT_EQ(body_of(get("/", "User-Agent: Mozilla/5.0 Edge/18\r\n")), "<html>index</html>");
}

TEST_F(WebServer, StaticFilesAndTypes) {
    struct {
        const char* path;
        const char* type;
        const char* body;
    } cases[] = {
        {"/style.css", "text/css; charset=utf-8", "body{}"},
        {"/app.js", "application/x-javascript; charset=utf-8", "var a;"},
        {"/data.json", "application/x-javascript; charset=utf-8", "{}"},
        {"/page.htm", "text/html; charset=utf-8", "<p>"},
        {"/notes.txt", "*/*", "plain"},
        {"/seg1.m4s", "application/octet-stream", "MOOF"}, // from the fMP4 directory
    };
    for (const auto& c : cases) {
        // The login is sent with each request because "/data.json" and "/notes.txt" demand it. The
        // subject here is the content type, so the check for the login must not get in the way.
        std::string r = get(std::string(c.path) + "?" + kLogin);
        EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(c.body)) +
                         "\r\nContent-Type: " + c.type + "\r\n\r\n" + c.body)
            << c.path;
    }
    EXPECT_EQ(get("/nope.css"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n");
    EXPECT_EQ(status_of(get("/sub?" + kLogin)), "HTTP/1.1 404 Not Found"); // a directory is no file

    // HEAD: the streamed header with its length, no body, marked to close.
    raw_client c(g_http);
    ASSERT_TRUE(c.send("HEAD /style.css HTTP/1.1\r\n\r\n"));
    c.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(c.pending(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/css; charset=utf-8\r\n"
                           "Connection: close\r\n\r\n");
}

TEST_F(WebServer, IndexPageFollowsTheLanguage) {
    // The page name in the request is the same both times; the setting picks the file. The
    // language is put back by SetUp before the next test.
    EXPECT_EQ(body_of(get("/?" + kLogin)), "<html>index</html>");
    g_sys.language = "english";
    EXPECT_EQ(body_of(get("/?" + kLogin)), "<html>english</html>");
}

TEST_F(WebServer, RecordDownloads) {
    log_capture logs;
    const std::string base = "'http://127.0.0.1:" + std::to_string(g_http);
    // "-D -" writes the response headers to the same output as the body, so one string holds the
    // full reply. "Content-Disposition: attachment" makes a browser save the file instead of
    // playing it.
    std::string out = curl("-D - -u admin:pw " + base + "/disk/20240301_090507_4.ts'");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Disposition: attachment\r\nConnection: close\r\n\r\n" +
                       std::string(1000, 'T'));
    // Encoded name of a record file is decoded first.
    EXPECT_EQ(status_of(get("/disk/20240301%5F090507_4.ts?" + kLogin)), "HTTP/1.1 200 OK");
    // "%2F" is a slash in encoded form. It gets past a check of the raw text, so these names are
    // only recognised as paths after decoding. "/disk/notes.txt" does exist and is refused for its
    // name, and "/disk/" has no name at all.
    for (const char* bad : {"/disk/..%2F..%2Fbox%2Fbox.ini", "/disk/a%2Fb.ts", "/disk/notes.txt", "/disk/"}) {
        EXPECT_EQ(get(std::string(bad) + "?" + kLogin),
                  "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n")
            << bad;
    }
    // Names are judged decoded, once; a control character is no name at all.
    EXPECT_TRUE(logs.contains("invalid disk file request /disk/a/b.ts"));
    // "%09" decodes to a tab. This is a malformed request, not a missing file, hence 400 where the
    // others give 404.
    EXPECT_EQ(status_of(get("/disk/%09x.ts?" + kLogin)), "HTTP/1.1 400 Bad Request");
}

TEST_F(WebServer, FixedDownloadsAndConfigurationNeedARealLogin) {
    // The fixed downloads are read from the web folder below the temporary directory and not from
    // the web root, so the files are placed there. The firmware package further down comes from
    // the configuration directory.
    const std::string copy = tmp_dir() + "web/box.ini";
    write_file(copy, "html_password:pw\n");
    write_file(tmp_dir() + "web/box_persistent.ini", "mac:1\n");
    write_file(config_dir() + "obj.rar", "RAR!");
    g_sys.firmware_download = 1;
    // The general login is off for this test. The configuration files contain the password, so
    // they must ask for real credentials even then; an absent login and a wrong one are both
    // refused.
    g_sys.http_no_auth = 1;
    EXPECT_EQ(status_of(get("/box.ini")), "HTTP/1.1 401 UNAUTHORIZED");
    EXPECT_EQ(status_of(get("/box_persistent.ini")), "HTTP/1.1 401 UNAUTHORIZED");
    EXPECT_EQ(status_of(get("/box.ini", basic_header("admin:bad"))), "HTTP/1.1 401 UNAUTHORIZED");
    // The content "html_password:pw" plus its line break has 13 + 1 + 2 + 1 = 17 bytes, the length
    // announced in the header.
    EXPECT_EQ(get("/box.ini?" + kLogin), "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nContent-Type: "
                                         "application/octet-stream\r\n\r\n"
                                         "html_password:pw\n");
    std::string out = curl("-u admin:pw 'http://127.0.0.1:" + std::to_string(g_http) + "/box_persistent.ini'");
    EXPECT_EQ(out, "mac:1\n");
    // The firmware package comes from the configuration directory.
    out = curl("-u admin:pw 'http://127.0.0.1:" + std::to_string(g_http) + "/up.rar'");
    EXPECT_EQ(out, "RAR!");
    // Other spellings of the same name meet the same rule.
    for (const char* alias : {"//box.ini", "/./box.ini", "//./box_persistent.ini"})
        EXPECT_EQ(status_of(get(alias)), "HTTP/1.1 401 UNAUTHORIZED") << alias;
    // With downloads off the name loses its special meaning and is looked up in the web root like
    // any other, where no such file lies.
    g_sys.firmware_download = 0;
    EXPECT_EQ(status_of(get("/up.rar?" + kLogin)), "HTTP/1.1 404 Not Found"); // the web root has none
    // With downloads off, a copy lying in the web directory is still not served.
    write_file(web_root() + "box.ini", "html_password:pw\n");
    for (const char* alias : {"/box.ini", "//box.ini", "/./box.ini"})
        EXPECT_EQ(status_of(get(std::string(alias) + "?" + kLogin)), "HTTP/1.1 404 Not Found") << alias;
    // The web root is shared by the whole suite, so the copy of the settings must not stay behind.
    unlink((web_root() + "box.ini").c_str());
}

TEST_F(WebServer, RebootAndResetGoThroughTheSeams) {
    // The request is recorded by the replaced reboot control, so the exact command can be compared
    // while the machine keeps running.
    reboots().clear();
    EXPECT_EQ(body_of(get("/reboot?" + kLogin)), "succeed");
    EXPECT_TRUE(reboots().requested("reboot -d 6 &"));

    reboots().clear();
    shell_clear_journal();
    write_file(config_dir() + "box.ini", "x:1\n");
    write_file(config_dir() + "box_persistent.ini", "y:1\n");
    // The first reset runs without a factory file. What is tested is that the settings are removed
    // and not kept, and that the persistent settings survive.
    unlink((runtime_dir() + "box.ini").c_str());
    std::string r = get("/reset?" + kLogin);
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/html\r\n"
                 "\r\nsucceed");
    EXPECT_FALSE(file_exists_for_test(config_dir() + "box.ini"));  // no factory file: defaults at start
    EXPECT_TRUE(file_exists_for_test(config_dir() + "box_persistent.ini"));
    // With the factory settings present they replace box.ini whole, owner-only.
    write_file(runtime_dir() + "box.ini", "ip0:192.168.1.168\n");
    write_file(config_dir() + "box.ini", "x:1\n");
    EXPECT_EQ(body_of(get("/reset?" + kLogin)), "succeed");
    struct stat st;
    ASSERT_EQ(stat((config_dir() + "box.ini").c_str(), &st), 0);
    // The file created by the reset holds settings such as the login, so it gets the same
    // owner-only mode as an uploaded one.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file2string(config_dir() + "box.ini"), "ip0:192.168.1.168\n");
    // The replacement is done by the program itself and not with a shell copy. The uploaded logo
    // files, in contrast, are removed by a shell command, which the journal shows.
    EXPECT_FALSE(shell_ran("cp "));
    EXPECT_TRUE(shell_ran("rm " + config_dir() + "logo*.*"));
    EXPECT_TRUE(reboots().requested("reboot -d 6 &"));
}

// Every page that changes the device refuses a request another site's page
// made the browser send (nothing runs: no reboot, no file removed); the pages
// that only read serve it. ONVIF Set operations over the web port too.
TEST_F(WebServer, PagesThatChangeTheDeviceRefuseOtherSites) {
    // The browser adds this header when a page of another site triggers the request. The login in
    // these requests is right, since a browser would send stored credentials along; the origin is
    // thus the one reason for a refusal.
    const std::string other = "Origin: http://evil.example\r\n";
    reboots().clear();
    write_file(config_dir() + "box.ini", "x:1\n");
    for (const char* page :
         {"/reboot", "/reset", "/set_output", "/set_sys", "/set_adv", "/set_input", "/set_osd", "/set_misc",
          "/set_time", "/del_osd_logo", "/snapshot", "/generate_alirtc_token", "/debug"})
        EXPECT_EQ(status_of(get(std::string(page) + "?" + kLogin, other)), "HTTP/1.1 403 Forbidden") << page;
    // The status alone would not show whether the page acted before it answered, so the effects
    // are checked too: no reboot was recorded and the settings file written above is still there.
    EXPECT_FALSE(reboots().requested("reboot -d 6 &"));
    EXPECT_TRUE(file_exists_for_test(config_dir() + "box.ini"));
    for (const char* page : {"/get_version", "/get_sys", "/get_adv", "/get_input", "/get_output", "/get_osd",
                             "/get_status", "/get_record_files", "/threads", "/up_progress", "/list_osd_logo"})
        EXPECT_EQ(status_of(get(std::string(page) + "?" + kLogin, other)), "HTTP/1.1 200 OK") << page;

    g_sys.onvif_enable = 1;
    // Wraps an operation in the smallest envelope and posts it with a valid login and the foreign
    // origin. Both calls go to the same address, so the difference in status can only come from
    // the operation named in the body.
    auto soap = [&](const std::string& op) {
        const std::string body = "<s:Envelope><s:Body>" + op + "</s:Body></s:Envelope>";
        return status_of(fetch("POST /onvif/device_service?" + kLogin + " HTTP/1.1\r\nHost: x\r\n" + other +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    };
    EXPECT_EQ(soap("<tds:SystemReboot/>"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(soap("<tds:GetSystemDateAndTime/>"), "HTTP/1.1 200 OK");
    // The record was cleared at the start, so this covers the reboot page and the SOAP reboot
    // together.
    EXPECT_FALSE(reboots().requested("reboot -d 6 &"));
}

TEST_F(WebServer, OnvifPagesAndWsSecurityLogin) {
    // Responder off: an empty 200.
    EXPECT_EQ(get("/onvif/device_service"), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: \r\n\r\n");
    g_sys.onvif_enable = 1;
    g_sys.onvif_password_enable = 1;
    const std::string created = "2024-03-01T09:05:07Z";
    const std::string nonce_raw = "0123456789abcdef";
    char nonce[64];
    int nonce_len = sizeof nonce;
    base64_encode(reinterpret_cast<const unsigned char*>(nonce_raw.data()), 16, nonce, &nonce_len);
    // Makes an envelope with a password digest: SHA-1 over the nonce, the creation time and the
    // password, then base64. The nonce enters the hash as its raw bytes and the envelope in
    // base64; hashing the encoded form would give a digest the server refuses.
    auto envelope = [&](const std::string& password) {
        std::string text = nonce_raw + created + password;
        unsigned char d[20];
        sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
        char digest[64];
        int dl = sizeof digest;
        base64_encode(d, 20, digest, &dl);
        return "<s:Envelope><s:Header><wsse:Security><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
               "<wsse:Password Type=\"#PasswordDigest\">" +
               std::string(digest, (size_t)dl) + "</wsse:Password><wsse:Nonce>" + std::string(nonce, (size_t)nonce_len) +
               "</wsse:Nonce><wsu:Created>" + created +
               "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body><tds:GetDNS/></s:Body>"
               "</s:Envelope>";
    };
    // There is no login in the address or the headers, so the token inside the body is the sole
    // proof of identity and a 200 shows that it was accepted.
    auto post = [&](const std::string& body) {
        return fetch("POST /onvif/device_service HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    std::string ok = post(envelope("pw"));
    EXPECT_EQ(status_of(ok), "HTTP/1.1 200 OK");
    EXPECT_NE(ok.find("Content-Type: application/soap+xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(body_of(ok).find("<tds:GetDNSResponse>"), std::string::npos);
    // The digest is well-formed but made with another password, so the server has to compute and
    // compare it to find out.
    EXPECT_EQ(status_of(post(envelope("wrong"))), "HTTP/1.1 401 UNAUTHORIZED");
}

// ------------------------------------------------- read, tool and debug pages

std::map<std::string, std::string> json_members(const std::string& body) {
    std::map<std::string, std::string> m;
    for (const auto& kv : read_with_python("json", body)) {
        // Splits at the first equals sign, since values may contain more of them: the SDP answer
        // has a line beginning with "o=". The key must not contain one.
        size_t eq = kv.find('=');
        m[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return m;
}

std::string url_encode(const std::string& text) {
    std::string out;
    char hex[4];
    // The unsigned type matters for bytes above 127: as a negative char such a byte would be
    // widened and printed with eight hex digits, which doesn't fit the buffer.
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += (char)c;
        } else {
            // The escape takes three characters and the terminating zero, exactly the four bytes
            // of the buffer: a line break becomes "%0A".
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string content_type_of(const std::string& response) {
    std::smatch m;
    return std::regex_search(response, m, std::regex("Content-Type: ([^\r]*)\r\n")) ? std::string(m[1]) : "";
}

// Contains the five characters that XML escapes. A page that forgets one of them either breaks the
// parser or returns another text than the one stored.
const std::string kMarkup = "A&B <C> \"D\" 'E'";

// The replies go through a real XML parser and the decoded values are compared, so a page may
// format as it likes as long as the content is right. The odd selectors show how numbers are
// clamped: input=7 reads group 3, output=9 stream 3, input=-1 group 0 and enc_chn=-5 stream 0.
// Passwords and signatures must come back as the mask, never as the stored text.
TEST_F(WebServer, ReadPagesAnswerTheirSettingsAsXml) {
    g_sys.hostname = kMarkup;
    g_sys.ntp_server = "ntp.example.org";
    g_group[3].ai_samplerate = 44100;
    g_group[0].stream[3].sap_name = kMarkup;
    g_group[0].stream[3].trtc_publish_user_sig = "sig-secret";
    g_group[2].stream[0].osd[3].txt = "corner text";
    struct {
        const char* target;
        std::vector<std::string> queries;
        std::vector<std::string> values; // root tag, then one per query
    } cases[] = {
        {"/get_version", {"."}, {"version", "\n2.22"}}, // the reader folds CR LF
        {"/get_sys", {"hostname", "html_password"}, {"sys", kMarkup, SECRET_MASK}},
        {"/get_adv", {"ntp_server"}, {"adv", "ntp.example.org"}},
        {"/get_input?input=7", {"ai_samplerate"}, {"input", "44100"}},
        {"/get_output?input=-1&output=9", {"sap_name", "trtc_publish_user_sig"}, {"output", kMarkup, SECRET_MASK}},
        {"/get_osd?input=2&enc_chn=-5&osd_chn=9", {"txt"}, {"osd", "corner text"}},
        {"/get_record_files", {"#file"}, {"record_files", "1"}}, // the fixture's recording
        {"/get_wifi", {"#ap"}, {"wifi", "0"}},
    };
    for (auto& c : cases) {
        // Some targets bring their own query, so the login is joined with & there and with ?
        // otherwise.
        std::string r = get(std::string(c.target) + (strchr(c.target, '?') ? "&" : "?") + kLogin);
        EXPECT_EQ(content_type_of(r), "text/xml") << c.target;
        EXPECT_EQ(read_with_python("xml", body_of(r), c.queries), c.values) << c.target << "\n" << body_of(r);
    }
    std::string threads = body_of(get("/threads?" + kLogin));
    std::vector<std::string> listed = read_with_python("xml", threads, {"#thread"});
    // Fatal, because the next lines index into the list; a page that can't be parsed would leave
    // it short.
    ASSERT_EQ(listed.size(), 2u) << threads;
    EXPECT_EQ(listed[0], "list");
    EXPECT_GT(std::stoi(listed[1]), 0) << threads; // at least the server's own threads
    // Bodies the pages own byte for byte.
    EXPECT_EQ(body_of(get("/get_wifi?" + kLogin)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<wifi>\r\n</wifi>\r\n");
    std::string snap = get("/snapshot?input=9&output=-3&" + kLogin);
    EXPECT_EQ(content_type_of(snap), "text/html");
    EXPECT_EQ(body_of(snap), "failed"); // no record storage
}

TEST_F(WebServer, StatusPageListsEveryChannelAndCountsViewers) {
    // The TS output has a name from the setup but isn't served until it is enabled, and the test
    // needs a viewer that is really connected.
    g_group[0].stream[0].http_ts_enable = 1;
    // The client is a local that lives to the end of the test. Its open connection is what the
    // page is expected to count, so it must not be replaced by a fetch, which closes at once.
    raw_client viewer(g_http);
    ASSERT_TRUE(viewer.send("GET /live0.ts?" + kLogin + " HTTP/1.1\r\n\r\n"));
    // A live stream announces no length and doesn't end, so the test waits for the end of the
    // headers alone. By then the server has accepted the viewer.
    viewer.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    // The root name comes first, then one value per query in the same order. Among the counts, ts0
    // is 1 for the viewer above and web is 2: the viewer and the connection that asks for the
    // page.
    std::vector<std::string> want = {"status", "16", "0", "16", "1", "1", "1", "1", "1", "0", "0", "2", "0", "0"};
    std::string r;
    std::vector<std::string> got;
    // Connections of earlier tests may still be closing: their clients count
    // until the server has seen them go.
    for (int i = 0; i < 50 && got != want; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = get("/get_status?" + kLogin);
        // A leading # asks for a number of elements, a plain path for a text. Positions count from
        // 1, so stream[16] is the last channel, the one with id 15 in the byte comparison below.
        got = read_with_python("xml", body_of(r),
                               {"#hls_cache/stream", "hls_cache/stream[16]/list_size", "#trtc_status/trtc",
                                "#hls_mp4_cache", "#disk_list", "#stream_speeds", "#rtmp_cache_stats", "user/ts0",
                                "user/flv0", "user/pri0", "user/web", "user/rtsp", "user/rtmp"});
    }
    EXPECT_EQ(content_type_of(r), "text/xml");
    EXPECT_EQ(got, want) << body_of(r);
    EXPECT_NE(body_of(r).find("<stream id='15'>\r\n<list_size>0</list_size>\r\n<delay_list_size>0</delay_list_size>"
                              "\r\n<cached_size>0</cached_size>\r\n</stream>\r\n"),
              std::string::npos);
    EXPECT_NE(body_of(r).find("<trtc id='0'>\r\n\r\n</trtc>\r\n"), std::string::npos);
}

// Each row gives the command as typed, the reply and the shell commands it may cause. The journal
// must match exactly, so an empty list proves that nothing was run. The rows cover fixed commands,
// commands that are rewritten ("route" runs "route -n"), addresses that are put in quotes, and
// texts that are turned down without reaching the shell.
TEST_F(WebServer, DebugCommandsGoThroughTheShellSeam) {
    shell_clear_script();
    // The scripted entries give the start of a command, its exit status and its output. The one
    // for "timeout 8 wget" thus answers for the six lookup services alike, and commands without an
    // entry print nothing.
    shell_script("dmesg", 0, "kernel ring\n");
    shell_script("ping '127.0.0.1'", 0, "1 packets received\n");
    shell_script("timeout 8 wget", 0, "203.0.113.9\n");
    struct {
        std::string cmd;
        std::string body;
        std::vector<std::string> journal;
    } cases[] = {
        {"dmesg", "kernel ring\n", {"dmesg"}},
        {"ip -6 route", "", {"ip -6 route"}},
        {"ip -4 route", "", {"ip -4 route"}},
        {"lsusb", "", {"lsusb"}},
        {"ifconfig", "", {"ifconfig"}},
        {"ps", "", {"ps"}},
        {"route", "", {"route -n"}},
        {"netstat", "", {"netstat -anp"}},
        {"ping 127.0.0.1", "1 packets received\n", {"ping '127.0.0.1' -w 1 -W 1 -c 1"}},
        {"ping  127.0.0.1 ", "1 packets received\n", {"ping '127.0.0.1' -w 1 -W 1 -c 1"}},
        {"ping 127.0.0.1;id", "ping: error", {}},
        {"ping $(id)", "ping: error", {}},
        {"ping", "ping: error", {}},
        {"ping localhost", "ping: error", {"ping 'localhost' -w 1 -W 1 -c 1"}}, // printed nothing
        {"wget ifconfig.me", "203.0.113.9\n", {"timeout 8 wget -qT5 -O- http://ifconfig.me/ip"}},
        {"wget icanhazip.com", "203.0.113.9\n", {"timeout 8 wget -qT5 -O- http://icanhazip.com/"}},
        {"wget ipinfo.io", "203.0.113.9\n", {"timeout 8 wget -qT5 -O- http://ipinfo.io/ip"}},
        {"wget api.ipify.org", "203.0.113.9\n", {"timeout 8 wget -qT5 -O- http://api.ipify.org/"}},
        {"wget ident.me", "203.0.113.9\n", {"timeout 8 wget -qT5 -O- http://ident.me/"}},
        {"wget checkip.amazonaws.com", "203.0.113.9\n", {"timeout 8 wget -qT5 -O- http://checkip.amazonaws.com/"}},
        {"wget example.org", "", {}},
        {"ps aux", "", {}},
        {"dma_audio", "dma_audio: XILINX only", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        // Clearing before each request ties the journal to that row; otherwise commands of earlier
        // rows would be in the list too.
        shell_clear_journal();
        std::string r = get("/debug?cmd=" + url_encode(c.cmd) + "&" + kLogin);
        EXPECT_EQ(content_type_of(r), "text/txt") << c.cmd;
        EXPECT_EQ(body_of(r), c.body) << c.cmd;
        EXPECT_EQ(shell_journal(), c.journal) << c.cmd;
    }
    shell_clear_script();
}

TEST_F(WebServer, DebugLogLevelMppLogAndTcp) {
    int before = get_log_level();
    // The name "warn" isn't accepted: the level must stay as it was, and the page gives the same
    // empty reply as for a valid name.
    EXPECT_EQ(body_of(get("/debug?cmd=log_level&file=warn&" + kLogin)), "");
    EXPECT_EQ(get_log_level(), before);
    EXPECT_EQ(body_of(get("/debug?cmd=log_level&file=debug&" + kLogin)), "");
    EXPECT_EQ(get_log_level(), 3);
    get("/debug?cmd=log_level&file=error&" + kLogin);
    EXPECT_EQ(get_log_level(), 0);
    // The level belongs to the whole process, so it is restored for the tests that follow.
    set_log_level(before);

    make_dirs(box_path("/proc/umap"));
    std::string want;
    // The files are written in the order in which the page lists them, so the expected text can be
    // put together in the same loop. The files have no line break at their end; the page adds one
    // after each.
    for (const char* f : {"vi", "venc", "vpss", "sys", "h264e", "h265e", "rc", "ai", "aenc"}) {
        write_file(box_path(std::string("/proc/umap/") + f), std::string("status of ") + f);
        want += std::string("status of ") + f + "\n";
    }
    EXPECT_EQ(body_of(get("/debug?cmd=mpp&" + kLogin)), want);

    make_dirs(tmp_dir() + "logs");
    write_file(tmp_dir() + "logs/box.log", "line one\n");
    EXPECT_NE(body_of(get("/debug?cmd=log&" + kLogin)).find("line one\n"), std::string::npos);

    std::string r = get("/debug?cmd=tcp&" + kLogin);
    EXPECT_EQ(content_type_of(r), "text/xml");
    std::vector<std::string> got = read_with_python("xml", body_of(r), {"#*"});
    ASSERT_EQ(got.size(), 2u) << body_of(r);
    EXPECT_EQ(got[0], "tcp_connections");
    // The exact number depends on connections still closing, so only a lower bound is checked.
    EXPECT_GE(std::stoi(got[1]), 1) << body_of(r); // this request's own connection
}

TEST_F(WebServer, DebugCatReadsOnlyStatusAndLogFiles) {
    // Captures the log during the test, since a refusal looks to the client just like an empty
    // file; the check at the end finds the reason there.
    log_capture logs;
    make_dirs(box_path("/proc/umap"));
    make_dirs(tmp_dir() + "logs/old");
    write_file(box_path("/proc/umap/venc"), "venc table");
    write_file(box_path("/proc/meminfo"), "MemTotal: 1 kB\n");
    write_file(tmp_dir() + "logs/box.log", "log text");
    write_file(tmp_dir() + "logs/notes.txt", "not a log");
    write_file(tmp_dir() + "logs/old/a.log", "nested");
    write_file(config_dir() + "box.ini", "html_password:pw\n");
    write_file(config_dir() + "private.key", "KEY");
    // Creating a link fails when the name exists, so leftovers are removed first.
    unlink((tmp_dir() + "logs/out.log").c_str());
    // The link itself has a permitted name and place while its target holds the password. The page
    // has to judge the resolved target and not the name in the request. The second link is the
    // counterpart: it points to another log and must still be readable.
    ASSERT_EQ(symlink((config_dir() + "box.ini").c_str(), (tmp_dir() + "logs/out.log").c_str()), 0);
    unlink((tmp_dir() + "logs/same.log").c_str());
    ASSERT_EQ(symlink((tmp_dir() + "logs/box.log").c_str(), (tmp_dir() + "logs/same.log").c_str()), 0);
    struct {
        std::string file;
        std::string body;
    } cases[] = {
        {"/proc/umap/venc", "venc table"},
        {"/proc/meminfo", "MemTotal: 1 kB\n"},
        {"/tmp/logs/box.log", "log text"},
        {"/tmp/logs/same.log", "log text"}, // a link that stays among the logs
        {"/tmp//logs/./box.log", "log text"},
        {"/box/box.ini", ""},
        {"/box/private.key", ""},
        {"/tmp/logs/../../box/box.ini", ""},   // traversal
        {"/../../../../../../etc/passwd", ""}, // out of the root
        {config_dir() + "box.ini", ""},        // a host path is read under the root
        {"/tmp/logs/out.log", ""},             // a link leading out
        {"/tmp/logs/notes.txt", ""},
        {"/tmp/logs/old/a.log", ""},
        {"/tmp/logs", ""},
        {"tmp/logs/box.log", ""},
        {"", ""},
    };
    // An empty body stands for a refusal. The forbidden files that matter were created with
    // content above, so an empty answer for them can't be explained by an empty or absent file.
    for (const auto& c : cases)
        EXPECT_EQ(body_of(get("/debug?cmd=cat&file=" + url_encode(c.file) + "&" + kLogin)), c.body) << c.file;
    EXPECT_TRUE(logs.contains("debug cat refused: /box/box.ini"));
}

// A signalling endpoint whose answers the test sets through its public fields, and which records
// the offers and disconnects it receives. The page can thus be tested for each result without a
// peer connection.
class fake_p2p_output : public webrtc_p2p_http_muxer {
public:
    int handle_offer(const std::string& offer, std::string& client_id, std::string& answer) override {
        offers.push_back(offer);
        // The id and the answer are filled in for success alone. On an error the arguments stay as
        // the page passed them, so the page must go by the return value.
        if (result == 0) {
            client_id = id;
            answer = answer_sdp;
        }
        return result;
    }
    int disconnect_client(const std::string& client_id) override {
        disconnected.push_back(client_id);
        return 0;
    }
    bool is_opened() const override { return opened; }
    int connected_clients() const override { return 3; }
    int max_clients() const override { return 4; }

    int result = 0;
    bool opened = true;
    std::string id = "0000000700001234";
    // Holds line breaks, quotes and a backslash, the characters that JSON needs escaped. Reading
    // the reply back must give exactly this text.
    std::string answer_sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=note:\"q\" \\ end\r\n";
    std::vector<std::string> offers, disconnected;
};

TEST_F(WebServer, WebrtcSignallingJson) {
    // Switches the output off for the whole device, then on for one stream, so that the refusal
    // for stream 1 below doesn't depend on defaults.
    for (auto& g : g_group)
        for (auto& s : g.stream) s.webrtc_p2p_http_enable = 0;
    g_group[0].stream[2].webrtc_p2p_http_enable = 1;
    fake_p2p_output output;
    // The server keeps a pointer to a local object. It has to be withdrawn before the test
    // returns, which the calls with nullptr further down do.
    set_p2p_http_muxer(2, &output);
    // Errors are reported inside the JSON, so the status and the type are the same for good and
    // bad requests. Both are checked here for each call, and the caller compares just the members.
    auto page = [](const std::string& args) {
        std::string r = get("/webrtc_stream?" + args + "&" + kLogin);
        EXPECT_EQ(content_type_of(r), "application/json") << args;
        EXPECT_EQ(status_of(r), "HTTP/1.1 200 OK") << args;
        return json_members(body_of(r));
    };
    using members = std::map<std::string, std::string>;
    // The group number 5 still reaches the output enabled in group 0. The offer is percent-encoded
    // because its line breaks can't stand in a request line.
    const std::string offer = "group=5&stream=2&action=offer&sdp=" + url_encode("v=0\r\nm=video 9\r\n");

    EXPECT_EQ(page(offer), (members{{"client_id", output.id}, {"sdp", output.answer_sdp}}));
    ASSERT_EQ(output.offers.size(), 1u);
    EXPECT_EQ(output.offers[0], "v=0\r\nm=video 9\r\n");
    std::string raw = body_of(get("/webrtc_stream?" + offer + "&" + kLogin));
    // The parser would hide how the text was sent, so this looks at the raw reply: the line break
    // must appear as the characters \r\n in the JSON string.
    EXPECT_NE(raw.find("\\r\\no=- 1 1"), std::string::npos) << raw;

    // The page maps the two error results to different messages: -2 means that no place is free
    // and -1 is any other failure.
    output.result = -2;
    EXPECT_EQ(page(offer), (members{{"error", "Max clients reached"}}));
    output.result = -1;
    EXPECT_EQ(page(offer), (members{{"error", "Failed to handle offer"}}));
    output.result = 0;
    output.id = "id\",\"x\":\"y"; // an id that would close the string is escaped
    EXPECT_EQ(page(offer), (members{{"client_id", output.id}, {"sdp", output.answer_sdp}}));
    EXPECT_EQ(page("group=0&stream=2&action=offer"), (members{{"error", "SDP offer is empty"}}));
    output.opened = false;
    EXPECT_EQ(page(offer), (members{{"error", "P2P muxer not available"}}));
    output.opened = true;

    EXPECT_EQ(page("group=0&stream=2&action=disconnect&client_id=abc"), (members{{"status", "ok"}}));
    EXPECT_EQ(output.disconnected, std::vector<std::string>{"abc"});
    EXPECT_EQ(page("group=0&stream=2&action=disconnect"), (members{{"error", "Invalid request"}}));
    EXPECT_EQ(page("group=0&stream=2&action=status"),
              (members{{"enabled", "1"}, {"clients", "3"}, {"max_clients", "4"}}));
    // The unknown action is repeated in the reply. This text would close the string and the object
    // if it were inserted unescaped, and the members would then differ.
    const std::string action = "x\"}, {\"y";
    EXPECT_EQ(page("group=0&stream=2&action=" + url_encode(action)), (members{{"error", "Unknown action: " + action}}));

    // Channel 1 is not enabled, even with an output behind it.
    set_p2p_http_muxer(1, &output);
    EXPECT_EQ(page("group=0&stream=1&action=status"), (members{{"error", "P2P not enabled for this stream"}}));
    set_p2p_http_muxer(1, nullptr);
    // From here on the stream is still enabled but has nothing behind it. The status page then
    // reports zeros instead of an error, while an offer and a disconnect are refused.
    set_p2p_http_muxer(2, nullptr);
    // Enabled but no opened output.
    EXPECT_EQ(page("group=0&stream=2&action=status"),
              (members{{"enabled", "0"}, {"clients", "0"}, {"max_clients", "0"}}));
    EXPECT_EQ(page(offer), (members{{"error", "P2P muxer not available"}}));
    EXPECT_EQ(page("group=0&stream=2&action=disconnect&client_id=abc"), (members{{"error", "Invalid request"}}));
    g_group[0].stream[2].webrtc_p2p_http_enable = 0;
}

TEST_F(WebServer, AlirtcTokenPageSavesAChangedKeyAndMasksSecrets) {
    stream_par& st = g_group[1].stream[2];
    st.alirtc_publish_appid = "app-1";
    st.alirtc_publish_appkey = "key-1";
    st.alirtc_publish_token = "tok-1";
    st.alirtc_publish_room_id = "room";
    // With the settings file gone, its existence later on is the proof that something was saved.
    unlink((config_dir() + "box.ini").c_str());
    std::vector<std::string> q = {"result",
                                  "message",
                                  "alirtc_publish_appid",
                                  "alirtc_publish_appkey",
                                  "alirtc_publish_token",
                                  "alirtc_publish_room_id"};

    // The shown mask keeps the stored key: nothing changes, nothing is saved.
    std::string r =
        get("/generate_alirtc_token?input=1&output=2&alirtc_publish_appkey=" + url_encode(SECRET_MASK) + "&" + kLogin);
    EXPECT_EQ(read_with_python("xml", body_of(r), q),
              (std::vector<std::string>{"alirtc_token", "failed", "AliRTC is unavailable", "app-1", SECRET_MASK,
                                        SECRET_MASK, "room"}))
        << body_of(r);
    // The form shows the mask in place of the key, and a user who submits it unchanged sends it
    // back. Storing it would overwrite the real key with the mask text.
    EXPECT_EQ(st.alirtc_publish_appkey.get(), "key-1");
    EXPECT_FALSE(file_exists_for_test(config_dir() + "box.ini"));

    // A new key (trimmed) is stored and saved although no token can be made.
    r = get("/generate_alirtc_token?input=1&output=2&alirtc_publish_appkey=" + url_encode("  key-2 ") + "&" + kLogin);
    EXPECT_EQ(read_with_python("xml", body_of(r), {"result", "message"}),
              (std::vector<std::string>{"alirtc_token", "failed", "AliRTC is unavailable"}));
    EXPECT_EQ(st.alirtc_publish_appkey.get(), "key-2");
    // The saved line carries the group and stream numbers from the request, g1 and s2, and the key
    // without the surrounding blanks.
    EXPECT_NE(file2string(config_dir() + "box.ini").find("g1_s2_alirtc_publish_appkey:key-2\n"), std::string::npos);
    // The key just entered must not come back in the reply either.
    EXPECT_EQ(body_of(r).find("key-2"), std::string::npos);

    // A value with a line break is skipped; selectors are clamped.
    r = get("/generate_alirtc_token?input=9&output=-1&alirtc_publish_appid=" + url_encode("a\nb") + "&" + kLogin);
    // The selectors 9 and -1 are clamped to group 3 and stream 0, so that is where a stored value
    // would have to be. The settings file has one entry per line, and a line break inside a value
    // would start another one.
    EXPECT_EQ(g_group[3].stream[0].alirtc_publish_appid.get(), "");
    EXPECT_EQ(read_with_python("xml", body_of(r), {"alirtc_publish_appid"}),
              (std::vector<std::string>{"alirtc_token", ""}));
}

// Set operations always need the login, whatever onvif_password_enable says;
// the clock stays readable; bodies are bounded and DTDs get no answer.
TEST_F(WebServer, OnvifLoginFollowsTheOperation) {
    // Static, so that the hook can be a lambda without captures and the counter outlives this test
    // function. The hooks replace saving and stopping streams, so a Set operation is counted but
    // doesn't reach the settings file.
    static int saves = 0;
    onvif_effects_get().save_config = [] { ++saves; };
    onvif_effects_get().stop_get_stream = [] {};
    g_sys.onvif_enable = 1;
    g_sys.hostname = "encoder";
    auto post = [](const std::string& path, const std::string& body, const std::string& extra = "") {
        return fetch("POST " + path + " HTTP/1.1\r\nContent-Type: application/soap+xml\r\n" + extra +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    int n = 0;
    auto signed_body = [&n](const std::string& op) {
        // Each signed message gets a nonce of its own by counting up, so a server that remembers
        // used nonces wouldn't mistake the second message for a repetition of the first.
        const std::string nonce = "web-nonce-" + std::to_string(n++);
        const std::string created = "2024-03-01T09:05:07Z";
        std::string text = nonce + created + "pw";
        unsigned char d[20];
        sha1_hash(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
        char digest[64], b64nonce[64];
        int dl = sizeof digest, nl = sizeof b64nonce;
        base64_encode(d, 20, digest, &dl);
        base64_encode(reinterpret_cast<const unsigned char*>(nonce.data()), (int)nonce.size(), b64nonce, &nl);
        return "<?xml version=\"1.0\"?><s:Envelope><s:Header><o:Security><o:UsernameToken><o:Username>admin"
               "</o:Username><o:Password>" + std::string(digest, (size_t)dl) + "</o:Password><o:Nonce>" +
               std::string(b64nonce, (size_t)nl) + "</o:Nonce><u:Created>" + created +
               "</u:Created></o:UsernameToken></o:Security></s:Header><s:Body>" + op + "</s:Body></s:Envelope>";
    };
    const std::string set_name = "<tds:SetHostname><tds:Name>cam7</tds:Name></tds:SetHostname>";
    const std::string unsigned_set = "<?xml version=\"1.0\"?><s:Envelope><s:Body>" + set_name + "</s:Body></s:Envelope>";
    // Run with the password setting off and on. The refusal of the Set and the open clock must be
    // the same both times; GetCapabilities is the one request here whose answer changes with the
    // setting.
    for (int password_setting : {0, 1}) {
        g_sys.onvif_password_enable = (uint32_t)password_setting;
        // Refused: 401 and nothing changed.
        EXPECT_EQ(status_of(post("/onvif/device_service", unsigned_set)), "HTTP/1.1 401 UNAUTHORIZED");
        // A refused Set must leave no trace: the name is unchanged and no save was triggered.
        EXPECT_EQ(g_sys.hostname.get(), "encoder");
        EXPECT_EQ(saves, 0);
        // The clock is open to everyone; other reads follow the setting.
        const std::string clock = "<?xml version=\"1.0\"?><s:Envelope><s:Body><tds:GetSystemDateAndTime/></s:Body>"
                                  "</s:Envelope>";
        EXPECT_EQ(status_of(post("/onvif/device_service", clock)), "HTTP/1.1 200 OK");
        const std::string caps = "<?xml version=\"1.0\"?><s:Envelope><s:Body><tds:GetCapabilities/></s:Body>"
                                 "</s:Envelope>";
        EXPECT_EQ(status_of(post("/onvif/services", caps)),
                  password_setting ? "HTTP/1.1 401 UNAUTHORIZED" : "HTTP/1.1 200 OK");
        // SetOSD through the device page's media fallback is a Set too.
        const std::string osd = "<?xml version=\"1.0\"?><s:Body><trt:SetOSD>OsdToken_100<tt:PlainText>x"
                                "</tt:PlainText></trt:SetOSD></s:Body>";
        EXPECT_EQ(status_of(post("/onvif/device_service", osd)), "HTTP/1.1 401 UNAUTHORIZED");
    }
    // Signed by the token, by Basic, or by the page arguments: done, saved once.
    std::string ok = post("/onvif/device_service", signed_body(set_name));
    EXPECT_EQ(status_of(ok), "HTTP/1.1 200 OK");
    EXPECT_NE(body_of(ok).find("<tds:SetHostnameResponse></tds:SetHostnameResponse>"), std::string::npos);
    EXPECT_EQ(g_sys.hostname.get(), "cam7");
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(status_of(post("/onvif/device_service", unsigned_set, basic_header("admin:pw"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_of(post("/onvif/device_service?" + kLogin, unsigned_set)), "HTTP/1.1 200 OK");
    // The two later requests set the name it already has. They are accepted, but since nothing
    // differs there is no further save.
    EXPECT_EQ(saves, 1);  // unchanged since

    // The XML declaration alone (40 bytes) for a page without the request
    // text; a DTD is the sender's fault, an operation of another page the
    // receiver's.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    ASSERT_EQ(decl.size(), 40u);
    g_sys.onvif_password_enable = 0;
    // The entity would expand to the name of a valid operation. The message must be refused for
    // having a document type at all, before any expansion takes place.
    const std::string dtd = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"GetCapabilities\">]><x>&a;</x>";
    const std::string refused = post("/onvif/device_service", dtd);
    EXPECT_EQ(status_of(refused), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(body_of(refused).find("<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"), std::string::npos);
    EXPECT_EQ(body_of(get("/onvif/device_service")), decl);
    std::string out;
    run_client("curl -s -S -m 10 -w ' %{http_code}' -H 'Content-Type: application/soap+xml' --data-binary "
               "'<?xml version=\"1.0\"?><s:Envelope><s:Body><tds:GetCapabilities/></s:Body></s:Envelope>' "
               "http://127.0.0.1:" + std::to_string(g_http) + "/onvif/Media",
               &out, 20);
    EXPECT_NE(out.find("<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"), std::string::npos) << out;
    // curl was told to append a blank and the status code to the body, so the last four characters
    // are the status.
    EXPECT_EQ(out.substr(out.size() - 4), " 500");

    // SOAP bodies are bounded at 64 KiB.
    const std::string pad = "<?xml version=\"1.0\"?><s:Body><tds:GetDNS/></s:Body>";
    {
        raw_client c(g_http);
        // One byte above 64 KiB, and just the headers are sent. ONVIF addresses thus have a much
        // lower limit than the 8 MiB of other pages.
        ASSERT_TRUE(c.send("POST /onvif/device_service HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"));
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_EQ(status_of(c.pending()), "HTTP/1.1 413 Payload Too Large");
    }
    // Blanks after the document fill the body to exactly 65536 bytes, which must still be read and
    // answered.
    std::string full = pad + std::string(65536 - pad.size(), ' ');
    EXPECT_NE(body_of(post("/onvif/device_service", full)).find("<tds:GetDNSResponse>"), std::string::npos);

    // SystemReboot: the answer arrives, then the reboot goes.
    reboots().clear();
    std::string r = post("/onvif/device_service", signed_body("<tds:SystemReboot/>"));
    EXPECT_EQ(status_of(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("Content-Type: application/soap+xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(body_of(r).find("<tds:Message>Rebooting in 10 seconds</tds:Message>"), std::string::npos);
    // The reboot is requested once the reply is queued, on the server's thread.
    bool rebooting = false;
    // The answer reaches the client before the reboot is requested, so a single look could come
    // too early. The loop stops at the first hit and gives up after 500 waits of 10 ms, about 5
    // seconds.
    for (int i = 0; i < 500 && !(rebooting = reboots().requested("reboot -d 6 &")); ++i) usleep(10000);
    EXPECT_TRUE(rebooting);
    // The hooks are shared by the whole process, so the real ones are put back for the tests that
    // follow. The test has no fatal assertion after the loop over the settings that isn't met
    // before this point is needed.
    onvif_effects_get() = onvif_default_effects();
}

} // namespace
