// HLS upload: the response reader over canned bytes, the URL forms, request
// heads and the playlist; the publisher's failures that need no server. The
// uploads themselves run against nginx and a scripted TLS server in
// tests/system/hls_publish_test.cpp.
#include "hls_publish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "socks5_fake.h"

namespace {

struct reader_case {
    const char* name;
    std::string bytes;
    http_read_result result;
    int code;            // final code (0: none read)
    const char* error;   // status suffix when failed
    const char* message; // beginning of the log text when failed
    size_t left;         // when done: bytes after the response
    bool close = false;
    bool until_close = false;
};

const std::string k_created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";

TEST(HlsResponseReader, CannedResponses) {
    std::string long_head = "HTTP/1.1 201 Created\r\nX-Pad: " + std::string(9000, 'a');
    std::string at_limit = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nX-Pad: ";
    at_limit += std::string(8192 - at_limit.size(), 'b');
    const std::vector<reader_case> cases = {
        {"100 then 201", "HTTP/1.1 100 Continue\r\nServer: x\r\n\r\n" + k_created, HTTP_READ_DONE, 201, "", "", 0},
        {"status line alone", "HTTP/1.1 204 No Content\r\n\r\n", HTTP_READ_FAILED, 0, " invalid_response",
         "invalid http status", 0},
        {"LF line ends", "HTTP/1.1 201 Created\nContent-Length: 2\n\nok", HTTP_READ_DONE, 201, "", "", 0},
        {"no space", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HTTP_READ_FAILED, 0, " invalid_response",
         "invalid http status", 0},
        {"code not digits", "HTTP/1.1 2x1 Created\r\nContent-Length: 0\r\n\r\n", HTTP_READ_FAILED, 0,
         " invalid_response", "invalid http status", 0},
        {"several spaces", "HTTP/1.1   201 Created\r\nContent-Length: 0\r\n\r\n", HTTP_READ_DONE, 201, "", "", 0},
        {"bad Content-Length", "HTTP/1.1 201 Created\r\nContent-Length: 12a\r\n\r\n", HTTP_READ_FAILED, 0,
         " invalid_response", "invalid Content-Length: 12a", 0},
        {"negative Content-Length", "HTTP/1.1 201 Created\r\nContent-Length: -1\r\n\r\n", HTTP_READ_FAILED, 0,
         " invalid_response", "invalid Content-Length: -1", 0},
        {"empty Content-Length", "HTTP/1.1 201 Created\r\nContent-Length:\r\n\r\n", HTTP_READ_FAILED, 0,
         " invalid_response", "invalid Content-Length: ", 0},
        {"body incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", HTTP_READ_MORE, 200, "", "", 0},
        {"body then next bytes", "HTTP/1.1 200 OK\r\ncontent-length:  5 \r\n\r\nabcdeNEXT", HTTP_READ_DONE, 200, "", "",
         4},
        {"body too large", "HTTP/1.1 200 OK\r\nContent-Length: 262102\r\n\r\n", HTTP_READ_FAILED, 200,
         " response_too_large", "requires too much buffered data: 262145", 0},
        {"head incomplete", "HTTP/1.1 201 Created\r\nContent-Le", HTTP_READ_MORE, 0, "", "", 0},
        {"head over 8192, no end yet", long_head, HTTP_READ_FAILED, 0, " header_too_large", "header too large", 0},
        {"head over 8192 in one piece", long_head + "\r\n\r\n", HTTP_READ_FAILED, 0, " header_too_large",
         "header too large", 0},
        {"head of 8192", at_limit + "\r\n\r\n", HTTP_READ_DONE, 201, "", "", 0},
        {"403 keeps its status", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", HTTP_READ_FAILED, 403, "",
         "unexpected status: 403 Forbidden", 0},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", HTTP_READ_FAILED, 101, "",
         "unexpected status: 101 Switching Protocols", 0},
        {"204 without body", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", HTTP_READ_DONE, 204, "", "", 0},
        {"304 is not a success", "HTTP/1.1 304 Not Modified\r\nServer: x\r\n\r\n", HTTP_READ_FAILED, 304, "",
         "unexpected status: 304 Not Modified", 0},
        {"no framing", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", HTTP_READ_FAILED, 200, " invalid_response",
         "missing body framing", 0},
        {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nbody...", HTTP_READ_DONE, 200, "", "", 7, true,
         true},
        {"close with length", "HTTP/1.1 201 Created\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
         HTTP_READ_DONE, 201, "", "", 0, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nX",
         HTTP_READ_DONE, 200, "", "", 1},
        {"chunk extension, lone LF, trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5 ;ext=1\nhello\na\r\n0123456789\r\n0\r\nT: "
         "v\r\n\r\n",
         HTTP_READ_DONE, 200, "", "", 0},
        {"chunk incomplete", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", HTTP_READ_MORE, 200, "",
         "", 0},
        {"chunk CR without LF yet", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r", HTTP_READ_MORE,
         200, "", "", 0},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HTTP_READ_FAILED, 200,
         " invalid_chunk", "invalid chunk size: zz", 0},
        {"chunk size empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", HTTP_READ_FAILED, 200,
         " invalid_chunk", "empty chunk size line", 0},
        {"chunk terminator missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXY", HTTP_READ_FAILED,
         200, " invalid_chunk", "missing chunk terminator", 0},
        {"chunk CR then other", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\rX", HTTP_READ_FAILED,
         200, " invalid_chunk", "missing chunk terminator", 0},
        {"chunk too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000\r\n", HTTP_READ_FAILED, 200,
         " response_too_large", "chunk too large: 262144", 0},
        {"chunk size beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000000\r\n",
         HTTP_READ_FAILED, 200, " response_too_large", "chunk too large: 18446744073709551615", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_response r;
        http_read_result res = read_http_response(c.bytes, r);
        EXPECT_EQ(res, c.result);
        EXPECT_EQ(r.code, c.code);
        if (res == HTTP_READ_FAILED) {
            EXPECT_EQ(r.error, c.error);
            EXPECT_EQ(r.message.compare(0, strlen(c.message), c.message), 0) << r.message;
        }
        if (res == HTTP_READ_DONE) {
            EXPECT_EQ(r.consumed, c.bytes.size() - c.left);
            EXPECT_EQ(r.close, c.close);
            EXPECT_EQ(r.until_close, c.until_close);
        }
    }
}

TEST(HlsResponseReader, StatusTextFromTheCodeOnWithoutControlCharacters) {
    http_response r;
    ASSERT_EQ(read_http_response("HTTP/1.1 201 Created\x1b[2J\r\nContent-Length: 0\r\n\r\n", r), HTTP_READ_DONE);
    EXPECT_EQ(r.status_text, "201 Created?[2J");
    ASSERT_EQ(read_http_response("HTTP/1.0 200\r\nContent-Length: 0\r\n\r\n", r), HTTP_READ_DONE);
    EXPECT_EQ(r.status_text, "200");
}

// Any prefix of a valid response asks for more; it never fails or completes early.
TEST(HlsResponseReader, PrefixesAskForMore) {
    const std::string full = "HTTP/1.1 100 Continue\r\nServer: x\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    for (size_t n = 0; n < full.size(); ++n) {
        http_response r;
        EXPECT_EQ(read_http_response(full.substr(0, n), r), HTTP_READ_MORE) << n;
    }
    http_response r;
    EXPECT_EQ(read_http_response(full, r), HTTP_READ_DONE);
    EXPECT_EQ(r.consumed, full.size());
}

