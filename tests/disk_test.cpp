// Record storage: which device is chosen and how it is mounted, network
// shares with their exact commands and results, the writer's storage and
// space phases, and the remount modes. Runs inside the test sandbox: the NFS
// and Samba reachability tests really connect to listeners on loopback 2049
// and 445.
#include "disk.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/block_devices.h"
#include "board/mount_commands.h"
#include "box_process.h"
#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk_enumerator.h"
#include "disk_images.h"
#include "diskfiles.h"
#include "log_capture.h"
#include "shell.h"
#include "forwarding_block.h"

namespace {

// This is a decimal gigabyte, while the module's log prints binary units: 500 * GB is 5e11 bytes,
// which divided by 2^30 gives the 465.7GB in the expected lines, and 16 * GB shows as 14.9GB.
const uint64_t GB = 1000ull * 1000 * 1000;

// Lines of the disk module's log, in order.
std::vector<std::string> disk_lines() {
    // The offset 6 skips the five characters of "disk:" and the space after it, so the tests
    // compare the message alone. A line that ended right at the colon would make substr throw.
    std::vector<std::string> out;
    for (const std::string& l : captured_lines())
        if (l.find("disk:") != std::string::npos) out.push_back(l.substr(l.find("disk:") + 6));
    return out;
}

bool logged(const std::string& text) { return count_captured(text) > 0; }

// The last command run that starts with `prefix`.
std::string last_command(const std::string& prefix) {
    // The journal is held in one variable so that rbegin and rend come from the same vector. The
    // search runs backwards and an empty string means that no command matched.
    const std::vector<std::string> j = shell_journal();
    for (auto it = j.rbegin(); it != j.rend(); ++it)
        if (it->compare(0, prefix.size(), prefix) == 0) return *it;
    return "";
}

// Reads the mount table under the test root, not the machine's own /proc/mounts. Tests also write
// this file to present a device as mounted elsewhere.
std::string table() { return read_text_file(test_box_root() + "/proc/mounts"); }

// The settings, the log capture and the simulated board are shared by the whole process, so each
// test starts from the values set here and must not rely on what an earlier test left.
class RecordStorage : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        work_ = make_temp_dir("disk");
        reset_simulated_storage(root_);
        // Storage type 1 is the local disk, 2 an NFS share and 3 a Samba share; 0 is what the
        // module sets when it switches storage off. An empty local device asks for automatic
        // selection.
        g_sys.storage_type = 1;
        g_sys.storage_local_device = "";
        g_sys.disk_mount = 0;
        g_sys.exist = 0;
        g_sys.unformat = 0;
        g_sys.full = 0;
        g_sys.mount_result = "";
        g_sys.disk_overwrite_oldest = 0;
        for (auto& r : g_sys.recording) r = 0;
        capture_log("disk");
    }
    // The block seam is reset first: some tests point it at an object on their own stack, which is
    // already gone when this runs, so nothing may call through it any more.
    void TearDown() override {
        device::set_block(nullptr);
        device::sim::reset_all();
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board");
        remove_tree(work_);
        g_sys.disk_mount = 0;
    }
    // A disk of `bytes` (sparse) with one MBR partition of type `mbr_type`
    // whose first sectors carry `fs` ("ntfs", "fat32", "fat16", "exfat" or
    // "" for none), plugged into the board.
    void plug(const std::string& name, uint64_t bytes, const std::string& mbr_type, const std::string& fs,
              const std::string& conf) {
        std::string image = work_ + "/" + name + ".img";
        // A failing ASSERT returns from this helper only. The calling test goes on, so its later
        // failures may be mere consequences of this one.
        ASSERT_TRUE(make_image(image, bytes));
        // sfdisk reads the type as a hexadecimal MBR id: "c" and "6" are FAT32 and FAT16, "7" is
        // NTFS or exFAT, "83" is Linux. The id and the signature written below are independent of
        // each other.
        ASSERT_TRUE(sfdisk_image(image, "label: dos\nstart=2048, type=" + mbr_type + "\n"));
        // Byte offset of the partition: 2048 sectors of 512 bytes, 1048576. The signature has to
        // be inside the partition, so the whole disk shows no file system while its partition
        // does.
        const uint64_t at = 2048 * 512;
        if (fs == "ntfs") {
            // NTFS and exFAT keep an eight-byte name at offset 3 of the boot sector, padded with
            // spaces. FAT32 and FAT16 have their type text at offsets 82 and 54 instead. Only this
            // text is written, there is no real file system behind it.
            ASSERT_TRUE(write_at(image, at + 3, "NTFS    "));
        }
        if (fs == "exfat") {
            ASSERT_TRUE(write_at(image, at + 3, "EXFAT   "));
        }
        if (fs == "fat32") {
            ASSERT_TRUE(write_at(image, at + 82, "FAT32   "));
        }
        if (fs == "fat16") {
            ASSERT_TRUE(write_at(image, at + 54, "FAT16   "));
        }
        ASSERT_TRUE(plug_image(root_, name, image, conf));
        // The image counts as plugged in once the driver has scanned it, so the scan has to come
        // before any probe in the tests.
        ASSERT_GE(board::block_driver::get().scan(false), 1);
    }
    std::string root_, work_;
};

// Fills a record by hand, without the enumerator, so a test can claim a type, size or file system
// that no plugged image has.
disk_info info(const std::string& device, int32_t type, bool partition, const std::string& fs, uint64_t bytes) {
    disk_info d;
    d.device = device;
    d.type = type;
    d.partition = partition;
    d.filesystem = fs;
    d.total_size = bytes;
    return d;
}

