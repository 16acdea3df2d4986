// The one-shot commands of "/set_misc": (arguments) -> (reply, services
// called in order, shell journal), and the effects of the record-file and
// certificate commands on the files.
#include "misc_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log.h"
#include "services_recorder.h"
#include "shell.h"

namespace {

using strings = std::vector<std::string>;

// Puts directories, log level, time zone and settings into a known state before each test. The
// recorder is a member, so it exists before SetUp runs and is there until after TearDown.
class MiscCommands : public ::testing::Test {
protected:
    void SetUp() override {
        test_box_root();
        make_dirs(config_dir());
        make_dirs(disk_dir());
        set_log_level(LOG_ERROR);
        // The date command contains a formatted time, so the zone must be fixed: 1750000000 is
        // 15:06:40 on 15 June 2025 in UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        default_config();
    }
    void TearDown() override { set_log_level(LOG_INFO); }
    services_recorder recorder;
};

TEST_F(MiscCommands, CommandTable) {
    // A row gives the arguments and what must come back, including empty lists where nothing may
    // be called or run. The last member is an optional extra check on g_sys; rows that leave it
    // out hold an empty function.
    struct misc_case {
        const char* name;
        http_args args;
        std::string reply;
        strings calls;
        strings shell;
        std::function<void()> more;
    };
    // Some rows pin down how odd values are treated. Input 9 is clamped to 3 and output -1 to 0,
    // but index 25 becomes 0, not the nearest limit. Any of the non-zero values used for recording
    // and mounting (5, 7) reaches the service as 1, whereas the pause value 3 is stored unchanged.
    // When two commands in one request have a reply, the later one in table order decides.
    const std::vector<misc_case> cases = {
        {"nothing known", {{"foo", "1"}}, "succeed", {}, {}},
        {"clock: exactly 1200000000 is ignored", {{"sync_time", "1200000000"}}, "succeed", {}, {}},
        {"clock: one second later is set",
         {{"sync_time", "1200000001"}},
         "succeed",
         {"set_sys_time(1200000001)"},
         {"hwclock -w --utc"}},  // the clock itself takes no time before 2018
        {"group 4 means every group", {{"file_record_group", "4"}, {"file_record", "5"}}, "succeed",
         {"web_record(1)"}, {}},
        {"one group off", {{"file_record_group", "2"}, {"file_record", "0"}}, "succeed", {"web_record_group(2,0)"},
         {}},
        {"pause stored as sent", {{"file_record_pause", "3"}}, "succeed", {}, {},
         [] { EXPECT_EQ(g_sys.record_pause.load(), 3u); }},
        {"mount clears the last message", {{"mount_disk", "7"}}, "succeed", {"web_mount(1)"}, {},
         [] { EXPECT_EQ(g_sys.mount_result.get(), ""); }},
        {"learning starts", {{"tty_cmd", "1"}, {"index", "3"}}, "succeed", {"ir_echo_cmd(1,3)"}, {}},
        {"learning in progress", {{"tty_cmd", "2"}, {"index", "3"}}, "is studying", {"ir_echo_cmd(2,3)"}, {}},
        {"index 25 asks about 0", {{"tty_cmd", "2"}, {"index", "25"}}, "failed", {"ir_echo_cmd(2,0)"}, {}},
        {"unlisted device", {{"format_disk", "/dev/sdz"}}, "failed", {"disk_format(/dev/sdz)"}, {}},
        {"format answers last", {{"tty_cmd", "2"}, {"index", "3"}, {"format_disk", "/dev/../etc/passwd"}}, "failed",
         {"ir_echo_cmd(2,3)", "disk_format(/dev/../etc/passwd)"}, {}},
        {"output restart defaults to channel 0", {{"restart_muxer", "whip"}}, "succeed",
         {"request_restart_muxer(0,0,whip)"}, {}},
        {"output restart selectors clamped", {{"restart_muxer", "rtmp_1"}, {"input", "9"}, {"output", "-1"}},
         "succeed", {"request_restart_muxer(3,0,rtmp_1)"}, {}},
        {"table order whatever the request order",
         {{"restart_muxer", "trtc"}, {"mount_disk", "0"}, {"file_record", "1"}, {"sync_time", "1750000000"}},
         "succeed",
         {"set_sys_time(1750000000)", "web_record(1)", "web_mount(0)", "request_restart_muxer(0,0,trtc)"},
         {"date -s 2025.06.15-15:06:40", "hwclock -w --utc"}},
    };
    // Something has to be there for the mount row to clear. It is set once, before the loop,
    // because no earlier row touches it.
    g_sys.mount_result = "mount failed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are emptied before each row, since they are compared whole and a call left
        // from the row before would count as extra.
        recorder.clear();
        shell_clear_journal();
        EXPECT_EQ(run_misc_commands(c.args), c.reply);
        EXPECT_EQ(recorder.calls(), c.calls);
        EXPECT_EQ(shell_journal(), c.shell);
        // Calling an empty std::function throws, hence the test.
        if (c.more) c.more();
    }
}

TEST_F(MiscCommands, RecordFilesAndCertificate) {
    const std::string dir = disk_dir();
    // Three names in the recorder's date_time pattern with different extensions. The two files
    // written after them do not fit it and must survive every command below.
    const strings records = {"20240101_120000_0.ts", "20240101_120000_4.mp4", "20240101_120000_0_1.jpg"};
    for (const auto& f : records) write_text_file(dir + f, "x");
    write_text_file(dir + "notes.txt", "keep");
    write_text_file(config_dir() + "box.ini", "keep");

    shell_clear_journal();
    // A name that climbs out of the disk directory. The reply is "succeed" even though nothing is
    // deleted, so the file and the journal have to be checked rather than the answer.
    EXPECT_EQ(run_misc_commands({{"rm_one_record_file", "../../box/box.ini"}}), "succeed");
    EXPECT_EQ(read_text_file(config_dir() + "box.ini"), "keep");
    EXPECT_TRUE(shell_journal().empty());  // refused before anything ran

    EXPECT_EQ(run_misc_commands({{"rm_one_record_file", records[1]}}), "succeed");
    EXPECT_FALSE(file_exist(dir + records[1]));
    EXPECT_TRUE(file_exist(dir + records[0]));
    // The journal holds sync alone: the file itself is removed without a shell command, and sync
    // follows to get the change onto the disk.
    EXPECT_EQ(shell_journal(), strings{"sync"});

    // Removes the remaining records whatever their extension, going by name, so notes.txt in the
    // same directory stays.
    EXPECT_EQ(run_misc_commands({{"rm_record_file", "1"}}), "succeed");
    EXPECT_FALSE(file_exist(dir + records[0]));
    EXPECT_FALSE(file_exist(dir + records[2]));
    EXPECT_TRUE(file_exist(dir + "notes.txt"));

    write_text_file(public_key_file(), "crt");
    write_text_file(private_key_file(), "key");
    // The value must be 1; 2 is ignored and the certificate stays.
    run_misc_commands({{"clear_ssl_certificate", "2"}});
    EXPECT_TRUE(file_exist(public_key_file()));
    // Certificate and private key go together, as one is of no use without the other, and the
    // settings file beside them is left alone.
    run_misc_commands({{"clear_ssl_certificate", "1"}});
    EXPECT_FALSE(file_exist(public_key_file()));
    EXPECT_FALSE(file_exist(private_key_file()));
    EXPECT_EQ(read_text_file(config_dir() + "box.ini"), "keep");
}

}  // namespace
