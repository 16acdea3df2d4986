// Which devices an operator may format: only plain device paths the
// block-device enumerator lists as record-storage candidates on a removable
// disk, never internal storage, never the disk of "/" or of the configuration
// directory. Disks are image files laid by the simulated block driver.
#include "disk_formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/block_devices.h"
#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk_enumerator.h"
#include "disk_images.h"
#include "log.h"
#include "log_capture.h"

namespace {

void plug(const std::string& work, const std::string& name, const std::string& conf) {
    const std::string image = work + "/" + name + ".img";
    ASSERT_TRUE(make_image(image, 16 * mib));
    ASSERT_TRUE(sfdisk_image(image, "label: dos\nstart=2048, type=7\n"));
    ASSERT_TRUE(write_at(image, 2048 * 512 + 3, "EXFAT   ")); // what the board's kernel mounts as exfat
    ASSERT_TRUE(plug_image(test_box_root(), name, image, conf));
}

TEST(DiskFormatter, OnlyRemovableCandidatesAwayFromTheSystem) {
    const std::string root = test_box_root();
    const std::string work = make_temp_dir("formatgate");
    device::sim::reset_all();
    board::block_driver::get().reset();
    plug(work, "sdb", "bus=usb\nremovable\n");    // a USB stick: the one candidate
    plug(work, "sda", "bus=sata\n");              // a fixed disk
    plug(work, "mmcblk0", "bus=mmc\n");           // internal eMMC
    plug(work, "sdc", "bus=usb\nremovable\n");    // holds the configuration directory
    plug(work, "mmcblk1", "bus=sd\nremovable\n"); // holds "/"
    ASSERT_EQ(board::block_driver::get().scan(false), 5);
    make_dirs(root + "/box");
    ASSERT_EQ(device::block().mount("/dev/sdc1", "/box", "exfat", 0, ""), 0);
    ASSERT_EQ(device::block().mount("/dev/mmcblk1p1", "/", "exfat", 0, ""), 0);

    struct gate_case {
        const char* device;
        bool formattable;
    };
    const std::vector<gate_case> cases = {
        {"/dev/sdb", true},         {"/dev/sdb1", true}, // a partition's disk is the stick
        {"/dev/sda", false},        {"/dev/sda1", false}, {"/dev/mmcblk0", false}, {"/dev/mmcblk0p1", false},
        {"/dev/sdc", false},        {"/dev/sdc1", false}, {"/dev/mmcblk1", false}, {"/dev/mmcblk1p1", false},
        {"/dev/sdz", false},        {"sdb", false},       {"/dev/", false},        {"/dev//sdb", false},
        {"/dev/../dev/sdb", false}, {"/dev/sdb ", false}, {"/dev/sdb\n", false},   {"/dev/sdb;reboot", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_formattable_disk(c.device), c.formattable) << c.device;

    // the formatter is not built yet: even the candidate is refused, each on one log line
    set_log_level(LOG_ERROR);
    capture_log("disk_formatter");
    EXPECT_FALSE(disk_format("/dev/sdb"));
    EXPECT_FALSE(disk_format("/dev/sda\nx"));
    EXPECT_EQ(count_captured("format /dev/sdb: disk formatter not built in"), 1u);
    EXPECT_EQ(count_captured("format /dev/sda?x refused"), 1u);
    set_log_level(LOG_INFO);
    board::block_driver::get().reset();
    device::sim::reset_all();
    remove_tree(work);
}

} // namespace
