// SRT options applied to a real (unconnected) socket of the SRT library: what
// is set reads back, a refused option is counted and the next still tried,
// pass phrase length limits, and no secret in any log line.
#include "srt_set_opt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "srt_muxer.h"

#include <srt/srt.h>

namespace {

class SrtSetOpt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srt_sdk_init(true); }
    static void TearDownTestSuite() { srt_sdk_init(false); }
    void SetUp() override {
        socket_ = srt_create_socket();
        ASSERT_NE(socket_, SRT_INVALID_SOCK);
        capture_log("srt_set_opt");
    }
    void TearDown() override {
        set_log_sink(nullptr);
        srt_close(socket_);
    }
    int get_int(SRT_SOCKOPT option) {
        int v = -7;
        int len = sizeof(v);
        EXPECT_EQ(srt_getsockflag(socket_, option, &v, &len), 0) << option;
        return v;
    }
    static bool any_line_has(const std::string& text) {
        for (const std::string& l : captured_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int socket_ = SRT_INVALID_SOCK;
};

TEST_F(SrtSetOpt, EverySetOptionReachesTheSocket) {
    srt_options o;
    o.streamid = "#!::r=live/cam1";
    o.passphrase = "0123456789";
    o.pbkeylen = 32;
    o.latency = 250;
    o.maxbw = 1000000;
    o.rcvbuf = 2000000;
    o.sndbuf = 3000000;
    o.ipttl = 17;
    o.conntimeo = 1200;
    SrtOptionSetter setter;
    EXPECT_EQ(srt_set_opt(socket_, o, &setter), 0);
    EXPECT_EQ(setter.error_count(), 0);
    EXPECT_TRUE(captured_lines().empty());

    char id[600] = {};
    int id_len = sizeof(id);
    ASSERT_EQ(srt_getsockflag(socket_, SRTO_STREAMID, id, &id_len), 0);
    EXPECT_EQ(std::string(id, id_len), o.streamid);
    EXPECT_EQ(get_int(SRTO_PBKEYLEN), 32);
    EXPECT_EQ(get_int(SRTO_LATENCY), 250);
    int64_t maxbw = 0;
    int len = sizeof(maxbw);
    ASSERT_EQ(srt_getsockflag(socket_, SRTO_MAXBW, &maxbw, &len), 0);
    EXPECT_EQ(maxbw, 1000000);
    EXPECT_GT(get_int(SRTO_RCVBUF), 0);
    EXPECT_GT(get_int(SRTO_SNDBUF), 0);
    EXPECT_EQ(get_int(SRTO_IPTTL), 17);
    EXPECT_EQ(get_int(SRTO_CONNTIMEO), 1200);
}

TEST_F(SrtSetOpt, PassphraseLengthLimits) {
    struct phrase_case {
        size_t length;
        int result;
        const char* warning;
        const char* first_error;
    };
    const std::vector<phrase_case> cases = {
        {9, -1, "Warning: passphrase too short (9 chars), minimum is 10 characters",
         "Passphrase must be at least 10 characters"},
        {10, 0, nullptr, ""},
        {79, 0, nullptr, ""},
        {80, -1, "Warning: passphrase too long (80 chars), maximum is 79 characters",
         "Passphrase must be at most 79 characters"},
    };
    for (const auto& c : cases) {
        const int s = srt_create_socket();
        ASSERT_NE(s, SRT_INVALID_SOCK);
        clear_captured();
        srt_options o;
        o.passphrase = std::string(c.length, 'k');
        SrtOptionSetter setter;
        EXPECT_EQ(srt_set_opt(s, o, &setter), c.result) << c.length;
        EXPECT_EQ(setter.error_count(), c.result == 0 ? 0 : 1) << c.length;
        EXPECT_EQ(setter.first_error(), c.first_error) << c.length;
        // an applied pass phrase brings the default key length; a refused one
        // leaves the socket unencrypted (key length untouched: 0)
        int keylen = -7, len = sizeof(keylen);
        ASSERT_EQ(srt_getsockflag(s, SRTO_PBKEYLEN, &keylen, &len), 0);
        EXPECT_EQ(keylen, c.result == 0 ? 16 : 0) << c.length;
        if (c.warning) {
            EXPECT_EQ(count_captured(c.warning), 1u) << c.length;
            EXPECT_EQ(count_captured("Error: Failed to apply some SRT options. Error count: 1"), 1u);
            EXPECT_EQ(count_captured(std::string("First error: ") + c.first_error), 1u);
        } else {
            EXPECT_TRUE(captured_lines().empty()) << c.length;
        }
        EXPECT_FALSE(any_line_has("kkkkkkkkk")) << c.length;
        srt_close(s);
    }
}

TEST_F(SrtSetOpt, FailuresAreCountedAndTheFirstKept) {
    srt_options o;
    o.passphrase = "a secret phrase";
    o.pbkeylen = 20; // not a key length the library takes
    o.latency = 120;
    o.ipttl = 0; // outside 1..255
    o.conntimeo = 900;
    SrtOptionSetter setter;
    EXPECT_EQ(srt_set_opt(socket_, o, &setter), -1);
    EXPECT_EQ(setter.error_count(), 2);
    EXPECT_EQ(setter.first_error().rfind("Failed to set int option 27 with value 20: ", 0), 0u) << setter.first_error();
    EXPECT_EQ(count_captured("Warning: Failed to set SRTO_PBKEYLEN: 20"), 1u);
    EXPECT_EQ(count_captured("Warning: Failed to set SRTO_IPTTL: 0"), 1u);
    EXPECT_EQ(count_captured("Error: Failed to apply some SRT options. Error count: 2"), 1u);
    EXPECT_EQ(count_captured("First error: Failed to set int option 27 with value 20: "), 1u);
    // the options after a failure were still applied
    EXPECT_EQ(get_int(SRTO_LATENCY), 120);
    EXPECT_EQ(get_int(SRTO_CONNTIMEO), 900);
    EXPECT_FALSE(any_line_has("a secret phrase"));
}

TEST_F(SrtSetOpt, RefusedStreamIdIsNeverLoggedAndBadSocketRefused) {
    srt_options o;
    o.streamid = std::string(513, 'z'); // beyond the library's 512 bytes
    SrtOptionSetter setter;
    EXPECT_EQ(srt_set_opt(socket_, o, &setter), -1);
    EXPECT_EQ(setter.first_error().rfind("Failed to set string option 46: ", 0), 0u) << setter.first_error();
    EXPECT_EQ(count_captured("Warning: Failed to set SRTO_STREAMID"), 1u);
    EXPECT_FALSE(any_line_has("zzzz"));
    EXPECT_EQ(setter.first_error().find("zzzz"), std::string::npos);

    clear_captured();
    EXPECT_EQ(srt_set_opt(-1, srt_options()), -1);
    EXPECT_EQ(count_captured("Error: Invalid SRT socket"), 1u);
    // nothing set: nothing to fail
    EXPECT_EQ(srt_set_opt(socket_, srt_options()), 0);
}

} // namespace
