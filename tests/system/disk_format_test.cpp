// The real box formats a plugged-in stick on the operator's request: the
// record storage on it is released, the whole disk gets one exFAT partition
// and that partition comes back as the record storage.
#include <gtest/gtest.h>

#include <string>

#include "box_process.h"
#include "current_dir.h"
#include "disk_images.h"

namespace {

TEST(DiskFormat, WebRequestFormatsTheStickAndMountsIt) {
    const int port = free_tcp_port();
    box_process box(web_box_ini(port, {{"storage_type", "1"}}));
    const std::string work = make_temp_dir("diskformat");
    // A FAT32 stick with two partitions and a recording: mounted as record storage at start.
    const std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 256 * mib));
    // In 512-byte sectors, the first partition starts at 2048 (1 MiB) and spans 262144 (128 MiB).
    // The second starts at 2048 + 262144 = 264192 and, having no size, takes the rest. The offset
    // and length given to mkfs_into below must match the first one.
    ASSERT_TRUE(sfdisk_image(stick, "label: dos\nstart=2048, size=262144, type=c\nstart=264192, type=83\n"));
    ASSERT_TRUE(mkfs_into(stick, "fat32", 1 * mib, 128 * mib));
    // The recording is placed under the box's root before start, so its absence after the format
    // shows that the old contents went.
    const std::string files = box.root() + "/sim/board/block/sdb1.files/";
    ASSERT_EQ(make_dirs(files), 0);
    write_text_file(files + "20240301_080000_0.ts", "old recording");
    ASSERT_TRUE(plug_image(box.root(), "sdb", stick, "bus=usb\nremovable\nmodel=Stick\n"));
    make_dirs(box.root() + "/tmp/disk");

    ASSERT_TRUE(box.start());
    // The old storage has to be mounted before any request is sent, otherwise the format would
    // have nothing to release and the test would not cover that step.
    ASSERT_TRUE(box.wait_for_log("mounted device: /dev/sdb1", 60000)) << box.log();
    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string login = "user=admin&pass=pw";

    std::string reply;
    // A device that does not exist comes first, while the stick still holds its old layout: the
    // refusal must leave the program able to serve the real request that follows.
    run_client("curl -s -m 60 '" + base + "/set_misc?" + login + "&format_disk=/dev/nosuch'", &reply);
    EXPECT_EQ(reply, "failed");
    EXPECT_TRUE(box.wait_for_log("Device /dev/nosuch not found", 30000)) << box.log();

    reply.clear();
    // The request names the second partition, yet the checks below expect /dev/sdb1: the whole
    // disk is repartitioned, whichever partition was asked for.
    run_client("curl -s -m 120 '" + base + "/set_misc?" + login + "&format_disk=/dev/sdb2'", &reply);
    EXPECT_EQ(reply, "succeed") << box.log();
    EXPECT_TRUE(box.wait_for_log("Format verified & mounted: /dev/sdb1", 30000)) << box.log();
    // The space after "exfat" makes the file system type match as a whole field.
    EXPECT_NE(read_text_file(box.root() + "/proc/mounts").find("/dev/sdb1 /tmp/disk exfat "), std::string::npos)
        << read_text_file(box.root() + "/proc/mounts");
    EXPECT_NE(access((files + "20240301_080000_0.ts").c_str(), F_OK), 0) << "a new file system holds no files";

    std::string probed;
    // Offset 1048576 is 2048 sectors of 512 bytes, so the probe expects the new partition to start
    // at 1 MiB.
    run_client("blkid -p -O 1048576 '" + box.root() + "/sim/board/block/sdb.img'", &probed);
    EXPECT_NE(probed.find("TYPE=\"exfat\""), std::string::npos) << probed;
    std::string listed;
    run_client("sfdisk --json '" + box.root() + "/sim/board/block/sdb.img'", &listed);
    // In a DOS partition table, type 7 is the one used for exFAT; the old partitions had types c
    // and 83.
    EXPECT_NE(listed.find("\"type\": \"7\""), std::string::npos) << listed;
    EXPECT_EQ(listed.find("sdb.img2"), std::string::npos) << "one partition left";

    ASSERT_EQ(run_client("curl -s -m 10 -o '" + work + "/status.xml' '" + base + "/get_status?" + login + "'"), 0);
    EXPECT_EQ(xml_values(work + "/status.xml",
                         "[r.find('disk').findtext(k) for k in ('storage_type', 'storage_local_device', 'disk_mount')]"),
              "['1', '/dev/sdb1', '1']\n")
        << read_text_file(work + "/status.xml");
    // The whole list is compared, so a leftover second partition would add a tuple and fail here.
    EXPECT_EQ(xml_values(work + "/status.xml",
                         "[(p.findtext('device'), p.findtext('filesystem'), p.findtext('mount_point')) "
                         "for d in r.find('disk_list').findall('disk') for p in d.findall('partition')]"),
              "[('/dev/sdb1', 'exFAT', '/tmp/disk')]\n")
        << read_text_file(work + "/status.xml");
    EXPECT_TRUE(box.running());
    box.stop();
    remove_tree(work);
}

// A board where nothing was ever mounted: a blank stick, storage off. The
// format finds the empty mount table, and the new partition becomes the
// record storage.
TEST(DiskFormat, BlankStickOnABoardWithNothingMounted) {
    const int port = free_tcp_port();
    box_process box(web_box_ini(port, {{"storage_type", "0"}}));
    const std::string work = make_temp_dir("diskformat");
    const std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 64 * mib));
    // The image has no partition table, so the request further down names the disk itself,
    // /dev/sdb.
    ASSERT_TRUE(plug_image(box.root(), "sdb", stick, "bus=usb\nremovable\nmodel=Stick\n"));
    ASSERT_TRUE(box.start());
    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    EXPECT_EQ(read_text_file(box.root() + "/proc/mounts"), "") << "the board's table, empty";

    std::string reply;
    run_client("curl -s -m 120 'http://127.0.0.1:" + std::to_string(port) +
                   "/set_misc?user=admin&pass=pw&format_disk=/dev/sdb'",
               &reply);
    EXPECT_EQ(reply, "succeed") << box.log();
    EXPECT_TRUE(box.wait_for_log("Format verified & mounted: /dev/sdb1", 30000)) << box.log();
    // Position 0 is required, not just a match anywhere: the table was empty before, so the new
    // mount must be its first entry.
    EXPECT_EQ(read_text_file(box.root() + "/proc/mounts").find("/dev/sdb1 /tmp/disk exfat "), 0u)
        << read_text_file(box.root() + "/proc/mounts");
    EXPECT_TRUE(box.running());
    box.stop();
    remove_tree(work);
}

} // namespace
