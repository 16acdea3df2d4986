// The signalling protocol's message parser and writer.
#include "webrtc/signaling_message.h"

#include <gtest/gtest.h>

TEST(SignalingMessage, ReadsKnownMembersAndSkipsOthers) {
    const std::string text = R"( {"type":"offer", "viewer_id":"v\u00e9\ud83d\ude00", "sdp":"v=0\r\nm=video 9\r\n",
        "extra":{"nested":[1,2.5e3,true,null,{"x":"y"}]}, "sdp_mline_index":3, "code":-17, "reason":"bye\"now"} )";
    signaling_message m;
    std::string error;
    ASSERT_TRUE(parse_signaling_message(text.data(), text.size(), m, error)) << error;
    EXPECT_EQ(m.type, "offer");
    EXPECT_EQ(m.viewer_id, "v\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(m.sdp, "v=0\r\nm=video 9\r\n");
    EXPECT_EQ(m.sdp_mline_index, 3);
    EXPECT_EQ(m.code, -17);
    // The member is called reason in the text but is stored in the field message.
    EXPECT_EQ(m.message, "bye\"now");

    // Control characters other than tab, CR and LF are left out.
    std::string written = json_object_writer().add("type", "answer").add("sdp", "a\"b\\c\n\x01").add("n", 5).str();
    EXPECT_EQ(written, "{\"type\":\"answer\",\"sdp\":\"a\\\"b\\\\c\\n\",\"n\":5}");
    // Reads the writer's own output back into the m used before: the unknown member n is skipped
    // and sdp returns without the dropped 0x01 byte.
    ASSERT_TRUE(parse_signaling_message(written.data(), written.size(), m, error)) << error;
    EXPECT_EQ(m.sdp, "a\"b\\c\n");
}

TEST(SignalingMessage, RefusesMalformedText) {
    // Skipped members are still checked: the unknown e is refused for its depth alone. As a code,
    // 1.5 is refused for its fraction and 99999999999 because it exceeds a 32-bit integer.
    const std::string bad[] = {
        "",
        "[]",
        "{}",                              // no type
        "{\"type\":\"\"}",                 // empty type
        "{\"type\":1}",                    // type of the wrong kind
        "{\"type\":\"x\",\"code\":\"1\"}", // number of the wrong kind
        "{\"type\":\"x\",\"code\":1.5}",
        "{\"type\":\"x\",\"code\":99999999999}",
        "{\"type\":\"x\"} trailing",
        "{\"type\":\"x\",}",
        "{\"type\":\"a\nb\"}",    // raw control character
        "{\"type\":\"\\ud800\"}", // lone surrogate
        "{\"type\":\"\\q\"}",
        "{\"type\":\"x\",\"e\":[[[[[[[[[[[[1]]]]]]]]]]]]}", // nested too deep
        "{\"type\":\"x\"",
    };
    for (const std::string& text : bad) {
        signaling_message m;
        std::string error;
        EXPECT_FALSE(parse_signaling_message(text.data(), text.size(), m, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // Well-formed apart from its length, which is 21 bytes over the limit because of the JSON
    // around the filler, so no other rule can refuse it.
    std::string huge = "{\"type\":\"x\",\"sdp\":\"" + std::string(k_signaling_message_max, 'a') + "\"}";
    signaling_message m;
    std::string error;
    EXPECT_FALSE(parse_signaling_message(huge.data(), huge.size(), m, error));
    EXPECT_EQ(error, "message too long");
}
