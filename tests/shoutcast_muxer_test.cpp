// SHOUTcast source push: URI forms, the protocol lines, and the control
// thread against a scripted server on loopback (the exact bytes it receives,
// a refused login, a stop while the server says nothing). The real program
// against a recording server: tests/system/hls_publish_test.cpp.
#include "shoutcast_muxer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "log_capture.h"
#include "loopback_listener.h"
#include "sandbox_net.h"
#include "socks5_fake.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One URI and what parsing it must yield. Refused rows may leave out the fields after ok, because
// the loop stops before it would read their null pointers.
struct parse_case {
    const char* url;
    bool ok;
    const char* auth;
    const char* host;
    int port;
    shoutcast_params params;
};

// The rows fix the lenient parts of the parser. A port that is missing, not a number or too large
// becomes 8000, while " +8005x" reads as 8005. Of a repeated parameter the last value wins, a bare
// name gets an empty value and a nameless one is dropped. Percent codes are decoded before the
// check for control characters, so "%0A" is refused like a real line break.
TEST(ShoutcastUrl, Forms) {
    const std::vector<parse_case> cases = {
        {"shoutcast://secret@radio.example:8000/?sid=2&icy-name=My%20Station",
         true,
         "secret",
         "radio.example",
         8000,
         {{"icy-name", "My Station"}, {"sid", "2"}}},
        {"x://radio.example:9000", true, "", "radio.example", 9000, {}},
        {"x://p%40ss%3Aw+d@10.0.0.5?icy-genre=Jazz+Funk",
         true,
         "p@ss:w d",
         "10.0.0.5",
         8000,
         {{"icy-genre", "Jazz Funk"}}},
        {"x://h:8000/mount/path", true, "", "h", 8000, {}},
        // An "@" or "/" in a parameter belongs to it.
        {"x://h?icy-url=http://example.com/&icy-irc=@me",
         true,
         "",
         "h",
         8000,
         {{"icy-url", "http://example.com/"}, {"icy-irc", "@me"}}},
        {"x://h:abc/", true, "", "h", 8000, {}},
        {"x://h: +8005x/", true, "", "h", 8005, {}},
        {"x://h:99999999999/", true, "", "h", 8000, {}},
        {"x://h?a=1&a=2&bare&&=v", true, "", "h", 8000, {{"a", "2"}, {"bare", ""}}},
        {"radio.example:8000", false, "", "", 8000, {}},
        {"x://:8000/", false, "", "", 8000, {}},
        {"x://@/", false, "", "", 8000, {}},
        {"", false, "", "", 8000, {}},
        // Decoded texts that would reach the protocol lines with a line break.
        {"x://h?icy-name=A%0D%0Aicy-br:1", false},
        {"x://h?icy%20name=A", false},
        {"x://h?icy:name=A", false},
        {"x://pw%0A@h/", false},
        {"x://h?icy-name=%7f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The outputs start with stale values, so an accepted URI has to overwrite all four, even
        // with an empty password or an empty parameter list. After a refusal their contents are
        // not checked.
        std::string auth = "old", host = "old";
        int port = 0;
        shoutcast_params params{{"old", "1"}};
        EXPECT_EQ(shoutcast_muxer::parse_url(c.url, auth, host, port, params), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(auth, c.auth);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(params, c.params);
    }
}

// The value of sid is logged as it is, the value of the parameter "a" only as "***". The password
// is searched for after the second parse, so that count covers the messages of both calls.
TEST(ShoutcastUrl, PasswordNeverLogged) {
    capture_log();
    std::string auth, host;
    int port;
    shoutcast_params params;
    ASSERT_TRUE(shoutcast_muxer::parse_url("x://pw-7731@h:8000/?sid=1&a=tok-7732", auth, host, port, params));
    EXPECT_EQ(count_captured("shoutcast url parse: host=h, port=8000, auth=***"), 1u);
    EXPECT_EQ(count_captured("shoutcast url parse: sid=1"), 1u);
    EXPECT_EQ(count_captured("shoutcast url parse: a=***"), 1u);
    EXPECT_EQ(count_captured("tok-7732"), 0u);
    ASSERT_TRUE(shoutcast_muxer::parse_url("x://h:8000/", auth, host, port, params));
    EXPECT_EQ(count_captured("pw-7731"), 0u);
    set_log_sink(nullptr);
}

// The sid goes into the password line and is left out of the announcement. Bit rates are divided
// by 1000 and cut, not rounded, with 1 as the least: 191499 gives 191, and both 400 and 0 give 1.
TEST(ShoutcastLines, PasswordAndAnnouncement) {
    EXPECT_EQ(shoutcast_password_line("secret", {{"sid", "2"}}), "secret:#2\r\n");
    EXPECT_EQ(shoutcast_password_line("", {}), "\r\n");
    EXPECT_EQ(shoutcast_announcement({{"sid", "2"}, {"icy-name", "My Station"}, {"icy-genre", "Jazz"}}, 128000),
              "icy-genre:Jazz\r\nicy-name:My Station\r\nicy-br:128\r\nContent-Type:audio/mpeg\r\n\r\n");
    EXPECT_EQ(shoutcast_announcement({}, 400), "icy-br:1\r\nContent-Type:audio/mpeg\r\n\r\n");
    EXPECT_EQ(shoutcast_announcement({}, 0), "icy-br:1\r\nContent-Type:audio/mpeg\r\n\r\n");
    EXPECT_EQ(shoutcast_announcement({}, 191499), "icy-br:191\r\nContent-Type:audio/mpeg\r\n\r\n");
}

class shoutcast_session : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        capture_log();
        // The announced rate comes from this global setting, so 128000 here is what the session
        // test later expects as "icy-br:128".
        g_group[0].aenc_bitrate = 128000;
    }
    void TearDown() override { set_log_sink(nullptr); }
    // The URI whose source port (port + 1) is the fake's.
    static std::string uri(int source_port, const std::string& rest) {
        return "shoutcast://secret@127.0.0.1:" + std::to_string(source_port - 1) + rest;
    }
};

