/*
 * Checks the text lines that describe injected events, first one line at a time and then as a
 * block. A line is either turned into a kind with a user and two numbers or refused with a reason.
 * In a block, a refused line adds a numbered error and the lines after it are still read.
 */
#include "liteav/trtc_inject.h"

#include <gtest/gtest.h>

TEST(trtc_inject, lines_are_parsed_strictly) {
    struct row {
        const char* line;
        bool ok;
        trtc_inject::kind_type kind;
        const char* user;
        // Numbers fill a first and then b, and one the line does not carry stays 0: "connection 2
        // 3" gives 2 and 3, "quality me 6" gives 6 and 0. The table holds both sides of two
        // limits: remote_video takes 3 but not 4, quality 6 but not 7.
        int a, b;
    } rows[] = {
        {"error -1308", true, trtc_inject::error, "", -1308, 0},
        {"remote_enter viewer-1", true, trtc_inject::remote_enter, "viewer-1", 0, 0},
        {"remote_exit v 2", true, trtc_inject::remote_exit, "v", 2, 0},
        {"remote_video v 3", true, trtc_inject::remote_video, "v", 3, 0},
        {"connection 2 3", true, trtc_inject::connection, "", 2, 3},
        {"quality me 6", true, trtc_inject::quality, "me", 6, 0},
        {"bitrate 2 800000", true, trtc_inject::bitrate, "", 2, 800000},
        {"error", false, trtc_inject::error, "", 0, 0},
        {"error 1 2", false, trtc_inject::error, "", 0, 0},
        {"error  5", false, trtc_inject::error, "", 0, 0},
        {"error 5 ", false, trtc_inject::error, "", 0, 0},
        {"error 0x10", false, trtc_inject::error, "", 0, 0},
        {"error 99999999999", false, trtc_inject::error, "", 0, 0},
        {"error -", false, trtc_inject::error, "", 0, 0},
        {"remote_video v 4", false, trtc_inject::error, "", 0, 0},
        {"quality me 7", false, trtc_inject::error, "", 0, 0},
        {"remote_enter vi\x01" "ewer", false, trtc_inject::error, "", 0, 0},
        {"remote_enter", false, trtc_inject::error, "", 0, 0},
        {"Error 1", false, trtc_inject::error, "", 0, 0},
        {"", false, trtc_inject::error, "", 0, 0},
    };
    for (const row& r : rows) {
        trtc_inject e;
        std::string why;
        EXPECT_EQ(parse_trtc_inject_line(r.line, e, why), r.ok) << r.line;
        if (!r.ok) {
            EXPECT_FALSE(why.empty()) << r.line;
            // The kind in a refused row is a filler and is not compared.
            continue;
        }
        EXPECT_EQ(e.kind, r.kind) << r.line;
        EXPECT_EQ(e.user, r.user) << r.line;
        EXPECT_EQ(e.a, r.a) << r.line;
        EXPECT_EQ(e.b, r.b) << r.line;
    }
    // A user name of 65 characters is too long.
    std::string long_user = "remote_enter " + std::string(65, 'u');
    trtc_inject e;
    std::string why;
    EXPECT_FALSE(parse_trtc_inject_line(long_user, e, why));
}

TEST(trtc_inject, bad_lines_are_reported_and_skipped) {
    std::vector<std::string> errors;
    auto lines = parse_trtc_inject("error 1\r\n\nnope\nconnection 1 2\nerror x", errors);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, trtc_inject::error);
    EXPECT_EQ(lines[1].kind, trtc_inject::connection);
    EXPECT_EQ(errors, (std::vector<std::string>{"line 3: unknown word", "line 5: bad number"}));
}
