/*
 * Checks how secrets are masked in URLs and settings, in one form with a fixed `***` and one for
 * pages with a mask chosen by the caller. `redact_url` hides user information, stream keys and the
 * query as whole blocks, while `mask_url` in page view keeps names and known harmless values
 * readable. `is_secret_key` classifies setting names, and `redact_setting` gives masked or
 * readable values depending on the name and the value.
 */
#include "redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, Urls) {
    // For RTMP, whatever follows the application is replaced by one mask, so `inst/KEY` and
    // trailing slashes vanish into it. A query is masked from its `?` to the end, including any
    // fragment. User information runs to the last `@` before the path, which is why a password
    // containing `@` is fully covered.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtmp://user:pw@host:1935/live/x", "rtmp://***@host:1935/live/***"},
        {"rtmps://live.example:443/app/sk-123?auth=1", "rtmps://live.example:443/app/***?***"},
        {"RTMP://host/app", "RTMP://host/app"}, // no key after the application
        {"rtmp://host/app/", "rtmp://host/app/"},
        {"srt://host:9000?streamid=a&passphrase=secret", "srt://host:9000?***"},
        {"https://u:p@w@host/path?token=1#frag", "https://***@host/path?***"},
        {"http://host/path/a@b", "http://host/path/a@b"}, // '@' in the path is not user information
        {"user:pw@host/share", "***@host/share"},
        {"rtsp://host:554/stream", "rtsp://host:554/stream"},
        {"", ""},
        {"rtmp://h/live/KEY/", "rtmp://h/live/***"}, // a key followed by "/"
        {"rtmp://h/app/inst/KEY", "rtmp://h/app/***"},
        {"rtmp://h/live/KEY//", "rtmp://h/live/***"},
        {"https://up:PASS@h:8443/live/?a=TOKEN", "https://***@h:8443/live/?***"},
        {"srt://h:9000?streamid=#!::r=live,m=publish,t=TOKEN", "srt://h:9000?***"},
    };
    for (auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

// What a page shows of a publish URL: the parts that cannot carry a secret
// stay readable, everything else is masked, whatever the secret is called.
TEST(Redact, PageForm) {
    // In page form a user name survives when a password follows it, but a lone `tok@` is masked
    // because it may itself be the secret. Parameter names stay, and values such as `mode`,
    // `latency`, `pbkeylen` and `sid` remain readable. The `#` inside an SRT `streamid` belongs to
    // the value and must not end the masking early.
    const std::string M = "########";
    struct {
        std::string in, out;
    } cases[] = {
        {"rtmp://u:p@h/app/key", "rtmp://u:" + M + "@h/app/" + M},
        {"rtmp://h/live/KEY/", "rtmp://h/live/" + M},
        {"rtmp://h/app/inst/key?x=1&token=t", "rtmp://h/app/" + M + "?x=" + M + "&token=" + M},
        {"rtmp://h/app", "rtmp://h/app"},
        {"rtmp://h/app/", "rtmp://h/app/"},
        {"https://h/up?a=TOKEN", "https://h/up?a=" + M},              // a short name is no safer
        {"https://h/up?TOKEN&file=", "https://h/up?" + M + "&file="}, // a bare item, an empty value
        {"https://up:PASS@h/live/?k=1", "https://up:" + M + "@h/live/?k=" + M},
        {"http://tok@h:1/w#frag", "http://" + M + "@h:1/w#frag"},
        {"srt://h:9000?mode=caller&streamid=#!::r=live,m=publish,t=TOKEN&latency=200",
         "srt://h:9000?mode=caller&streamid=" + M + "&latency=200"},
        {"srt://h:9000?passphrase=abcdefghij&pbkeylen=16&LATENCY=120",
         "srt://h:9000?passphrase=" + M + "&pbkeylen=16&LATENCY=120"},
        {"shoutcast://pw@h:8000/?sid=2&a=b", "shoutcast://" + M + "@h:8000/?sid=2&a=" + M},
        {"user:pw@host/share", "user:pw@host/share"}, // no "://": no URL
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(mask_url(c.in, M, url_view::page), c.out) << c.in;
    // The lookup ignores case and needs the full name: `pbkey` is rejected although `pbkeylen` is
    // shown as plain.
    EXPECT_TRUE(is_plain_url_parameter("Latency"));
    for (const char* name : {"a", "t", "streamid", "key", "pbkey", "token"}) EXPECT_FALSE(is_plain_url_parameter(name));
}

TEST(Redact, SecretsAndSettings) {
    EXPECT_EQ(redact_secret("hunter2"), "***");
    EXPECT_EQ(redact_secret(""), "");
    // A plain substring search would be wrong here: `monkey` and `keyframe_interval` contain
    // "key", `passthrough` contains "pass" and `signal` contains "sig", yet none of them is
    // secret. `appkey` still has to match without an underscore before "key".
    struct {
        const char* key;
        bool secret;
    } keys[] = {{"html_password", true}, {"g4_password", true}, {"ap0_psk", true},       {"frp_token", true},
                {"srt_passphrase", true}, {"https_key_pass", true}, {"stream_key", true}, {"wifi_hostap_psk", true},
                {"g0_gb28181_user_pwd", true}, {"trtc_publish_user_sig", true}, {"alirtc_publish_appkey", true},
                {"html_username", false}, {"keyframe_interval", false}, {"monkey", false}, {"passthrough", false},
                {"signal", false}, {"ip0", false}};
    for (auto& k : keys) EXPECT_EQ(is_secret_key(k.key), k.secret) << k.key;
    EXPECT_EQ(redact_setting("html_password", "admin"), "***");
    // The name does not mark the whole value as secret, so the URL rules apply and the host and
    // application stay readable.
    EXPECT_EQ(redact_setting("rtmp_url", "rtmp://a:b@h/app/key?k=1"), "rtmp://***@h/app/***?***");
    EXPECT_EQ(redact_setting("ip0", "192.168.1.168"), "192.168.1.168");
}

} // namespace
