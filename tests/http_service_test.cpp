// The page table's routing and the request cycle of one connection against
// hostile input, without a network: replies are recorded by a stand-in
// service.
#include "http_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "http_up_progress.h"
#include "md5.h"
#include "redact.h"
#include "test_pki.h"
#include "recording_service.h"

namespace {

// One connection of a server with the pages "/get_version" (needs the
// login) and the web directory's files, the configuration copy among them
// as the device lays it out.
class one_connection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_box_root();
        root_ = make_temp_dir("webroot") + "/";
        write_text_file(root_ + "style.css", "body{}");
        write_text_file(root_ + "box.ini", "html_password=topsecret\n");
    }
    static void TearDownTestSuite() { remove_tree(root_); }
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
    }
    void TearDown() override { set_web_root(""); }
    page_handler dispatcher() {
        return [this](const std::string& path, http_args args, http_reply& reply, const std::string& user,
                      const std::string& password, uint64_t id, int port, const std::string& local) {
            return pages.on_page(path, std::move(args), reply, user, password, id, port, local);
        };
    }
    void feed(http_client& c, const std::string& bytes) {
        axis::shared_buffer b;
        b.assign(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        b.text2 = "127.0.0.1";
        c.on_recv(100, b);
    }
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
};
std::string one_connection::root_;

// Each hostile request once, on a fresh connection: the replies in order and
// whether the connection is being closed.
TEST_F(one_connection, HostileRequests) {
    const std::string nonce = pages.nonces().issue();
    const std::string get_box = digest("GET", "/get_version", nonce, "00000001");
    struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> statuses;
        bool closing;
    } cases[] = {
        {"raw NUL before an exempt suffix", std::string("GET /box.ini\0.css HTTP/1.1\r\n\r\n", 32), {"400"}, true},
        {"encoded NUL", "GET /box.ini%00.css HTTP/1.1\r\n\r\n", {"400"}, true},
        {"control character", "GET /a\x01b.css HTTP/1.1\r\n\r\n", {"400"}, true},
        {"encoded line feed", "GET /a%0d%0aX:%20y.css HTTP/1.1\r\n\r\n", {"400"}, true},
        {"configuration without login", "GET /box.ini HTTP/1.1\r\n\r\n", {"401"}, false},
        {"configuration by another spelling", "GET //./box%2eini HTTP/1.1\r\n\r\n", {"401"}, false},
        {"encoded dot-dot stays inside", "GET /%2e%2e/%2E%2E/style.css HTTP/1.1\r\n\r\n", {"200"}, false},
        {"no version", "GET /style.css\r\n\r\n", {"400"}, true},
        {"pipelined then unparsable",
         "GET /style.css HTTP/1.1\r\n\r\nGET /style.css HTTP/1.1\r\n\r\nBLAH\r\n\r\nGET /style.css HTTP/1.1\r\n\r\n",
         {"200", "200", "400"}, true},
        {"digest for another target",
         "GET /box.ini HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000009") + "\r\n", {"401"}, false},
        {"digest answer replayed",
         "GET /get_version HTTP/1.1\r\n" + get_box + "\r\nGET /get_version HTTP/1.1\r\n" + get_box + "\r\n",
         {"200", "401"}, false},
        {"digest counter must rise",
         "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000002") +
             "\r\nGET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000003") + "\r\n" +
             "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "00000003") + "\r\n",
         {"200", "200", "401"}, false},
        {"digest without counter",
         "GET /get_version HTTP/1.1\r\n" + digest("GET", "/get_version", nonce, "") + "\r\n", {"401"}, false},
        {"body over the limit", "POST /get_version?user=admin&pass=pw HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
         {"413"}, true},
        {"refused body is passed over, not kept",
         "POST /get_version HTTP/1.1\r\nContent-Length: 8\r\n\r\nuser=admGET /style.css HTTP/1.1\r\n\r\n",
         {"401", "200"}, false},
        {"headers over the limit", "GET /style.css HTTP/1.1\r\nX: " + std::string(65536, 'a'), {"431"}, true},
    };
    for (const auto& c : cases) {
        recording_service fresh;
        body_budget bodies;
        http_client client(100, dispatcher(), 80, fresh, pages.nonces(), bodies);
        feed(client, c.bytes);
        EXPECT_EQ(fresh.statuses(), c.statuses) << c.what << "\n" << fresh.sent;
        EXPECT_EQ(fresh.closing, c.closing) << c.what;
        EXPECT_EQ(fresh.sent.find("topsecret"), std::string::npos) << c.what;
        EXPECT_EQ(bodies.held(), 0u) << c.what;
    }
}

