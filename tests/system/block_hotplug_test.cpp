// Sticks and disks plugged into and pulled from the running box: the
// simulated board's driver lays them and the hot-plug monitor reports each
// disk and partition, in the kernel's order; disks present at start-up are in
// place without events; the status page lists them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "box_process.h"
#include "disk_images.h"

namespace {

// Polls every 20 ms and looks before checking the deadline, so a path that already exists succeeds
// whatever the limit.
bool wait_for_path(const std::string& path, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The disk sdb is laid before start-up and sdc while the box runs, so only sdc may produce added
// and removed events.
TEST(BlockHotplug, PlugAndPullWhileRunning) {
    int port = free_tcp_port();
    box_process box(web_box_ini(port));
    std::string work = make_temp_dir("hotplug");
    std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 16 * mib));
    ASSERT_TRUE(sfdisk_image(stick, "label: dos\nstart=2048, type=7\n"));
    // Partition start 2048, in 512-byte sectors, is 1 MiB into the image, which leaves 15 MiB of
    // the 16 for the file system. Both numbers must follow the partition table above.
    ASSERT_TRUE(mkfs_into(stick, "exfat", 1 * mib, 15 * mib));
    ASSERT_TRUE(plug_image(box.root(), "sdb", stick, "bus=usb\nremovable\n"));

    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("block_devices: disk sdb plugged in", 30000)) << box.log();
    // The monitor's socket has to be there before sdc is plugged in, as the test counts on events
    // for that disk.
    ASSERT_TRUE(wait_for_path(box.root() + "/tmp/uevent_monitor.sock", 10000)) << box.log();
    EXPECT_TRUE(wait_for_path(box.root() + "/sys/block/sdb/sdb1/partition", 100));

    std::string disk = work + "/sdc.img";
    ASSERT_TRUE(make_image(disk, 16 * mib));
    // Neither partition gets a file system, hence the empty text after "/dev/sdc1=" and
    // "/dev/sdc2=" in the expected list.
    ASSERT_TRUE(sfdisk_image(disk, "label: gpt\nsize=4MiB\nsize=4MiB\n"));
    ASSERT_TRUE(plug_image(box.root(), "sdc", disk, "bus=sata\nmodel=Disk\n"));
    // The last of the three added lines; once it is logged, those for sdc and sdc1 should be there
    // too, which the ordered search below confirms.
    ASSERT_TRUE(box.wait_for_log("Block device/partition added: /dev/sdc2", 30000)) << box.log();
    EXPECT_TRUE(wait_for_path(box.root() + "/dev/sdc2", 100));

    // Both disks in the status page's disk list, read by a real XML reader.
    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    std::string status;
    ASSERT_EQ(run_client("curl -s -m 10 -o '" + work + "/status.xml' 'http://127.0.0.1:" + std::to_string(port) +
                             "/get_status?user=admin&pass=pw'",
                         &status),
              0)
        << status;
    std::string disks;
    // Prints one string per disk: device, type and partition table, then device=filesystem for
    // each partition. A missing element makes findtext return None, the script then fails and so
    // does the assertion, while an empty element passes as empty text.
    ASSERT_EQ(run_client("python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                         "print([' '.join([d.findtext(k) for k in ('device', 'type', 'partition_table')] + "
                         "[p.findtext('device') + '=' + p.findtext('filesystem') for p in d.findall('partition')]) "
                         "for d in r.find('disk_list').findall('disk')])\" '" +
                             work + "/status.xml'",
                         &disks),
              0)
        << disks << read_text_file(work + "/status.xml");
    EXPECT_EQ(disks, "['/dev/sdb USB MBR /dev/sdb1=exFAT', '/dev/sdc SSD GPT /dev/sdc1= /dev/sdc2=']\n");

    // Deleting the image from the simulated board is what pulls the disk.
    ASSERT_EQ(unlink((box.root() + "/sim/board/block/sdc.img").c_str()), 0);
    // The newline keeps the partition lines for sdc1 and sdc2 from matching, so this waits for the
    // whole disk, which is reported last.
    ASSERT_TRUE(box.wait_for_log("Block device/partition removed: /dev/sdc\n", 30000)) << box.log();
    EXPECT_NE(access((box.root() + "/sys/block/sdc").c_str(), F_OK), 0);

    std::string log = box.log();
    size_t pos = 0;
    for (const char* line : {"added: /dev/sdc\n", "added: /dev/sdc1\n", "added: /dev/sdc2\n", "removed: /dev/sdc1\n",
                             "removed: /dev/sdc2\n", "removed: /dev/sdc\n"}) {
        // Each search starts at the previous match, so a line logged out of order is not found.
        size_t at = log.find(std::string("usb_monitor: Block device/partition ") + line, pos);
        ASSERT_NE(at, std::string::npos) << line << log;
        pos = at;
    }
    // Without a closing newline the text also matches sdb1, so this covers the disk and its
    // partition.
    EXPECT_EQ(log.find("Block device/partition added: /dev/sdb"), std::string::npos) << "present at start: no event";
    EXPECT_TRUE(box.running());
    box.stop();
    remove_tree(work);
}

} // namespace
