/*
 * Checks how a directory's log files are found and joined into one text. The tests build a
 * temporary directory, fix the modification times and compare the listing and the joined text
 * exactly. A missing and an empty directory both give an empty text.
 */
#include "log_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>

#include "box_process.h"
#include "current_dir.h"

namespace {

void set_mtime(const std::string& path, time_t t) {
    struct utimbuf times = {t, t};
    utime(path.c_str(), &times);
}

TEST(LogRead, JoinsLogFilesOldestFirst) {
    std::string dir = make_temp_dir("logs");
    write_text_file(dir + "/b.log", "b1\nb2"); // last line without line end
    write_text_file(dir + "/a.log", "a1\n");
    write_text_file(dir + "/x.txt", "not a log\n");
    write_text_file(dir + "/.log", "");
    // Times run against the names: a.log 1000, .log 2000, b.log 3000, so sorting by name would put
    // .log first and fail below.
    set_mtime(dir + "/a.log", 1000);
    set_mtime(dir + "/.log", 2000);
    set_mtime(dir + "/b.log", 3000);

    auto files = get_log_files(dir);
    // Sorted here because the test demands no order of the listing itself.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir + "/.log", dir + "/a.log", dir + "/b.log"}));

    // The empty .log still gets its header, and b2 gains the line end it lacked.
    EXPECT_EQ(log2string(dir), "=== Log File: " + dir + "/a.log ===\na1\n" + "=== Log File: " + dir +
                                   "/.log ===\n" + "=== Log File: " + dir + "/b.log ===\nb1\nb2\n");
    remove_tree(dir);
}

TEST(LogRead, MissingOrEmptyDirectoryGivesEmptyText) {
    EXPECT_TRUE(get_log_files("/nonexistent-log-dir").empty());
    EXPECT_EQ(log2string("/nonexistent-log-dir"), "");
    std::string dir = make_temp_dir("logs");
    EXPECT_EQ(log2string(dir), "");
    remove_tree(dir);
}

TEST(LogRead, DefaultDirectoryIsTmpLogs) {
    std::string root = test_box_root();
    mkdir((root + "/tmp/logs").c_str(), 0755);
    write_text_file(root + "/tmp/logs/box.log", "line\n");
    EXPECT_EQ(log2string(), "=== Log File: " + tmp_dir() + "logs/box.log ===\nline\n");
}

} // namespace