struct url_case {
    const char* url;
    const char* fault; // null: valid
    const char* server;
    int port;
    const char* playlist;
    const char* first_segment; // prefix + "0.ts" + suffix
    const char* segment_name;
};

TEST(HlsUploadUrl, Forms) {
    const std::vector<url_case> cases = {
        {"https://up.example.com/upload?cid=1&file=", nullptr, "up.example.com", 443, "/upload?cid=1&file=index.m3u8",
         "/upload?cid=1&file=index0.ts", "index"},
        {"https://up.example.com/live/stream.m3u8?key=1", nullptr, "up.example.com", 443, "/live/stream.m3u8?key=1",
         "/live/stream0.ts?key=1", "stream"},
        {"https://up.example.com/stream.m3u8", nullptr, "up.example.com", 443, "/stream.m3u8", "/stream0.ts", "stream"},
        {"https://up.example.com:8443/dir/", nullptr, "up.example.com", 8443, "/dir/index.m3u8", "/dir/index0.ts",
         "index"},
        {"https://10.1.2.3/dir?k=v", nullptr, "10.1.2.3", 443, "/dir/index.m3u8?k=v", "/dir/index0.ts?k=v", "index"},
        {"https://h/", nullptr, "h", 443, "/index.m3u8", "/index0.ts", "index"},
        {"https://up.example.com:0/dir/", "invalid port in url"},
        {"https://up.example.com:65536/dir/", "invalid port in url"},
        {"https://up.example.com:/dir/", "invalid port in url"},
        {"https://up.example.com:8x/dir/", "invalid port in url"},
        {"https://:8443/dir/", "empty host before port in url"},
        {"http://up.example.com/dir/", "invalid https url"},
        {"HTTPS://up.example.com/dir/", "invalid https url"},
        {"https://up.example.com", "invalid https url path"},
        {"https:///dir/", "invalid https url path"},
        {"https://up.example.com/live/.m3u8", "invalid playlist filename in url"},
        {"https://up.example.com/live/a b.m3u8", "invalid character in url"},
        {"https://up.example.com/dir?k=1\r\nX-Injected: 1", "invalid character in url"},
        {"https://up.example.com/dir\x01", "invalid character in url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        hls_upload_target t;
        const char* fault = parse_hls_upload_url(c.url, t);
        if (c.fault) {
            ASSERT_NE(fault, nullptr);
            EXPECT_STREQ(fault, c.fault);
            continue;
        }
        ASSERT_EQ(fault, nullptr) << fault;
        EXPECT_EQ(t.server, c.server);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.playlist_target, c.playlist);
        EXPECT_EQ(t.segment_target_prefix + "0.ts" + t.segment_target_suffix, c.first_segment);
        EXPECT_EQ(t.segment_name, c.segment_name);
    }
}

