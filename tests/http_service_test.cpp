// The page table's routing and the request cycle of one connection against
// hostile input, without a network: replies are recorded by a stand-in
// service.
#include "http_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "http_up_progress.h"
#include "log_capture.h"
#include "md5.h"
#include "recording_service.h"
#include "redact.h"
#include "test_pki.h"

namespace {

// One connection of a server with the pages "/get_version" (needs the
// login) and the web directory's files, the configuration copy among them
// as the device lays it out.
class one_connection : public ::testing::Test {
protected:
    // The web root is made once for the whole suite and only read by the tests. Its path ends in a
    // slash because file names are appended to it directly. The word "topsecret" in box.ini is a
    // marker: tests search the replies for it to prove that the configuration never went out.
    static void SetUpTestSuite() {
        test_box_root();
        root_ = make_temp_dir("webroot") + "/";
        write_text_file(root_ + "style.css", "body{}");
        write_text_file(root_ + "box.ini", "html_password=topsecret\n");
    }
    static void TearDownTestSuite() { remove_tree(root_); }
    // The settings and stream paths are globals shared with other tests, so each test starts by
    // setting the ones it depends on, above all that a login is required. The page table is a
    // member and therefore new for each test, its nonces included.
    void SetUp() override {
        set_web_root(root_);
        g_sys.html_username = "admin";
        g_sys.html_password = "pw";
        g_sys.http_no_auth = 0;
        g_sys.httpts_password_enable = 0;
        g_sys.onvif_enable = 0;
        g_sys.firmware_download = 0;
        pages.add_page("/get_version", [](const std::string&, http_args, http_reply& reply, const std::string&,
                                          const std::string&, uint64_t, int, const std::string&) {
            reply = {"text/xml", "<version>2.22</version>"};
            return true;
        });
        // The page echoes the hostname argument, so a test can tell from the reply both that the
        // handler ran and which arguments reached it. Its writer role is what makes it subject to
        // the check for requests from another site; "/get_version" is registered without that role
        // and stays readable.
        pages.add_page(
            "/set_sys",
            [](const std::string&, http_args args, http_reply& reply, const std::string&, const std::string&, uint64_t,
               int, const std::string&) {
                std::string host;
                get_arg(args, "hostname", host);
                reply = {"text/html", "succeed " + host};
                return true;
            },
            page_role::writer);
        // The viewer role together with the matching stream path set below makes this page free of
        // the login; the other two paths set there name pages of other roles and free nothing.
        pages.add_page(
            "/live.flv",
            [](const std::string&, http_args, http_reply& reply, const std::string&, const std::string&, uint64_t, int,
               const std::string&) {
                reply = {"video/flv", "FLV"};
                return true;
            },
            page_role::viewer);
        // A stream path named like a page (as a box.ini may have it) frees
        // nothing; the stream's own page is free.
        output_par& o = g_group[0].stream[0];
        // Saved in the order flv, mjpg, ts; TearDown relies on these positions when it puts the
        // paths back.
        saved_ = {o.http_flv_uri.get(), o.http_mjpg_uri.get(), o.http_ts_uri.get()};
        o.http_flv_uri = "/live.flv";
        o.http_mjpg_uri = "/get_version";
        o.http_ts_uri = "/set_sys";
    }
    void TearDown() override {
        set_web_root("");
        output_par& o = g_group[0].stream[0];
        o.http_flv_uri = saved_[0];
        o.http_mjpg_uri = saved_[1];
        o.http_ts_uri = saved_[2];
    }
    // Delivers bytes as one read from the network. A request may be spread over several calls or
    // several requests may come in one, as the client keeps its state between them. The peer text
    // goes into text1, by which held bodies are counted per peer.
    void feed(http_client& c, const std::string& bytes, const std::string& peer = "127.0.0.1") {
        axis::shared_buffer b;
        b.assign(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        b.text1 = peer;
        b.text2 = "127.0.0.1";
        c.on_recv(100, b);
    }
    // Builds the complete Authorization line, line end included, so a request needs just one more
    // CRLF after it. The cnonce and qop are fixed; nonce, counter and password vary. The hash is
    // made from the given uri, so a header for one path can be put into a request for another.
    std::string digest(const std::string& method, const std::string& uri, const std::string& nonce,
                       const std::string& nc, const std::string& pass = "pw") {
        std::string ha1 = md5("admin:kelvane:" + pass);
        std::string resp = md5(ha1 + ":" + nonce + ":" + nc + ":abc:auth:" + md5(method + ":" + uri));
        return "Authorization: Digest username=\"admin\", realm=\"kelvane\", nonce=\"" + nonce + "\", uri=\"" +
               uri + "\", response=\"" + resp + "\", qop=auth, nc=" + nc + ", cnonce=\"abc\"\r\n";
    }

    static std::string root_;
    http_service pages;
    recording_service svc;
    std::vector<std::string> saved_;
};
std::string one_connection::root_;

// Each hostile request once, on a fresh connection: the replies in order and
// whether the connection is being closed.
TEST_F(one_connection, HostileRequests) {
    // Taken straight from the table, so the cases can answer a challenge without first drawing a
    // 401. All cases share this nonce, and its counter must rise across them: the replay case uses
    // 1, the next one 2 and 3. Moving the replay case behind that one would turn its first 200
    // into a 401. The refused answer with counter 9 for another target does not advance the
    // counter, or the later ones would fail.
    const std::string nonce = pages.nonces().issue();
    const std::string get_box = digest("GET", "/get_version", nonce, "00000001");
    struct {
        const char* what;
        // The first case passes its length of 30 explicitly, as a string made from the literal
        // alone would end at the NUL. Where a body is followed by a request, the lengths are
        // exact: the refused body is the 8 bytes "user=adm", and the GET's body of 25 bytes is
        // itself a complete request for box.ini. Were it read as a request, a 401 would appear
        // between the two 200s.
        std::string bytes;
        // One entry for each reply, so a request that was swallowed or answered twice shows up as
        // a different count. In the pipelined case the fourth request gets no entry, because
        // nothing is served after the unparsable one.
        std::vector<std::string> statuses;
        // In this table 400, 413, 431 and 501 end the connection, since the start of the next
        // request can't be relied on; after a 401 the connection goes on, as the body length is
        // known and can be passed over.
        bool closing;
    } cases[] = {
        {"raw NUL before an exempt suffix", std::string("GET /box.ini\0.css HTTP/1.1\r\n\r\n", 30), {"400"}, true},
        {"encoded NUL", "GET /box.ini%00.css HTTP/1.1\r\n\r\n", {"400"}, true},
        {"control character", "GET /a\x01b.css HTTP/1.1\r\n\r\n", {"400"}, true},
        {"encoded line feed", "GET /a%0d%0aX:%20y.css HTTP/1.1\r\n\r\n", {"400"}, true},
        {"configuration without login", "GET /box.ini HTTP/1.1\r\n\r\n", {"401"}, false},
        {"configuration by another spelling", "GET //./box%2eini HTTP/1.1\r\n\r\n", {"401"}, false},
        {"encoded dot-dot stays inside", "GET /%2e%2e/%2E%2E/style.css HTTP/1.1\r\n\r\n", {"200"}, false},
        {"no version", "GET /style.css\r\n\r\n", {"400"}, true},
        {"pipelined then unparsable",
         "GET /style.css HTTP/1.1\r\n\r\nGET /style.css HTTP/1.1\r\n\r\nBLAH\r\n\r\nGET /style.css HTTP/1.1\r\n\r\n",
         {"200", "200", "400"},
         true},
        {"digest for another target",
         "GET /box.ini HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000009") + "\r\n",
         {"401"},
         false},
        {"digest answer replayed",
         "GET /get_version HTTP/1.1\r\n" + get_box + "\r\nGET /get_version HTTP/1.1\r\n" + get_box + "\r\n",
         {"200", "401"},
         false},
        {"digest counter must rise",
         "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000002") +
             "\r\nGET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000003") + "\r\n" +
             "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000003") + "\r\n",
         {"200", "200", "401"},
         false},
        {"digest without counter",
         "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "") + "\r\n",
         {"401"},
         false},
        {"body over the limit",
         "POST /get_version?user=admin&pass=pw HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
         {"413"},
         true},
        {"refused body is passed over, not kept",
         "POST /get_version HTTP/1.1\r\nContent-Length: 8\r\n\r\nuser=admGET /style.css HTTP/1.1\r\n\r\n",
         {"401", "200"},
         false},
        {"headers over the limit", "GET /style.css HTTP/1.1\r\nX: " + std::string(65536, 'a'), {"431"}, true},
        {"negative body length",
         "POST /get_version?user=admin&pass=pw HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         {"400"},
         true},
        {"body length not a number", "POST /get_version HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", {"400"}, true},
        {"stream path named like a page frees nothing",
         "GET /get_version HTTP/1.1\r\n\r\nGET /set_sys HTTP/1.1\r\n\r\n",
         {"401", "401"},
         false},
        {"the stream's own page is free", "GET /live.flv HTTP/1.1\r\n\r\n", {"200"}, false},
        {"body for a path that reads none: answered, then dropped",
         "POST /style.css HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789GET /style.css HTTP/1.1\r\n\r\n",
         {"200", "200"},
         false},
        // framing another parser could read differently
        {"two different lengths",
         "POST /style.css HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 4\r\n\r\nGET /box.ini HTTP/1.1\r\n\r\n",
         {"400"},
         true},
        {"the same length twice",
         "POST /style.css HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab",
         {"200"},
         false},
        {"length and chunks",
         "POST /style.css HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"400"},
         true},
        {"chunks", "POST /style.css HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", {"501"}, true},
        {"a GET's body is a body",
         "GET /style.css HTTP/1.1\r\nContent-Length: 25\r\n\r\nGET /box.ini HTTP/1.1\r\n\r\nGET /style.css "
         "HTTP/1.1\r\n\r\n",
         {"200", "200"},
         false},
    };
    for (const auto& c : cases) {
        recording_service fresh;
        // Declared before the client, so it is destroyed after it: a client that goes away still
        // gives its share back to the budget.
        body_budget bodies;
        http_client client(100, pages, 80, fresh, pages.nonces(), bodies);
        feed(client, c.bytes);
        EXPECT_EQ(fresh.statuses(), c.statuses) << c.what << "\n" << fresh.sent;
        EXPECT_EQ(fresh.closing, c.closing) << c.what;
        // Whatever the status, the marker from box.ini must not show up in the bytes sent.
        EXPECT_EQ(fresh.sent.find("topsecret"), std::string::npos) << c.what;
        EXPECT_EQ(bodies.held(), 0u) << c.what;
    }
}

