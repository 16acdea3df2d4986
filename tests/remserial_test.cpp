// The serial-to-TCP bridge through the shell journal (nothing is executed
// here): client and server command forms, refused remote hosts, and the
// 10-second check.
#include "remserial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "log_capture.h"
#include "shell.h"

namespace {

// The exact text matters: it is both the key that scripts the ps answer and the first command
// expected from every check. The second grep keeps the pipeline's own grep from passing for a
// running bridge.
const char* const ps_remserial = "ps | grep 'remserial' | grep -v 'grep'";

class Remserial : public ::testing::Test {
protected:
    // The expected commands rest on what default_config sets: server mode -1, port 5150 and 9600
    // baud.
    void SetUp() override {
        test_box_root();
        default_config();
        shell_clear_script();
        shell_clear_journal();
        capture_log("remserial");
    }
    // Drops the scripted ps answer so that it does not reach a later test.
    void TearDown() override { shell_clear_script(); }

    static std::string port_path() { return "'" + box_path("/dev/ttyAMA1") + "'"; }
    static std::string server_form() {
        return "./remserial -p 5150 -s \"9600 raw\" " + port_path() + " &";
    }
};

}  // namespace

TEST_F(Remserial, CommandForms) {
    EXPECT_EQ(g_sys.remserial_server_mode, -1);
    // With an empty remote host, modes 0, 1 and 5 all give the server form. With a host set, mode
    // 0 is the client, mode 1 the server, and modes 5 and -1 start nothing. A host holding a
    // semicolon, pipe, dollar sign, space or quote is refused, since it would become part of a
    // shell command.
    struct row {
        int32_t mode;
        std::string remote;
        std::string command;  // empty: nothing started
    } rows[] = {
        {0, "192.168.1.169", "./remserial -r '192.168.1.169' -p 5150 -s \"9600 raw\" " + port_path() + " &"},
        {0, "bridge.example", "./remserial -r 'bridge.example' -p 5150 -s \"9600 raw\" " + port_path() + " &"},
        {0, "fd00::5", "./remserial -r 'fd00::5' -p 5150 -s \"9600 raw\" " + port_path() + " &"},
        {0, "", server_form()},
        {1, "192.168.1.169", server_form()},
        {1, "", server_form()},
        {5, "192.168.1.169", ""},
        {5, "", server_form()},
        {-1, "192.168.1.169", ""},
        {0, "host;reboot", ""},
        {0, "host|reboot", ""},
        {0, "$(reboot)", ""},
        {0, "host reboot", ""},
        {0, "host'x", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + " " + r.remote);
        g_sys.remserial_server_mode = r.mode;
        g_sys.remserial_remote_server = r.remote;
        shell_clear_journal();
        // Emptied for each row, so the count after the loop covers the last row, host'x, alone.
        clear_captured();
        remserial();
        if (r.command.empty()) {
            EXPECT_TRUE(shell_journal().empty());
        } else {
            EXPECT_EQ(shell_journal(), std::vector<std::string>{r.command});
            EXPECT_EQ(count_captured(r.command), 1u);
        }
    }
    EXPECT_EQ(count_captured("invalid remserial_remote_server; serial bridge not started"), 1u);

    g_sys.remserial_server_mode = 1;
    g_sys.remserial_tcp_port = 6001;
    g_sys.remserial_baudrate = 115200;
    shell_clear_journal();
    remserial();
    EXPECT_EQ(shell_journal(),
              std::vector<std::string>{"./remserial -p 6001 -s \"115200 raw\" " + port_path() + " &"});
}

TEST_F(Remserial, CheckKeepsTheBridgeInLine) {
    const std::string listed = "  533 root      0:00 ./remserial -p 5150 -s 9600 raw /dev/ttyAMA1\n";
    // A bridge that should run but is not listed is killed before it is started; one that should
    // not run is killed when listed.
    struct row {
        int32_t mode;
        bool running;
        std::vector<std::string> commands;
    } rows[] = {
        {-1, true, {ps_remserial, "killall remserial"}},
        {-1, false, {ps_remserial}},
        {1, false, {ps_remserial, "killall remserial", server_form()}},
        {1, true, {ps_remserial}},
        {5, false, {ps_remserial, "killall remserial"}},  // mode 5 with a remote host starts nothing
    };
    g_sys.remserial_remote_server = "192.168.1.169";
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + (r.running ? " running" : " missing"));
        g_sys.remserial_server_mode = r.mode;
        // A missing bridge is a ps that succeeds with no output.
        shell_script(ps_remserial, 0, r.running ? listed : "");
        shell_clear_journal();
        check_remserial();
        EXPECT_EQ(shell_journal(), r.commands);
    }
    shell_clear_journal();
    // An explicit stop sends the killall without asking ps first.
    stop_remserial();
    EXPECT_EQ(shell_journal(), std::vector<std::string>{"killall remserial"});
}
