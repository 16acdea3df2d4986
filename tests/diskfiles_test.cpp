#include "diskfiles.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board/block_devices.h"
#include "box_process.h"
#include "device_seams.h"
#include "disk_enumerator.h"
#include "disk_images.h"

namespace {

TEST(RecordNames, SnapshotAndRecordFiles) {
    struct {
        const char* name;
        bool snapshot;
        bool record;
    } cases[] = {
        {"20240301_090507_4.jpg", true, true},
        {"20240301_090507_12_7.jpg", true, true},
        {"20240301_090507_4_99.jpg", true, true},
        {"20240301_090507_123.jpg", false, false},
        {"20240301_090507_4_100.jpg", false, false},
        {"20240301_090507_4.jpeg", false, false},
        {"20240301_090507_4.jpg.txt", false, false},
        {"2024031_090507_4.jpg", false, false},
        {"20240301_090507_4.ts", false, true},
        {"anything.mp4", false, true},
        {"x.m4s", false, true},
        {"x.txt", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_snapshot_file(c.name), c.snapshot) << c.name;
        EXPECT_EQ(is_record_file(c.name), c.record) << c.name;
    }
}

TEST(RecordNames, SafeNamesOnly) {
    struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"x.ts", true},
        {"20240301_090507_4.jpg", true},
        {"\xc3\xa9t\xc3\xa9.ts", true}, // bytes from 0x80 up are allowed
        {"", false},
        {"a/b.ts", false},
        {"../x.ts", false},
        {"a\\b.ts", false},
        {"a\tb.ts", false},
        {std::string("a\0b.ts", 6), false},
        {"a\x7f.ts", false},
        {"notes.txt", false},
        {std::string(252, 'a') + ".ts", true},  // 255 bytes
        {std::string(253, 'a') + ".ts", false}, // 256 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_record_filename(c.name), c.safe) << c.name.size();
}

TEST(FileExist, ExistingAndMissing) {
    EXPECT_TRUE(file_exist("/"));
    EXPECT_FALSE(file_exist("/nonexistent-path-for-box-tests/x"));
    EXPECT_FALSE(file_exist(nullptr));
}

