// The reverse-proxy client through the shell journal (nothing is executed
// here): the generated frpc.ini byte for byte, its owner-only mode, settings
// that would inject lines, and the supervision's four states.
#include "frp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log_capture.h"
#include "shell.h"

namespace {

// Both the key for the scripted answer and the text expected in the journal, so it must equal the
// command that is_frp_running sends letter for letter. The second grep drops the line of the
// first.
const char* const ps_frpc = "ps | grep 'frpc' | grep -v 'grep'";

// Gives each test the same valid settings, no ini file, no client program, and an empty journal
// and script. default_config comes first because the assignments after it would otherwise be
// overwritten.
class Frp : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        default_config();
        g_sys.hostname = "encoder";
        g_sys.frp_server_addr = "127.0.0.1";
        g_sys.frp_server_port = 7000;
        g_sys.frp_token = "s3cr3t-t0ken";
        unlink(ini().c_str());
        unlink(program().c_str());
        shell_clear_script();
        shell_clear_journal();
        capture_log();
    }
    void TearDown() override {
        shell_clear_script();
        unlink(program().c_str());
    }
    static std::string ini() { return tmp_dir() + "frpc.ini"; }
    static std::string program() { return runtime_dir() + "frpc"; }
    static std::string start_cmd() { return runtime_dir() + "frpc -c " + tmp_dir() + "frpc.ini &"; }
    // lstat does not follow a link, so a link left at the path shows as a link and not as the file
    // it points to. A missing file gives 0.
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }
};

// The part present in each generated file, whatever the channels hold. Sections start with their
// own blank line, so it ends without one.
const std::string common = "[common]\nserver_addr = 127.0.0.1\nserver_port = 7000\ntoken = s3cr3t-t0ken\n";

}  // namespace

// A channel gets a section only if its type is exactly tcp or udp and both ports are non-zero;
// others are skipped and the call still returns 0. The section name joins hostname and local port,
// as in encoder_554.
TEST_F(Frp, FileFromTheSettings) {
    struct chn {
        const char* type;
        uint32_t local, remote;
    };
    struct row {
        const char* name;
        std::vector<chn> channels;
        std::string sections;
    } rows[] = {
        {"no remote ports", {{"tcp", 80, 0}, {"tcp", 554, 0}, {"udp", 8554, 0}, {"tcp", 22, 0}}, ""},
        {"no local port", {{"tcp", 0, 8080}, {"tcp", 0, 0}, {"tcp", 0, 0}, {"tcp", 0, 0}}, ""},
        {"unknown type", {{"sctp", 80, 8080}, {"TCP", 81, 8081}, {"", 82, 8082}, {"tcp", 0, 0}}, ""},
        {"udp on channel 2",
         {{"tcp", 0, 0}, {"tcp", 0, 0}, {"udp", 554, 6000}, {"tcp", 0, 0}},
         "\n[encoder_554]\ntype = udp\nlocal_port = 554\nremote_port = 6000\n"},
        {"all four",
         {{"tcp", 80, 8080}, {"tcp", 443, 8443}, {"udp", 554, 6000}, {"tcp", 22, 2222}},
         "\n[encoder_80]\ntype = tcp\nlocal_port = 80\nremote_port = 8080\n"
         "\n[encoder_443]\ntype = tcp\nlocal_port = 443\nremote_port = 8443\n"
         "\n[encoder_554]\ntype = udp\nlocal_port = 554\nremote_port = 6000\n"
         "\n[encoder_22]\ntype = tcp\nlocal_port = 22\nremote_port = 2222\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int i = 0; i < 4; ++i) {
            g_sys.frp_chn[i].type = r.channels[i].type;
            g_sys.frp_chn[i].local_port = r.channels[i].local;
            g_sys.frp_chn[i].remote_port = r.channels[i].remote;
        }
        ASSERT_EQ(change_frp_config(), 0);
        // The whole text is compared, so a section left over from the previous row would show.
        EXPECT_EQ(read_text_file(ini()), common + r.sections);
        EXPECT_EQ(mode_of(ini()) & 07777, 0600u);
    }
    EXPECT_TRUE(shell_journal().empty());
}

TEST_F(Frp, OwnerOnlyAndNoLinkFollowed) {
    // An old file readable by all becomes owner-only.
    write_text_file(ini(), "old\n");
    // chmod sets the mode regardless of the umask, so the test starts from a file others can read.
    chmod(ini().c_str(), 0644);
    ASSERT_EQ(change_frp_config(), 0);
    EXPECT_EQ(mode_of(ini()) & 07777, 0600u);

    // A link planted in its place is replaced, its target left alone.
    const std::string target = tmp_dir() + "frp_link_target";
    write_text_file(target, "keep\n");
    unlink(ini().c_str());
    ASSERT_EQ(symlink(target.c_str(), ini().c_str()), 0);
    ASSERT_EQ(change_frp_config(), 0);
    // Regular by lstat: the link itself is gone, and the kept target shows that nothing was
    // written through it.
    EXPECT_TRUE(S_ISREG(mode_of(ini())));
    EXPECT_EQ(read_text_file(target), "keep\n");
    EXPECT_EQ(read_text_file(ini()), common);
    unlink(target.c_str());
}

