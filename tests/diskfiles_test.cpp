/*
 * Checks how recordings on removable storage are named, listed, deleted and counted, and how disks
 * appear in XML. The name tests call plain predicates, while the storage tests work below the
 * directory given by test_box_root() with a simulated block device in place of hardware. The
 * RecordSpace fixture mounts a sparse image read-only, tests put sparse files with chosen sizes
 * and ages on it, then compare return values, g_sys, captured log lines and the device journal.
 * g_sys, g_group, the log capture and the simulated driver outlive a single test, so they have to
 * be reset before they are relied on.
 */
#include "diskfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "board/block_devices.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk.h"
#include "disk_enumerator.h"
#include "disk_images.h"
#include "log_capture.h"
#include "shell.h"

namespace {

// Snapshot names have a fixed shape with one or two digits in the numbers after the time, so _4_99
// passes and _4_100 fails. Record names are looser: a .ts, .mp4 or .m4s ending is enough whatever
// comes before it, and snapshots count as records too.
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
        // A std::string rather than a char pointer, so the row with an embedded NUL keeps its 6
        // bytes instead of ending after "a". The last two rows pin the length limit: 252 + 3 = 255
        // bytes pass, 253 + 3 = 256 do not.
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

// Only the recorder's own names, matched whole, are deleted without being
// named one by one.
TEST(RecordNames, RecorderFilesMatchedWhole) {
    // Stricter than is_record_file, which accepts "anything.mp4": here holiday.mp4 and an .m4s
    // with a recorder-style stem are refused. The backup_ row contains "20240301_090507.ts" in its
    // middle, so a search instead of a whole match would wrongly claim it. Up to two numbers may
    // follow the time, which is why _4_3_1 fails.
    struct {
        const char* name;
        bool own;
    } cases[] = {
        {"20240301_090507.ts", true},          {"20240301_090507.mp4", true},
        {"20240301_090507_4.ts", true},        {"20240301_090507_12.mp4", true},
        {"20240301_090507_12_3.ts", true},     {"20240301_090507_4.jpg", true},
        {"20240301_090507_4_99.jpg", true},    {"20240301_090507_4_3_1.ts", false},
        {"20240301_090507_123.ts", false},     {"20240301_090507_4.ts.part", false},
        {"backup_20240301_090507.tsv", false}, {"x20240301_090507_4.ts", false},
        {"20240301_090507_4.m4s", false},      {"holiday.mp4", false},
        {"2024030_090507_4.ts", false},        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_recorder_file(c.name), c.own) << c.name;
    // A null name must give false, not be read.
    EXPECT_FALSE(is_recorder_file(nullptr));
}

TEST(FileExist, ExistingAndMissing) {
    // A directory counts as existing, not just a regular file.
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
    // Both the simulated devices and the driver's own state are cleared, since disks left by an
    // earlier test would upset the scan count of 4 and the exact listing below.
    device::sim::reset_all();
    board::block_driver::get().reset();

    std::string stick = work + "/sdb.img";
    ASSERT_TRUE(make_image(stick, 64 * mib));
    ASSERT_TRUE(sfdisk_image(stick, "label: dos\nstart=2048, type=c\n"));
    // The file system has to sit exactly where the partition table says: sector 2048 * 512 bytes =
    // 1 MiB in, with the other 63 MiB as its length. That gives the 66060288 bytes expected for
    // sdb1.
    ASSERT_TRUE(mkfs_into(stick, "fat32", 2048 * 512, 64 * mib - 2048 * 512));
    ASSERT_TRUE(plug_image(root, "sdb", stick, "bus=usb\nremovable\nmodel=Ultra Fit\nserial=4C530001\n"));

    std::string ssd = work + "/sda.img";
    ASSERT_TRUE(make_image(ssd, 64 * mib));
    // Without explicit starts sfdisk places the first partition at 1 MiB and the second right
    // after it at 1 + 16 = 17 MiB. The two mkfs_into calls below repeat these offsets, so a
    // changed size here must be changed there too.
    ASSERT_TRUE(sfdisk_image(ssd, "label: gpt\nsize=16MiB\nsize=40MiB\n"));
    ASSERT_TRUE(mkfs_into(ssd, "ext4", 1 * mib, 16 * mib));
    ASSERT_TRUE(mkfs_into(ssd, "exfat", 17 * mib, 40 * mib));
    // The blank serial makes the listing fall back to the wwid, and the leading spaces of the
    // model must be gone in the output.
    ASSERT_TRUE(plug_image(root, "sda", ssd, "bus=sata\nmodel=  SSD 870 EVO\nserial=\nwwid=naa.5002538f4\n"));

    std::string card = work + "/mmcblk1.img";
    ASSERT_TRUE(make_image(card, 32 * mib));
    // MBR type 7 is shared by NTFS and exFAT, so the type byte alone cannot yield the exFAT
    // expected in the listing.
    ASSERT_TRUE(sfdisk_image(card, "label: dos\nstart=2048, type=7\n"));
    ASSERT_TRUE(mkfs_into(card, "exfat", 1 * mib, 31 * mib));
    ASSERT_TRUE(plug_image(root, "mmcblk1", card, "bus=sd\nremovable\nmodel=SD32G\nserial=0x1234abcd\n"));

    std::string emmc = work + "/mmcblk0.img";
    ASSERT_TRUE(make_image(emmc, 16 * mib));
    ASSERT_TRUE(sfdisk_image(emmc, "label: dos\nstart=2048, type=83\n"));
    ASSERT_TRUE(mkfs_into(emmc, "ext4", 1 * mib, 15 * mib));
    ASSERT_TRUE(plug_image(root, "mmcblk0", emmc, "bus=mmc\nmodel=8GTF4R\n"));

    // The scan counts the eMMC as well, so 4 disks are found but 3 are listed: the filtering
    // happens after the scan. The enumerator is refreshed after it and before the XML is written.
    ASSERT_EQ(board::block_driver::get().scan(false), 4);
    g_storage_enumerator().refresh();
    std::stringstream out;
    disks_xml(out);
    // Compared byte for byte, including "\r\n" on the outer tags and a bare "\n" inside. The disks
    // come out as mmcblk1, sda, sdb although they were plugged as sdb, sda, mmcblk1. Nothing is
    // mounted, so each used size is 0 and each available size equals the total.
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
    // The script reduces the document to each disk's device and its partitions' file systems.
    // Malformed XML makes Python exit with an error, which fails the check on the return value and
    // prints what was captured.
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
    // The images are still in place here; the list empties because the driver was reset and no new
    // scan followed.
    g_storage_enumerator().refresh();
    std::stringstream empty;
    disks_xml(empty);
    EXPECT_EQ(empty.str(), "<disk_list>\r\n</disk_list>\r\n");
    // The simulated block directory lies under the shared root, so it is removed to keep later
    // scans from finding these disks.
    remove_tree(root + "/sim/board/block");
    remove_tree(work);
}

} // namespace