// The status page's disk list on a board with a USB stick, a SATA disk with
// a GPT, an SD card and an eMMC, all made by the real tools and laid by the
// simulated driver: the eMMC is internal storage and never listed.
TEST(DisksXml, PluggedDisksAsTheStatusPageShowsThem) {
    std::string root = test_box_root();
    std::string work = make_temp_dir("disksxml");
    device::sim::reset_all();
    board::block_driver::get().reset();

    std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 64 * mib));
    ASSERT_TRUE(sfdisk_image(stick, "label: dos\nstart=2048, type=c\n"));
    ASSERT_TRUE(mkfs_into(stick, "fat32", 2048 * 512, 64 * mib - 2048 * 512));
    ASSERT_TRUE(plug_image(root, "sdb", stick, "bus=usb\nremovable\nmodel=Ultra Fit\nserial=4C530001\n"));

    std::string ssd = work + "/sda.img";
    ASSERT_TRUE(make_image(ssd, 64 * mib));
    ASSERT_TRUE(sfdisk_image(ssd, "label: gpt\nsize=16MiB\nsize=40MiB\n"));
    ASSERT_TRUE(mkfs_into(ssd, "ext4", 1 * mib, 16 * mib));
    ASSERT_TRUE(mkfs_into(ssd, "exfat", 17 * mib, 40 * mib));
    ASSERT_TRUE(plug_image(root, "sda", ssd, "bus=sata\nmodel=  SSD 870 EVO\nserial=\nwwid=naa.5002538f4\n"));

    std::string card = work + "/mmcblk1.img";
    ASSERT_TRUE(make_image(card, 32 * mib));
    ASSERT_TRUE(sfdisk_image(card, "label: dos\nstart=2048, type=7\n"));
    ASSERT_TRUE(mkfs_into(card, "exfat", 1 * mib, 31 * mib));
    ASSERT_TRUE(plug_image(root, "mmcblk1", card, "bus=sd\nremovable\nmodel=SD32G\nserial=0x1234abcd\n"));

    std::string emmc = work + "/mmcblk0.img";
    ASSERT_TRUE(make_image(emmc, 16 * mib));
    ASSERT_TRUE(sfdisk_image(emmc, "label: dos\nstart=2048, type=83\n"));
    ASSERT_TRUE(mkfs_into(emmc, "ext4", 1 * mib, 15 * mib));
    ASSERT_TRUE(plug_image(root, "mmcblk0", emmc, "bus=mmc\nmodel=8GTF4R\n"));

    ASSERT_EQ(board::block_driver::get().scan(false), 4);
    g_storage_enumerator().refresh();
    std::stringstream out;
    disks_xml(out);
    EXPECT_EQ(out.str(), "<disk_list>\r\n"
                         "<disk>\n"
                         "  <device>/dev/mmcblk1</device>\n"
                         "  <removable>1</removable>\n"
                         "  <type>SDCard</type>\n"
                         "  <partition_table>MBR</partition_table>\n"
                         "  <total_size>33554432</total_size>\n"
                         "  <used_size>0</used_size>\n"
                         "  <available_size>33554432</available_size>\n"
                         "  <model>SD32G</model>\n"
                         "  <serial>0x1234abcd</serial>\n"
                         "  <partition>\n"
                         "    <device>/dev/mmcblk1p1</device>\n"
                         "    <filesystem>exFAT</filesystem>\n"
                         "    <mount_point></mount_point>\n"
                         "    <total_size>32505856</total_size>\n"
                         "    <used_size>0</used_size>\n"
                         "    <available_size>32505856</available_size>\n"
                         "  </partition>\n"
                         "</disk>\n"
                         "<disk>\n"
                         "  <device>/dev/sda</device>\n"
                         "  <removable>0</removable>\n"
                         "  <type>SSD</type>\n"
                         "  <partition_table>GPT</partition_table>\n"
                         "  <total_size>67108864</total_size>\n"
                         "  <used_size>0</used_size>\n"
                         "  <available_size>67108864</available_size>\n"
                         "  <model>SSD 870 EVO</model>\n"
                         "  <serial>naa.5002538f4</serial>\n"
                         "  <partition>\n"
                         "    <device>/dev/sda1</device>\n"
                         "    <filesystem>ext4</filesystem>\n"
                         "    <mount_point></mount_point>\n"
                         "    <total_size>16777216</total_size>\n"
                         "    <used_size>0</used_size>\n"
                         "    <available_size>16777216</available_size>\n"
                         "  </partition>\n"
                         "  <partition>\n"
                         "    <device>/dev/sda2</device>\n"
                         "    <filesystem>exFAT</filesystem>\n"
                         "    <mount_point></mount_point>\n"
                         "    <total_size>41943040</total_size>\n"
                         "    <used_size>0</used_size>\n"
                         "    <available_size>41943040</available_size>\n"
                         "  </partition>\n"
                         "</disk>\n"
                         "<disk>\n"
                         "  <device>/dev/sdb</device>\n"
                         "  <removable>1</removable>\n"
                         "  <type>USB</type>\n"
                         "  <partition_table>MBR</partition_table>\n"
                         "  <total_size>67108864</total_size>\n"
                         "  <used_size>0</used_size>\n"
                         "  <available_size>67108864</available_size>\n"
                         "  <model>Ultra Fit</model>\n"
                         "  <serial>4C530001</serial>\n"
                         "  <partition>\n"
                         "    <device>/dev/sdb1</device>\n"
                         "    <filesystem>FAT32</filesystem>\n"
                         "    <mount_point></mount_point>\n"
                         "    <total_size>66060288</total_size>\n"
                         "    <used_size>0</used_size>\n"
                         "    <available_size>66060288</available_size>\n"
                         "  </partition>\n"
                         "</disk>\n"
                         "</disk_list>\r\n");

    // A real XML reader takes it whole.
    write_text_file(work + "/disks.xml", out.str());
    std::string parsed;
    ASSERT_EQ(run_client("python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                         "print(r.tag, [d.findtext('device') + ':' + ','.join(p.findtext('filesystem') for p in "
                         "d.findall('partition')) for d in r.findall('disk')])\" " +
                             work + "/disks.xml",
                         &parsed),
              0)
        << parsed;
    EXPECT_EQ(parsed, "disk_list ['/dev/mmcblk1:exFAT', '/dev/sda:ext4,exFAT', '/dev/sdb:FAT32']\n");

    // With nothing plugged the list is empty.
    board::block_driver::get().reset();
    g_storage_enumerator().refresh();
    std::stringstream empty;
    disks_xml(empty);
    EXPECT_EQ(empty.str(), "<disk_list>\r\n</disk_list>\r\n");
    remove_tree(root + "/sim/board/block");
    remove_tree(work);
}

} // namespace
