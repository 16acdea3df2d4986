/*
 * Builds a pretend /sys, /dev and /proc below the test root and checks what disk_enumerator makes
 * of them: device types, partition tables, file systems, sizes, mounts and the XML. Attributes
 * come from plain files and links, while device contents go through the simulated block driver, so
 * a readable device needs both a node and an attached image. The fixture wipes the trees before a
 * test because all of them share one root. Tests write the tree first and then construct the
 * enumerator, or call refresh() after a later change.
 */
#include "disk_enumerator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"
#include "forwarding_block.h"

namespace {

// The root's own name holds "usb": only paths below it may make a USB disk.
const std::string& usb_named_root() {
    static const std::string root = [] {
        // BOX_ROOT must be set before the root is first asked for. One that is already set is
        // kept, and DeviceTypes checks that its name really holds "usb". The static makes this
        // happen once for all tests.
        if (!getenv("BOX_ROOT")) setenv("BOX_ROOT", make_temp_dir("usbroot").c_str(), 1);
        return test_box_root();
    }();
    return root;
}

// statvfs answers of the fixture's mount points; everything else is the
// simulated board's.
struct fixed_statvfs : forwarding_block {
    // The struct keyword is needed on the type: statvfs is also the name of a function, which
    // hides the plain type name.
    std::map<std::string, struct statvfs> answers;
    int statvfs(const std::string& path, struct statvfs& out) override {
        auto it = answers.find(path);
        if (it == answers.end()) return sim.statvfs(path, out);
        out = it->second;
        return 0;
    }
};

class DiskEnumerator : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = usb_named_root();
        device::sim::reset_all();
        for (const char* d : {"/sys", "/dev", "/proc", "/sim/img"}) remove_tree(root_ + d);
        make_dirs(root_ + "/sys/block");
        make_dirs(root_ + "/sys/class/block");
        make_dirs(root_ + "/sim/img");
    }
    void TearDown() override {
        // A test may leave the seam pointing at a local fixed_statvfs, which is gone by the time
        // this runs. The pointer has to be dropped before anything uses the block device again.
        device::set_block(nullptr);
        device::sim::reset_all();
    }
    void put(const std::string& below_root, const std::string& text) { write_text_file(root_ + below_root, text); }
    // The target is stored as given, so a relative one counts from the directory of the link,
    // which is created here if needed.
    void link(const std::string& below_root, const std::string& target) {
        make_dirs((root_ + below_root).substr(0, (root_ + below_root).rfind('/')));
        ASSERT_EQ(symlink(target.c_str(), (root_ + below_root).c_str()), 0) << below_root;
    }
    // A block device node the driver made, over `bytes` (its first bytes).
    void node(const std::string& device, const std::string& bytes, uint64_t size = 0) {
        std::string image = root_ + "/sim/img/" + device.substr(5);
        put("/sim/img/" + device.substr(5), bytes);
        if (size > bytes.size()) truncate(image.c_str(), (off_t)size);
        put(device, "");
        device::sim::block().attach_device({device, image, 0, std::max<uint64_t>(size, bytes.size()), 512, ""});
    }
    // sysfs of a disk reached through a device path: /sys/block/<name> links
    // into /sys/devices/<bus>/block/<name>; `attrs` below that directory.
    void sys_disk(const std::string& name, const std::string& bus, const std::map<std::string, std::string>& attrs) {
        std::string dir = "/sys/devices/" + bus + "/block/" + name;
        make_dirs(root_ + dir);
        for (auto& a : attrs) put(dir + "/" + a.first, a.second);
        link("/sys/block/" + name, "../devices/" + bus + "/block/" + name);
        link("/sys/class/block/" + name, "../../devices/" + bus + "/block/" + name);
    }
    // The partition gets a link in /sys/class/block only, so /sys/block lists whole disks. Its
    // directory lies inside the disk's, as in the kernel, and holders starts empty. The size is in
    // sectors of 512 bytes: 1000 gives 512000.
    void sys_partition(const std::string& disk, const std::string& bus, const std::string& part, int number,
                       uint64_t sectors) {
        std::string dir = "/sys/devices/" + bus + "/block/" + disk + "/" + part;
        put(dir + "/partition", std::to_string(number) + "\n");
        put(dir + "/size", std::to_string(sectors) + "\n");
        make_dirs(root_ + dir + "/holders");
        link("/sys/class/block/" + part, "../../devices/" + bus + "/block/" + disk + "/" + part);
    }
    std::string root_;
};

