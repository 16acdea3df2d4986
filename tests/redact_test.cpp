#include "redact.h"

#include <gtest/gtest.h>

namespace {

TEST(Redact, Urls) {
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
    };
    for (auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(Redact, SecretsAndSettings) {
    EXPECT_EQ(redact_secret("hunter2"), "***");
    EXPECT_EQ(redact_secret(""), "");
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
    EXPECT_EQ(redact_setting("rtmp_url", "rtmp://a:b@h/app/key?k=1"), "rtmp://***@h/app/***?***");
    EXPECT_EQ(redact_setting("ip0", "192.168.1.168"), "192.168.1.168");
}

} // namespace
