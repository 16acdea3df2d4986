// The real box started with a nearly full FAT32 stick plugged in: the stick is
// chosen and mounted read-only, the oldest recordings make room (a user's
// file stays), the status page shows the space, the record list and
// downloads serve the stick's files, and files are deleted on request.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "box_process.h"
#include "current_dir.h"
#include "disk_images.h"

namespace {

// A sparse file of `bytes` modified at `mtime`.
void put(const std::string& path, uint64_t bytes, time_t mtime, const std::string& text = "") {
    write_text_file(path, text);
    if (bytes > text.size()) {
        ASSERT_EQ(truncate(path.c_str(), (off_t)bytes), 0);
    }
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// A stick nearly full of earlier recordings at start-up.
TEST(RecordStorage, BootWithNearlyFullStick) {
    const int port = free_tcp_port();
    box_process box(web_box_ini(port, {{"storage_type", "1"}, {"disk_overwrite_oldest", "1"}}));
    const std::string work = make_temp_dir("recstore");
    const uint64_t mib = 1024 * 1024;
    const std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 1200 * mib));
    ASSERT_TRUE(sfdisk_image(stick, "label: dos\nstart=2048, type=c\n"));
    ASSERT_TRUE(mkfs_into(stick, "fat32", 1 * mib, 1199 * mib));
    // What an earlier session left on the stick: 1000 MiB of recordings and
    // a user's clip; about 150 MiB free.
    const std::string files = box.root() + "/sim/board/block/sdb1.files/";
    ASSERT_EQ(make_dirs(files), 0);
    put(files + "20240301_080000_0.ts", 400 * mib, 1709280000);
    put(files + "20240301_090000_0.ts", 400 * mib, 1709283600);
    put(files + "20240301_100000_4.mp4", 200 * mib, 1709287200);
    put(files + "holiday.mp4", 0, 1709200000, "my holiday clip");
    put(files + "20240301_110000_8_1.jpg", 0, 1709290800, "\xff\xd8\xff\xd9");
    ASSERT_TRUE(plug_image(box.root(), "sdb", stick, "bus=usb\nremovable\nmodel=Stick\n"));
    make_dirs(box.root() + "/tmp/disk");
    write_text_file(box.root() + "/tmp/disk/own.txt", "the record directory's own file");

    ASSERT_TRUE(box.start());
    ASSERT_TRUE(box.wait_for_log("Auto-selected and mounted device: /dev/sdb1", 60000)) << box.log();
    const std::string log = box.log();
    EXPECT_NE(log.find("rm " + box.root() + "/tmp/disk/20240301_080000_0.ts size:400 Mbyte"), std::string::npos);
    EXPECT_NE(log.find("rm total size:1000 Mbyte"), std::string::npos) << log;
    EXPECT_NE(read_text_file(box.root() + "/proc/mounts").find("/dev/sdb1 /tmp/disk vfat ro 0 0\n"), std::string::npos);

    ASSERT_TRUE(wait_for_tcp_port(port, 60000)) << box.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string login = "user=admin&pass=pw";
    ASSERT_EQ(run_client("curl -s -m 10 -o '" + work + "/status.xml' '" + base + "/get_status?" + login + "'"), 0);
    EXPECT_EQ(xml_values(work + "/status.xml",
                         "[r.find('disk').findtext(k) for k in ('storage_type', 'storage_local_device', 'exist', "
                         "'unformat', 'disk_mount', 'full', 'totalspace')]"),
              "['1', '/dev/sdb1', '1', '0', '1', '0', '1199']\n")
        << read_text_file(work + "/status.xml");
    // Less than 1 GiB could be freed, yet the space measured afterwards is
    // plenty: the stick is not full.
    EXPECT_GT(std::stoi(xml_values(work + "/status.xml", "r.find('disk').findtext('freespace')")), 1100);
    EXPECT_EQ(xml_values(work + "/status.xml",
                         "[p.findtext('mount_point') for d in r.find('disk_list').findall('disk') "
                         "for p in d.findall('partition')]"),
              "['/tmp/disk']\n");

    ASSERT_EQ(run_client("curl -s -m 10 -o '" + work + "/files.xml' '" + base + "/get_record_files?" + login + "'"), 0);
    EXPECT_EQ(xml_values(work + "/files.xml", "[(f.findtext('name'), f.findtext('size'), f.findtext('url')) "
                                              "for f in r.findall('file')]"),
              "[('holiday.mp4', '15', '/disk/holiday.mp4')]\n")
        << read_text_file(work + "/files.xml");
    std::string clip;
    EXPECT_EQ(run_client("curl -s -f -m 10 '" + base + "/disk/holiday.mp4?" + login + "'", &clip), 0);
    EXPECT_EQ(clip, "my holiday clip");
    std::string refused;
    EXPECT_NE(run_client("curl -s -f -m 10 '" + base + "/disk/..%2Fown.txt?" + login + "'", &refused), 0);
    // A link planted on the storage under a record file's name, pointing at
    // the settings with every secret, serves nothing.
    ASSERT_EQ(symlink((box.root() + "/box/box.ini").c_str(), (files + "20240301_120000_0.ts").c_str()), 0);
    EXPECT_NE(run_client("curl -s -f -m 10 '" + base + "/disk/20240301_120000_0.ts?" + login + "'", &refused), 0);
    EXPECT_EQ(refused.find("html_password"), std::string::npos) << refused;

    // Deleting on request: an unsafe name is refused, a listed file goes and
    // the stick is read-only again afterwards.
    std::string reply;
    run_client("curl -s -m 10 '" + base + "/set_misc?" + login + "&rm_one_record_file=..%2F..%2Fbox%2Fbox.ini'",
               &reply);
    EXPECT_TRUE(box.wait_for_log("Invalid filename: ../../box/box.ini", 30000)) << box.log();
    EXPECT_EQ(access((box.root() + "/box/box.ini").c_str(), F_OK), 0);
    reply.clear();
    run_client("curl -s -m 10 '" + base + "/set_misc?" + login + "&rm_one_record_file=holiday.mp4'", &reply);
    EXPECT_EQ(reply, "succeed");
    EXPECT_NE(access((files + "holiday.mp4").c_str(), F_OK), 0);
    EXPECT_NE(read_text_file(box.root() + "/proc/mounts").find("/dev/sdb1 /tmp/disk vfat ro"), std::string::npos);

    // Unmounted on request: the record directory's own content is back.
    run_client("curl -s -m 10 '" + base + "/set_misc?" + login + "&mount_disk=0'", &reply);
    ASSERT_TRUE(box.wait_for_log("Successfully unmounted", 30000)) << box.log();
    EXPECT_EQ(read_text_file(box.root() + "/tmp/disk/own.txt"), "the record directory's own file");
    EXPECT_TRUE(box.running());
    box.stop();
    remove_tree(work);
}

} // namespace