// The expected scores fit a sum: 1000 for USB, HDD and SSD, 500 for an SD card, 200 for a
// partition, 150 for ntfs, fat32, vfat or exfat, 100 for fat16 or ext4, and a tenth of the size in
// GiB, capped at 100. The first row is 1000 + 200 + 150 + 46 = 1396; the 4000 GB disk would get
// 372 for its size and gets 100.
TEST(StorageSelection, CandidatesAndScores) {
    struct {
        disk_info d;
        bool candidate;
        int score;
    } cases[] = {
        {info("/dev/sda1", disk_type_usb, true, "ntfs", 500 * GB), true, 1396},
        {info("/dev/mmcblk1p1", disk_type_sdcard, true, "fat32", 16 * GB), true, 851},
        {info("/dev/sdb1", disk_type_usb, true, "fat32", 32 * GB), true, 1352},
        {info("/dev/mmcblk1", disk_type_sdcard, false, "exfat", 64 * GB), true, 655},
        {info("/dev/sdc", disk_type_hdd, false, "", 4000 * GB), true, 1100},
        {info("/dev/sdd1", disk_type_ssd, true, "ext4", 1 * GB), true, 1300},
        {info("/dev/sde1", disk_type_sd_unreadable, true, "unknown", 0), true, 1200},
        {info("/dev/sdf1", disk_type_usb, true, "vfat", 0), true, 1350},
        {info("/dev/sdg1", disk_type_usb, true, "fat16", 0), true, 1300},
        {info("/dev/mmcblk0p1", disk_type_emmc, true, "ext4", 8 * GB), false, 0},
        {info("/dev/mmcblk2", disk_type_mmc_unknown, false, "", 0), false, 0},
        {info("/dev/mtdblock3", disk_type_mtd, false, "", 0), false, 0},
        {info("ubi0_0", disk_type_ubifs, false, "ubifs", 0), false, 0},
        {info("/dev/nvme0n1p1", disk_type_nvme, true, "ext4", 256 * GB), false, 0},
        {info("/dev/md0", disk_type_raid, false, "ext4", 0), false, 0},
        {info("/dev/dm-0", disk_type_lvm, false, "ext4", 0), false, 0},
        {info("/dev/loop0", disk_type_loop, false, "", 0), false, 0},
        {info("/dev/vda1", disk_type_virtual, true, "ext4", 0), false, 0},
        {info("/dev/sdh", disk_type_unknown, false, "", 0), true, 100},
        {info("/dev/mmcblk3p1", disk_type_unknown, true, "", 0), true, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_storage_candidate(c.d), c.candidate) << c.d.device;
        // The score of a rejected device is not checked; the 0 in those rows only fills the field.
        if (c.candidate) {
            EXPECT_EQ(storage_score(c.d), c.score) << c.d.device;
        }
    }
}

// A 500 GB USB disk with NTFS (1396) goes before a 16 GB SD card with FAT32
// (851); the NTFS partition is mounted by ntfs-3g, read-only, and remembered.
TEST_F(RecordStorage, AutomaticSelectionTakesTheBestScore) {
    // The weaker device is plugged first, so the order of arrival cannot explain the choice.
    plug("mmcblk1", 16 * GB, "c", "fat32", "bus=sd\nremovable\n");
    plug("sdb", 500 * GB, "7", "ntfs", "bus=usb\nremovable\n");
    disk_exist_probe();
    EXPECT_EQ(g_sys.exist.load(), 1u);
    // Four devices from two plugs, because the whole disk and its partition are listed separately.
    EXPECT_TRUE(logged("Disk probe found 4 devices, disk_exist=1"));
    // Drops the probe's own lines, since the list below is compared as a whole, order included.
    clear_captured();
    storage_open();
    // The whole disk scores 350 less than its partition: 200 for not being a partition and 150 for
    // having no file system. It still stays in the list as a candidate.
    const std::vector<std::string> expected = {
        "storage_open type=1 disk_mount=0 dir=" + disk_dir(),
        "No storage device specified, using automatic selection",
        "Found 4 mountable devices:",
        "  [0] /dev/sdb1 - type:905, partition:1, fs:ntfs, size:465.7GB, score:1396",
        "  [1] /dev/sdb - type:905, partition:0, fs:, size:465.7GB, score:1046",
        "  [2] /dev/mmcblk1p1 - type:906, partition:1, fs:fat32, size:14.9GB, score:851",
        "  [3] /dev/mmcblk1 - type:906, partition:0, fs:, size:14.9GB, score:501",
        "Mounting /dev/sdb1 with ntfs-3g: success",
        "Successfully mounted /dev/sdb1 on " + disk_dir() + " (type:905, fs:ntfs, size:465.7GB)",
        "Auto-selected and mounted device: /dev/sdb1",
    };
    EXPECT_EQ(disk_lines(), expected);
    EXPECT_TRUE(shell_ran(runtime_dir() + "ntfs-3g -o nodev,nosuid,noexec /dev/sdb1 " + disk_dir()));
    EXPECT_EQ(g_sys.storage_local_device.get(), "/dev/sdb1");
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_EQ(g_sys.unformat.load(), 0u);
    EXPECT_EQ(g_sys.full.load(), 0u);
    disk_info part;
    ASSERT_TRUE(g_storage_enumerator().get_device_info("/dev/sdb1", part));
    // Space is reported in MiB, hence the shift by 20. The partition's own size is taken from the
    // enumerator because it is smaller than the 500 GB image by at least the first 2048 sectors.
    EXPECT_EQ(disk_totalspace(), part.total_size >> 20);
    // ntfs-3g mounts through FUSE, so the table says fuseblk and not ntfs. The "ro" is the resting
    // state after an open; writers remount it for as long as they need.
    EXPECT_EQ(table(), "/dev/root / ext4 rw 0 0\n/dev/sdb1 /tmp/disk fuseblk ro 0 0\n");
    EXPECT_TRUE(is_mountpoint(disk_dir()));

    // Mounted already: the next open only measures.
    clear_captured();
    storage_open();
    // The single line means that neither a selection nor a mount was tried again.
    EXPECT_EQ(disk_lines().size(), 1u);
}