// Login, announcement and audio, byte for byte; nothing queued before.
TEST_F(shoutcast_session, SendsPasswordAnnouncementAndFrames) {
    // The number is how many bytes the fake waits for before it replies: "secret:#2" and its line
    // end are 11 bytes. The refused login below sends just a line end, hence 2 there.
    socks5_fake server({{11, "OK2\r\nicy-caps:11\r\n\r\n"}});
    shoutcast_muxer m;
    const unsigned char early[] = {0xff, 0xfb};
    // Refused because nothing is open yet. These two bytes must not turn up in the stream compared
    // at the end.
    EXPECT_EQ(m.write(early, 2), -1);
    ASSERT_EQ(m.open(1, uri(server.port(), "/?sid=2&icy-name=My%20Station")), 0);
    EXPECT_EQ(m.open(1, "x://other"), 0); // open already: nothing changes
    // Status 0 means logged in with no audio sent yet. It turns to 1 once frames flow and is -1
    // without a login.
    ASSERT_TRUE(wait_until([&] { return m.get_status() == 0; }, 5000));
    std::string frames;
    // Every frame is filled with a letter of its own, so a lost, doubled or reordered frame shows
    // in the byte comparison.
    for (int i = 0; i < 20; ++i) {
        std::string f(417, static_cast<char>('a' + i));
        frames += f;
        EXPECT_EQ(m.write(reinterpret_cast<const unsigned char*>(f.data()), f.size()), 0);
    }
    ASSERT_TRUE(wait_until([&] { return m.get_status() == 1; }, 5000));
    // Status 1 does not prove that all twenty frames have left, so the control thread gets time to
    // send the rest before close.
    usleep(200000);
    m.close();
    EXPECT_EQ(m.get_status(), -1);
    EXPECT_EQ(server.received(),
              "secret:#2\r\nicy-name:My Station\r\nicy-br:128\r\nContent-Type:audio/mpeg\r\n\r\n" + frames);
    EXPECT_EQ(count_captured("shoutcast open(1): shoutcast://***@127.0.0.1:"), 1u);
    EXPECT_EQ(count_captured("shoutcast connected(1): shoutcast://***@127.0.0.1:"), 1u);
    EXPECT_EQ(count_captured("shoutcast close 1"), 1u);
    EXPECT_EQ(count_captured("secret"), 0u);
    EXPECT_EQ(m.write(early, 2), -1);
}

// A reply without "OK" ends the connection.
TEST_F(shoutcast_session, RefusedLoginCloses) {
    socks5_fake server({{2, "invalid password\r\n"}});
    shoutcast_muxer m;
    auto t0 = clock_type::now();
    ASSERT_EQ(m.open(0, "x://127.0.0.1:" + std::to_string(server.port() - 1)), 0);
    EXPECT_EQ(server.received(), "\r\n"); // no password: the line alone; then closed by the client
    // The refusal is handled on the control thread, so the test waits for its message before it
    // reads the status.
    ASSERT_TRUE(wait_until([] { return count_captured("recv auth response failed") > 0; }, 3000));
    EXPECT_EQ(m.get_status(), -1);
    m.close();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count(), 5000);
}

// Unparsable URI: never connects, one message a second.
TEST_F(shoutcast_session, BadUriRetriesEverySecond) {
    shoutcast_muxer m;
    // An empty URI is refused by open itself. One that is merely malformed is accepted with 0
    // below and fails later, on the control thread.
    EXPECT_EQ(m.open(2, ""), -1);
    EXPECT_EQ(count_captured("url is empty"), 1u);
    m.close();
    ASSERT_EQ(m.open(2, "no-scheme:8000"), 0);
    // Attempts fall at about 0 and 1 second, and the third would come at 2 seconds, so 1.5 seconds
    // gives exactly two messages.
    usleep(1500000);
    m.close();
    EXPECT_EQ(count_captured("parse url failed: no-scheme:8000"), 2u);
}

// A server that accepts and never answers the password: close ends the
// wait at once.
TEST_F(shoutcast_session, CloseEndsAWaitingLogin) {
    loopback_listener silent;
    shoutcast_muxer m;
    ASSERT_EQ(m.open(3, uri(silent.port, "/")), 0);
    // Gives the control thread time to connect and send its password, so that close meets it
    // waiting for the reply. A connection without a login still counts as status -1.
    usleep(300000);
    EXPECT_EQ(m.get_status(), -1);
    auto t0 = clock_type::now();
    m.close();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count(), 1000);
}

} // namespace