// Each row spoils one setting and expects its name back. The hostname becomes part of a bracketed
// section name; besides brackets and line breaks, a space, a dot or a leading dash in it is
// refused.
TEST_F(Frp, InjectedValuesStartNothing) {
    struct row {
        const char* setting;
        std::string value;
    } rows[] = {
        {"frp_server_addr", "127.0.0.1\n[evil]"},
        {"frp_server_addr", "evil.example;reboot"},
        {"frp_server_addr", "evil example"},
        {"frp_server_addr", ""},
        {"frp_token", "abc\r[evil]\ntype = tcp"},
        {"frp_token", "abc\ndef"},
        {"frp_token", std::string("abc\x01", 4)},
        {"frp_token", "abc\x7f"},
        {"hostname", "enc]\n[evil"},
        {"hostname", "enc oder"},
        {"hostname", "enc.oder"},
        {"hostname", "-encoder"},
        {"hostname", ""},
    };
    g_sys.frp_chn[0].local_port = 80;
    g_sys.frp_chn[0].remote_port = 8080;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.setting) + " " + r.value);
        default_config();
        g_sys.hostname = "encoder";
        g_sys.frp_server_addr = "127.0.0.1";
        g_sys.frp_token = "s3cr3t-t0ken";
        if (std::string(r.setting) == "frp_server_addr") g_sys.frp_server_addr = r.value;
        if (std::string(r.setting) == "frp_token") g_sys.frp_token = r.value;
        if (std::string(r.setting) == "hostname") g_sys.hostname = r.value;
        EXPECT_STREQ(frp_invalid_setting(), r.setting);
        shell_clear_journal();
        clear_captured();
        start_frpc();
        start_frpc();  // the supervision repeats: said once
        EXPECT_TRUE(shell_journal().empty());
        EXPECT_FALSE(file_exist(ini()));
        EXPECT_EQ(count_captured(std::string("invalid ") + r.setting + "; reverse-proxy client not started"), 1u);
        EXPECT_EQ(change_frp_config(), -1);
        EXPECT_FALSE(file_exist(ini()));
        // A good start: the next refusal is said again (next row).
        g_sys.hostname = "encoder";
        g_sys.frp_server_addr = "127.0.0.1";
        g_sys.frp_token = "s3cr3t-t0ken";
        // The accepted start resets the said-once state and writes an ini file, which must go
        // before the next row checks that a refusal leaves none.
        start_frpc();
        unlink(ini().c_str());
    }
}

TEST_F(Frp, StartLogsTheCommandNeverTheToken) {
    g_sys.frp_token = "s3cr3t-t0ken";
    start_frpc();
    EXPECT_EQ(shell_journal(), std::vector<std::string>{start_cmd()});
    EXPECT_EQ(count_captured(start_cmd()), 1u);
    // The token reaches the client through the ini file alone, so neither the command line nor the
    // log contains it.
    EXPECT_EQ(count_captured("s3cr3t-t0ken"), 0u);
    EXPECT_EQ(read_text_file(ini()), common);
    shell_clear_journal();
    stop_frpc();
    EXPECT_EQ(shell_journal(), std::vector<std::string>{"killall frpc"});
}

// Without the program file not even ps runs. With it, ps runs each time; only a mismatch between
// the switch and the process list leads to more, and a start is preceded by killall.
TEST_F(Frp, SupervisionStates) {
    const std::string running_list = "  412 root      0:00 " + runtime_dir() + "frpc -c " + ini() + "\n";
    struct row {
        const char* name;
        bool program;
        bool running;
        uint32_t enable;
        std::vector<std::string> commands;
    } rows[] = {
        {"no program", false, false, 1, {}},
        {"no program, running", false, true, 0, {}},
        {"running, switched off", true, true, 0, {ps_frpc, "killall frpc"}},
        {"missing, switched on", true, false, 1, {ps_frpc, "killall frpc", start_cmd()}},
        {"running, switched on", true, true, 1, {ps_frpc}},
        {"missing, switched off", true, false, 0, {ps_frpc}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        unlink(program().c_str());
        if (r.program) write_text_file(program(), "#!/bin/sh\n");
        EXPECT_EQ(frp_file_exist(), r.program);
        shell_script(ps_frpc, 0, r.running ? running_list : "");
        g_sys.frp_enable = r.enable;
        shell_clear_journal();
        check_frp();
        EXPECT_EQ(shell_journal(), r.commands);
    }
    // 20 characters or fewer are no process.
    shell_script(ps_frpc, 0, "  412 root frpc -c x");
    // The scripted line is exactly 20 characters long, and the xy below makes 21, the first length
    // taken for a process.
    EXPECT_FALSE(is_frp_running());
    shell_script(ps_frpc, 0, "  412 root frpc -c xy");
    EXPECT_TRUE(is_frp_running());
}