// Equal scores go to the smaller device path; a candidate mounted elsewhere
// is passed over; a FAT16 stick mounts as "vfat".
TEST_F(RecordStorage, TiesAndDevicesMountedElsewhere) {
    plug("sdc", 8 * GB, "6", "fat16", "bus=usb\nremovable\n");
    plug("sdb", 8 * GB, "6", "fat16", "bus=usb\nremovable\n");
    // The table must name /dev/sdb1 before the probe reads it. Without this entry both sticks
    // score the same and /dev/sdb1 would win by its path, as the second half of the test shows.
    write_text_file(root_ + "/proc/mounts", "/dev/root / ext4 rw 0 0\n/dev/sdb1 /media/usb vfat rw 0 0\n");
    disk_exist_probe();
    storage_open();
    EXPECT_EQ(g_sys.storage_local_device.get(), "/dev/sdc1");
    EXPECT_TRUE(logged("Mounting /dev/sdc1 as vfat: success"));
    EXPECT_FALSE(logged("/dev/sdb1 - type"));
    ASSERT_TRUE(storage_umount());
    g_sys.disk_mount = 0;

    write_text_file(root_ + "/proc/mounts", "/dev/root / ext4 rw 0 0\n");
    // The first open stored /dev/sdc1 here. Left in place it would count as a specified device and
    // the tie would never be decided.
    g_sys.storage_local_device = "";
    // Probes again so that the enumerator drops the mount point it had read for /dev/sdb1.
    disk_exist_probe();
    clear_captured();
    storage_open();
    EXPECT_EQ(g_sys.storage_local_device.get(), "/dev/sdb1") << "equal scores: the smaller path";
}

// A specified device is used as it is, or storage is switched off.
TEST_F(RecordStorage, SpecifiedDevice) {
    plug("sdb", 8 * GB, "c", "fat32", "bus=usb\nremovable\n");
    plug("mmcblk0", 1 * GB, "83", "exfat", "bus=mmc\n");
    disk_exist_probe();
    struct {
        const char* device;
        const char* mounts; // extra mount table line
        const char* log;
        bool mounted;
        uint32_t type_after;
    } cases[] = {
        {"/dev/sdb1", "", "Mounting /dev/sdb1 as vfat: success", true, 1},
        {"/dev/sdb1", "/dev/sdb1 /media/usb vfat rw 0 0\n", "Specified device /dev/sdb1 already mounted at /media/usb",
         false, 1},
        {"/dev/sdz1", "", "Specified storage device /dev/sdz1 not found, disabling storage", false, 0},
        {"/dev/sdb", "", "Failed to mount specified device /dev/sdb, disabling storage", false, 0},
    };
    // Each case rewrites the mount table and refreshes the enumerator, then sets the type and
    // device again, because a case that fails to find or mount its device clears both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        write_text_file(root_ + "/proc/mounts", std::string("/dev/root / ext4 rw 0 0\n") + c.mounts);
        g_storage_enumerator().refresh();
        g_sys.storage_type = 1;
        g_sys.storage_local_device = c.device;
        g_sys.disk_mount = 0;
        clear_captured();
        // Called directly rather than through storage_open, so the outcome is that of the local
        // disk path alone.
        local_disk_mount();
        EXPECT_TRUE(logged("User specified storage device: " + std::string(c.device)));
        EXPECT_TRUE(logged(c.log)) << ::testing::PrintToString(captured_lines());
        EXPECT_EQ(g_sys.disk_mount.load(), c.mounted ? 1u : 0u);
        // There are three outcomes. Mounted keeps type and device; mounted elsewhere keeps them
        // too but leaves the storage unused; not found or not mountable sets the type to 0 and
        // empties the device. Whenever nothing is mounted, the storage counts as full.
        EXPECT_EQ(g_sys.storage_type, c.type_after);
        EXPECT_EQ(g_sys.storage_local_device.get(), c.type_after ? c.device : "");
        EXPECT_EQ(g_sys.full.load(), c.mounted ? 0u : 1u);
        // The next case needs a free mount directory and a free device.
        if (c.mounted) {
            ASSERT_TRUE(storage_umount());
        }
    }
    // The eMMC is internal: not even listed.
    g_sys.storage_type = 1;
    g_sys.storage_local_device = "/dev/mmcblk0p1";
    clear_captured();
    local_disk_mount();
    EXPECT_TRUE(logged("Specified storage device /dev/mmcblk0p1 not found, disabling storage"));
}

