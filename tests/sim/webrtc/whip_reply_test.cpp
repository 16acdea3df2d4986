// The WHIP endpoint's reply, checked without sockets.
#include "webrtc/whip_reply.h"

#include <gtest/gtest.h>

#include "webrtc/webrtc_api.h"

TEST(WhipReply, ResolvesTheResourceLocation) {
    // An empty resource means refused. A relative location replaces the last path segment and
    // drops the query: /live/whip?x=1 with resource/7 gives /live/resource/7. One starting with a
    // slash replaces the whole path, and one starting with two slashes keeps just the scheme.
    struct row {
        const char* endpoint;
        const char* location;
        const char* resource;
    } rows[] = {
        {"http://h:8080/live/whip?x=1", "resource/7", "http://h:8080/live/resource/7"},
        {"http://h:8080/live/whip", "/res/7", "http://h:8080/res/7"},
        {"https://h/whip", "//other:9/r", "https://other:9/r"},
        {"http://h", "r", "http://h/r"},
        {"http://h/w", "HTTPS://x/y", "HTTPS://x/y"},
        {"http://h/w", "ftp://x/y", ""},
        {"http://h/w", "a b", ""},
        {"http://h/w", "a\r\nX: y", ""},
        {"http://h/w", "", ""},
        {"rtmp://h/w", "r", ""},
    };
    for (const row& r : rows) EXPECT_EQ(resolve_whip_location(r.endpoint, r.location), r.resource) << r.location;
}

TEST(WhipReply, AcceptsOnlyACreatedSessionWithAnAnswer) {
    const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    // The charset parameter after the media type must not lead to a refusal.
    whip_reply ok{201, "/res/1", "application/sdp; charset=utf-8", sdp};
    whip_session_info info;
    std::string error;
    ASSERT_EQ(check_whip_reply("http://127.0.0.1:9/whip", ok, info, error), 0) << error;
    EXPECT_EQ(info.resource_url, "http://127.0.0.1:9/res/1");
    EXPECT_EQ(info.answer, sdp);

    // Each row spoils one field of the good reply above. Status, media type and location give the
    // HTTP error, the body gives the SDP error. The body with just v=0 starts like SDP but has no
    // media line.
    struct row {
        whip_reply reply;
        int code;
    } rows[] = {
        {{401, "/res/1", "application/sdp", sdp}, WEBRTC_ERR_HTTP},
        {{200, "/res/1", "application/sdp", sdp}, WEBRTC_ERR_HTTP},
        {{201, "/res/1", "text/html", sdp}, WEBRTC_ERR_HTTP},
        {{201, "", "application/sdp", sdp}, WEBRTC_ERR_HTTP},
        {{201, "/res/1", "application/sdp", "<html>"}, WEBRTC_ERR_SDP},
        {{201, "/res/1", "application/sdp", "v=0\r\n"}, WEBRTC_ERR_SDP},
        {{201, "/res/1", "application/sdp", sdp + std::string(k_whip_answer_max, 'a')}, WEBRTC_ERR_SDP},
    };
    for (const row& r : rows) {
        // Cleared so that a message left by the row before cannot satisfy the check for a
        // non-empty error.
        error.clear();
        EXPECT_EQ(check_whip_reply("http://127.0.0.1:9/whip", r.reply, info, error), r.code) << r.reply.status;
        EXPECT_FALSE(error.empty());
    }
    // The host has to be found behind user data and inside IPv6 brackets, and a name that merely
    // begins with 127 does not count as loopback.
    EXPECT_TRUE(url_host_is_loopback("http://127.0.0.1:8080/w"));
    EXPECT_TRUE(url_host_is_loopback("ws://user:pw@localhost/x"));
    EXPECT_TRUE(url_host_is_loopback("http://[::1]:80/"));
    EXPECT_FALSE(url_host_is_loopback("http://127.example.com/w"));
    EXPECT_FALSE(url_host_is_loopback("http://10.0.0.1/w"));
}
