// The sandbox that system tests run in: the shell runner may execute there
// only because its namespaces are not the host's.
#include <gtest/gtest.h>

#include "box_process.h"
#include "shell.h"

TEST(SandboxTest, RunnerMayExecuteOnlyWhenAsked) {
    unsetenv("BOX_SHELL_EXECUTE");
    EXPECT_FALSE(shell_may_execute());
    setenv("BOX_SHELL_EXECUTE", "1", 1);
    std::string why;
    EXPECT_TRUE(shell_may_execute(&why)) << why;
    unsetenv("BOX_SHELL_EXECUTE");
}

// The LAN guard opens here: the sandbox's network namespace belongs to its own
// user namespace. No environment variable is needed.
TEST(SandboxTest, LanTrafficAllowedInsideOnly) {
    unsetenv("BOX_SHELL_EXECUTE");
    unsetenv("BOX_HOST_NS");
    std::string why;
    EXPECT_TRUE(lan_traffic_allowed(&why)) << why;
    EXPECT_TRUE(why.empty());
}

TEST(SandboxTest, BoxStartsAndStopsByPid) {
    box_process box;
    ASSERT_TRUE(box.start());
    EXPECT_TRUE(box.wait_for_log("box: ", 30000)) << box.log();
    EXPECT_TRUE(box.running());
    box.stop();
    EXPECT_FALSE(box.running());
}