// The names a device can be mounted with, and the fallback order when no
// file system was detected.
TEST_F(RecordStorage, MountByName) {
    plug("sdb", 1 * GB, "6", "fat16", "bus=usb\nremovable\n");
    // The three FAT names lead to the same vfat mount. The other known names are tried and fail on
    // this FAT16 stick, while "zfs" and "unknown" are turned down without an attempt, which is why
    // they leave no log line.
    struct {
        const char* name;
        bool ok;
        const char* log; // "" none
    } cases[] = {
        {"fat16", true, "Mounting /dev/sdb1 as vfat: success"},
        {"fat32", true, "Mounting /dev/sdb1 as vfat: success"},
        {"vfat", true, "Mounting /dev/sdb1 as vfat: success"},
        {"exfat", false, "Mounting /dev/sdb1 as exfat: failed"},
        {"ext2", false, "Mounting /dev/sdb1 as ext2: failed"},
        {"xfs", false, "Mounting /dev/sdb1 as xfs: failed"},
        {"ntfs", false, "Mounting /dev/sdb1 with ntfs-3g: failed"},
        {"zfs", false, ""},
        {"unknown", false, ""},
    };
    for (const auto& c : cases) {
        clear_captured();
        EXPECT_EQ(mount_with_filesystem("/dev/sdb1", c.name), c.ok) << c.name;
        if (*c.log)
            EXPECT_EQ(disk_lines(), std::vector<std::string>{c.log}) << c.name;
        else
            EXPECT_TRUE(disk_lines().empty()) << c.name;
        // The flags 0xe checked below are MS_NOSUID (2), MS_NODEV (4) and MS_NOEXEC (8) together.
        // MS_RDONLY (1) is not among them: read-only comes from a later remount.
        if (c.ok) {
            // Nothing on a stick runs, and it holds no devices.
            EXPECT_EQ(device::sim::block().journal().back(), "mount /dev/sdb1 /tmp/disk/ vfat 0xe") << c.name;
            // Unmounted at the device level, matching mount_with_filesystem, which is called here
            // without the opening steps around it. A stick left mounted would disturb the next
            // name.
            ASSERT_EQ(device::block().umount("/tmp/disk", 0), 0);
        }
    }

    // Nothing detected: vfat, exfat, ntfs in turn.
    plug("sdc", 1 * GB, "7", "ntfs", "bus=usb\nremovable\n");
    clear_captured();
    // The image does carry an NTFS signature, but the record says "", which forces the fallback.
    // It ends with ntfs, so both earlier tries have to fail first.
    ASSERT_TRUE(mount_local_device(info("/dev/sdc1", disk_type_usb, true, "", 1 * GB)));
    // The last line still prints an empty fs, because the name found by trying is not put into the
    // record; it appears in the line before. The size is 1e9 / 2^30 = 0.93, printed as 0.9GB.
    const std::vector<std::string> expected = {
        "Filesystem not detected for /dev/sdc1, trying common types",
        "Mounting /dev/sdc1 as vfat: failed",
        "Mounting /dev/sdc1 as exfat: failed",
        "Mounting /dev/sdc1 with ntfs-3g: success",
        "Successfully mounted /dev/sdc1 as ntfs",
        "Successfully mounted /dev/sdc1 on " + disk_dir() + " (type:905, fs:, size:0.9GB)",
    };
    EXPECT_EQ(disk_lines(), expected);
    // 1e9 bytes are about 953 MiB, just above the limit, so the storage is not marked full.
    EXPECT_EQ(g_sys.full.load(), 0u) << "1 GB is more than 900 MiB";
    ASSERT_TRUE(storage_umount());
    clear_captured();
    EXPECT_FALSE(mount_local_device(info("/dev/sdb", disk_type_usb, false, "", 1 * GB)));
    // One line says that no file system was detected, and each of the three tries adds one; no
    // success line follows.
    EXPECT_EQ(disk_lines().size(), 4u) << "the three tries, nothing more";
}

// A plain TCP listener on loopback at a fixed port, as the share's server.
struct port_listener {
    // A failure does not throw but leaves ok false, so a test has to check it before it relies on
    // the port.
    explicit port_listener(int port) {
        // Close-on-exec keeps the socket out of child processes, which could otherwise hold the
        // port open after the listener is gone.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Several tests bind the same port one after the other. Without this option, connections
        // still in TIME_WAIT from the previous test could make bind fail.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // There is no accept: the kernel completes the handshake for connections waiting in the
        // backlog, which is enough for a test that only connects. Up to about 16 of them can wait.
        ok = bind(fd, (sockaddr*)&a, sizeof a) == 0 && listen(fd, 16) == 0;
    }
    ~port_listener() { close(fd); }
    int fd = -1;
    bool ok = false;
};

class NetworkStorage : public RecordStorage {
protected:
    void SetUp() override {
        RecordStorage::SetUp();
        std::string why;
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, which is
        // why the base SetUp comes first and fills in the paths that it removes.
        if (!in_test_sandbox(&why)) GTEST_SKIP() << "needs the test sandbox: " << why;
    }
};

