#include "shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

TEST(ShellTest, RecordsAndNeverExecutes) {
    shell_clear_journal();
    std::string marker = "/tmp/shell_test_marker_" + std::to_string(getpid());
    EXPECT_EQ(box_system("touch " + marker), 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the runner executed a command";
    auto j = shell_journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0], "touch " + marker);
}

TEST(ShellTest, ScriptedRepliesByLongestPrefix) {
    shell_clear_script();
    shell_script("ps", 0, "generic");
    shell_script("ps | grep 'ntpd'", 0, "1 root ntpd\n");
    shell_script("false", 1);
    std::string out = "keep:";
    system_result("ps | grep 'ntpd' | grep -v 'grep'", out);
    EXPECT_EQ(out, "keep:1 root ntpd\n");
    out.clear();
    system_result("ps aux", out);
    EXPECT_EQ(out, "generic");
    EXPECT_EQ(box_system("false x"), 1);
    EXPECT_TRUE(shell_ran("false"));
    shell_clear_script();
}

TEST(ShellTest, RefusesToExecuteOutsideSandbox) {
    // Even when asked, the runner refuses in this process's namespaces,
    // which are the host's own here.
    setenv("BOX_SHELL_EXECUTE", "1", 1);
    unsetenv("BOX_HOST_NS");
    std::string why;
    EXPECT_FALSE(shell_may_execute(&why));
    EXPECT_FALSE(why.empty());
    unsetenv("BOX_SHELL_EXECUTE");
    EXPECT_FALSE(shell_may_execute(&why));
    EXPECT_EQ(why, "execution not requested");
}

TEST(ShellTest, QuoteMakesOneWord) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("it's").size(), 4u + 5u);
    EXPECT_EQ(shell_quote("$(rm -rf /)\n"), "'$(rm -rf /)\n'");
}

TEST(ShellTest, WordsUndoQuoting) {
    // Every text survives shell_quote and back, however many words share a line.
    const std::vector<std::string> texts = {"", "plain", "a b", "it's", "'", "$(rm -rf /)\n", "back\\slash",
                                            "\"dq\"", "*?[~#;|&<>()`"};
    std::string line = "prog";
    for (const auto& t : texts) line += " " + shell_quote(t);
    std::vector<std::string> words;
    ASSERT_TRUE(shell_words(line + "  \t5", words)) << line;
    std::vector<std::string> want = {"prog"};
    want.insert(want.end(), texts.begin(), texts.end());
    want.push_back("5");
    EXPECT_EQ(words, want);
    EXPECT_TRUE(shell_words("a\\ b c", words));
    EXPECT_EQ(words, (std::vector<std::string>{"a b", "c"}));
    // Shell syntax an in-process answer cannot honour is refused, not guessed.
    for (const char* line : {"a 'open", "a \"b\"", "a $HOME", "a;b", "a | b", "a && b", "a > f", "a *", "a \\",
                             "a `b`", "a\nb", "a ~/x", "(a)"})
        EXPECT_FALSE(shell_words(line, words)) << line;
}

TEST(ShellTest, LanGuardClosedInTheInitialUserNamespace) {
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/user", &st), 0);
    if (st.st_ino != 0xEFFFFFFDUL) GTEST_SKIP() << "this test runs inside a user namespace";
    // The network namespace here is owned by the initial user namespace
    // (the host's, or a container's without one of its own).
    std::string why;
    EXPECT_FALSE(lan_traffic_allowed(&why));
    EXPECT_EQ(why, "network namespace of the initial user namespace");
    // Whatever the environment claims.
    setenv("BOX_SHELL_EXECUTE", "1", 1);
    EXPECT_FALSE(lan_traffic_allowed());
    unsetenv("BOX_SHELL_EXECUTE");
}