// A record download serves only the regular file of the name asked for: a
// link planted on a share under a record file's name, a pipe (opening it
// would wait for a writer) and a directory are not found.
TEST_F(one_connection, RecordDownloadsServeOnlyRegularFiles) {
    const std::string dir = disk_dir();
    make_dirs(dir);
    write_text_file(dir + "20240301_090507_0.ts", "video");
    // The link points at box.ini, so following it would put the marker into the reply, which the
    // check in the loop would catch.
    ASSERT_EQ(symlink((root_ + "box.ini").c_str(), (dir + "20240301_090507_4.ts").c_str()), 0);
    // Opening a pipe for reading blocks until a writer comes, so a server that opens it first and
    // checks later would hang this test instead of failing it.
    ASSERT_EQ(mkfifo((dir + "20240301_090507_8.ts").c_str(), 0644), 0);
    make_dirs(dir + "20240301_090507_12.ts");
    struct {
        const char* request;
        const char* status;
        // Null skips the checks of length and body, as for the 404 replies. An empty string is a
        // real expectation: the HEAD reply announces the 5 bytes of "video" but sends none of
        // them.
        const char* body; // what follows the header
    } cases[] = {
        {"GET /disk/20240301_090507_0.ts", "200", "video"},  {"HEAD /disk/20240301_090507_0.ts", "200", ""},
        {"GET /disk/20240301_090507_4.ts", "404", nullptr},  {"GET /disk/20240301_090507_8.ts", "404", nullptr},
        {"GET /disk/20240301_090507_12.ts", "404", nullptr},
    };
    for (const auto& c : cases) {
        recording_service fresh;
        body_budget bodies;
        http_client client(100, pages, 80, fresh, pages.nonces(), bodies);
        // Each request carries a login, so the status tells about the file and not about access.
        feed(client, std::string(c.request) + " HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\n\r\n");
        EXPECT_EQ(fresh.statuses(), std::vector<std::string>{c.status}) << c.request << "\n" << fresh.sent;
        EXPECT_EQ(fresh.sent.find("topsecret"), std::string::npos) << c.request;
        if (c.body) {
            EXPECT_NE(fresh.sent.find("Content-Length: 5\r\n"), std::string::npos) << c.request;
            // The four characters skipped are the empty line that ends the header.
            EXPECT_EQ(fresh.sent.substr(fresh.sent.find("\r\n\r\n") + 4), c.body) << c.request;
        }
    }
    // Removed with its link, pipe and directory and made again, so later tests find the disk
    // directory present and empty.
    remove_tree(dir);
    make_dirs(dir);
}