TEST_F(NetworkStorage, NfsCommandAndResults) {
    g_sys.storage_type = 2;
    g_sys.storage_remote_nfs_addr = "127.0.0.1:/export/rec";
    // The soft option makes a dead server end in an I/O error instead of an endless wait, and
    // timeo counts tenths of a second, so 50 is 5 s. The address is the one part in quotes, as it
    // comes from the settings.
    const std::string cmd =
        "mount -t nfs -o tcp,nolock,soft,timeo=50,retrans=2,intr,nodev,nosuid,noexec '127.0.0.1:/export/rec' " +
        disk_dir();

    // Nothing listens yet: the reachability test's reason.
    storage_open();
    EXPECT_EQ(g_sys.mount_result.get(), "connect 127.0.0.1:2049 failed (Connection refused)");
    EXPECT_TRUE(logged("nfs_samba_mount port_check addr=127.0.0.1 port=2049 ok=0 err=Connection refused"));
    // A failed reachability test ends the attempt, so the mount command is not started.
    EXPECT_FALSE(shell_ran("mount -t nfs"));
    EXPECT_EQ(g_sys.full.load(), 1u);

    // The listener is created only now, as the first open needs a port that refuses connections.
    port_listener server(2049);
    ASSERT_TRUE(server.ok);
    // The export does not exist on the board: the command fails.
    storage_open();
    EXPECT_EQ(shell_journal().back(), cmd);
    // The number is the exit status of the command; 32 is what mount returns for a failed mount.
    EXPECT_EQ(g_sys.mount_result.get(), "mount failed: 32");
    EXPECT_TRUE(logged("NFS mount failed: mount failed: 32"));
    EXPECT_EQ(g_sys.disk_mount.load(), 0u);

    // Exit 0 without a mount is a failure.
    shell_script("mount -t nfs", 0);
    storage_open();
    EXPECT_EQ(g_sys.mount_result.get(), "mount failed: 0");
    // Otherwise the scripted answer would also replace the simulated mount in the opens below.
    shell_clear_script();

    // This directory plays the server's export: host first, then path. Once it exists, the same
    // command that failed above succeeds.
    make_dirs(root_ + "/sim/board/nfs/127.0.0.1/export/rec");
    clear_captured();
    storage_open();
    // A success also clears the reason left by the failures before it.
    EXPECT_EQ(g_sys.mount_result.get(), "");
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_TRUE(logged(cmd));
    EXPECT_TRUE(logged("Successfully mounted NFS share 127.0.0.1:/export/rec on " + disk_dir()));
    const std::vector<std::string> mounts = device::sim::block().journal();
    // The mount is looked up anywhere in the journal, not at its end, because the change to
    // read-only comes after it; the table below shows the result.
    EXPECT_NE(std::find(mounts.begin(), mounts.end(), "mount 127.0.0.1:/export/rec /tmp/disk/ nfs 0xe"), mounts.end());
    EXPECT_EQ(table(), "/dev/root / ext4 rw 0 0\n127.0.0.1:/export/rec /tmp/disk nfs ro 0 0\n");
    ASSERT_TRUE(storage_umount());

    // A quote in the address stays one word.
    g_sys.storage_remote_nfs_addr = "127.0.0.1:/it's";
    storage_open();
    EXPECT_EQ(shell_journal().back(),
              "mount -t nfs -o tcp,nolock,soft,timeo=50,retrans=2,intr,nodev,nosuid,noexec '127.0.0.1:/it'\\''s' " +
                  disk_dir());
}

// Exit status non-zero but mounted counts as success.
shell_reply mounts_but_fails(const std::string& cmd) {
    // The simulated mount is really carried out first and only its status is replaced, so the
    // mount table and the exit status contradict each other.
    shell_reply r = sim_mount_nfs_answer(cmd);
    r.status = 5;
    return r;
}

TEST_F(NetworkStorage, JudgedByTheMountNotTheStatus) {
    port_listener server(2049);
    ASSERT_TRUE(server.ok);
    make_dirs(root_ + "/sim/board/nfs/localhost/rec");
    shell_board_answer("mount -t nfs ", mounts_but_fails);
    g_sys.storage_type = 2;
    g_sys.storage_remote_nfs_addr = "localhost:/rec";
    storage_open();
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_EQ(g_sys.mount_result.get(), "");
    // Puts the usual answers back, so that the false status does not reach later tests.
    sim_answer_mount_commands();
}

TEST_F(NetworkStorage, EmptyAddresses) {
    // Each row lacks a part or has the wrong form: no path, no host, forward slashes for Samba,
    // only the two leading backslashes, no share, and a single leading backslash. In the source
    // each backslash is written twice.
    struct {
        uint32_t type;
        const char* nfs;
        const char* samba;
    } cases[] = {
        {2, "127.0.0.1", ""}, {2, ":/rec", ""},         {3, "", "//127.0.0.1/rec"},
        {3, "", "\\\\"},      {3, "", "\\\\127.0.0.1"}, {3, "", "\\127.0.0.1\\rec"},
    };
    for (const auto& c : cases) {
        g_sys.storage_type = c.type;
        g_sys.storage_remote_nfs_addr = c.nfs;
        g_sys.storage_remote_samba_addr = c.samba;
        clear_captured();
        storage_open();
        EXPECT_EQ(g_sys.mount_result.get(), "nfs/samba address empty") << c.nfs << c.samba;
        EXPECT_TRUE(logged("nfs_samba_mount nfs/samba address empty"));
        // The address is turned down before any connection is tried.
        EXPECT_FALSE(logged("port_check"));
    }
    g_sys.storage_type = 3;
    g_sys.storage_remote_samba_addr = "\\\\nas.local\\rec";
    EXPECT_EQ(nfs_samba_address(), "nas.local");
    g_sys.storage_type = 1;
    // The Samba address is still set here; the result depends on the current storage type, and a
    // local disk has no host.
    EXPECT_EQ(nfs_samba_address(), "");
}

