// Which devices an operator may format: only plain device paths the
// block-device enumerator lists as removable record-storage candidates.
#include "disk_formatter.h"

#include <gtest/gtest.h>

#include "log.h"
#include "log_capture.h"

TEST(DiskFormatter, RefusesEveryDeviceWithoutCandidates) {
    set_log_level(LOG_ERROR);
    capture_log("disk_formatter");
    for (const char* device : {"/dev/sda", "/dev/sdb1", "/dev/mmcblk0p1", "", "/", "sda", "/dev/", "/dev/../sda",
                               "/dev/sda/x", "/dev/sd a", "/dev/sda\n", "/etc/passwd"}) {
        EXPECT_FALSE(is_formattable_disk(device)) << device;
        EXPECT_FALSE(disk_format(device)) << device;
    }
    // every refusal logged on one line of its own
    for (const std::string& line : captured_lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_NE(line.find("refused"), std::string::npos) << line;
    }
    set_log_level(LOG_INFO);
}