// A refused request's body is dropped as it arrives: 8 MiB sent in pieces
// never holds more than one piece, and the server's budget is not touched.
TEST_F(one_connection, RefusedBodyIsNeverBuffered) {
    body_budget bodies;
    http_client client(100, pages, 80, svc, pages.nonces(), bodies);
    // The length is exactly 8 MiB, the largest that is not refused for its size; one byte more
    // gets 413 in the table above.
    feed(client, "POST /get_version HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n");
    EXPECT_EQ(svc.statuses(), std::vector<std::string>{"401"}) << "answered before any body byte";
    const std::string piece(16384, 'x');
    // 512 pieces of 16384 bytes make up the 8388608 announced. The count has to match, because the
    // first byte after them is taken as the start of the next request.
    for (int i = 0; i < 512; ++i) {
        feed(client, piece);
        ASSERT_EQ(bodies.held(), 0u);
    }
    // Served only if the dropped bytes were counted exactly: one too few or too many and this
    // request line would be swallowed or cut.
    feed(client, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(svc.statuses(), (std::vector<std::string>{"401", "200"}));
    EXPECT_FALSE(svc.closing);
}

// Accepted bodies are held within the server's budget: past it 503 and the
// connection closes; a finished request gives its share back.
TEST_F(one_connection, HeldBodiesStayWithinTheBudget) {
    // With a budget of 1000, one body of 600 fits and a second would make 1200.
    body_budget bodies(1000);
    const std::string post = "POST /get_version?user=admin&pass=pw HTTP/1.1\r\nContent-Length: 600\r\n\r\n";
    recording_service first_svc, second_svc;
    http_client first(100, pages, 80, first_svc, pages.nonces(), bodies);
    http_client second(102, pages, 80, second_svc, pages.nonces(), bodies);
    feed(first, post + std::string(100, 'a'));
    // The share is taken by the announced length when the headers are complete, not as bytes
    // arrive: 600 are held although only 100 have come. So a body that was admitted can't run out
    // of budget halfway.
    EXPECT_EQ(bodies.held(), 600u);
    EXPECT_EQ(first.held_body_bytes(), 600u);
    // The login is right, so the 503 comes from the budget alone, and the refused request leaves
    // the held amount at 600.
    feed(second, post);
    EXPECT_EQ(second_svc.statuses(), std::vector<std::string>{"503"});
    EXPECT_TRUE(second_svc.closing);
    EXPECT_EQ(bodies.held(), 600u);
    // These 500 bytes complete the 600; the page answers and the share is returned without the
    // connection having to close.
    feed(first, std::string(500, 'a'));
    EXPECT_EQ(first_svc.statuses(), std::vector<std::string>{"200"});
    EXPECT_EQ(bodies.held(), 0u);
    // Dropping a connection mid-body gives its share back too.
    {
        recording_service s;
        // The end of the block destroys the client in the middle of its body. The service is
        // declared before it and so outlives it.
        http_client gone(104, pages, 80, s, pages.nonces(), bodies);
        feed(gone, post);
        EXPECT_EQ(bodies.held(), 600u);
    }
    EXPECT_EQ(bodies.held(), 0u);
}

// A request that changes the device, made by a page of another site (its
// Origin or Referer names another host than its Host), is refused with 403
// and logged; without either header, or from the device's own pages, it is
// served. Reads stay as they are, and no reply lets another site read it.
TEST_F(one_connection, WritesFromAnotherSiteAreRefused) {
    const std::string login = "?user=admin&pass=pw&hostname=h";
    // The announced 4 bytes are the "--b-" that follows in the upload case.
    const std::string upload_head = "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 4\r\n";
    struct {
        const char* what;
        std::string request;
        const char* status;
    } cases[] = {
        {"no Origin, no Referer", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box:8080\r\n\r\n", "200"},
        {"same site", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box:8080\r\nOrigin: http://box:8080\r\n\r\n", "200"},
        {"same site, port left out", "GET /set_sys" + login + " HTTP/1.1\r\nHost: Box\r\nOrigin: http://box\r\n\r\n",
         "200"},
        {"same site over https", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box\r\nOrigin: https://box\r\n\r\n",
         "200"},
        {"own page as Referer",
         "GET /set_sys" + login + " HTTP/1.1\r\nHost: [::1]:8080\r\nReferer: http://[::1]:8080/index.html\r\n\r\n",
         "200"},
        {"other host", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box\r\nOrigin: http://evil.example\r\n\r\n", "403"},
        {"other port", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box:8080\r\nOrigin: http://box:9090\r\n\r\n",
         "403"},
        {"other scheme's port", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box\r\nOrigin: https://box:80\r\n\r\n",
         "403"},
        {"opaque origin", "GET /set_sys" + login + " HTTP/1.1\r\nHost: box\r\nOrigin: null\r\n\r\n", "403"},
        {"other site as Referer",
         "GET /set_sys" + login + " HTTP/1.1\r\nHost: box\r\nReferer: http://evil.example/box?x=http://box/\r\n\r\n",
         "403"},
        {"user info does not hide the host",
         "GET /set_sys" + login + " HTTP/1.1\r\nHost: box\r\nReferer: http://box@evil.example/\r\n\r\n", "403"},
        {"header names in any case", "GET /set_sys" + login + " HTTP/1.1\r\nhost: box\r\norigin: http://evil\r\n\r\n",
         "403"},
        {"no Host to compare with", "GET /set_sys" + login + " HTTP/1.1\r\nOrigin: http://box\r\n\r\n", "403"},
        {"form body from another site",
         "POST /set_sys HTTP/1.1\r\nHost: box\r\nOrigin: http://evil\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: 23\r\n\r\nuser=admin&pass=pw&a=1",
         "403"},
        {"upload from another site",
         "POST /anything?id=x1 HTTP/1.1\r\nHost: box\r\nAuthorization: Basic YWRtaW46cHc=\r\nOrigin: http://evil\r\n" +
             upload_head + "\r\n--b-",
         "403"},
        {"a read from another site",
         "GET /get_version?user=admin&pass=pw HTTP/1.1\r\nHost: box\r\nOrigin: http://evil\r\n\r\n", "200"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a refusal logged by an earlier case can't satisfy the check
        // of a later one.
        log_capture logs;
        recording_service fresh;
        body_budget bodies;
        http_client client(100, pages, 80, fresh, pages.nonces(), bodies);
        // The plain request behind each case shows that the connection goes on after a refusal:
        // its 200 is the second status expected.
        feed(client, c.request + "GET /style.css HTTP/1.1\r\n\r\n");
        EXPECT_EQ(fresh.statuses(), (std::vector<std::string>{c.status, "200"})) << c.what << "\n" << fresh.sent;
        // The word "succeed" comes from the handler of "/set_sys" alone, so it must appear just
        // when that page was served. The read case has status 200 too but gets the version text,
        // hence the second condition.
        EXPECT_EQ(fresh.sent.find("succeed") != std::string::npos,
                  std::string(c.status) == "200" && c.request.find("/set_sys") != std::string::npos)
            << c.what;
        EXPECT_EQ(logs.contains("cross-site request refused"), std::string(c.status) == "403") << c.what;
        EXPECT_EQ(fresh.sent.find("Access-Control-Allow-Origin"), std::string::npos) << c.what;
        // This budget is shared by the whole process, so it also shows that the refused upload
        // kept no share.
        EXPECT_EQ(upload_budget().held(), 0u) << c.what;
    }
}

// The login may come in a small url-encoded form body, decided once the body
// is whole; any other body is judged at the headers.
TEST_F(one_connection, LoginInAFormBody) {
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // The length is computed from the body, so a case can be changed without breaking its framing.
    auto post = [](const std::string& type, const std::string& body) {
        return "POST /set_sys HTTP/1.1\r\n" + type + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    // The text before the padding is 34 bytes long, so the body has 65570 bytes, just over the
    // limit of 65536. It contains the right login, which is not looked at: the 401 is decided from
    // the headers.
    const std::string big = "hostname=x&user=admin&pass=pw&pad=" + std::string(65536, 'p');
    struct {
        const char* what;
        std::string request;
        std::vector<std::string> statuses;
        // Null means that the page must not have run; the loop then searches for "succeed" and
        // expects not to find it.
        const char* reply;
    } cases[] = {
        {"form login", post(form, "user=admin&pass=pw&hostname=cam1"), {"200"}, "succeed cam1"},
        {"form with a charset",
         post("Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n", "hostname=cam2&user=admin&pass=pw"),
         {"200"},
         "succeed cam2"},
        {"wrong password in the form", post(form, "user=admin&pass=nope&hostname=cam3"), {"401"}, nullptr},
        {"no login at all", post(form, "hostname=cam4"), {"401"}, nullptr},
        {"login in the query, form body",
         "POST /set_sys?user=admin&pass=pw HTTP/1.1\r\n" + form + "Content-Length: 13\r\n\r\nhostname=cam5",
         {"200"},
         "succeed cam5"},
        {"form over 64 KiB: judged at the headers", post(form, big), {"401"}, nullptr},
        {"other body type: judged at the headers",
         post("Content-Type: text/plain\r\n", "user=admin&pass=pw"),
         {"401"},
         nullptr},
    };
    for (const auto& c : cases) {
        recording_service fresh;
        body_budget bodies;
        http_client client(100, pages, 80, fresh, pages.nonces(), bodies);
        feed(client, c.request + "GET /style.css HTTP/1.1\r\n\r\n");
        // The 200 of the request appended to each case. It shows that the body was consumed to its
        // end, whether it was read as a form or passed over.
        std::vector<std::string> expected = c.statuses;
        expected.push_back("200");
        EXPECT_EQ(fresh.statuses(), expected) << c.what;
        EXPECT_EQ(fresh.sent.find(c.reply ? c.reply : "succeed") != std::string::npos, c.reply != nullptr) << c.what;
        EXPECT_EQ(bodies.held(), 0u) << c.what;
    }
}

// Bodies sent where no page reads them are dropped as they come, so a flood
// of them to a login-free path holds nothing; bodies that are held (a login
// still to come in the form) are held within one peer's share.
TEST_F(one_connection, BodyFloodCannotStarveALoggedInRequest) {
    body_budget bodies(k_max_held_body_bytes, k_max_peer_body_bytes);
    // Clients keep using the service they were given, so both are held by pointer: a growing
    // vector moves the pointers but not the objects. The services are declared first and so are
    // destroyed after their clients.
    std::vector<std::unique_ptr<recording_service>> flood_svcs;
    std::vector<std::unique_ptr<http_client>> flood;
    for (int i = 0; i < 9; ++i) {
        flood_svcs.push_back(std::make_unique<recording_service>());
        flood.push_back(std::make_unique<http_client>(200 + i, pages, 80, *flood_svcs.back(), pages.nonces(), bodies));
        // Each connection announces 8 MiB and sends 1000 bytes, so the nine stay in the middle of
        // their bodies and would claim 72 MiB if the announced length were held. The path needs no
        // login and no such file exists, hence the 404.
        feed(*flood.back(), "POST /x.css HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + std::string(1000, 'x'),
             "10.0.0.9");
        EXPECT_EQ(flood_svcs.back()->statuses(), std::vector<std::string>{"404"}) << "answered at the headers";
    }
    EXPECT_EQ(bodies.held(), 0u);
    {
        http_client client(100, pages, 80, svc, pages.nonces(), bodies);
        // Sent while the nine connections are still open and unfinished, from a different peer and
        // against the same budget.
        feed(client, "POST /set_sys?user=admin&pass=pw HTTP/1.1\r\nContent-Length: 11\r\n\r\nhostname=ok");
        EXPECT_EQ(svc.statuses(), std::vector<std::string>{"200"});
    }

    // A form whose login is still to come is held: one peer reaches its
    // share and gets 503, another peer is still served.
    body_budget small(1000, 250);
    // This request has no login in its query or headers, so nothing can be decided until the 200
    // bytes of the form are there, and they have to be held meanwhile.
    const std::string form =
        "POST /set_sys HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 200\r\n\r\n";
    recording_service s1, s2, s3;
    http_client a1(301, pages, 80, s1, pages.nonces(), small), a2(302, pages, 80, s2, pages.nonces(), small),
        b(303, pages, 80, s3, pages.nonces(), small);
    feed(a1, form, "10.0.0.9");
    EXPECT_EQ(small.held_by("10.0.0.9"), 200u);
    // A second body would bring this peer to 400 of its 250. The total would also be 400, well
    // below 1000, so it is the peer's share that gives the 503.
    feed(a2, form, "10.0.0.9");
    EXPECT_EQ(s2.statuses(), std::vector<std::string>{"503"});
    // The form text is 29 bytes and the padding 171, which makes the 200 announced. The request
    // completes and gives its share back, so the 200 still held at the end belong to the first
    // client.
    feed(b, form + "user=admin&pass=pw&hostname=b" + std::string(171, 'b'), "10.0.0.8");
    EXPECT_EQ(s3.statuses(), std::vector<std::string>{"200"});
    EXPECT_EQ(small.held(), 200u);
}

// Challenges sent to strangers never push out the nonce of a client that
// logged in; a right answer with a nonce that is gone gets "stale=true".
TEST_F(one_connection, DigestSessionsOutliveChallengesToStrangers) {
    body_budget bodies;
    http_client op(100, pages, 80, svc, pages.nonces(), bodies);
    // Sent without a login to draw a challenge, whose nonce is then cut out of the reply: the 7
    // characters skipped are the name, the equals sign and the opening quote.
    feed(op, "GET /get_version HTTP/1.1\r\n\r\n");
    const std::string sent = svc.sent;
    const size_t at = sent.find("nonce=\"") + 7;
    const std::string nonce = sent.substr(at, sent.find('"', at) - at);
    // A right answer is what moves the nonce among the answered ones, which fresh challenges can't
    // push out. Without this request the flood below would remove it as well.
    feed(op, "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000001") + "\r\n");
    EXPECT_EQ(svc.statuses(), (std::vector<std::string>{"401", "200"}));

    recording_service stranger_svc;
    http_client stranger(102, pages, 80, stranger_svc, pages.nonces(), bodies);
    std::string many;
    // Enough unanswered challenges to push out the earliest of them, whose nonce is read from the
    // first reply and used further down.
    for (int i = 0; i < 1100; ++i) many += "GET /get_version HTTP/1.1\r\n\r\n";
    feed(stranger, many);
    const size_t first = stranger_svc.sent.find("nonce=\"") + 7;
    const std::string gone = stranger_svc.sent.substr(first, 32);
    EXPECT_EQ(stranger_svc.statuses().size(), 1100u);
    // None of these requests carried an answer, so there was nothing to call stale.
    EXPECT_EQ(stranger_svc.sent.find("stale"), std::string::npos);

    svc.sent.clear();
    // The counter goes on from the 1 used before; a second 1 would be refused as a replay even
    // though the nonce is known.
    feed(op, "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000002") + "\r\n");
    EXPECT_EQ(svc.statuses(), std::vector<std::string>{"200"}) << "the operator's nonce is still known";

    // A stale mark tells a client to repeat with the new nonce without asking the user again, so
    // it is given only when the hash itself is right. With a wrong password the old nonce makes no
    // difference and a plain 401 is sent.
    struct {
        const char* what;
        std::string answer;
        bool stale;
    } cases[] = {
        {"right answer, nonce pushed out", digest("GET", "/get_version", gone, "00000001"), true},
        {"right answer, nonce never issued", digest("GET", "/get_version", std::string(32, 'a'), "00000001"), true},
        {"wrong password, nonce pushed out", digest("GET", "/get_version", gone, "00000001", "nope"), false},
    };
    for (const auto& c : cases) {
        svc.sent.clear();
        feed(op, "GET /get_version HTTP/1.1\r\n" + c.answer + "\r\n");
        EXPECT_EQ(svc.statuses(), std::vector<std::string>{"401"}) << c.what;
        EXPECT_EQ(svc.sent.find(", stale=true\r\n") != std::string::npos, c.stale) << c.what << svc.sent;
    }
}

// An upload's reply is one 16384-byte dot body whatever the outcome, which
// the id's progress code tells; a refused login is answered at the headers.
TEST_F(one_connection, UploadReplyAndCodes) {
    // The file name matches none of the upload targets, so this well-formed upload ends with code
    // -6 and no file is stored.
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"pubkey.pem\"\r\n\r\nKEY\r\n--b--\r\n";
    const std::string head = "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n";
    {
        body_budget bodies;
        http_client client(100, pages, 80, svc, pages.nonces(), bodies);
        feed(client, "POST /upload?id=t1 HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\nExpect: 100-continue\r\n" +
                         head + "\r\n");
        // The whole body is counted as soon as the headers are accepted, before its first byte.
        EXPECT_EQ(upload_budget().held(), body.size());
        // Pieces of 7 bytes split the boundary lines and part headers over several reads; substr
        // shortens the last piece by itself.
        for (size_t i = 0; i < body.size(); i += 7) feed(client, body.substr(i, 7));
        feed(client, "GET /style.css HTTP/1.1\r\n\r\n");
        EXPECT_EQ(svc.statuses(), (std::vector<std::string>{"100", "200", "200"}));
        // The interim 100 reply comes first in the recorded text, so the search starts at "200 OK"
        // and takes the empty line after that.
        size_t start = svc.sent.find("\r\n\r\n", svc.sent.find("200 OK")) + 4;
        EXPECT_EQ(svc.sent.substr(start, 16384), std::string(16384, '.'));
        // The 17 characters are the next status line with its line end. Finding it right behind
        // the dots shows that the body is neither longer nor shorter than 16384.
        EXPECT_EQ(svc.sent.substr(start + 16384, 17), "HTTP/1.1 200 OK\r\n");
        // The HTTP status was 200 all the same, so only this code tells the sender that the upload
        // failed.
        EXPECT_EQ(http_up_progress("t1"), -6) << "no target for pubkey.pem";
        EXPECT_EQ(upload_budget().held(), 0u);
    }
    {
        recording_service s;
        body_budget bodies;
        http_client client(100, pages, 80, s, pages.nonces(), bodies);
        feed(client, "POST /upload?id=t2 HTTP/1.1\r\nAuthorization: Basic YWRtaW46eHg=\r\n" + head + "\r\n");
        EXPECT_EQ(s.statuses(), std::vector<std::string>{"401"});
        EXPECT_EQ(upload_budget().held(), 0u) << "a refused body is never kept";
        // The client sends its body in spite of the 401. It is passed over by its announced
        // length, and the request behind it is answered.
        feed(client, body + "GET /style.css HTTP/1.1\r\n\r\n");
        EXPECT_EQ(s.statuses(), (std::vector<std::string>{"401", "200"}));
        EXPECT_EQ(http_up_progress("t2"), -5);
    }
    // A request line that cannot be parsed: 400, and the code tells it.
    struct {
        const char* line;
        // A different id for each case, since the codes are looked up by id and one left by an
        // earlier case could hide a missing one. The id is still found although the line around it
        // is broken: an encoded NUL, no path, no version, or an unknown version.
        const char* id;
    } broken[] = {
        {"POST /upload%00?id=t3 HTTP/1.1", "t3"},
        {"POST ?id=t4 HTTP/1.1", "t4"},
        {"POST /upload?id=t5", "t5"},
        {"POST /upload?id=t6 HTTP/9", "t6"},
    };
    for (const auto& b : broken) {
        recording_service s;
        body_budget bodies;
        http_client client(100, pages, 80, s, pages.nonces(), bodies);
        // Headers and body arrive in one read here, so the 400 has to leave nothing of the body
        // counted in the upload budget.
        feed(client, std::string(b.line) + "\r\nAuthorization: Basic YWRtaW46cHc=\r\n" + head + "\r\n" + body);
        EXPECT_EQ(s.statuses(), std::vector<std::string>{"400"}) << b.line;
        EXPECT_EQ(http_up_progress(b.id), -12) << b.line;
        EXPECT_EQ(upload_budget().held(), 0u) << b.line;
    }
}

// The connection layer's idle limit follows the request cycle: set once the
// first headers are complete. A page that queued its own reply ("octet") does
// not lift it: only a continuous stream's page does so itself.
TEST_F(one_connection, IdleLimitFollowsTheRequests) {
    pages.add_page("/picture", [](const std::string&, http_args, http_reply& reply, const std::string&,
                                  const std::string&, uint64_t, int, const std::string&) {
        reply = {"octet", ""};
        return true;
    });
    body_budget bodies;
    http_client client(100, pages, 80, svc, pages.nonces(), bodies);
    // A single line end finishes the request line but not the headers.
    feed(client, "GET /style.css HTTP/1.1\r\n");
    EXPECT_EQ(svc.idle_limit, -1) << "headers not complete: the first-request limit still runs";
    feed(client, "\r\n");
    EXPECT_EQ(svc.idle_limit, k_tcp_idle_request_ms);
    // Set back by hand, so that the next check sees a new call and not the value left by the first
    // request.
    svc.idle_limit = -1;
    feed(client, "GET /picture HTTP/1.1\r\n\r\n");
    EXPECT_EQ(svc.idle_limit, k_tcp_idle_request_ms);
}

// While a request arrives (headers or body, held, dropped or uploaded) the
// connection layer watches its pace; between requests it does not.
TEST_F(one_connection, ArrivingRequestsKeepAPace) {
    body_budget bodies;
    http_client client(100, pages, 80, svc, pages.nonces(), bodies);
    // The steps run on one connection and build on each other. The first three are one request cut
    // into pieces. The fourth brings 4 of 11 body bytes and the fifth the other 7, which ends the
    // pace with 0. The last starts a body whose bytes are dropped and leaves it unfinished, so the
    // pace stays on.
    struct {
        const char* bytes;
        int pace; // -1: left as it was
    } steps[] = {
        {"GET /style.css HTTP/1.1\r\n", k_tcp_request_min_rate},
        {"Host: x\r\n", -1},
        {"\r\n", 0},
        {"POST /set_sys?user=admin&pass=pw HTTP/1.1\r\nContent-Length: 11\r\n\r\nhost", k_tcp_request_min_rate},
        {"name=ok", 0},
        {"POST /x.css HTTP/1.1\r\nContent-Length: 8388608\r\n\r\nx", k_tcp_request_min_rate},
    };
    for (auto& st : steps) {
        // Marks "not called", so the second step can show that more bytes of the same request do
        // not set the pace again.
        svc.pace_rate = -1;
        feed(client, st.bytes);
        EXPECT_EQ(svc.pace_rate, st.pace) << st.bytes;
    }
}

TEST(RequestLog, SecretArgumentsAndRefusedPathsAreMasked) {
    // A name counts as secret when a telling part occurs within it, in any letter case, as in
    // "mytoken1" and "PassWord". The last three names guard against masking too much.
    struct {
        const char* name;
        bool secret;
    } names[] = {{"apikey", true},  {"auth", true},    {"sign", true},     {"x_sig", true},  {"PassWord", true},
                 {"user_pwd", true}, {"mytoken1", true}, {"client_secret", true}, {"oauth_code", true},
                 {"user", false},   {"input", false},  {"output", false}};
    for (const auto& n : names) EXPECT_EQ(is_secret_argument(n.name), n.secret) << n.name;

    log_capture logs;
    // The last argument tells whether the request was refused. If so, the path is masked as well,
    // while harmless arguments stay readable; the method is logged in lower case.
    log_request_line("GET", "/get_sys?apikey=K1&auth=K2&sign=K3&input=1", false);
    log_request_line("GET", "/hunter2?user=admin", true);
    log_request_line("POST", "/set_sys", false);
    // Searches all captured lines, not just the three expected ones, so a secret written by some
    // other message would be found too.
    for (const auto& line : logs.lines())
        for (const char* secret : {"K1", "K2", "K3", "hunter2"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_TRUE(logs.contains("get:/get_sys?apikey=***&auth=***&sign=***&input=1"));
    EXPECT_TRUE(logs.contains("get:***?user=admin"));
    EXPECT_TRUE(logs.contains("post:/set_sys"));
}

// Makes a page that replies with a fixed text. The text is captured by value, as the handler is
// kept in the page table long after the argument is gone. With handled set to false the page still
// fills the reply but reports that it did not serve the request.
page_handler answer(const std::string& text, bool handled = true) {
    return [text, handled](const std::string&, http_args, http_reply& reply, const std::string&, const std::string&,
                           uint64_t, int, const std::string&) {
        reply = {"text/html", text};
        return handled;
    };
}

TEST(PageTable, ExactPagesFirstThenPatternsInKeyOrder) {
    http_service pages;
    pages.add_page("/a", answer("a"));
    pages.add_page("/a", answer("later")); // the first registration wins
    pages.add_page("/x.ts", answer("exact"));
    pages.add_pattern_page(".ts", answer("ts"));
    pages.add_pattern_page("/live", answer("live"));
    pages.add_pattern_page("/n", answer("declined", false));
    // "/live/0.ts" fits both patterns; "." comes just before "/" in ASCII, so ".ts" is tried first
    // although it was registered first only by chance of this test's order.
    struct {
        const char* path;
        bool handled;
        const char* body;
    } cases[] = {
        {"/a", true, "a"},
        {"/x.ts", true, "exact"},         // exact beats any pattern
        {"/live/0.ts", true, "ts"},       // ".ts" < "/live" in key order
        {"/live/0.flv", true, "live"},
        {"/n/x", false, "declined"},      // a pattern's own false goes on to the files
        {"/b", false, ""},
    };
    for (const auto& c : cases) {
        // New for each path, so the empty body expected for "/b" shows that no handler touched it.
        http_reply reply;
        EXPECT_EQ(pages.on_page(c.path, {}, reply, "", "", 100, 80, "127.0.0.1"), c.handled) << c.path;
        EXPECT_EQ(reply.second, c.body) << c.path;
    }
}

// The start of the name and its extension both have to fit, and the accepted extensions differ: a
// public key may be .crt or .pem, a private one .key or .pem. So "public.key" and "private.crt"
// are neither.
TEST(FileNameTests, UploadNames) {
    struct {
        const char* name;
        bool uk, pub, priv;
    } cases[] = {
        {"uk_2.rar", true, false, false},  {"uk.bin", true, false, false},   {"xuk.rar", false, false, false},
        {"uk.zip", false, false, false},   {"public.crt", false, true, false}, {"public_1.pem", false, true, false},
        {"public.key", false, false, false}, {"private.key", false, false, true}, {"private.pem", false, false, true},
        {"private.crt", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_client::is_uk_rar(c.name), c.uk) << c.name;
        EXPECT_EQ(http_client::is_public_key(c.name), c.pub) << c.name;
        EXPECT_EQ(http_client::is_private_key(c.name), c.priv) << c.name;
    }
}

// Where the file of an upload body lies, and each way a body can be broken.
TEST(MultipartParts, ExtractionTable) {
    // Ends right after "filename=", so each case supplies its own quotes, or leaves them out.
    const std::string head = "Content-Disposition: form-data; name=\"upgrade\"; filename=";
    // The codes follow the order of parsing: -1 when no part has the expected name, -2 for a bad
    // file name, -3 without the empty line after the part's headers, -4 without a closing
    // boundary. The short name is what follows the last slash or backslash, so the Windows path
    // gives "up_v2.bin".
    struct {
        const char* what;
        std::string body;
        int code;
        std::string short_name, data;
    } cases[] = {
        {"plain", "--b\r\n" + head + "\"box.ini\"\r\nContent-Type: x\r\n\r\nA=1\n\r\n--b--\r\n", 0, "box.ini", "A=1\n"},
        {"Windows path", "--b\r\n" + head + "\"C:\\up\\dir/x\\up_v2.bin\"\r\n\r\nXY\r\n--b--\r\n", 0, "up_v2.bin", "XY"},
        {"empty file", "--b\r\n" + head + "\"load\"\r\n\r\n\r\n--b--\r\n", 0, "load", ""},
        {"boundary text inside the data is data", "--b\r\n" + head + "\"load\"\r\n\r\n--b-b\r\n-\r\n--b--", 0, "load",
         "--b-b\r\n-"},
        {"another part before", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--b\r\n" + head +
                                    "\"load\"\r\n\r\nZ\r\n--b--", 0, "load", "Z"},
        {"part named file", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"box.ini\"\r\n\r\nA\r\n--b--",
         -1, "", ""},
        {"no opening quote", "--b\r\n" + head + "box.ini\r\n\r\nA\r\n--b--", -2, "", ""},
        {"name never closed", "--b\r\n" + head + "\"box.ini", -2, "", ""},
        {"line end in the name", "--b\r\n" + head + "\"box\r\n.ini\"\r\n\r\nA\r\n--b--", -2, "", ""},
        {"name of 256 bytes", "--b\r\n" + head + "\"" + std::string(256, 'n') + "\"\r\n\r\nA\r\n--b--", -2, "", ""},
        {"no empty line", "--b\r\n" + head + "\"box.ini\"\r\nA\r\n--b--", -3, "box.ini", ""},
        {"no closing boundary", "--b\r\n" + head + "\"box.ini\"\r\n\r\nA\r\n--c--", -4, "box.ini", ""},
        {"boundary right after the name", "--b\r\n" + head + "\"x\"\r\n--b\r\n\r\n", -4, "x", ""},
    };
    for (const auto& c : cases) {
        multipart_file f;
        EXPECT_EQ(multipart_find_file(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), "b", f), c.code)
            << c.what;
        // The name is read before the empty line and the boundary are looked for, so it is already
        // set with -3 and -4. With -1 and -2 there is no usable name to compare.
        if (c.code == 0 || c.code <= -3) {
            EXPECT_EQ(f.short_name, c.short_name) << c.what;
        }
        if (c.code == 0) {
            // The data is not copied out: offset and length point into the body, which therefore
            // has to stay alive while they are used.
            EXPECT_EQ(c.body.substr(f.offset, f.length), c.data) << c.what;
        }
    }
    // A name of exactly 255 bytes is taken.
    multipart_file f;
    // The longest name accepted; the table above refuses 256 bytes with -2.
    std::string body = "--b\r\n" + head + "\"" + std::string(255, 'n') + "\"\r\n\r\nA\r\n--b--";
    EXPECT_EQ(multipart_find_file(reinterpret_cast<const uint8_t*>(body.data()), body.size(), "b", f), 0);
    EXPECT_EQ(f.file_name.size(), 255u);
}

// Targets by short name: case-sensitive, first rule wins.
TEST(MultipartParts, TargetTable) {
    test_box_root();
    // Rules overlap, so their order matters: "up_logo.bin" goes to up.rar. Several names share one
    // target, while "load" has to match whole and "loader" is refused. Pictures have a size limit
    // that still admits 1536000 bytes and gives -9 for one more.
    struct {
        const char* name;
        uint64_t length;
        int code;
        std::string target;
    } cases[] = {
        {"up_v2.bin", 10, 0, config_dir() + "up.rar"},
        {"up.rar", 10, 0, config_dir() + "up.rar"},
        {"UP_v2.bin", 10, -6, ""},
        {"load", 10, 0, config_dir() + "load"},
        {"loader", 10, -6, ""},
        {"box.ini", 10, 0, config_dir() + "box.ini"},
        {"Box.ini", 10, -6, ""},
        {"box_persistent.ini", 10, 0, config_dir() + "box_persistent.ini"},
        {"uImage", 10, 0, tmp_dir() + "uImage"},
        {"mtd_debug", 10, 0, tmp_dir() + "mtd_debug"},
        {"uk_2024.bin", 10, 0, tmp_dir() + "uk.rar"},
        {"uk.zip", 10, -6, ""},
        {"public.pem", 10, 0, public_key_file()},
        {"private.pem", 10, 0, private_key_file()},
        {"pubkey.pem", 10, -6, ""},
        {"logo_1.png", 10, 0, tmp_dir() + "logo_1.png"},
        {"logo_1.jpeg", 1536000, 0, tmp_dir() + "logo_1.jpeg"},
        {"logo_1.bmp", 1536001, -9, ""},
        {"logo 1.png", 10, -6, ""},
        {"logo_1.gif", 10, -6, ""},
        {"up_logo.bin", 10, 0, config_dir() + "up.rar"},
    };
    for (const auto& c : cases) {
        std::string target;
        EXPECT_EQ(upload_target(c.name, c.length, target), c.code) << c.name;
        // The target is compared only on success, as a refused name has none.
        if (c.code == 0) {
            EXPECT_EQ(target, c.target) << c.name;
        }
    }
    std::string target;
    // 5 characters before the padding, 120 of it and 4 after make 129, one over the limit.
    EXPECT_EQ(upload_target("logo_" + std::string(120, 'a') + ".png", 10, target), -6) << "over 128 characters";
}

// A directory and a missing path both give -1, so a caller can't tell them apart. The last path is
// a link to the running test program and yields a size, so links are followed here.
TEST(RegularFileSize, FilesOnly) {
    EXPECT_EQ(regular_file_size("/"), -1);
    EXPECT_EQ(regular_file_size("/nonexistent-box-test-file"), -1);
    EXPECT_GE(regular_file_size("/proc/self/exe"), 1);
}

} // namespace