// What mount.cifs found in its credentials file while it ran.
std::string g_seen_credentials;
mode_t g_seen_mode = 0;
std::string g_seen_file;
// The credentials file exists only while the command runs, so it has to be read from inside the
// answer. The real simulated answer is then returned, which leaves the outcome of the mount
// unchanged.
shell_reply cifs_spy(const std::string& cmd) {
    std::vector<std::string> w = shell_words(cmd);
    // The command has five words: program, share, directory, -o and the option list. With any
    // other count the list is taken as empty and nothing is recorded.
    std::string opts = w.size() == 5 ? w[4] : "";
    size_t at = opts.find("credentials=");
    if (at != std::string::npos) {
        // The path starts after the 12 characters of "credentials=" and runs to the next comma.
        // Without a comma the count becomes huge and substr simply stops at the end of the string.
        g_seen_file = opts.substr(at + 12, opts.find(',', at) - at - 12);
        g_seen_credentials = read_text_file(g_seen_file);
        struct stat st;
        // The mask drops the file type bits, so the value can be compared with a plain permission
        // such as 0600.
        if (stat(g_seen_file.c_str(), &st) == 0) g_seen_mode = st.st_mode & 07777;
    }
    return sim_mount_cifs_answer(cmd);
}

TEST_F(NetworkStorage, SambaGuestAndCredentials) {
    port_listener server(445);
    ASSERT_TRUE(server.ok);
    shell_board_answer(runtime_dir() + "mount.cifs ", cifs_spy);
    g_sys.storage_type = 3;
    g_sys.storage_remote_samba_addr = "\\\\127.0.0.1\\rec";
    g_sys.storage_remote_samba_user = "";
    g_sys.storage_remote_samba_pass = "";
    make_dirs(root_ + "/sim/board/smb/127.0.0.1/rec");

    storage_open();
    // The backslashes of the setting become forward slashes for mount.cifs, while the log line
    // keeps the form that was set. An empty user selects the guest option, so no credentials file
    // is needed.
    EXPECT_EQ(last_command(runtime_dir()), runtime_dir() + "mount.cifs '//127.0.0.1/rec' " + disk_dir() +
                                               " -o guest,soft,intr,echo_interval=30,nodev,nosuid,noexec");
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_TRUE(logged("Successfully mounted Samba share \\\\127.0.0.1\\rec on " + disk_dir()));
    ASSERT_TRUE(storage_umount());
    g_sys.disk_mount = 0;

    // The comma matters: within the -o list it would end the password and start another option. In
    // the file the value takes the rest of its line, so comma and space pass unchanged.
    const std::string secret = "s3cr,et pass";
    g_sys.storage_remote_samba_user = "recorder";
    g_sys.storage_remote_samba_pass = secret;
    clear_captured();
    storage_open();
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_EQ(g_seen_credentials, "username=recorder\npassword=" + secret + "\n");
    EXPECT_EQ(g_seen_mode, 0600u);
    EXPECT_EQ(g_seen_file.compare(0, tmp_dir().size(), tmp_dir()), 0);
    EXPECT_NE(access(g_seen_file.c_str(), F_OK), 0) << "deleted after the command";
    EXPECT_EQ(last_command(runtime_dir()), runtime_dir() + "mount.cifs '//127.0.0.1/rec' " + disk_dir() +
                                               " -o credentials=" + g_seen_file +
                                               ",soft,intr,echo_interval=30,nodev,nosuid,noexec");
    ASSERT_TRUE(storage_umount());
    g_sys.disk_mount = 0;

    // Failing: the file goes all the same.
    remove_tree(root_ + "/sim/board/smb");
    // Emptied so that a name found afterwards proves that this attempt wrote a file of its own.
    g_seen_file.clear();
    storage_open();
    EXPECT_EQ(g_sys.mount_result.get(), "mount failed: 32");
    EXPECT_TRUE(logged("Samba mount failed: mount failed: 32"));
    EXPECT_FALSE(g_seen_file.empty());
    EXPECT_NE(access(g_seen_file.c_str(), F_OK), 0);

    // A line break would inject a line into the file: refused, nothing run.
    for (const char* bad_user : {"rec\nusername=admin", "rec\r"}) {
        g_sys.storage_remote_samba_user = bad_user;
        // The mounts before this left mount.cifs in the journal, and the check below would find
        // them.
        shell_clear_journal();
        storage_open();
        EXPECT_EQ(g_sys.mount_result.get(), "samba user or password invalid");
        EXPECT_FALSE(shell_ran(runtime_dir() + "mount.cifs"));
    }
    g_sys.storage_remote_samba_user = "rec";
    g_sys.storage_remote_samba_pass = "a\nb";
    storage_open();
    EXPECT_EQ(g_sys.mount_result.get(), "samba user or password invalid");

    // The password is nowhere: not in the log, not on a command line.
    for (const std::string& line : captured_lines()) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    for (const std::string& cmd : shell_journal()) EXPECT_EQ(cmd.find("s3cr"), std::string::npos) << cmd;
    // The fixture does not reset user and password, so the test clears them itself.
    g_sys.storage_remote_samba_user = "";
    g_sys.storage_remote_samba_pass = "";
    sim_answer_mount_commands();
}