// User information is the login of every request: the server is the host
// alone (its name is looked up, its certificate checked, the Host header
// names it), the credentials go as Basic authorization, percent-decoded.
TEST(HlsUploadUrl, UserInformationIsTheLogin) {
    hls_upload_target t;
    ASSERT_EQ(parse_hls_upload_url("https://up:p%40ss+1@up.example.com:8443/dir/?a=1", t), nullptr);
    EXPECT_EQ(t.server, "up.example.com");
    EXPECT_EQ(t.port, 8443);
    EXPECT_EQ(t.authorization, "Basic dXA6cEBzcysx");
    EXPECT_EQ(t.playlist_target, "/dir/index.m3u8?a=1");
    ASSERT_EQ(parse_hls_upload_url("https://up.example.com/dir/", t), nullptr);
    EXPECT_EQ(t.authorization, "");
    EXPECT_STREQ(parse_hls_upload_url("https://u:p@/dir/", t), "invalid https url path");
    EXPECT_STREQ(parse_hls_upload_url("https://u:p@:80/dir/", t), "empty host before port in url");
}

TEST(HlsUploadRequest, HeadsAreExact) {
    EXPECT_EQ(hls_put_head("/dir/index0.ts", "up.example.com", 8443, 188000, "application/octet-stream"),
              "PUT /dir/index0.ts HTTP/1.1\r\nHost: up.example.com:8443\r\nContent-Length: 188000\r\n"
              "Content-Type: application/octet-stream\r\nAccept: */*\r\nAccept-Encoding: gzip, deflate, br\r\n"
              "Connection: keep-alive\r\nUser-Agent: Tarvo/2.02\r\n\r\n");
    EXPECT_NE(hls_put_head("/x.m3u8", "h", 443, 7, "text/plain").find("\r\nHost: h:443\r\n"), std::string::npos);
    EXPECT_NE(hls_put_head("/x.m3u8", "h", 443, 7, "text/plain", "Basic eDp5")
                  .find("\r\nHost: h:443\r\nAuthorization: Basic eDp5\r\nContent-Length: 7\r\n"),
              std::string::npos);
}

axis::shared_buffer segment_of(int32_t us) {
    axis::shared_buffer s;
    s.assign("TS", 2);
    s.meta[3] = us;
    return s;
}

