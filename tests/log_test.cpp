/*
 * Checks the logger's line format, level filter, length limit and handling of control characters.
 * The fixture installs a sink that copies what it receives into a global list, which the tests
 * then read back. Sink and level are process-wide, so they are set before and restored after each
 * test.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct captured {
    int level;
    std::string component;
    std::string line;
};
std::vector<captured> g_lines;

// Null is stored as an empty string, so tests cannot tell a null component from an empty one.
void recorder(int level, const char* component, const char* line) {
    g_lines.push_back({level, component ? component : "", line});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        set_log_sink(recorder);
        set_log_level(LOG_INFO);
    }
    void TearDown() override {
        set_log_sink(nullptr);
        set_log_level(LOG_INFO);
    }
};

TEST_F(LogTest, ComponentFromPath) {
    // Both slash kinds separate directories, and only the last extension goes: src/a.b.c gives
    // a.b. A name that is all extension, like .hidden, gives nothing.
    struct {
        const char* path;
        const char* component;
    } cases[] = {
        {"..//src/box.cpp", "box"},
        {"..//src/platform/ssxxx/ssxxx_venc.cpp", "ssxxx_venc"},
        {"C:\\src\\x.cpp", "x"},
        {"src/a.b.c", "a.b"},
        {"src/", ""},
        {"status", "status"},
        {"", ""},
        {"dir/.hidden", ""},
    };
    for (auto& c : cases) EXPECT_EQ(log_component(c.path), c.component) << c.path;
    // A 70 character name is cut to 63.
    std::string longname(70, 'n');
    EXPECT_EQ(log_component(("src/" + longname + ".cpp").c_str()), std::string(63, 'n'));
}

TEST_F(LogTest, LevelsFilterAndTags) {
    log_debug_c("src/a.cpp", "hidden");
    log_info_c("src/a.cpp", "shown %d", 1);
    log_error_c("src/a.cpp", "bad");
    // The debug line is dropped at info level, leaving two of three.
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].line.find("[info ] a: shown 1"), std::string::npos);
    EXPECT_NE(g_lines[1].line.find("[error] a: bad"), std::string::npos);
    set_log_level(LOG_DEBUG);
    log_debug_c("src/a.cpp", "now");
    EXPECT_NE(g_lines.back().line.find("[debug] a: now"), std::string::npos);
    set_log_level(LOG_ERROR);
    log_warn_c("src/a.cpp", "dropped");
    // Still three: two lines from info level and one from debug level; the warning is below error
    // level.
    EXPECT_EQ(g_lines.size(), 3u);
}

TEST_F(LogTest, UnknownLevelTagAndNoComponent) {
    set_log_level(LOG_DEBUG);
    log_error_c("dir/", "plain");
    // time text (19 chars) + space + tag + space + message
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].line.substr(19), " [error] plain");
    EXPECT_EQ(g_lines[0].component, "");
}

TEST_F(LogTest, LongMessagesAreCut) {
    std::string big(2000, 'x');
    log_info_c("src/a.cpp", "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string& line = g_lines[0].line;
    EXPECT_LE(line.size(), 1199u);
    size_t colon = line.find("a: ");
    // Only the message is measured, after the 3 characters of "a: ": 2000 characters are cut to
    // 1023.
    EXPECT_EQ(line.size() - (colon + 3), 1023u);
}

// A peer's text with a line feed (or any control character) stays on its
// line: nothing a peer sends can forge a line of its own in the log.
TEST_F(LogTest, ControlCharactersStayOnTheLine) {
    struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"GET\n2024-01-01 00:00:00 [error] forged", "GET?2024-01-01 00:00:00 [error] forged"},
        {"a\r\nb", "a??b"},
        {"tab\tbell\adel\x7f", "tab?bell?del?"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, // UTF-8 is no control text
    };
    for (auto& c : cases) {
        g_lines.clear();
        log_info_c("src/a.cpp", "x %s y", c.text);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].line.substr(g_lines[0].line.find("a: ")), std::string("a: x ") + c.shown + " y");
    }
    // Line ends that close the message are the line's own end.
    g_lines.clear();
    // The closing \r\n\n shrinks to one \n instead of turning into question marks as it would
    // inside the message.
    log_info_c("src/a.cpp", "done %d!%s", 1, "\r\n\n");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].line.substr(g_lines[0].line.find("a: ")), "a: done 1!\n");
}

} // namespace