// The writer's housekeeping: mount requests and hot-plug events at every
// third tick, one event per phase; removal of the storage device unmounts it
// and forgets the device, but not the storage choice: plugged in again, it
// is mounted again.
TEST_F(RecordStorage, StoragePhaseServesRequestsAndEvents) {
    plug("sdb", 2 * GB, "c", "fat32", "bus=usb\nremovable\n");
    // The manager is one object for the whole process and its tick count carries over between
    // tests. The loop below therefore runs to a multiple of 3 before anything is asked.
    disk_manager& m = disk_manager::get();
    while (m.tick() % 3 != 0) m.do_disk_misc();
    web_mount(1);
    m.do_disk_misc();
    EXPECT_EQ(g_sys.disk_mount.load(), 0u) << "not a storage tick";
    m.do_disk_misc();
    EXPECT_EQ(g_sys.disk_mount.load(), 0u) << "exist was never probed";
    disk_exist_probe();
    web_mount(1);
    // Three calls in a row contain one storage tick wherever the count stands.
    for (int i = 0; i < 3; i++) m.do_disk_misc();
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_EQ(g_sys.storage_local_device.get(), "/dev/sdb1");

    // Unmounting is refused while a group records.
    g_sys.recording[2] = 1;
    web_mount(0);
    // From here on the phase is called directly, so each call serves exactly one step without
    // counting ticks.
    m.storage_phase();
    EXPECT_TRUE(logged("Cannot unmount disk: recording in progress"));
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    m.storage_phase();
    EXPECT_EQ(g_sys.disk_mount.load(), 1u) << "the refused request is not retried";
    g_sys.recording[2] = 0;
    // And while a record file is downloaded: the unmount would detach the
    // storage under its descriptor.
    mount_readwrite();
    // An open leaves the storage read-only, so the file can be written only after the remount
    // above.
    write_text_file(disk_dir() + "20240301_090507_8.ts", "ts");
    uint64_t size = 0;
    std::shared_ptr<FILE> download = open_record_download(disk_dir() + "20240301_090507_8.ts", size);
    ASSERT_TRUE(download);
    web_mount(0);
    m.storage_phase();
    EXPECT_TRUE(logged("Cannot unmount disk: record file download in progress"));
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    // The download lasts as long as a reference to the file is held. Dropping the last one closes
    // it, and the next request goes through without force.
    download.reset();
    web_mount(0);
    m.storage_phase();
    EXPECT_EQ(g_sys.disk_mount.load(), 0u);
    EXPECT_FALSE(logged("force+detach"));
    EXPECT_FALSE(is_mountpoint(disk_dir()));

    // Two events, one per phase, in order.
    clear_captured();
    // The first argument is 1 for an insert and 0 for a removal.
    disk_event(1, "/dev/sdb");
    disk_event(1, "/dev/sdb1");
    m.storage_phase();
    EXPECT_TRUE(logged("insert /dev/sdb"));
    // The text checked before this is also the beginning of "insert /dev/sdb1", so only this
    // negative check proves that the second event is still waiting.
    EXPECT_FALSE(logged("insert /dev/sdb1"));
    EXPECT_EQ(g_sys.disk_mount.load(), 1u) << "storage_type 1: opened at the insert";
    m.storage_phase();
    EXPECT_TRUE(logged("insert /dev/sdb1"));
    EXPECT_EQ(m.event_count(), 0u);

    // Another device goes: only probed.
    disk_event(0, "/dev/sdc1");
    m.storage_phase();
    EXPECT_TRUE(logged("remove /dev/sdc1"));
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    // The storage device goes: unmounted, device forgotten.
    disk_event(0, "/dev/sdb1");
    m.storage_phase();
    EXPECT_EQ(g_sys.disk_mount.load(), 0u);
    // Unlike a specified device that is not found, a removed one does not switch the storage off.
    // With the type still 1 and the device empty, the next insert selects automatically again.
    EXPECT_EQ(g_sys.storage_type, 1u);
    EXPECT_EQ(g_sys.storage_local_device.get(), "");
    EXPECT_FALSE(is_mountpoint(disk_dir()));
    EXPECT_EQ(m.command_count(), 1u) << "an all-off command";
    while (m.command_count() > 0) m.command_phase();
    disk_event(1, "/dev/sdb1");
    m.storage_phase();
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    EXPECT_EQ(g_sys.storage_local_device.get(), "/dev/sdb1");
}

// A mount request posted while the storage phase serves another (a share's
// reachability test takes up to 3 s) is served at the next phase.
struct request_during_mount : forwarding_block {
    int mount(const std::string& s, const std::string& t, const std::string& f, unsigned long fl,
              const std::string& d) override {
        // Remounts pass through this call too, and without the check each change between read-only
        // and writable would post another request. Posting from inside the mount places the
        // request in the middle of the phase without a second thread.
        if (!(fl & MS_REMOUNT)) web_mount(0);
        return sim.mount(s, t, f, fl, d);
    }
};

TEST_F(RecordStorage, RequestPostedDuringAMountIsServedNext) {
    plug("sdb", 2 * GB, "c", "fat32", "bus=usb\nremovable\n");
    disk_exist_probe();
    request_during_mount slow;
    device::set_block(&slow);
    disk_manager& m = disk_manager::get();
    web_mount(1);
    // The mount completes although an unmount was asked during it. Finishing the first request
    // must not clear the newer one, or the second phase would find nothing to do.
    m.storage_phase();
    EXPECT_TRUE(is_mountpoint(disk_dir()));
    m.storage_phase();
    EXPECT_FALSE(is_mountpoint(disk_dir())) << "the unmount asked meanwhile";
    EXPECT_EQ(g_sys.disk_mount.load(), 0u);
    device::set_block(nullptr);
}

// The space phase at tick 2800 of every 3000: the periodic check and the
// presence check; a pulled stick is unmounted (forced when busy).
struct busy_once : forwarding_block {
    // Counts the plain unmounts still to fail. The flags are tested first, so a forced unmount
    // neither fails nor uses up the count.
    int plain_failures = 1;
    int umount(const std::string& t, int f) override {
        if (f == 0 && plain_failures-- > 0) {
            errno = EBUSY;
            return -1;
        }
        return sim.umount(t, f);
    }
};

