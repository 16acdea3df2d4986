// SRT URLs taken apart: acceptance, address forms, the number rule, the
// query pieces and what the log shows.
#include "srt_url_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "redact.h"

namespace {

bool is_reset(const srt_options& o) {
    return o.mode == "caller" && o.host.empty() && o.port == -1 && o.streamid.empty() && o.passphrase.empty() &&
           o.pbkeylen == -1 && o.latency == -1 && o.maxbw == -1 && o.rcvbuf == -1 && o.sndbuf == -1 &&
           o.ipttl == -1 && o.conntimeo == -1;
}

TEST(SrtUrlParser, RefusedUrlsLeaveTheResetRecord) {
    for (const char* url : {"", "srt://", "SRT://host:9000", "srt:/host:9000", "udp://host:9000", " srt://h:1"}) {
        srt_options o;
        o.host = "stale";
        o.latency = 200;
        o.mode = "listener";
        EXPECT_EQ(parse_srt_url(url, o), -1) << url;
        EXPECT_TRUE(is_reset(o)) << url;
    }
}

TEST(SrtUrlParser, AddressForms) {
    struct address_case {
        const char* url;
        const char* host;
        int port;
        const char* mode;
    };
    const std::vector<address_case> cases = {
        {"srt://10.0.0.5:9000", "10.0.0.5", 9000, "caller"},
        {"srt://example.net", "example.net", -1, "caller"},  // no colon: no port
        {"srt://:9001?mode=listener", "", 9001, "listener"},
        {"srt://0.0.0.0:9002?mode=listener", "", 9002, "listener"},
        {"srt://named.host:9003?mode=listener", "", 9003, "listener"},  // a listener binds everything
        {"srt://[2001:db8::1]:9004", "2001:db8::1", 9004, "caller"},
        {"srt://2001:db8::1:9005", "2001:db8::1", 9005, "caller"},  // split at the last colon
        {"srt://h:0", "h", -1, "caller"},
        {"srt://h:65535", "h", 65535, "caller"},
        {"srt://h:65536", "h", -1, "caller"},
        {"srt://h:90ab", "h", -1, "caller"},
        {"srt://h:", "h", -1, "caller"},
        {"srt://h:-5", "h", -1, "caller"},
        {"srt://h:99999999999999999999", "h", -1, "caller"},
        {"srt://?streamid=x", "", -1, "caller"},  // empty address part
        {"srt://[]:7", "", 7, "caller"},
        {"srt://h:9000?mode=", "h", 9000, "caller"},  // an empty mode keeps the caller
        {"srt://h:9000?mode=rendezvous", "h", 9000, "rendezvous"},
    };
    for (const auto& c : cases) {
        srt_options o;
        ASSERT_EQ(parse_srt_url(c.url, o), 0) << c.url;
        EXPECT_EQ(o.host, c.host) << c.url;
        EXPECT_EQ(o.port, c.port) << c.url;
        EXPECT_EQ(o.mode, c.mode) << c.url;
    }
}

TEST(SrtUrlParser, ParametersAndTheirLimits) {
    srt_options o;
    ASSERT_EQ(parse_srt_url("srt://h:1?latency=19&pbkeylen=24&maxbw=3000000000&rcvbuf= 1316000 &sndbuf=\t2000\r\n"
                            "&ipttl=64&conntimeo=3000&unknown=1&&=novalue",
                            o),
              0);
    EXPECT_EQ(o.latency, -1);  // below 20
    EXPECT_EQ(o.pbkeylen, 24);
    EXPECT_EQ(o.maxbw, -1);  // beyond 32 bits
    EXPECT_EQ(o.rcvbuf, 1316000);
    EXPECT_EQ(o.sndbuf, 2000);
    EXPECT_EQ(o.ipttl, 64);
    EXPECT_EQ(o.conntimeo, 3000);

    struct number_case {
        const char* query;
        int latency, pbkeylen;
        long long maxbw;
    };
    const std::vector<number_case> cases = {
        {"latency=20&pbkeylen=16&maxbw=2147483647", 20, 16, 2147483647LL},
        {"latency=8000&pbkeylen=32&maxbw=-2147483648", 8000, 32, -2147483648LL},
        {"latency=8001&pbkeylen=20&maxbw=2147483648", -1, -1, -1},
        {"latency=120ms&pbkeylen=&maxbw=1e6", -1, -1, -1},
        {"latency=200&latency=300", 300, -1, -1},  // a later piece overrides
    };
    for (const auto& c : cases) {
        srt_options n;
        ASSERT_EQ(parse_srt_url(std::string("srt://h:1?") + c.query, n), 0) << c.query;
        EXPECT_EQ(n.latency, c.latency) << c.query;
        EXPECT_EQ(n.pbkeylen, c.pbkeylen) << c.query;
        EXPECT_EQ(n.maxbw, c.maxbw) << c.query;
    }
}

TEST(SrtUrlParser, TextParameters) {
    srt_options o;
    ASSERT_EQ(parse_srt_url("srt://h:1?streamid=first&&streamid&mode=&passphrase= secret phrase ", o), 0);
    EXPECT_EQ(o.streamid, "");  // a key without "=" sets the empty value
    EXPECT_EQ(o.mode, "caller");
    EXPECT_EQ(o.passphrase, "secret phrase");
    ASSERT_EQ(parse_srt_url("srt://h:1?streamid=#!::r=live/1,m=publish&Mode=listener", o), 0);
    EXPECT_EQ(o.streamid, "#!::r=live/1,m=publish");
    EXPECT_EQ(o.mode, "caller");  // keys are case-sensitive
    EXPECT_EQ(o.host, "h");
}

TEST(SrtUrlParser, LogShowsNoQueryAndNoPassphrase) {
    srt_options o;
    const char* url = "srt://user:pw@h:9000?passphrase=verysecret123&streamid=cam";
    ASSERT_EQ(parse_srt_url(url, o), 0);
    capture_log("srt_url_parser");
    print_srt_options(url, o);
    const std::vector<std::string> lines = captured_lines();
    ASSERT_EQ(lines.size(), 11u);
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("verysecret123"), std::string::npos) << l;
        EXPECT_EQ(l.find("pw"), std::string::npos) << l;
    }
    EXPECT_NE(lines[0].find("url: \""), std::string::npos);
    EXPECT_EQ(lines[0].find('?'), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("  port: 9000"), std::string::npos) << lines[2];
    // the stream id may be a publishing key: the line only says one is set
    EXPECT_NE(lines[3].find("  streamid: \"" + redact_secret("cam") + "\""), std::string::npos) << lines[3];
    EXPECT_EQ(lines[3].find("cam"), std::string::npos) << lines[3];
    EXPECT_NE(lines[6].find("  maxbw: -1"), std::string::npos) << lines[6];
}

}  // namespace