TEST(HlsUploadPlaylist, FirstSegmentAndWindow) {
    std::list<axis::shared_buffer> window{segment_of(3200000)};
    EXPECT_EQ(
        hls_playlist(window, 1, hls_target_duration(3, window), "index"),
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.200,\nindex0.ts\n");
    // Window of 3 after 5 segments: sequence 2, numbers 2 to 4; each
    // segment's real duration to the millisecond (a 2 s GOP under a 3 s cut
    // makes 4 s segments).
    window = {segment_of(4000000), segment_of(2999999), segment_of(1000)};
    EXPECT_EQ(
        hls_playlist(window, 5, hls_target_duration(3, window), "stream"),
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.000,\nstream2.ts\n"
        "#EXTINF:3.000,\nstream3.ts\n#EXTINF:0.001,\nstream4.ts\n");
    // More entries than segments counted: the sequence starts at 0.
    EXPECT_NE(hls_playlist(window, 1, 3, "i").find("\n#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);
}

TEST(HlsUploadPlaylist, TargetDurationCoversEverySegment) {
    struct {
        unsigned base;
        std::vector<int32_t> us;
        unsigned want;
    } cases[] = {
        {2, {3300000, 2000000}, 3}, // a 1.7 s GOP under a 2 s cut
        {3, {3200000, 3400000}, 3}, // rounded to the nearest second
        {3, {3500000}, 4},
        {4, {2000000, 3000000}, 4}, // unchanged when every segment fits
        {5, {}, 5},
        {2, {-1, 0}, 2},
    };
    for (const auto& c : cases) {
        std::list<axis::shared_buffer> w;
        for (int32_t us : c.us) w.push_back(segment_of(us));
        EXPECT_EQ(hls_target_duration(c.base, w), c.want) << c.base;
    }
}

// Failures that contact nothing (or only a closed loopback port): the
// return codes, the status texts the web pages show, and log lines without
// the query.
TEST(HlsPublisher, OpenFailuresAndStatus) {
    test_box_root();
    capture_log();
    g_sys.socks5_proxy_enable = 0;
    https_publisher p;
    EXPECT_EQ(p.get_status(), "disconnected");
    EXPECT_FALSE(p.is_opened());
    axis::shared_buffer s = segment_of(1000000);
    EXPECT_EQ(p.send_hls_segment(s), -1);

    EXPECT_EQ(p.open(0, "http://127.0.0.1/x?key=sekrit-1"), -1);
    EXPECT_EQ(p.get_status(), "invalid_url");
    EXPECT_EQ(count_captured("hls_publish: invalid https url: http://127.0.0.1/x?***"), 1u);
    EXPECT_EQ(p.open(0, "https://127.0.0.1/x?k=1\r\nX: sekrit-2"), -1);
    EXPECT_EQ(count_captured("hls_publish: invalid character in url: (not shown)"), 1u);
    p.close();
    EXPECT_EQ(p.get_status(), "invalid_url"); // an error stays for the web pages

    std::string url = "https://127.0.0.1:" + std::to_string(free_tcp_port()) + "/live/s.m3u8?key=sekrit-3";
    EXPECT_EQ(p.open(3, url.c_str()), -3);
    EXPECT_EQ(p.get_status(), "connect_error");
    EXPECT_FALSE(p.is_opened());
    EXPECT_EQ(count_captured("connect server error!"), 1u);
    EXPECT_EQ(count_captured("playlist_target=/live/s.m3u8?***"), 1u);
    EXPECT_EQ(count_captured("segment_target_suffix=?***"), 1u);
    p.close();
    EXPECT_EQ(count_captured("https_publisher close(3)"), 1u);
    EXPECT_EQ(p.get_status(), "connect_error");

    g_sys.socks5_proxy_enable = 1;
    g_sys.socks5_proxy_user = "user-only";
    g_sys.socks5_proxy_pass = "";
    EXPECT_EQ(p.open(4, url.c_str()), -3);
    EXPECT_EQ(count_captured("hls_publish(4) socks5 auth config invalid"), 1u);
    g_sys.socks5_proxy_enable = 0;
    g_sys.socks5_proxy_user = "";
    p.close();

    for (const char* secret : {"sekrit-1", "sekrit-2", "sekrit-3"}) EXPECT_EQ(count_captured(secret), 0u) << secret;
    set_log_sink(nullptr);
}

// Through a SOCKS5 proxy that takes the greeting and never answers, a stop
// (interrupt) ends the exchange at once, not after the proxy's time-outs,
// and also when it came before the connection was made.
TEST(HlsPublisher, InterruptReachesTheProxyExchange) {
    test_box_root();
    socks5_fake proxy({{3, ""}});
    g_sys.socks5_proxy_enable = 1;
    g_sys.socks5_proxy_host = "127.0.0.1";
    g_sys.socks5_proxy_port = static_cast<uint32_t>(proxy.port());
    g_sys.socks5_proxy_user = "";
    g_sys.socks5_proxy_pass = "";
    https_publisher p;
    // Opens through the proxy while a stop comes `ms` later (before the open
    // when negative); how long the open took.
    auto open_stopped = [&p](int ms) {
        std::thread stopper;
        if (ms < 0)
            p.interrupt();
        else
            stopper = std::thread([&p, ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                p.interrupt();
            });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.open(2, "https://upload.example/live/s.m3u8"), -3);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (stopper.joinable()) stopper.join();
        return took;
    };
    EXPECT_LT(open_stopped(500), std::chrono::seconds(3));
    EXPECT_EQ(proxy.received(), std::string("\x05\x01\x00", 3));

    // The stop holds after close(): a thread that outlived it makes no
    // connection. One that came before the connection was made ends it all
    // the same; after resume() the next run connects and waits as usual.
    p.close();
    socks5_fake silent({{3, ""}});
    g_sys.socks5_proxy_port = static_cast<uint32_t>(silent.port());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.open(2, "https://upload.example/live/s.m3u8"), -3);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(silent.received(200), "");
    EXPECT_LT(open_stopped(-1), std::chrono::seconds(1));
    p.close();
    p.resume();
    EXPECT_GE(open_stopped(500), std::chrono::milliseconds(400));
    p.close();
    g_sys.socks5_proxy_enable = 0;
    g_sys.socks5_proxy_port = 0;
    g_sys.socks5_proxy_host = "";
}

} // namespace