// A refused request's body is dropped as it arrives: 8 MiB sent in pieces
// never holds more than one piece, and the server's budget is not touched.
TEST_F(one_connection, RefusedBodyIsNeverBuffered) {
    body_budget bodies;
    http_client client(100, dispatcher(), 80, svc, pages.nonces(), bodies);
    feed(client, "POST /get_version HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n");
    EXPECT_EQ(svc.statuses(), std::vector<std::string>{"401"}) << "answered before any body byte";
    const std::string piece(16384, 'x');
    for (int i = 0; i < 512; ++i) {
        feed(client, piece);
        ASSERT_EQ(bodies.held(), 0u);
    }
    feed(client, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(svc.statuses(), (std::vector<std::string>{"401", "200"}));
    EXPECT_FALSE(svc.closing);
}

// Accepted bodies are held within the server's budget: past it 503 and the
// connection closes; a finished request gives its share back.
TEST_F(one_connection, HeldBodiesStayWithinTheBudget) {
    body_budget bodies(1000);
    const std::string post = "POST /get_version?user=admin&pass=pw HTTP/1.1\r\nContent-Length: 600\r\n\r\n";
    recording_service first_svc, second_svc;
    http_client first(100, dispatcher(), 80, first_svc, pages.nonces(), bodies);
    http_client second(102, dispatcher(), 80, second_svc, pages.nonces(), bodies);
    feed(first, post + std::string(100, 'a'));
    EXPECT_EQ(bodies.held(), 600u);
    EXPECT_EQ(first.held_body_bytes(), 600u);
    feed(second, post);
    EXPECT_EQ(second_svc.statuses(), std::vector<std::string>{"503"});
    EXPECT_TRUE(second_svc.closing);
    EXPECT_EQ(bodies.held(), 600u);
    feed(first, std::string(500, 'a'));
    EXPECT_EQ(first_svc.statuses(), std::vector<std::string>{"200"});
    EXPECT_EQ(bodies.held(), 0u);
    // Dropping a connection mid-body gives its share back too.
    {
        recording_service s;
        http_client gone(104, dispatcher(), 80, s, pages.nonces(), bodies);
        feed(gone, post);
        EXPECT_EQ(bodies.held(), 600u);
    }
    EXPECT_EQ(bodies.held(), 0u);
}

// An upload's reply is one 16384-byte dot body whatever the outcome, which
// the id's progress code tells; a refused login is answered at the headers.
TEST_F(one_connection, UploadReplyAndCodes) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"pubkey.pem\"\r\n\r\nKEY\r\n--b--\r\n";
    const std::string head = "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n";
    {
        body_budget bodies;
        http_client client(100, dispatcher(), 80, svc, pages.nonces(), bodies);
        feed(client, "POST /upload?id=t1 HTTP/1.1\r\nAuthorization: Basic YWRtaW46cHc=\r\nExpect: 100-continue\r\n" +
                         head + "\r\n");
        EXPECT_EQ(upload_budget().held(), body.size());
        for (size_t i = 0; i < body.size(); i += 7) feed(client, body.substr(i, 7));
        feed(client, "GET /style.css HTTP/1.1\r\n\r\n");
        EXPECT_EQ(svc.statuses(), (std::vector<std::string>{"100", "200", "200"}));
        size_t start = svc.sent.find("\r\n\r\n", svc.sent.find("200 OK")) + 4;
        EXPECT_EQ(svc.sent.substr(start, 16384), std::string(16384, '.'));
        EXPECT_EQ(svc.sent.substr(start + 16384, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(http_up_progress("t1"), -6) << "no target for pubkey.pem";
        EXPECT_EQ(upload_budget().held(), 0u);
    }
    {
        recording_service s;
        body_budget bodies;
        http_client client(100, dispatcher(), 80, s, pages.nonces(), bodies);
        feed(client, "POST /upload?id=t2 HTTP/1.1\r\nAuthorization: Basic YWRtaW46eHg=\r\n" + head + "\r\n");
        EXPECT_EQ(s.statuses(), std::vector<std::string>{"401"});
        EXPECT_EQ(upload_budget().held(), 0u) << "a refused body is never kept";
        feed(client, body + "GET /style.css HTTP/1.1\r\n\r\n");
        EXPECT_EQ(s.statuses(), (std::vector<std::string>{"401", "200"}));
        EXPECT_EQ(http_up_progress("t2"), -5);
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
    http_client client(100, dispatcher(), 80, svc, pages.nonces(), bodies);
    feed(client, "GET /style.css HTTP/1.1\r\n");
    EXPECT_EQ(svc.idle_limit, -1) << "headers not complete: the first-request limit still runs";
    feed(client, "\r\n");
    EXPECT_EQ(svc.idle_limit, k_tcp_idle_request_ms);
    svc.idle_limit = -1;
    feed(client, "GET /picture HTTP/1.1\r\n\r\n");
    EXPECT_EQ(svc.idle_limit, k_tcp_idle_request_ms);
}

TEST(RequestLog, SecretArgumentsAndRefusedPathsAreMasked) {
    struct {
        const char* name;
        bool secret;
    } names[] = {{"apikey", true},  {"auth", true},    {"sign", true},     {"x_sig", true},  {"PassWord", true},
                 {"user_pwd", true}, {"mytoken1", true}, {"client_secret", true}, {"oauth_code", true},
                 {"user", false},   {"input", false},  {"output", false}};
    for (const auto& n : names) EXPECT_EQ(is_secret_argument(n.name), n.secret) << n.name;

    log_capture logs;
    log_request_line("GET", "/get_sys?apikey=K1&auth=K2&sign=K3&input=1", false);
    log_request_line("GET", "/hunter2?user=admin", true);
    log_request_line("POST", "/set_sys", false);
    for (const auto& line : logs.lines())
        for (const char* secret : {"K1", "K2", "K3", "hunter2"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_TRUE(logs.contains("get:/get_sys?apikey=***&auth=***&sign=***&input=1"));
    EXPECT_TRUE(logs.contains("get:***?user=admin"));
    EXPECT_TRUE(logs.contains("post:/set_sys"));
}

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
        http_reply reply;
        EXPECT_EQ(pages.on_page(c.path, {}, reply, "", "", 100, 80, "127.0.0.1"), c.handled) << c.path;
        EXPECT_EQ(reply.second, c.body) << c.path;
    }
}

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
    const std::string head = "Content-Disposition: form-data; name=\"upgrade\"; filename=";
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
        if (c.code == 0 || c.code <= -3) {
            EXPECT_EQ(f.short_name, c.short_name) << c.what;
        }
        if (c.code == 0) {
            EXPECT_EQ(c.body.substr(f.offset, f.length), c.data) << c.what;
        }
    }
    // A name of exactly 255 bytes is taken.
    multipart_file f;
    std::string body = "--b\r\n" + head + "\"" + std::string(255, 'n') + "\"\r\n\r\nA\r\n--b--";
    EXPECT_EQ(multipart_find_file(reinterpret_cast<const uint8_t*>(body.data()), body.size(), "b", f), 0);
    EXPECT_EQ(f.file_name.size(), 255u);
}

// Targets by short name: case-sensitive, first rule wins.
TEST(MultipartParts, TargetTable) {
    test_box_root();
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
        if (c.code == 0) {
            EXPECT_EQ(target, c.target) << c.name;
        }
    }
    std::string target;
    EXPECT_EQ(upload_target("logo_" + std::string(120, 'a') + ".png", 10, target), -6) << "over 128 characters";
}

TEST(RegularFileSize, FilesOnly) {
    EXPECT_EQ(regular_file_size("/"), -1);
    EXPECT_EQ(regular_file_size("/nonexistent-box-test-file"), -1);
    EXPECT_GE(regular_file_size("/proc/self/exe"), 1);
}

} // namespace
