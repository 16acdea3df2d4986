#include "separate_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base64.h"
#include "box_process.h"
#include "config.h"
#include "redact.h"
#include "test_pki.h"

namespace {

std::string b64(const std::string& raw) {
    std::vector<char> out(raw.size() * 2 + 8);
    int len = (int)out.size();
    base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), (int)raw.size(), out.data(), &len);
    return std::string(out.data(), (size_t)len);
}

TEST(HeaderField, FindsOnlyExactHeadersInsideTheHeaderBlock) {
    const std::string req =
        "POST /x HTTP/1.1\r\ncontent-length: 5\r\nX-A:  two spaces \r\nX-B:\tv\r\nX-E:\r\n\r\nContent-Length: 9\r\n";
    struct {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"Content-Length", true, "5"}, // names in any case; the one in the body does not count
        {"content-length", true, "5"},
        {"X-A", true, " two spaces "}, // one space skipped, the rest kept
        {"X-B", true, "\tv"},
        {"X-E", true, ""},
        {"POST /x HTTP/1.1", false, ""}, // never on the first line
    };
    for (const auto& c : cases) {
        std::string v = "untouched";
        EXPECT_EQ(header_field(req, c.name, v), c.found) << c.name;
        EXPECT_EQ(v, c.found ? c.value : "untouched") << c.name;
    }
    // Without a blank line the whole text is the header block.
    std::string v;
    EXPECT_TRUE(header_field("GET / HTTP/1.1\r\nHost: a\r\n", "Host", v));
    EXPECT_EQ(v, "a");
    EXPECT_FALSE(header_field("GET / HTTP/1.1\r\nHost: a", "Host", v)); // no line end

    EXPECT_EQ(authorization_field("GET / HTTP/1.1\r\nAuthorization: Basic eA==\r\n\r\n"), "Basic eA==");
    EXPECT_EQ(authorization_field("GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_TRUE(is_edge("GET / HTTP/1.1\r\nUser-Agent: Mozilla Edge/18\r\n\r\n"));
    EXPECT_FALSE(is_edge("GET / HTTP/1.1\r\nUser-Agent: curl\r\n\r\n"));
    EXPECT_FALSE(is_edge("GET / HTTP/1.1\r\n\r\nUser-Agent: Edge\r\n"));
}

TEST(HeaderField, ContentTypeAndLength) {
    std::string type, boundary;
    EXPECT_TRUE(content_type_assign("POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=--xy\r\n\r\n",
                                    type, boundary));
    EXPECT_EQ(type, "multipart/form-data");
    EXPECT_EQ(boundary, "--xy");
    type = "keep";
    EXPECT_FALSE(content_type_assign("POST / HTTP/1.1\r\n\r\n", type, boundary));
    EXPECT_EQ(type, "keep");

    struct {
        const char* value;
        uint64_t length;
    } lengths[] = {{"10", 10},
                   {"  7x", 7},
                   {"-5", 0},
                   {"abc", 0},
                   {"18446744073709551615", UINT64_MAX},
                   {"99999999999999999999999", UINT64_MAX}}; // saturates, never wraps to a small number
    for (const auto& c : lengths) {
        uint64_t n = 1;
        EXPECT_TRUE(content_length_assign(std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\n", n));
        EXPECT_EQ(n, c.length) << c.value;
    }
    uint64_t n = 3;
    EXPECT_FALSE(content_length_assign("POST / HTTP/1.1\r\n\r\n", n));
    EXPECT_EQ(n, 0u);
}

TEST(RequestLine, ParsesMethodPathAndArguments) {
    struct {
        std::string request;
        bool ok;
        std::string method, path;
        http_args args;
    } cases[] = {
        {"GET /set?x=1&y=%41+b HTTP/1.1\r\n\r\n", true, "GET", "/set", {{"x", "1"}, {"y", "A b"}}},
        {"GET /a HTTP/2.0\r\n\r\n", false, "", "", {}},
        {"GET /a HTTP/1.0\r\n\r\n", true, "GET", "/a", {}},
        {"GET ?a=1 HTTP/1.1\r\n\r\n", false, "", "", {}}, // empty path
        {"GET  HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a HTTP/1.1\r\n", false, "", "", {}}, // headers not complete
        {"GET/a HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"DELETE /d?x=1 HTTP/1.1\r\n\r\n", true, "DELETE", "/d", {}}, // other methods: no arguments
        {"GET /q?a=1&&b=&=2&c=x=y HTTP/1.1\r\n\r\n", true, "GET", "/q", {{"a", "1"}, {"c", "x=y"}}},
        {"POST /p?u=1 HTTP/1.1\r\nContent-Length: 7\r\n\r\nv=2&w=3",
         true,
         "POST",
         "/p",
         {{"u", "1"}, {"v", "2"}, {"w", "3"}}},
        {"POST /p HTTP/1.1\r\n\r\n<?xml version=\"1.0\"?><a>&x=1</a>",
         true,
         "POST",
         "/p",
         {{"xml", "<?xml version=\"1.0\"?><a>&x=1</a>"}}},
        {"POST /p HTTP/1.1\r\n\r\n<s:Envelope>a=b</s:Envelope>",
         true,
         "POST",
         "/p",
         {{"xml", "<s:Envelope>a=b</s:Envelope>"}}},
        // Any envelope prefix, or none, after any white space.
        {"POST /p HTTP/1.1\r\n\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"x\"/>",
         true,
         "POST",
         "/p",
         {{"xml", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"x\"/>"}}},
        {"POST /p HTTP/1.1\r\n\r\n \r\n\t<soapenv:Envelope>a=b</soapenv:Envelope>",
         true,
         "POST",
         "/p",
         {{"xml", " \r\n\t<soapenv:Envelope>a=b</soapenv:Envelope>"}}},
        {"POST /p HTTP/1.1\r\n\r\n\n<?xml version=\"1.0\"?><e/>",
         true,
         "POST",
         "/p",
         {{"xml", "\n<?xml version=\"1.0\"?><e/>"}}},
        {"POST /p HTTP/1.1\r\n\r\n<Envelope\nxmlns=\"x\">", true, "POST", "/p", {{"xml", "<Envelope\nxmlns=\"x\">"}}},
        // Not an envelope: read as arguments.
        {"POST /p HTTP/1.1\r\n\r\n<s:Envelopes>a=b", true, "POST", "/p", {{"<s:Envelopes>a", "b"}}},
        {"POST /p HTTP/1.1\r\n\r\n<:Envelope>a=b", true, "POST", "/p", {{"<:Envelope>a", "b"}}},
        {"POST /p HTTP/1.1\r\n\r\n<a:b:Envelope>a=b", true, "POST", "/p", {{"<a:b:Envelope>a", "b"}}},
        {"POST /p HTTP/1.1\r\n\r\n<s:Envelope", true, "POST", "/p", {}},
        {"POST /p HTTP/1.1\r\n\r\nv=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n",
         true,
         "POST",
         "/p",
         {{"sdp", "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n"}}},
        {"POST /up?id=3 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n--b\r\na=1",
         true,
         "POST",
         "/up",
         {{"id", "3"}}},
        {std::string("POST /p HTTP/1.1\r\n\r\na=1\0b=2", 28), true, "POST", "/p", {{"a", "1"}}}, // body ends at NUL
    };
    for (const auto& c : cases) {
        std::string method, path;
        http_args args;
        EXPECT_EQ(request_line_assign(c.request, method, path, args), c.ok) << c.request;
        EXPECT_EQ(method, c.method) << c.request;
        EXPECT_EQ(path, c.path) << c.request;
        EXPECT_EQ(args, c.args) << c.request;
    }
}

TEST(RequestLine, LogLineMasksSecretArguments) {
    log_capture logs;
    std::string method, path;
    http_args args;
    const std::string url = "/set_sys?user=admin&pass=hunter2&html_password=pw1&old_password=pw0&pas%73=pw3&x=1";
    ASSERT_TRUE(request_line_assign("GET " + url + " HTTP/1.1\r\n\r\n", method, path, args));
    log_request_line(method, url, false);
    bool seen = false;
    for (const auto& line : logs.lines()) {
        for (const char* secret : {"hunter2", "pw1", "pw0", "pw3"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        if (line.find("get:/set_sys?user=admin&pass=") != std::string::npos) seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(redact_request_url("/a?x=1&token=abc"), "/a?x=1&token=" + redact_secret("abc"));
    EXPECT_EQ(redact_request_url("/a"), "/a");
    // Secret settings by every name the device uses, URL values and an
    // absolute-form target with user info.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/set_input?input=0&g0_gb28181_user_pwd=GBPASS", "/set_input?input=0&g0_gb28181_user_pwd=***"},
        {"/s?trtc_publish_user_sig=SIG1&alirtc_publish_appkey=AK1", "/s?trtc_publish_user_sig=***&alirtc_publish_appkey=***"},
        {"/s?rtmp_publish_uri_0=rtmp://a.example/live/STREAMKEY", "/s?rtmp_publish_uri_0=rtmp://a.example/live/***"},
        {"/s?icecast_publish_uri=icecast://source:ICEPW@h:8000/m", "/s?icecast_publish_uri=icecast://***@h:8000/m"},
        {"/s?srt_publish_uri=srt://h:9000%3Fpassphrase%3DSRTPASS", "/s?srt_publish_uri=srt://h:9000?***"},
        {"http://admin:hunter3@10.0.0.1/get_version", "http://***@10.0.0.1/get_version"},
        {"/get_sys?output=1", "/get_sys?output=1"},
    };
    for (auto& c : cases) EXPECT_EQ(redact_request_url(c.in), c.out) << c.in;
    // The arguments themselves are untouched.
    std::string pass;
    EXPECT_TRUE(get_arg(args, "pass", pass));
    EXPECT_EQ(pass, "hunter2");
}

TEST(BodyComplete, PostWaitsForItsDeclaredBody) {
    const std::string head = "POST /up?id=7 HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    ASSERT_EQ(head.size(), 46u);
    uint64_t hl = 0, bl = 0;
    std::string type, boundary, sid;
    EXPECT_FALSE(body_complete(head + "12345", hl, bl, type, boundary, sid));
    EXPECT_EQ(hl, 46u);
    EXPECT_EQ(bl, 10u);
    EXPECT_EQ(sid, "7");
    EXPECT_TRUE(body_complete(head + "1234567890", hl, bl, type, boundary, sid));

    // Every prefix of a complete request is "need more".
    const std::string full = "POST /p HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nabcd";
    for (size_t i = 0; i < full.size(); i++) {
        uint64_t h = 0, b = 0;
        std::string t, bd, s;
        EXPECT_FALSE(body_complete(full.substr(0, i), h, b, t, bd, s)) << i;
    }
    uint64_t h = 0, b = 0;
    std::string t, bd, s;
    EXPECT_TRUE(body_complete(full, h, b, t, bd, s));
    EXPECT_EQ(t, "text/plain");
}

TEST(BodyComplete, NoWaitForMalformedOrUndeclaredBodies) {
    struct {
        const char* request;
        bool complete;
        uint64_t body_len;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nContent-Length: 100\r\n\r\n", false, 100}, // a GET's body is a body too
        {"GET /a?id=3 HTTP/1.1\r\ncontent-length: 2\r\n\r\nab", true, 2},
        {"garbage\r\n\r\n", true, 0},                                 // malformed line counts as GET
        {"POST /a HTTP/9.9\r\nContent-Length: 100\r\n\r\n", true, 0}, // unknown version: method not taken
        {"POST /a HTTP/1.1\r\n\r\n", true, 0},                        // no Content-Length
        {"PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", false, 3},
        {"POST /a HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nab", false, UINT64_MAX},
        {"GET /a HTTP/1.1\r\n", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t hl = 0, bl = 0;
        std::string type, boundary, sid;
        EXPECT_EQ(body_complete(c.request, hl, bl, type, boundary, sid), c.complete) << c.request;
        EXPECT_EQ(bl, c.body_len) << c.request;
    }
}

TEST(Authorization, BasicCredentials) {
    struct {
        std::string value;
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic " + b64("admin:secret"), true, "admin", "secret"},
        {"Basic " + b64("admin:a:b"), true, "admin", "a:b"},
        {"Basic " + b64(std::string("u:p\0\0", 5)), true, "u", "p"}, // trailing NULs dropped
        {"Basic " + b64(":p"), true, "", "p"},
        {"Basic " + b64("nocolon"), false, "", ""},
        {"Basic " + b64(std::string("\0\0", 2)), false, "", ""},
        {"Basic !!!!", false, "", ""},
        {"Basic " + std::string(4096, 'A'), false, "", ""},
        {"Basic " + b64(std::string(3068, 'u') + ":"), true, "", ""}, // 4092 characters: still read
    };
    for (const auto& c : cases) {
        std::string user, password;
        EXPECT_TRUE(is_basic_authorization(c.value));
        EXPECT_EQ(basic_authorization_field_assign(c.value, user, password), c.ok) << c.value.substr(0, 40);
        if (c.ok && std::string(c.user).size()) {
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(password, c.password);
        }
    }
    EXPECT_FALSE(is_basic_authorization("Digest username=\"a\""));
}

TEST(Authorization, DigestParameters) {
    const std::string v = "Digest username=\"viewer\", realm=\"kelvane\", nonce=\"n1\", uri=\"/a?b=1\", "
                          "cnonce=\"c 1\", nc=00000001, qop=auth, response=\"abc\"";
    std::string user, uri, nc, cnonce, qop, response;
    EXPECT_TRUE(http_digest_authorization_field_assign(v, user, uri, nc, cnonce, qop, response));
    EXPECT_EQ(user, "viewer");
    EXPECT_EQ(uri, "/a?b=1");
    EXPECT_EQ(nc, "00000001");
    EXPECT_EQ(cnonce, "c1"); // spaces removed
    EXPECT_EQ(qop, "auth");
    EXPECT_EQ(response, "abc");
    EXPECT_EQ(find_line(v, "nonce"), "n1"); // not the cnonce
    EXPECT_EQ(find_line("username=\"x\"", "username"), "");                 // not at the very start
    EXPECT_EQ(find_line("Digest uri=\"/a,b\", x=1", "uri"), "/a");          // cut at the comma
    EXPECT_EQ(find_line("Digest a=1,response=\"r\"", "response"), "r");    // after a comma
    EXPECT_EQ(find_line("Digest a=1", "response"), "");
}

TEST(Arguments, LookupsAndConversions) {
    http_args args = {{"s", "x"}, {"s", "second"}, {"i", "12ab"}, {"n", "x"}, {"d", "3.5"}, {"e", "3.5x"},
                      {"z", ""},  {"u", "42"}};
    std::string s = "keep";
    EXPECT_TRUE(get_arg(args, "s", s));
    EXPECT_EQ(s, "x"); // the first pair wins
    EXPECT_FALSE(get_arg(args, "S", s));
    EXPECT_EQ(s, "x");
    int i = -1;
    EXPECT_TRUE(get_arg(args, "i", i));
    EXPECT_EQ(i, 12);
    EXPECT_TRUE(get_arg(args, "n", i));
    EXPECT_EQ(i, 0);
    unsigned u = 0;
    EXPECT_TRUE(get_arg(args, "u", u));
    EXPECT_EQ(u, 42u);
    double d = -1;
    EXPECT_TRUE(get_arg(args, "d", d));
    EXPECT_DOUBLE_EQ(d, 3.5);
    d = -1;
    EXPECT_FALSE(get_arg(args, "e", d));
    EXPECT_FALSE(get_arg(args, "z", d));
    EXPECT_FALSE(get_arg(http_args{}, "d", d));
    EXPECT_DOUBLE_EQ(d, -1);
}

TEST(UrlDecode, InPlace) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"a+b", "a b"}, {"%41%6a%6A", "Ajj"}, {"%4", "%4"}, {"%zz", "%zz"}, {"100%", "100%"},
                 {"%2F..%2f", "/../"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
    // Only `length` bytes are decoded: a "%" whose digits lie past it stays.
    char buf[] = "x%41yz";
    EXPECT_EQ(php_url_decode(buf, 3), 3);
    EXPECT_STREQ(buf, "x%4");
}

TEST(TextTests, SuffixSubstringXml) {
    EXPECT_TRUE(end_with("a.ts", ".ts"));
    EXPECT_TRUE(end_with("a.ts", ""));
    EXPECT_FALSE(end_with("a.ts.x", ".ts"));
    EXPECT_FALSE(end_with("s", ".ts"));
    EXPECT_TRUE(end_with(".ts.ts", ".ts"));
    EXPECT_TRUE(sub_with("/a/b", "/a"));
    EXPECT_FALSE(sub_with("/a/../b", "/a"));
    EXPECT_FALSE(sub_with("/c", "/a"));

    std::string v = "keep";
    EXPECT_TRUE(find_xml_key("<a><wsse:Nonce x=\"1\">N==</wsse:Nonce></a>", "wsse:Nonce", v));
    EXPECT_EQ(v, "N==");
    EXPECT_TRUE(find_xml_key("<b>x</b>y</a>", "a", v)); // the opening tag is not compared
    EXPECT_EQ(v, "y");
    EXPECT_FALSE(find_xml_key("<a>x</b>", "a", v));
    EXPECT_FALSE(find_xml_key("", "a", v));
    EXPECT_FALSE(find_xml_key("x</a>", "a", v));
}

TEST(CheckPass, AgainstTheWebLogin) {
    g_sys.html_username = "admin";
    g_sys.html_password = "pw";
    g_sys.http_no_auth = 0;
    EXPECT_TRUE(check_pass("admin", "pw"));
    EXPECT_FALSE(check_pass("admin", "PW"));
    EXPECT_FALSE(check_pass("Admin", "pw"));
    g_sys.html_username = "";
    g_sys.html_password = "";
    EXPECT_FALSE(check_pass("", "")); // an empty user never logs in
    g_sys.http_no_auth = 1;
    EXPECT_TRUE(check_pass("", ""));
    EXPECT_FALSE(check_pass_strict("", ""));
    g_sys.http_no_auth = 0;
}

TEST(Crc16, FileChecksum) {
    std::string dir = make_temp_dir("crc");
    std::string path = dir + "/f";
    write_text_file(path, "123456789");
    std::string v;
    EXPECT_TRUE(crc_16_file(path, v));
    EXPECT_EQ(v, std::to_string(0xBB3D)); // CRC-16/ARC check value
    // Across the 204800-byte read blocks.
    write_text_file(path, std::string(204800, 'a') + "123456789");
    EXPECT_TRUE(crc_16_file(path, v));
    EXPECT_EQ(v, "62554");
    EXPECT_FALSE(crc_16_file(dir + "/missing", v));
    remove_tree(dir);
}

} // namespace