// Each pair is an offset and the text to place there; the rest stays zero. Parts must fit into the
// size, since replace() would otherwise lengthen the string. 4096 bytes are enough for the GPT
// header at 512 and the ext magic at 1080.
std::string sector_with(std::initializer_list<std::pair<size_t, std::string>> parts, size_t size = 4096) {
    std::string s(size, '\0');
    for (auto& p : parts) s.replace(p.first, p.second.size(), p.second);
    return s;
}

const std::string sig55aa = "\x55\xaa";

TEST_F(DiskEnumerator, PartitionAndParentRules) {
    // The name odd has no digit, so only this file can make it a partition.
    put("/sys/class/block/odd/partition", "1\n");
    disk_enumerator e;
    struct row {
        const char* path;
        bool partition;
        const char* parent;
    };
    // After a letter, trailing digits are the partition number: sdb12 gives sdb. Names such as
    // mmcblk0 and nvme0n1 end in a digit themselves and need a p before the number. For /dev/odd
    // sysfs says partition, but its name yields no parent; "12" has nothing left once the digits
    // are gone.
    const row rows[] = {
        {"/dev/sda1", true, "/dev/sda"},
        {"/dev/sda", false, ""},
        {"/dev/sdb12", true, "/dev/sdb"},
        {"/dev/mmcblk0p2", true, "/dev/mmcblk0"},
        {"/dev/nvme0n1p1", true, "/dev/nvme0n1"},
        {"/dev/mmcblk0", false, ""},
        {"/dev/nvme0n1", false, ""},
        {"/dev/mmcblk0boot0", false, ""},
        {"/dev/mmcblk0rpmb", false, ""},
        {"/dev/md0p1", true, "/dev/md0"},
        {"/dev/odd", true, ""},
        {"", false, ""},
        {"ubi0_1", false, ""},
        {"/dev/", false, ""},
        {"12", true, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(e.is_partition(r.path), r.partition);
        EXPECT_EQ(e.get_parent_device(r.path), r.parent);
    }
    // The sysfs check wants the full device path: a bare name is not looked up.
    EXPECT_TRUE(e.verify_partition_via_sysfs("/dev/odd"));
    EXPECT_FALSE(e.verify_partition_via_sysfs("odd"));
}

TEST_F(DiskEnumerator, DeviceTypes) {
    const std::string usb = "platform/soc/usb-ehci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0";
    const std::string sata = "platform/soc/sata-ahci/ata1/host1/target1:0:0/1:0:0:0";
    // USB by the device link only (the disk itself is no link).
    put("/sys/block/sda/queue/rotational", "1\n");
    link("/sys/block/sda/device", "../../devices/platform/usb3/3-1/3-1:1.0");
    // USB by the canonical path only: the device link does not say so.
    sys_disk("sdb", usb, {{"queue/rotational", "1\n"}});
    // This link resolves to the SCSI device without spelling out usb, so the answer has to come
    // from the full path.
    link("/sys/devices/" + usb + "/block/sdb/device", "../../../0:0:0:0");
    sys_disk("sdc", sata, {{"queue/rotational", "0\n"}});
    link("/sys/devices/" + sata + "/block/sdc/device", "../../../1:0:0:0");
    sys_disk("sdd", sata, {{"queue/rotational", "1\n"}});
    // Without queue/rotational there is no telling SSD from HDD, so sde is reported as unreadable,
    // just like sdz, which has no entry at all.
    sys_disk("sde", sata, {});
    // The bus is SATA, but the removable flag outweighs it and the disk counts as USB.
    sys_disk("sdf", sata, {{"removable", "1\n"}, {"queue/rotational", "1\n"}});
    put("/sys/block/hda/queue/rotational", "0\n");
    // A device/type of SD or MMC settles the matter. Where it is missing or says something else,
    // removable decides: 1 gives an SD card, 0 an eMMC. mmcblk4 and mmcblk5 have neither a usable
    // type nor that flag and stay unknown.
    put("/sys/block/mmcblk1/device/type", "SD\n");
    put("/sys/block/mmcblk0/device/type", "MMC\n");
    put("/sys/block/mmcblk2/removable", "1\n");
    put("/sys/block/mmcblk3/removable", "0\n");
    make_dirs(root_ + "/sys/block/mmcblk4");
    put("/sys/block/mmcblk5/device/type", "SDIO\n");
    put("/sys/block/mmcblk6/device/type", "SDIO\n");
    put("/sys/block/mmcblk6/removable", "1\n");

    disk_enumerator e;
    struct row {
        const char* path;
        int32_t type;
    };
    const row rows[] = {
        {"/dev/sda", disk_type_usb},
        {"/dev/sdb", disk_type_usb},
        {"/dev/sdb1", disk_type_usb},
        {"/dev/sdc", disk_type_ssd},
        {"/dev/sdd", disk_type_hdd},
        {"/dev/sde", disk_type_sd_unreadable},
        {"/dev/sdf", disk_type_usb},
        {"/dev/hda", disk_type_ssd},
        {"/dev/mmcblk1", disk_type_sdcard},
        {"/dev/mmcblk1p1", disk_type_sdcard},
        {"/dev/mmcblk0", disk_type_emmc},
        {"/dev/mmcblk2", disk_type_sdcard},
        {"/dev/mmcblk3", disk_type_emmc},
        {"/dev/mmcblk4", disk_type_mmc_unknown},
        {"/dev/mmcblk5", disk_type_mmc_unknown},
        {"/dev/mmcblk6", disk_type_sdcard},
        {"/dev/nvme0n1", disk_type_nvme},
        {"/dev/nvme0n1p2", disk_type_nvme},
        {"/dev/vda", disk_type_virtual},
        {"/dev/loop0", disk_type_loop},
        {"/dev/mtdblock2", disk_type_mtd},
        {"ubi0_1", disk_type_ubifs},
        {"/dev/xyz", disk_type_unknown},
        {"/dev/sdz", disk_type_sd_unreadable},
    };
    for (const row& r : rows) EXPECT_EQ(e.detect_device_type(r.path), r.type) << r.path;
    // Confirms that the premise holds: with a root not named like this, the sdc row would prove
    // nothing.
    ASSERT_NE(root_.find("usb"), std::string::npos) << "the root's own name must not make sdc a USB disk";
}

// The first-sector readers, through the block seam.
TEST_F(DiskEnumerator, FirstSectors) {
    // A partition entry has 16 bytes, with the type at offset 4 and the first sector at 8, low
    // byte first: 00 08 00 00 is sector 2048. Type 0xEE starting at sector 1 is the protective
    // entry of a GPT disk. The explicit length of 4 keeps the zero bytes in the string.
    const std::string ee_entry = sector_with({{4, "\xee"}, {8, std::string("\x01\0\0\0", 4)}}, 16);
    const std::string fat_entry = sector_with({{4, "\x0c"}, {8, std::string("\x00\x08\0\0", 4)}}, 16);
    struct row {
        const char* name;
        std::string bytes;
        int32_t table;
        const char* fs;
    };
    // 55AA alone does not make an MBR: a boot sector or an empty table carries it too and stays
    // unknown. An entry of type 0xEE gives GPT even when the header is damaged. The file system
    // texts are found without 55AA, as the FAT12 and 300-byte rows show, but must be complete.
    const row rows[] = {
        {"exFAT boot sector", sector_with({{3, "EXFAT   "}, {510, sig55aa}}), partition_table_unknown, "exfat"},
        {"NTFS boot sector", sector_with({{3, "NTFS    "}, {510, sig55aa}}), partition_table_unknown, "ntfs"},
        {"FAT16", sector_with({{54, "FAT16   "}, {510, sig55aa}}), partition_table_unknown, "fat16"},
        {"FAT12 shows as fat16", sector_with({{54, "FAT12   "}}), partition_table_unknown, "fat16"},
        {"FAT32", sector_with({{82, "FAT32   "}, {510, sig55aa}}), partition_table_unknown, "fat32"},
        {"ext superblock magic", sector_with({{1080, "\x53\xef"}}), partition_table_unknown, "ext4"},
        {"MBR with one FAT32 entry", sector_with({{446, fat_entry}, {510, sig55aa}}), partition_table_mbr, ""},
        {"0xEE entry, damaged GPT header", sector_with({{446, ee_entry}, {510, sig55aa}, {512, "EFI PARX"}}),
         partition_table_gpt, ""},
        {"EFI PART header", sector_with({{512, "EFI PART"}}), partition_table_gpt, ""},
        {"no 55AA", sector_with({{446, fat_entry}, {510, "\x55\xab"}}), partition_table_unknown, ""},
        {"empty MBR", sector_with({{510, sig55aa}}), partition_table_unknown, ""},
        {"shorter than a sector", sector_with({{3, "EXFAT   "}}, 300), partition_table_unknown, "exfat"},
        {"FAT32 text cut short", sector_with({{82, "FAT32 "}}, 88), partition_table_unknown, ""},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The 13 rows take sda to sdm, names without digits, since a partition would report no
        // table whatever its content. This leaves sdx and sdy free for the cases below.
        std::string dev = "/dev/sd" + std::string(1, (char)('a' + n++));
        node(dev, r.bytes);
        disk_enumerator e;
        EXPECT_EQ(e.detect_partition_table_type(dev), r.table);
        EXPECT_EQ(e.detect_filesystem_details(dev), r.fs);
        // The plain function must agree with the reader that goes through the device.
        EXPECT_EQ(partition_table_type_of(reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size()),
                  r.table);
    }
    disk_enumerator e;
    // Neither node exists; the name is enough to answer none, which is different from unknown.
    EXPECT_EQ(e.detect_partition_table_type("/dev/sda1"), partition_table_none);
    EXPECT_EQ(e.detect_partition_table_type("/dev/mtdblock0"), partition_table_none);
    // A node the driver did not make is unreadable: unknown table, no file system.
    put("/dev/sdy", sector_with({{3, "EXFAT   "}}));
    EXPECT_EQ(e.detect_partition_table_type("/dev/sdy"), partition_table_unknown);
    EXPECT_EQ(e.detect_filesystem_details("/dev/sdy"), "");
    // /dev/sda read as exfat in the first row, so the empty answer is due to the failing read. The
    // 0 below ends the failure.
    device::sim::block().fail("read_at", EIO);
    EXPECT_EQ(e.detect_filesystem_details("/dev/sda"), "");
    device::sim::block().fail("read_at", 0);
    // No signature: the mount table names the type.
    node("/dev/sdx", std::string(4096, '\0'));
    // The device name must match in full, so the sdx1 line does not count, and of the two sdx
    // lines the first wins: fuseblk, shown as ntfs.
    put("/proc/mounts", "/dev/sdx1 /a vfat rw 0 0\n/dev/sdx /media/x fuseblk rw 0 0\n/dev/sdx /b ext4 rw 0 0\n");
    EXPECT_EQ(e.detect_filesystem_details("/dev/sdx"), "ntfs");
    EXPECT_EQ(e.detect_filesystem_details("ubi0_0"), "ubifs");
}

// One scan over a board with every kind of device: the list, its filters
// and the XML, byte for byte.
TEST_F(DiskEnumerator, ScanAndXml) {
    const std::string usb = "platform/soc/usb-ehci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0";
    const std::string sata = "platform/soc/sata-ahci/ata3/host2/target2:0:0/2:0:0:0";
    // USB stick: MBR, an unmounted exFAT partition and a mounted FAT32 one.
    sys_disk("sdb", usb,
             {{"size", "2048\n"},
              {"removable", "1\n"},
              {"queue/rotational", "1\n"},
              {"device/model", "  Ultra Fit \n"},
              {"device/serial", "\n"},
              {"device/wwid", "t10.ATA  4C530001\n"}});
    sys_partition("sdb", usb, "sdb1", 1, 1000);
    sys_partition("sdb", usb, "sdb2", 2, 1000);
    node("/dev/sdb", sector_with({{446, sector_with({{4, "\x0c"}}, 16)}, {510, sig55aa}}), 2048 * 512);
    node("/dev/sdb1", sector_with({{3, "EXFAT   "}}));
    node("/dev/sdb2", sector_with({{82, "FAT32   "}}));
    // SATA disk: an LVM physical volume, odd characters in the model.
    sys_disk("sdc", sata, {{"size", "4096\n"}, {"queue/rotational", "0\n"}, {"device/model", "R&D <ssd>\n"}});
    sys_partition("sdc", sata, "sdc1", 1, 4000);
    // The content of sdc1 is all zeros, so the "LVM PV" expected below cannot come from a
    // signature in it.
    make_dirs(root_ + "/sys/class/block/sdc1/holders/dm-0");
    node("/dev/sdc", sector_with({{446, sector_with({{4, "\x8e"}}, 16)}, {510, sig55aa}}));
    node("/dev/sdc1", std::string(4096, '\0'));
    // Software RAID over sdc1 (its name ends in a digit, so the partition
    // rules take it for a partition of "/dev/md": no table, no size), an
    // eMMC and raw flash: the last two are internal.
    put("/sys/block/md0/size", "100\n");
    make_dirs(root_ + "/sys/block/md0/slaves/sdc1");
    link("/sys/class/block/md0", "../../block/md0");
    node("/dev/md0", sector_with({{1080, "\x53\xef"}}));
    put("/sys/block/mmcblk0/device/type", "MMC\n");
    put("/sys/block/mmcblk0/size", "8\n");
    node("/dev/mmcblk0", "");
    // sysfs claims one sector here, but the size expected below is the one in /proc/mtd, which is
    // in hex: 00400000 is 4194304 bytes.
    put("/sys/block/mtdblock3/size", "1\n");
    node("/dev/mtdblock3", "");
    put("/proc/mtd", "dev:    size   erasesize  name\nmtd3: 00400000 00010000 \"rootfs\"\n");
    // Skipped: loop devices, a /sys/block entry without its node, a node the
    // driver did not make.
    put("/sys/block/loop0/size", "8\n");
    node("/dev/loop0", "");
    put("/sys/block/sdq/size", "8\n");
    put("/sys/block/sdy/size", "8\n");
    put("/dev/sdy", "");
    // Only the sdb2 line gives a mount. The others name a device that is not listed, have too few
    // fields, or mount on system directories such as /dev and /run, and those devices still count
    // as unmounted.
    put("/proc/mounts", "/dev/root / ext4 rw 0 0\n"
                        "tmpfs /tmp tmpfs rw 0 0\n"
                        "/dev/sdb2 /tmp/disk vfat ro,relatime 0 0\n"
                        "/dev/sdq1 /mnt/q vfat rw 0 0\n"
                        "/dev/loop0 /mnt/l ext4 rw 0 0\n"
                        "/dev/sdc1 /dev devtmpfs rw 0 0\n"
                        "/dev/md0 /srv\n"
                        "/dev/md0 /run ext4 rw 0 0\n");

    fixed_statvfs block;
    struct statvfs st {};
    // In blocks of 4096 bytes: the total is 250, or 1024000 bytes; used is 250 - 200 = 50, or
    // 204800; available is f_bavail, 190, or 778240, not the 200 free ones. These replace the
    // 512000 that sysfs would give for sdb2.
    st.f_frsize = 4096;
    st.f_blocks = 250;
    st.f_bfree = 200;
    st.f_bavail = 190;
    block.answers["/tmp/disk"] = st;
    device::set_block(&block);

    disk_enumerator e;
    std::vector<std::string> names;
    for (auto& d : e.list_all_devices(false)) names.push_back(d.device);
    EXPECT_EQ(names,
              (std::vector<std::string>{"/dev/md0", "/dev/sdb", "/dev/sdb1", "/dev/sdb2", "/dev/sdc", "/dev/sdc1"}));
    // The six above plus the internal mmcblk0 and mtdblock3. The mounted and unmounted lists cover
    // internal devices too: 1 + 7 = 8.
    EXPECT_EQ(e.list_all_devices(true).size(), 8u);
    // md0 counts as a disk here in spite of its name, next to sdb and sdc.
    EXPECT_EQ(e.list_disks(false).size(), 3u);
    EXPECT_EQ(e.list_partitions().size(), 3u);
    ASSERT_EQ(e.list_mounted_devices().size(), 1u);
    EXPECT_EQ(e.list_unmounted_devices().size(), 7u);

    disk_info d;
    ASSERT_TRUE(e.get_device_info("/dev/sdb", d));
    EXPECT_EQ(d.model, "Ultra Fit");
    EXPECT_EQ(d.serial, "t10.ATA  4C530001");
    EXPECT_TRUE(d.removable);
    ASSERT_TRUE(e.get_device_info("/dev/sdb1", d));
    EXPECT_TRUE(d.removable) << "a partition takes its disk's attributes";
    EXPECT_EQ(d.model, "Ultra Fit");
    ASSERT_TRUE(e.get_device_info("/dev/md0", d));
    EXPECT_EQ(d.type, disk_type_raid);
    ASSERT_TRUE(e.get_device_info("/dev/mtdblock3", d));
    EXPECT_EQ(d.total_size, 0x400000u);
    // loop0 has a size, a node and an attached image, so it is left out for its kind alone.
    EXPECT_FALSE(e.get_device_info("/dev/loop0", d));

    // Partitions are nested in their disk, and model and serial are left out when empty. Sizes of
    // unmounted devices are sectors times 512, such as 2048 * 512 = 1048576 for sdb, with nothing
    // used and all of it available. md0 shows zeros although sysfs gives 100 sectors.
    EXPECT_EQ(e.to_xml(false), "<disk>\n"
                               "  <device>/dev/md0</device>\n"
                               "  <removable>0</removable>\n"
                               "  <type>RAID</type>\n"
                               "  <partition_table>None</partition_table>\n"
                               "  <total_size>0</total_size>\n"
                               "  <used_size>0</used_size>\n"
                               "  <available_size>0</available_size>\n"
                               "</disk>\n"
                               "<disk>\n"
                               "  <device>/dev/sdb</device>\n"
                               "  <removable>1</removable>\n"
                               "  <type>USB</type>\n"
                               "  <partition_table>MBR</partition_table>\n"
                               "  <total_size>1048576</total_size>\n"
                               "  <used_size>0</used_size>\n"
                               "  <available_size>1048576</available_size>\n"
                               "  <model>Ultra Fit</model>\n"
                               "  <serial>t10.ATA  4C530001</serial>\n"
                               "  <partition>\n"
                               "    <device>/dev/sdb1</device>\n"
                               "    <filesystem>exFAT</filesystem>\n"
                               "    <mount_point></mount_point>\n"
                               "    <total_size>512000</total_size>\n"
                               "    <used_size>0</used_size>\n"
                               "    <available_size>512000</available_size>\n"
                               "  </partition>\n"
                               "  <partition>\n"
                               "    <device>/dev/sdb2</device>\n"
                               "    <filesystem>FAT32</filesystem>\n"
                               "    <mount_point>/tmp/disk</mount_point>\n"
                               "    <total_size>1024000</total_size>\n"
                               "    <used_size>204800</used_size>\n"
                               "    <available_size>778240</available_size>\n"
                               "  </partition>\n"
                               "</disk>\n"
                               "<disk>\n"
                               "  <device>/dev/sdc</device>\n"
                               "  <removable>0</removable>\n"
                               "  <type>SSD</type>\n"
                               "  <partition_table>MBR</partition_table>\n"
                               "  <total_size>2097152</total_size>\n"
                               "  <used_size>0</used_size>\n"
                               "  <available_size>2097152</available_size>\n"
                               "  <model>R&amp;D &lt;ssd&gt;</model>\n"
                               "  <partition>\n"
                               "    <device>/dev/sdc1</device>\n"
                               "    <filesystem>LVM PV</filesystem>\n"
                               "    <mount_point></mount_point>\n"
                               "    <total_size>2048000</total_size>\n"
                               "    <used_size>0</used_size>\n"
                               "    <available_size>2048000</available_size>\n"
                               "  </partition>\n"
                               "</disk>\n");
    std::string all = e.to_xml(true);
    EXPECT_NE(all.find("<type>eMMC</type>"), std::string::npos);
    EXPECT_NE(all.find("<type>MTD</type>\n  <partition_table>None</partition_table>"), std::string::npos);

    // A disk mounted whole shows its mount point and file system.
    put("/proc/mounts", "/dev/sdc /media/ssd fuseblk rw 0 0\n");
    block.answers["/media/ssd"] = st;
    e.refresh();
    EXPECT_NE(e.to_xml(false).find("  <mount_point>/media/ssd</mount_point>\n  <filesystem>NTFS</filesystem>\n"
                                   "  <partition>\n    <device>/dev/sdc1</device>"),
              std::string::npos)
        << e.to_xml(false);
}

TEST_F(DiskEnumerator, EscapedNamesAndNothingAtAll) {
    {
        disk_enumerator e;
        EXPECT_TRUE(e.list_all_devices(true).empty());
        EXPECT_EQ(e.to_xml(true), "");
    }
    remove_tree(root_ + "/sys");
    disk_enumerator none; // no /sys/block at all
    EXPECT_EQ(none.to_xml(false), "");

    // The ampersand and the less-than sign are legal in a file name but must not reach the XML as
    // they are.
    put("/sys/block/a&b<c/size", "2\n");
    node("/dev/a&b<c", "");
    none.refresh();
    EXPECT_NE(none.to_xml(false).find("<device>/dev/a&amp;b&lt;c</device>"), std::string::npos) << none.to_xml(false);
}

TEST_F(DiskEnumerator, TextHelpers) {
    struct fs_row {
        const char* tag;
        const char* shown;
    };
    // Known tags have a fixed spelling, and the ext family stays in lower case. nilfs2 only gains
    // a capital first letter, while 9p, which starts with a digit, and Zz come back unchanged.
    const fs_row fs_rows[] = {{"", ""},
                              {"ext2", "ext2"},
                              {"ext4", "ext4"},
                              {"xfs", "XFS"},
                              {"btrfs", "Btrfs"},
                              {"f2fs", "F2FS"},
                              {"reiserfs", "ReiserFS"},
                              {"ntfs", "NTFS"},
                              {"fat16", "FAT16"},
                              {"fat32", "FAT32"},
                              {"exfat", "exFAT"},
                              {"ubifs", "UBIFS"},
                              {"jffs2", "JFFS2"},
                              {"squashfs", "SquashFS"},
                              {"hfs", "HFS"},
                              {"hfsplus", "HFS+"},
                              {"udf", "UDF"},
                              {"iso9660", "ISO9660"},
                              {"zfs", "ZFS"},
                              {"lvm_pv", "LVM PV"},
                              {"nilfs2", "Nilfs2"},
                              {"9p", "9p"},
                              {"Zz", "Zz"}};
    for (const fs_row& r : fs_rows) EXPECT_EQ(disk_enumerator::format_filesystem_name(r.tag), r.shown) << r.tag;

    EXPECT_EQ(normalize_mount_fstype("fuseblk"), "ntfs");
    EXPECT_EQ(normalize_mount_fstype("vfat"), "fat32");
    EXPECT_EQ(normalize_mount_fstype("msdos"), "fat16");
    EXPECT_EQ(normalize_mount_fstype("exfat"), "exfat");

    // Digits are read up to the first character that is none in the given base, so "fFz" in base
    // 16 gives 0xff. With no digit in front, and that includes a minus sign, the result is 0.
    // Anything above 18446744073709551615 is held at that value instead of wrapping or throwing.
    EXPECT_EQ(disk_enumerator::safe_stoull("", 10), 0u);
    EXPECT_EQ(disk_enumerator::safe_stoull("x12", 10), 0u);
    EXPECT_EQ(disk_enumerator::safe_stoull("-5", 10), 0u);
    EXPECT_EQ(disk_enumerator::safe_stoull("123abc", 10), 123u);
    EXPECT_EQ(disk_enumerator::safe_stoull("00400000", 16), 0x400000u);
    EXPECT_EQ(disk_enumerator::safe_stoull("fFz", 16), 0xffu);
    EXPECT_EQ(disk_enumerator::safe_stoull("18446744073709551615", 10), UINT64_MAX);
    EXPECT_EQ(disk_enumerator::safe_stoull("18446744073709551616", 10), UINT64_MAX);
    EXPECT_EQ(disk_enumerator::safe_stoull("99999999999999999999999", 10), UINT64_MAX);
    EXPECT_EQ(disk_enumerator::safe_substr("/dev/sda", 5, std::string::npos), "sda");
    // A start beyond the end gives an empty string, where std::string::substr would throw.
    EXPECT_EQ(disk_enumerator::safe_substr("/dev", 5, 3), "");
    EXPECT_EQ(disk_enumerator::xml_escape("a\"b&c'd<e>f"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");

    disk_enumerator e;
    // An attribute is its first line without the newline, cut to 255 characters.
    put("/sys/x/attr", std::string(300, 'm') + "\nsecond\n");
    EXPECT_EQ(e.read_sysfs_file("/sys/x/attr"), std::string(255, 'm'));
    put("/sys/x/one", "v\n");
    EXPECT_EQ(e.read_sysfs_file("/sys/x/one"), "v");
    EXPECT_EQ(e.read_sysfs_file("/sys/x/none"), "");
    EXPECT_TRUE(e.list_directory("/sys/none").empty());
    // A name without an entry in sysfs has no holders; that is not an error.
    EXPECT_TRUE(e.get_device_holders("sda").empty());
}

} // namespace