namespace {

// A record storage of `mib` MiB mounted on the record directory, as after a
// mount: read-only, `disk_mount` set.
class RecordSpace : public ::testing::Test {
protected:
    // Brings the root, the flags and the captured log back to a known start. FullByMeasuredSpace
    // also calls it by hand for each row, so it must stay repeatable within one test.
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
        remove_tree(root_ + "/sim/board");
        remove_tree(disk_dir());
        make_dirs(disk_dir());
        // mode() reads this table, so it starts empty and gives "" until something is mounted.
        write_text_file(root_ + "/proc/mounts", "");
        shell_clear_journal();
        g_sys.disk_overwrite_oldest = 0;
        g_sys.full = 0;
        capture_log("diskfiles");
    }
    // Clears the mount flag and the devices so that later tests see no storage. TZ is dropped here
    // because RecordListIsByteExact sets it, and tzset() makes the C library notice the change.
    void TearDown() override {
        g_sys.disk_mount = 0;
        device::sim::reset_all();
        remove_tree(root_ + "/sim/board");
        unsetenv("TZ");
        tzset();
    }
    // Builds an image of the given size, attaches it as /dev/sdb1, mounts it and then switches it
    // to read-only. A failed ASSERT in here leaves this helper only; the calling test runs on.
    void mount_stick(uint64_t mib) {
        std::string image = root_ + "/sim/sdb1.img";
        std::string head(4096, '\0');
        // Offset 82 is where a FAT32 boot sector keeps its 8-byte type label, hence the padding to
        // exactly 8 characters.
        head.replace(82, 8, "FAT32   ");
        write_text_file(image, head);
        // Growing the file by truncate leaves a hole, so even a 4000 MiB stick takes almost no
        // real disk space.
        ASSERT_EQ(truncate(image.c_str(), (off_t)(mib << 20)), 0);
        device::sim::block().attach_device({"/dev/sdb1", image, 0, mib << 20, 512, "/dev/sdb"});
        ASSERT_EQ(device::block().mount("/dev/sdb1", "/tmp/disk", "vfat", 0, ""), 0);
        g_sys.disk_mount = 1;
        mount_readonly();
    }
    // A file of `bytes` bytes (sparse) modified at `mtime`.
    void put(const std::string& name, uint64_t bytes, time_t mtime) {
        // The name is appended directly, so disk_dir() has to end in a slash. The time is set last
        // because writing and truncating both change the modification time, which decides the
        // deletion order.
        std::string path = disk_dir() + name;
        write_text_file(path, "");
        ASSERT_EQ(truncate(path.c_str(), (off_t)bytes), 0);
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
    // True for directories as well, which DeleteAllTakesTheRecordersNamesOnly relies on.
    bool present(const std::string& name) { return access((disk_dir() + name).c_str(), F_OK) == 0; }
    std::string mode() {
        // Takes the mode from the simulated mount table: "ro" wins if both appear, and "" means
        // neither was found.
        std::string table = read_text_file(root_ + "/proc/mounts");
        return table.find(" ro ") != std::string::npos ? "ro" : table.find(" rw ") != std::string::npos ? "rw" : "";
    }
    std::string root_;
};

// A 64-bit type keeps products such as 1400 * MiB from overflowing an int.
const uint64_t MiB = 1 << 20;

// The storage's size and free space decide `full`: small storages always are;
// under 300 MiB free the oldest recordings go when allowed, and `full`
// follows the free space measured after that.
TEST_F(RecordSpace, FullByMeasuredSpace) {
    // Row two leaves 2000 - 300 - 1400 = 300 MiB, so exactly 300 is still enough. Row four starts
    // at 3000 - 1800 - 901 = 299 and deletes two 600 MiB files, since the first alone stays below
    // 1 GiB, ending at 299 + 1200 = 1499. Row six frees its whole 30 MiB but goes only from 220 to
    // 250, so it remains full.
    struct {
        const char* what;
        uint64_t size_mib;
        uint64_t own_mib;  // in three recordings, oldest first
        uint64_t user_mib; // holiday.mp4
        bool overwrite;
        int full;
        uint32_t free_after_mib;
    } cases[] = {
        {"512 MiB card, empty", 512, 0, 0, false, 1, 512},
        {"enough space", 2000, 300, 1400, false, 0, 300},
        {"299 MiB free, overwriting off", 2000, 600, 1101, false, 1, 299},
        {"299 MiB free, overwriting on", 3000, 1800, 901, true, 0, 1499},
        {"under 1 GiB deletable, enough after", 2000, 90, 1660, true, 0, 340},
        {"under 1 GiB deletable, still short", 2000, 30, 1750, true, 1, 250},
        {"nothing deletable", 2000, 0, 1800, true, 1, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh stick and cleared flags, so the fixture steps run once per row,
        // in addition to the calls gtest makes around the test.
        SetUp();
        mount_stick(c.size_mib);
        g_sys.disk_overwrite_oldest = c.overwrite;
        if (c.own_mib) {
            put("20240301_090000_0.ts", c.own_mib / 3 * MiB, 1000);
            // Equal shares by integer division; the newest file below takes the remainder, so the
            // three add up to own_mib.
            put("20240301_100000_0.ts", c.own_mib / 3 * MiB, 2000);
            put("20240301_110000_4.mp4", (c.own_mib - 2 * (c.own_mib / 3)) * MiB, 3000);
        }
        // Time 500 makes it older than the recordings, so deletion by age alone would take it
        // first.
        if (c.user_mib) put("holiday.mp4", c.user_mib * MiB, 500);
        EXPECT_EQ(update_space(), c.full ? -1 : 0);
        EXPECT_EQ(g_sys.full.load(), (uint32_t)c.full);
        EXPECT_EQ(disk_totalspace(), c.size_mib);
        EXPECT_EQ(disk_freespace(), c.free_after_mib);
        EXPECT_TRUE(present("holiday.mp4") || !c.user_mib) << "a user's file survives";
        EXPECT_EQ(mode(), "ro");
        TearDown();
    }
}

// With overwriting on, recordings go oldest first until more than 1 GiB is
// freed; the file being recorded is spared.
TEST_F(RecordSpace, OverwriteDeletesOldestAndSparesOpenFile) {
    mount_stick(4000);
    put("20240301_080000_0.ts", 700 * MiB, 1000); // being recorded, oldest
    put("20240301_090000_0.ts", 600 * MiB, 2000);
    put("20240301_090000_4_1.jpg", 1 * MiB, 2500);
    put("20240301_100000_0.ts", 600 * MiB, 3000);
    put("20240301_110000_0.ts", 600 * MiB, 4000);
    put("backup_20240301_090507.tsv", 1 * MiB, 100);
    // Older than the recordings and by itself bigger than 1 GiB, so if it were deletable the run
    // would stop right there.
    put("notes.ts", 1400 * MiB, 200); // listed, not the recorder's
    // 4000 - (700 + 600 + 1 + 600 + 600 + 1 + 1400) = 98 MiB, the starting point for the 1299
    // checked further down.
    ASSERT_EQ(dir_freespace(disk_dir().c_str()), 98u);
    g_sys.disk_overwrite_oldest = 1;

    // Open files are matched by full path, not by bare name.
    std::set<std::string> open{disk_dir() + "20240301_080000_0.ts"};
    // After the 600 MiB file and the 1 MiB snapshot, 601 MiB is still under the target, so the
    // next 600 MiB file goes too. At 1201 MiB the run stops and the newest recording stays.
    EXPECT_TRUE(free_record_files(record_free_target_bytes, open));
    EXPECT_TRUE(present("20240301_080000_0.ts"));
    EXPECT_FALSE(present("20240301_090000_0.ts"));
    EXPECT_FALSE(present("20240301_090000_4_1.jpg"));
    EXPECT_FALSE(present("20240301_100000_0.ts"));
    EXPECT_TRUE(present("20240301_110000_0.ts")) << "stops once more than 1 GiB is freed";
    EXPECT_TRUE(present("notes.ts"));
    EXPECT_TRUE(present("backup_20240301_090507.tsv"));
    EXPECT_EQ(count_captured("skip in-progress record file " + disk_dir() + "20240301_080000_0.ts"), 1u);
    EXPECT_EQ(count_captured("rm " + disk_dir() + "20240301_090000_0.ts size:600 Mbyte"), 1u);
    EXPECT_EQ(count_captured("rm total size:1201 Mbyte"), 1u);
    // Writable while deleting, read-only again afterwards.
    const std::vector<std::string> j = device::sim::block().journal();
    // Guards the index j.size() - 2, which would wrap around on a shorter journal. The two flag
    // words differ only in the lowest bit, MS_RDONLY.
    ASSERT_GE(j.size(), 2u);
    EXPECT_EQ(j[j.size() - 2], "mount  /tmp/disk/  0x2e");
    EXPECT_EQ(j.back(), "mount  /tmp/disk/  0x2f");
    EXPECT_EQ(mode(), "ro");

    // The periodic check: enough space now, `full` untouched.
    g_sys.full = 1;
    EXPECT_EQ(update_space_schedule(), 0);
    EXPECT_EQ(g_sys.full.load(), 1u);
    // The 98 MiB from the start plus the 1201 MiB deleted.
    EXPECT_EQ(disk_freespace(), 1299u);

    // Not mounted: nothing to free.
    g_sys.disk_mount = 0;
    // Overwriting is still on and no file is marked open, yet with disk_mount cleared the call
    // reports success and deletes nothing.
    EXPECT_TRUE(free_record_files(record_free_target_bytes, {}));
    EXPECT_TRUE(present("20240301_110000_0.ts"));
}

// Free space starts at 2000 - 1801 - 10 = 189 MiB. With overwriting off the recording stays and
// full is raised; with it on the 10 MiB are deleted, but 199 is still under 300, so full is raised
// again.
TEST_F(RecordSpace, PeriodicCheckRaisesFullWhenNothingCanGo) {
    mount_stick(2000);
    put("holiday.mp4", 1801 * MiB, 100);
    put("20240301_090000_0.ts", 10 * MiB, 200);
    g_sys.disk_overwrite_oldest = 0;
    EXPECT_EQ(update_space_schedule(), -1);
    EXPECT_EQ(g_sys.full.load(), 1u);
    EXPECT_TRUE(present("20240301_090000_0.ts"));
    g_sys.full = 0;
    g_sys.disk_overwrite_oldest = 1;
    EXPECT_EQ(update_space_schedule(), -1) << "199 MiB free after deleting all recordings";
    EXPECT_EQ(g_sys.full.load(), 1u);
    EXPECT_FALSE(present("20240301_090000_0.ts"));
    EXPECT_EQ(disk_freespace(), 199u);
}

TEST_F(RecordSpace, DeleteOneRefusesUnsafeNames) {
    mount_stick(1000);
    put("20240301_090000_0.ts", 1, 100);
    // A file outside the record directory that "../x.ts" would reach if the name were simply
    // joined to the path.
    write_text_file(root_ + "/tmp/x.ts", "outside");
    // Remounts are written to this journal, so an unchanged length later shows that names are
    // refused before the storage is made writable.
    const size_t seam_calls = device::sim::block().journal().size();
    const std::string bad[] = {"",          "../x.ts", "a/b.ts",
                               "a\\\\b.ts", "a\tb.ts", std::string(253, 'a') + ".ts",
                               "x.txt",     "..",      std::string("x\0.ts", 5)};
    for (const std::string& name : bad) {
        // Cleared for each name, so the count of 1 belongs to that name alone.
        clear_captured();
        rm_record_file(name);
        EXPECT_EQ(count_captured("Invalid filename: "), 1u) << name;
    }
    EXPECT_EQ(read_text_file(root_ + "/tmp/x.ts"), "outside");
    EXPECT_EQ(device::sim::block().journal().size(), seam_calls) << "no remount for a refused name";

    clear_captured();
    rm_record_file("20240301_090000_0.ts");
    EXPECT_FALSE(present("20240301_090000_0.ts"));
    EXPECT_EQ(count_captured("Removing file: " + disk_dir() + "20240301_090000_0.ts"), 1u);
    // The name is valid but the file is already gone, so this reaches the removal and logs the
    // system error. The storage must be read-only again even after such a failure.
    rm_record_file("20240301_090000_0.ts");
    EXPECT_EQ(count_captured("Failed to remove file " + disk_dir() + "20240301_090000_0.ts: No such file"), 1u);
    EXPECT_EQ(mode(), "ro");
    // SetUp cleared the shell journal, so this sync was run during this test.
    EXPECT_TRUE(shell_ran("sync"));
}

// Deleting all takes the recorder's names only, open files included; a
// user's files and directories stay.
TEST_F(RecordSpace, DeleteAllTakesTheRecordersNamesOnly) {
    mount_stick(1000);
    for (const char* name : {"20240301_090000.ts", "20240301_090000_0.ts", "20240301_090000_4.mp4",
                             "20240301_090000_4_1.ts", "20240301_090000_5.jpg", "20240301_090000_5_2.jpg"})
        put(name, 10, 100);
    for (const char* name : {"holiday.mp4", "backup_20240301_090507.tsv", "20240301_090000_0.ts.part", "x.m4s"})
        put(name, 10, 100);
    // A directory with a recorder's name, which a match on the name alone would try to delete.
    make_dirs(disk_dir() + "20240301_090000_8.ts");
    rm_record_file();
    std::vector<record_file> left;
    list_dir_files(disk_dir(), left);
    std::set<std::string> names;
    for (const record_file& f : left) names.insert(f.name);
    // The listing shows just regular files with record endings, so the .tsv, the .part file and
    // the directory are missing from it and are checked with present() instead.
    EXPECT_EQ(names, (std::set<std::string>{"holiday.mp4", "x.m4s"}));
    EXPECT_TRUE(present("backup_20240301_090507.tsv"));
    EXPECT_TRUE(present("20240301_090000_0.ts.part"));
    EXPECT_TRUE(present("20240301_090000_8.ts"));
    EXPECT_EQ(mode(), "ro");
}

TEST_F(RecordSpace, RecordListIsByteExact) {
    // File times are printed in local time, so the zone is fixed to UTC to make 1709283907 read
    // 09:05:07.
    setenv("TZ", "UTC0", 1);
    tzset();
    mount_stick(1000);
    put("20240301_090507_4.ts", 1234, 1709283907);
    // Made second but 7 seconds older, and it sorts after the other name, so its first place in
    // the list shows ordering by time, oldest first. The same name is escaped in two ways:
    // entities in the name element, percent codes in the URL.
    put("my clip #1 & <2>'\".mp4", 5, 1709283900);
    put("notes.txt", 5, 1);
    make_dirs(disk_dir() + "dir.ts");
    EXPECT_EQ(record_files_xml(), "<record_files>\r\n"
                                  "<file>\r\n"
                                  "<name>my clip #1 &amp; &lt;2&gt;&apos;&quot;.mp4</name>\r\n"
                                  "<size>5</size>\r\n"
                                  "<time>2024-03-01 09:05:00</time>\r\n"
                                  "<url>/disk/my%20clip%20%231%20%26%20%3C2%3E%27%22.mp4</url>\r\n"
                                  "</file>\r\n"
                                  "<file>\r\n"
                                  "<name>20240301_090507_4.ts</name>\r\n"
                                  "<size>1234</size>\r\n"
                                  "<time>2024-03-01 09:05:07</time>\r\n"
                                  "<url>/disk/20240301_090507_4.ts</url>\r\n"
                                  "</file>\r\n"
                                  "</record_files>\r\n");
    EXPECT_EQ(file_local_time(0), "1970-01-01 00:00:00");
    // Letters, digits and _ - . ~ pass through. Anything else is encoded byte by byte, including
    // the slash, so a two-byte UTF-8 character becomes two codes.
    EXPECT_EQ(percent_encode("aZ09_-.~/%\xc3\xa9"), "aZ09_-.~%2F%25%C3%A9");
}

// Whatever names the storage holds, a real XML reader takes the list and
// every URL decodes back to its file's name; names XML cannot carry are left
// out.
TEST_F(RecordSpace, RecordListParsesWithARealReader) {
    std::vector<record_file> files;
    // Five of the nine names are expected in the list. The ones with a tab, a carriage return, the
    // invalid byte \xff and the UTF-8-encoded surrogate \xed\xa0\x80 are dropped.
    const std::vector<std::string> names = {"a.ts",         "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.mp4",
                                            "q?x=1&y=2.ts", "100%.ts",
                                            "]]>.ts",       "tab\there.ts",
                                            "\xff.ts",      "\xed\xa0\x80.ts",
                                            "cr\r.ts"};
    for (size_t i = 0; i < names.size(); i++) files.push_back(record_file{names[i], i, (time_t)i});
    std::string work = make_temp_dir("recxml");
    write_text_file(work + "/list.xml", record_files_xml(files));
    std::string out;
    // [6:] cuts the leading "/disk/" before decoding, and errors='strict' makes bytes that are not
    // UTF-8 fail the script. The count is printed too because all() is also true for an empty
    // list.
    ASSERT_EQ(run_client("/usr/bin/python3 -c \"import sys, urllib.parse as U, xml.etree.ElementTree as E; "
                         "r = E.parse(sys.argv[1]).getroot(); "
                         "print(all(U.unquote(f.findtext('url')[6:], errors='strict') == f.findtext('name') "
                         "for f in r.findall('file')), len(r.findall('file')))\" " +
                             work + "/list.xml",
                         &out),
              0)
        << out;
    EXPECT_EQ(out, "True 5\n");
    remove_tree(work);
}

TEST_F(RecordSpace, CachedFilesCountedPerStream) {
    remove_tree(fmp4_dir());
    make_dirs(fmp4_dir());
    // Walks the 4 groups of 4 streams as one index, so k = 5 is group 1, stream 1. The XML numbers
    // its streams the same way.
    for (int k = 0; k < 16; k++) g_group[k / 4].stream[k % 4].http_hls_fmp4_uri = "";
    // The URI without its slash and ending is the file prefix: "0" takes 0_1.m4s and 0_init.mp4, 5
    // + 2 = 7 bytes. The playlist 0.m3u8 is counted for no stream.
    g_group[0].stream[0].http_hls_fmp4_uri = "/0.m3u8";
    g_group[0].stream[1].http_hls_fmp4_uri = "/live1.m3u8";
    g_group[0].stream[2].http_hls_fmp4_uri = "/"; // empty prefix: every file left over
    write_text_file(fmp4_dir() + "0_1.m4s", "12345");
    write_text_file(fmp4_dir() + "0_init.mp4", "12");
    write_text_file(fmp4_dir() + "live1_7.m4s", "1234567");
    write_text_file(fmp4_dir() + "other.m4s", "1");
    write_text_file(fmp4_dir() + "0.m3u8", "playlist");
    std::stringstream out;
    cached_files_xml(out);
    std::string expected = "<hls_mp4_cache>\r\n";
    // The remaining 13 entries are zero-initialized, matching the streams whose URI is empty.
    const int counts[16] = {2, 1, 1};
    const int bytes[16] = {7, 7, 1};
    for (int k = 0; k < 16; k++)
        expected += "<stream id='" + std::to_string(k) + "'>\r\n<list_size>" + std::to_string(counts[k]) +
                    "</list_size>\r\n<cached_size>" + std::to_string(bytes[k]) + "</cached_size>\r\n</stream>\r\n";
    expected += "</hls_mp4_cache>\r\n";
    EXPECT_EQ(out.str(), expected);
    // g_group is shared with other tests, so the three URIs are emptied again.
    for (int k = 0; k < 3; k++) g_group[0].stream[k].http_hls_fmp4_uri = "";
    remove_tree(fmp4_dir());
}

TEST_F(RecordSpace, FreeSpaceOfAnyDirectory) {
    // dir_freespace_byte counts bytes while dir_totalspace counts MiB. A missing directory and a
    // null path both give 0, so a result of 0 does not tell a full storage from an absent one.
    EXPECT_GT(dir_freespace_byte(tmp_dir().c_str()), 0u);
    EXPECT_EQ(dir_freespace_byte((root_ + "/no/such/dir").c_str()), 0u);
    EXPECT_EQ(dir_totalspace(nullptr), 0u);
    mount_stick(1000);
    put("a.ts", 100 * MiB, 1);
    EXPECT_EQ(dir_freespace_byte(disk_dir().c_str()), 900 * MiB);
    EXPECT_EQ(dir_totalspace(disk_dir().c_str()), 1000u);
    // The size is a minimum that may be met exactly: 100 MiB passes and one byte more fails. A
    // directory is refused even when 0 bytes are asked for.
    EXPECT_TRUE(file_has_content((disk_dir() + "a.ts").c_str(), 100 * MiB));
    EXPECT_FALSE(file_has_content((disk_dir() + "a.ts").c_str(), 100 * MiB + 1));
    EXPECT_FALSE(file_has_content(disk_dir().c_str(), 0));
}

} // namespace