TEST_F(RecordStorage, SpacePhaseAndPresenceCheck) {
    plug("sdb", 2 * GB, "c", "fat32", "bus=usb\nremovable\n");
    disk_exist_probe();
    storage_open();
    ASSERT_EQ(g_sys.disk_mount.load(), 1u);
    disk_manager& m = disk_manager::get();
    while (m.tick() % 3000 != 2799) m.do_disk_misc();
    device::sim::block().clear_journal();
    m.do_disk_misc();
    disk_info part;
    ASSERT_TRUE(g_storage_enumerator().get_device_info("/dev/sdb1", part));
    // The simulated disk reports its whole size as free, so free space equals the partition size
    // in MiB.
    EXPECT_EQ(disk_freespace(), part.total_size >> 20);
    EXPECT_EQ(g_sys.disk_mount.load(), 1u) << "still present";

    busy_once busy;
    device::set_block(&busy);
    // Deleting the image is the pulled stick, and the scan after it lets the board notice. No
    // remove event is posted, so the presence check has to find out by itself.
    ASSERT_EQ(unlink((root_ + "/sim/board/block/sdb.img").c_str()), 0);
    board::block_driver::get().scan(false);
    clear_captured();
    m.space_phase();
    const std::vector<std::string> expected = {
        "WARNING: USB/SD device /dev/sdb1 has been removed",
        "Normal umount failed for " + disk_dir() + " (errno=16: Device or resource busy), trying force+detach",
        "Successfully unmounted " + disk_dir() + " with force+detach",
    };
    EXPECT_EQ(disk_lines(), expected);
    EXPECT_EQ(g_sys.disk_mount.load(), 0u);
    EXPECT_EQ(g_sys.storage_local_device.get(), "");
    EXPECT_EQ(g_sys.storage_type, 1u);
    device::set_block(nullptr);
}

TEST_F(NetworkStorage, DeadShareIsUnmounted) {
    port_listener server(2049);
    ASSERT_TRUE(server.ok);
    make_dirs(root_ + "/sim/board/nfs/127.0.0.1/rec");
    g_sys.storage_type = 2;
    g_sys.storage_remote_nfs_addr = "127.0.0.1:/rec";
    storage_open();
    ASSERT_EQ(g_sys.disk_mount.load(), 1u);
    // With the share alive the check changes nothing, so the effects further down come from the
    // injected errors.
    validate_storage_availability();
    EXPECT_EQ(g_sys.disk_mount.load(), 1u);
    g_sys.recording[1] = 1;
    // The share is judged by statvfs. As the unmount fails as well, the recording has to be
    // stopped first and independently of it.
    device::sim::block().fail("statvfs", EIO);
    device::sim::block().fail("umount", EBUSY);
    clear_captured();
    validate_storage_availability();
    EXPECT_TRUE(logged("WARNING: NFS network mount no longer accessible"));
    EXPECT_TRUE(logged("recording stopped: record storage 127.0.0.1:/rec gone"));
    EXPECT_EQ(g_sys.recording[1].load(), 0u) << "stopped even though the share stays mounted";
    EXPECT_TRUE(logged("Failed to unmount " + disk_dir() + " (errno=16: Device or resource busy)"));
    EXPECT_EQ(g_sys.disk_mount.load(), 1u) << "a failed unmount leaves it mounted";
    // An error of 0 lifts the injected failure. The share is still dead, so the next check tries
    // the unmount again and succeeds.
    device::sim::block().fail("umount", 0);
    validate_storage_availability();
    EXPECT_EQ(g_sys.disk_mount.load(), 0u);
    device::sim::block().fail("statvfs", 0);
}

// Deleting on the web thread holds the storage writable; it never remounts
// read-only under a recording that started meanwhile, and a read-only
// request during a deletion waits for its end.
TEST_F(RecordStorage, RemountsAreCounted) {
    plug("sdb", 2 * GB, "c", "fat32", "bus=usb\nremovable\n");
    disk_exist_probe();
    storage_open();
    // Anything other than a read-only vfat entry yields "rw", even a missing mount. The "ro"
    // expected first therefore also proves that the stick is mounted.
    auto mode = [] {
        std::string t = table();
        return t.find("/tmp/disk vfat ro") != std::string::npos ? "ro" : "rw";
    };
    EXPECT_STREQ(mode(), "ro");
    EXPECT_TRUE(storage_read_only());

    // The end of the deletion takes away its own hold, but the recording still wants the storage
    // writable. It turns read-only once both are over.
    storage_write_hold(); // a deletion begins
    EXPECT_STREQ(mode(), "rw");
    mount_readwrite();       // a recording starts
    storage_write_release(); // the deletion ends
    EXPECT_STREQ(mode(), "rw") << "still recording";
    mount_readonly(); // the recording ends
    EXPECT_STREQ(mode(), "ro");

    // Two holds are open when read-only is asked, so the request is only remembered. The first
    // release leaves one hold and the storage writable; the second leaves none and carries the
    // request out.
    storage_write_hold();
    storage_write_hold(); // two deletions at once
    mount_readonly();     // a snapshot ends meanwhile
    EXPECT_STREQ(mode(), "rw");
    storage_write_release();
    EXPECT_STREQ(mode(), "rw");
    storage_write_release();
    EXPECT_STREQ(mode(), "ro");
    EXPECT_TRUE(shell_ran("sync"));
}

TEST_F(RecordStorage, RootRemountsAreShellCommands) {
    mount_root_readonly();
    mount_root_readwrite();
    // The whole journal is compared, so the order counts: sync writes pending data out before the
    // root turns read-only, and the way back needs none.
    EXPECT_EQ(shell_journal(), (std::vector<std::string>{"sync", "mount -o remount,ro /", "mount -o remount,rw /"}));
}

} // namespace
