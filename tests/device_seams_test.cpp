/*
 * Exercises the simulated board behind the device:: accessors, from reboot and clocks to block
 * devices and scheduling. A test calls an interface such as device::block() the way the program
 * would, and uses its device::sim:: counterpart to attach devices, inject errors and read back
 * what was recorded. Interfaces take board paths such as /dev/sdb1, and the tests look for the
 * effects under root_. The simulation's state outlives a single test, so the fixture resets it
 * before and after each one.
 */
#include "device_seams.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include "box_process.h"
#include "current_dir.h"

namespace {

class DeviceSeams : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
    }
    void TearDown() override {
        device::sim::reset_all(); // unmounts: every target gets its content back
        // Must follow the reset: a mounted target is a symbolic link into this tree, and removing
        // the tree first would leave the link dangling.
        remove_tree(root_ + "/sim/board");
    }
    std::string root_;
};

// Records calls instead of acting on them, so exit_process returns here and the test can go on.
// Each entry is the method's word plus its argument, hence "reboot reboot -d 2".
struct fake_reboot : device::reboot_control {
    std::vector<std::string> calls;
    void reboot(const std::string& r) override { calls.push_back("reboot " + r); }
    void exit_process(int s) override { calls.push_back("exit " + std::to_string(s)); }
};

TEST_F(DeviceSeams, InjectionAndRestore) {
    fake_reboot fake;
    device::set_reboot(&fake);
    device::reboot().reboot("reboot -d 2");
    device::reboot().exit_process(0);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"reboot reboot -d 2", "exit 0"}));
    // Null brings the simulated control back. It also has to happen before the local fake goes out
    // of scope, as set_reboot was given its address. The single request counted below shows that
    // the earlier call reached only the fake.
    device::set_reboot(nullptr);
    device::reboot().reboot("reboot -d 6");
    EXPECT_EQ(device::sim::reboot().reboot_requests(), 1);
    EXPECT_EQ(device::sim::reboot().journal(), (std::vector<std::string>{"reboot reboot -d 6"}));
}

TEST_F(DeviceSeams, SimulatedExitEndsTheProcess) {
    // The statement runs in a child process, so the real exit ends that child and not the test
    // run. The empty pattern accepts any error output.
    EXPECT_EXIT(device::reboot().exit_process(3), ::testing::ExitedWithCode(3), "");
}

TEST_F(DeviceSeams, ClocksLiveUnderTheRoot) {
    int64_t t = 0;
    EXPECT_EQ(device::clocks().read_hardware_clock(t), -1); // no clock yet
    ASSERT_EQ(device::clocks().write_hardware_clock(1700000000), 0);
    EXPECT_EQ(read_text_file(root_ + "/dev/rtc0"), "1700000000\n");
    ASSERT_EQ(device::clocks().read_hardware_clock(t), 0);
    EXPECT_EQ(t, 1700000000);
    ASSERT_EQ(device::clocks().set_system_time(1800000000), 0);
    EXPECT_EQ(device::sim::clocks().requested_system_time(), 1800000000);
    EXPECT_LT(time(nullptr), 1800000000); // the host clock did not move
    ASSERT_EQ(device::clocks().set_time_zone("UTC-8:00\n"), 0);
    EXPECT_EQ(read_text_file(root_ + "/etc/TZ"), "UTC-8:00\n");
    // Arms an error by method name: the next call returns -1 with this errno instead of storing
    // the time.
    device::sim::clocks().fail("set_system_time", EPERM);
    EXPECT_EQ(device::clocks().set_system_time(1), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(DeviceSeams, HostName) {
    char host_before[256] = {0};
    gethostname(host_before, sizeof(host_before));
    ASSERT_EQ(device::hostname().set_hostname("encoder4660"), 0);
    EXPECT_EQ(device::hostname().get_hostname(), "encoder4660");
    EXPECT_EQ(read_text_file(root_ + "/etc/hostname"), "encoder4660\n");
    // One character more than the 64 that Linux allows in a host name.
    EXPECT_EQ(device::hostname().set_hostname(std::string(65, 'a')), -1);
    char host_after[256] = {0};
    // Compares the machine's own name before and after, since set_hostname may only change the
    // simulated board's.
    gethostname(host_after, sizeof(host_after));
    EXPECT_STREQ(host_before, host_after);
}

TEST_F(DeviceSeams, Watchdog) {
    // Removes a node that may be left from before, so that the open has to fail and keepalive is
    // tried without an open device.
    remove((root_ + "/dev/watchdog").c_str());
    EXPECT_EQ(device::watchdog().open_device(), -1);
    EXPECT_EQ(device::watchdog().keepalive(), -1);
    write_text_file(root_ + "/dev/watchdog", "");
    ASSERT_EQ(device::watchdog().open_device(), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(device::watchdog().keepalive(), 0);
    // Counts only the three successful calls; the one made before the device was open does not add
    // to it.
    EXPECT_EQ(device::sim::watchdog().keepalives(), 3);
    // The result is the number of bytes written. The file then holds just "V", so the keepalives
    // leave no bytes of their own in it.
    EXPECT_EQ(device::watchdog().write_magic_close(), 1);
    EXPECT_EQ(read_text_file(root_ + "/dev/watchdog"), "V");
    device::watchdog().close_device();
    EXPECT_FALSE(device::watchdog().is_open());
}

TEST_F(DeviceSeams, SerialPortIsAPtyUnderTheRoot) {
    // The test keeps the master end and plays the attached hardware, while the port is opened by
    // its board path like a real one.
    int master = device::sim::serial().create_port("/dev/ttyAMA3");
    ASSERT_GE(master, 0);
    int fd = device::serial().open_port("/dev/ttyAMA3", O_RDWR);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(device::serial().get_attributes(fd, t), 0);
    // Raw mode is needed for the byte check below. With a terminal's usual settings the 0x0d would
    // arrive as 0x0a, and the final 0xff would be held back waiting for a line end.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    ASSERT_EQ(device::serial().set_attributes(fd, t), 0);
    struct termios real;
    // The settings are checked twice: on the descriptor itself, and in the copy that the
    // simulation keeps under the port's name.
    ASSERT_EQ(tcgetattr(fd, &real), 0);
    EXPECT_EQ(cfgetospeed(&real), (speed_t)B115200);
    struct termios recorded;
    ASSERT_TRUE(device::sim::serial().applied("/dev/ttyAMA3", recorded));
    EXPECT_EQ(cfgetispeed(&recorded), (speed_t)B115200);

    // Bytes from the simulated board arrive in order, raw.
    const char report[] = "\x01\x0d\x0a\xff";
    ASSERT_EQ(write(master, report, 4), 4);
    char got[4];
    size_t n = 0;
    // A read may return fewer bytes than asked for, so the pieces are gathered until all four are
    // there.
    while (n < 4) {
        ssize_t r = read(fd, got + n, 4 - n);
        ASSERT_GT(r, 0);
        n += (size_t)r;
    }
    EXPECT_EQ(std::string(got, 4), std::string(report, 4));
    close(fd);
    close(master);
    EXPECT_EQ(device::serial().open_port("/dev/ttyAMA9", O_RDWR), -1);
}

// A file system's first sectors as the enumerator recognises them, in an
// image of `bytes` (sparse).
std::string signed_image(const std::string& path, const std::string& fs, uint64_t bytes) {
    // Long enough for the signature furthest in, ext's at 1080: its superblock starts at 1024 and
    // holds the magic 56 bytes later. A name that matches none of the branches, such as "blank",
    // leaves the head all zero.
    std::string head(4096, '\0');
    if (fs == "fat16") head.replace(54, 8, "FAT16   ");
    if (fs == "fat12") head.replace(54, 8, "FAT12   ");
    if (fs == "fat32") head.replace(82, 8, "FAT32   ");
    if (fs == "exfat") head.replace(3, 8, "EXFAT   ");
    if (fs == "ntfs") head.replace(3, 8, "NTFS    ");
    if (fs == "ext") head.replace(1080, 2, "\x53\xef");
    write_text_file(path, head);
    // Extends the file without writing data. The size must be at least 4096, or the call would cut
    // the head short.
    EXPECT_EQ(truncate(path.c_str(), (off_t)bytes), 0);
    return path;
}

TEST_F(DeviceSeams, MountsAreSimulatedInTheMountTable) {
    signed_image(root_ + "/sim/sdb.img", "exfat", 8192);
    // The fields are node, image file, start and length of the window in bytes, sector size, and
    // the parent disk, which is empty for a whole disk.
    device::sim::block().attach_device({"/dev/sdb", root_ + "/sim/sdb.img", 0, 8192, 512, ""});
    device::sim::block().attach_device({"/dev/sdb1", root_ + "/sim/sdb.img", 0, 8192, 512, "/dev/sdb"});
    write_text_file(root_ + "/dev/sdb", "");
    write_text_file(root_ + "/dev/sdb1", "");
    // A target has to exist beforehand; /tmp/nodir, which is not created, shows the ENOENT.
    mkdir((root_ + "/tmp/disk").c_str(), 0755);
    write_text_file(root_ + "/proc/mounts", "/dev/root / ext4 rw 0 0\n");
    auto& b = device::block();

    EXPECT_EQ(b.mount("/dev/sdb1", "/tmp/nodir", "exfat", 0, ""), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(b.mount("/dev/sdb1", "/tmp/disk", "exfat", 0, ""), 0);
    EXPECT_EQ(b.mount("/dev/sdb1", "/tmp/disk", "exfat", 0, ""), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "/dev/root / ext4 rw 0 0\n/dev/sdb1 /tmp/disk exfat rw 0 0\n");
    EXPECT_EQ(b.reread_partitions("/dev/sdb"), -1); // a partition is mounted
    EXPECT_EQ(errno, EBUSY);

    // An open file keeps the file system busy, forced or not; a lazy detach
    // leaves it writable until it closes.
    const int fd = b.open_file("/tmp/disk/20240301_090507_0.ts", O_WRONLY | O_CREAT, 0644);
    // From here until close_file the open descriptor is what makes both plain and forced unmounts
    // answer EBUSY.
    ASSERT_GE(fd, 0);
    for (int flags : {0, int(MNT_FORCE)}) {
        EXPECT_EQ(b.umount("/tmp/disk", flags), -1) << flags;
        EXPECT_EQ(errno, EBUSY) << flags;
    }
    ASSERT_EQ(b.umount("/tmp/disk", MNT_FORCE | MNT_DETACH), 0);
    EXPECT_EQ(b.write_file(fd, "data", 4), 4);
    EXPECT_EQ(b.close_file(fd), 0);
    ASSERT_EQ(b.mount("/dev/sdb1", "/tmp/disk", "exfat", 0, ""), 0);
    // The data was written after the lazy detach, so finding it on the next mount shows that it
    // went to the device's files and not to the directory underneath.
    EXPECT_EQ(read_text_file(root_ + "/tmp/disk/20240301_090507_0.ts"), "data");

    device::sim::block().fail("umount", EBUSY);
    EXPECT_EQ(b.umount("/tmp/disk", 0), -1);
    EXPECT_EQ(errno, EBUSY);
    // An errno of 0 disarms the error, so the next unmount works again.
    device::sim::block().fail("umount", 0);
    ASSERT_EQ(b.umount("/tmp/disk", MNT_FORCE | MNT_DETACH), 0);
    EXPECT_EQ(b.umount("/tmp/disk", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "/dev/root / ext4 rw 0 0\n");
    // The same call failed with EBUSY while sdb1 was mounted; with the mount gone it succeeds.
    EXPECT_EQ(b.reread_partitions("/dev/sdb"), 0);
    uint64_t size = 0;
    ASSERT_EQ(b.device_size("/dev/sdb", size), 0);
    EXPECT_EQ(size, 8192u);

    // Share credentials in the options never reach the journal.
    make_dirs(root_ + "/sim/board/smb/10.0.0.2/rec");
    ASSERT_EQ(b.mount("//10.0.0.2/rec", "/tmp/disk", "cifs", 0, "username=u,password=secret"), 0);
    for (auto& line : device::sim::block().journal()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(device::sim::block().mounts().at("/tmp/disk"), "//10.0.0.2/rec");
}

// The board's kernel mounts a type it has and only over the file system that
// type reads; NTFS only through the FUSE program's "fuseblk".
TEST_F(DeviceSeams, MountTypesFollowTheFirstSectors) {
    mkdir((root_ + "/tmp").c_str(), 0755);
    mkdir((root_ + "/tmp/disk").c_str(), 0755);
    struct {
        const char* fs;
        const char* type;
        int err; // 0: mounts
    } cases[] = {
        {"fat16", "vfat", 0},       {"fat12", "vfat", 0},   {"fat32", "vfat", 0},      {"fat16", "fat16", ENODEV},
        {"fat32", "fat32", ENODEV}, {"exfat", "exfat", 0},  {"exfat", "vfat", EINVAL}, {"fat32", "exfat", EINVAL},
        {"ext", "ext2", 0},         {"ext", "ext3", 0},     {"ext", "ext4", 0},        {"ext", "vfat", EINVAL},
        {"ntfs", "ntfs", ENODEV},   {"ntfs", "fuseblk", 0}, {"ntfs", "exfat", EINVAL}, {"blank", "vfat", EINVAL},
        {"exfat", "zfs", ENODEV},   {"exfat", "", ENODEV},
    };
    auto& b = device::block();
    // Two errors are told apart. ENODEV means the kernel has no such type, as for "fat16" even on
    // a FAT16 image. EINVAL means the type exists but the first sectors belong to another file
    // system, as for "vfat" on an exFAT image.
    for (const auto& c : cases) {
        std::string image = signed_image(root_ + "/sim/sdc1.img", c.fs, 1 << 20);
        device::sim::block().attach_device({"/dev/sdc1", image, 0, 1 << 20, 512, "/dev/sdc"});
        // Cleared so that a failing mount which forgot to set errno cannot pass on a value left by
        // an earlier round.
        errno = 0;
        // The trailing slash is deliberate: the unmount below names the target without it, and
        // both must mean the same mount.
        int rc = b.mount("/dev/sdc1", "/tmp/disk/", c.type, 0, "");
        EXPECT_EQ(rc, c.err ? -1 : 0) << c.fs << " as " << c.type;
        EXPECT_EQ(rc == 0 ? 0 : errno, c.err) << c.fs << " as " << c.type;
        if (rc == 0) {
            // Frees the target; otherwise the next case would get EBUSY instead of its own result.
            EXPECT_EQ(b.umount("/tmp/disk", 0), 0);
        }
    }
    // Only attached devices mount: a node file alone is no block device.
    write_text_file(root_ + "/dev/sdx1", "");
    EXPECT_EQ(b.mount("/dev/sdx1", "/tmp/disk", "vfat", 0, ""), -1);
    EXPECT_EQ(errno, ENOTBLK);
    // Here there is neither a device nor a file at the path, which gives ENOENT rather than the
    // ENOTBLK of a plain file.
    EXPECT_EQ(b.mount("/dev/sdy1", "/tmp/disk", "vfat", 0, ""), -1);
    EXPECT_EQ(errno, ENOENT);
}

// While mounted, the target is the device's own directory: the target's
// content is set aside, files stay on the device across mounts, and the
// space figures are the device's.
TEST_F(DeviceSeams, MountedDeviceIsItsFilesDirectory) {
    make_dirs(root_ + "/tmp/disk");
    write_text_file(root_ + "/tmp/disk/mine.txt", "under the mount");
    write_text_file(root_ + "/proc/mounts", "");
    // 64 MiB, which is 16384 blocks of 4096 bytes in the figures below.
    const uint64_t size = 64ull << 20;
    std::string image = signed_image(root_ + "/sim/sdd1.img", "fat32", size);
    device::sim::block().attach_device({"/dev/sdd1", image, 0, size, 512, "/dev/sdd"});
    auto& b = device::block();
    EXPECT_FALSE(b.is_mountpoint("/tmp/disk"));
    // The root counts as a mount point even though the mount table written above is empty.
    EXPECT_TRUE(b.is_mountpoint("/"));

    ASSERT_EQ(b.mount("/dev/sdd1", "/tmp/disk", "vfat", MS_RDONLY, ""), 0);
    EXPECT_TRUE(b.is_mountpoint("/tmp/disk/"));
    EXPECT_EQ(device::sim::sim_block::files_dir("/dev/sdd1"), root_ + "/sim/board/block/sdd1.files");
    char link[4096] = {0};
    // The target has become a symbolic link to the device's directory. readlink adds no
    // terminator, so one byte is held back and the zeroed buffer supplies it.
    ASSERT_GT(readlink((root_ + "/tmp/disk").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), root_ + "/sim/board/block/sdd1.files");
    EXPECT_NE(access((root_ + "/tmp/disk/mine.txt").c_str(), F_OK), 0);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "/dev/sdd1 /tmp/disk vfat ro 0 0\n");

    struct statvfs st;
    ASSERT_EQ(b.statvfs("/tmp/disk", st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_blocks, size / 4096);
    EXPECT_EQ(st.f_bavail, size / 4096);
    EXPECT_TRUE(st.f_flag & ST_RDONLY);
    // A 10 MiB + 1 byte recording (sparse) and 100 bytes more: their lengths
    // in 4096-byte blocks.
    write_text_file(root_ + "/tmp/disk/20240301_090507_0.ts", "x");
    // The mount is still read-only here, but that is only recorded in the flags and the table: the
    // test writes through the host's path, which stays writable.
    ASSERT_EQ(truncate((root_ + "/tmp/disk/20240301_090507_0.ts").c_str(), (10 << 20) + 1), 0);
    make_dirs(root_ + "/tmp/disk/sub");
    write_text_file(root_ + "/tmp/disk/sub/a", std::string(100, 'a'));
    ASSERT_EQ(b.statvfs("/tmp/disk/sub", st), 0);
    // The lengths are added before rounding: 10485761 + 100 = 10485861 bytes take 2561 blocks,
    // leaving 16384 - 2561 = 13823. Rounding each file by itself would give 2562. Asking for a
    // subdirectory still yields the figures of the whole device.
    EXPECT_EQ(st.f_bfree, size / 4096 - 2561);
    EXPECT_EQ(st.f_bavail, size / 4096 - 2561);

    // A remount finds its mount by the target alone, so source and type stay empty. Leaving out
    // MS_RDONLY makes it writable, and the existing table line changes from ro to rw without a
    // second one appearing.
    ASSERT_EQ(b.mount("", "/tmp/disk", "", MS_REMOUNT, ""), 0);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "/dev/sdd1 /tmp/disk vfat rw 0 0\n");
    ASSERT_EQ(b.statvfs("/tmp/disk", st), 0);
    EXPECT_FALSE(st.f_flag & ST_RDONLY);
    // Nothing is mounted at this target, so there is nothing to remount.
    EXPECT_EQ(b.mount("", "/tmp/other", "", MS_REMOUNT | MS_RDONLY, ""), -1);
    EXPECT_EQ(errno, EINVAL);

    ASSERT_EQ(b.umount("/tmp/disk", 0), 0);
    EXPECT_FALSE(b.is_mountpoint("/tmp/disk"));
    EXPECT_EQ(read_text_file(root_ + "/tmp/disk/mine.txt"), "under the mount");
    EXPECT_NE(access((root_ + "/tmp/disk/20240301_090507_0.ts").c_str(), F_OK), 0);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "");

    // Mounted again, the recording is still on the stick.
    ASSERT_EQ(b.mount("/dev/sdd1", "/tmp/disk", "vfat", 0, ""), 0);
    EXPECT_EQ(access((root_ + "/tmp/disk/20240301_090507_0.ts").c_str(), F_OK), 0);
    // A new boot (the process ended while mounted) finds nothing mounted.
    device::sim::block().boot();
    EXPECT_FALSE(b.is_mountpoint("/tmp/disk"));
    EXPECT_EQ(read_text_file(root_ + "/tmp/disk/mine.txt"), "under the mount");
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "");
    // A board that never mounted anything still has its (empty) table.
    ASSERT_EQ(unlink((root_ + "/proc/mounts").c_str()), 0);
    device::sim::block().boot();
    EXPECT_EQ(access((root_ + "/proc/mounts").c_str(), F_OK), 0);
    EXPECT_EQ(read_text_file(root_ + "/proc/mounts"), "");
    // TearDown removes only sim/board, so the test clears its own target directory.
    remove_tree(root_ + "/tmp/disk");
}

// Shares are the board's directories of their host and path; nothing above
// them is reachable.
TEST_F(DeviceSeams, SharesAreTheBoardsDirectories) {
    make_dirs(root_ + "/tmp/disk");
    make_dirs(root_ + "/sim/board/nfs/10.0.0.5/export/rec");
    make_dirs(root_ + "/sim/board/smb/nas/video");
    auto& b = device::block();
    struct {
        const char* source;
        const char* type;
        int err;
    } cases[] = {
        {"10.0.0.5:/export/rec", "nfs", 0},
        {"10.0.0.5:/export/rec/", "nfs", 0},
        {"10.0.0.5:/export/missing", "nfs", ENOENT},
        {"10.0.0.6:/export/rec", "nfs", ENOENT},
        {"10.0.0.5:/export/rec/../../../../../etc", "nfs", EINVAL},
        {"10.0.0.5:export/rec", "nfs", EINVAL},
        {":/export/rec", "nfs", EINVAL},
        {"//nas/video", "cifs", 0},
        {"//nas/../nas/video", "cifs", EINVAL},
        {"//nas", "cifs", EINVAL},
        {"\\\\nas\\video", "cifs", EINVAL},
    };
    // An NFS source host:/path maps to sim/board/nfs/host/path, and //host/share to
    // sim/board/smb/host/share. A well-formed source without a directory gives ENOENT. A malformed
    // one gives EINVAL, and so does one containing "..", even where it would lead back to an
    // existing share, as //nas/../nas/video does.
    for (const auto& c : cases) {
        errno = 0;
        int rc = b.mount(c.source, "/tmp/disk", c.type, 0, "");
        EXPECT_EQ(rc == 0 ? 0 : errno, c.err) << c.source;
        if (rc == 0) {
            EXPECT_TRUE(b.is_mountpoint("/tmp/disk"));
            EXPECT_EQ(b.umount("/tmp/disk", 0), 0);
        }
    }
}

// A device is a window of an image that the board's driver attached; nothing
// else opens, whatever lies at the node's path.
TEST_F(DeviceSeams, BlockDevicesServeTheirWindowOfTheImage) {
    std::string image = root_ + "/sim/disk.img";
    std::string bytes(8192, '\0');
    // Each byte holds the number of its 512-byte sector, so a value read back tells where it came
    // from: byte 4096 holds 4096 / 512 = 8.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i / 512);
    write_text_file(image, bytes);
    auto& sim = device::sim::block();
    sim.attach_device({"/dev/sdc", image, 0, 8192, 4096, ""});
    // A window of 3000 bytes that starts 4096 bytes into the image; offsets passed to the handle
    // count from that start.
    sim.attach_device({"/dev/sdc1", image, 4096, 3000, 4096, "/dev/sdc"});
    write_text_file(root_ + "/dev/sdx", std::string(4096, 'x')); // a node file the driver did not make

    auto& b = device::block();
    EXPECT_TRUE(b.is_block_device("/dev/sdc1"));
    EXPECT_FALSE(b.is_block_device("/dev/sdx"));
    EXPECT_EQ(b.open_device("/dev/sdx"), nullptr);
    EXPECT_EQ(errno, ENOTBLK);
    EXPECT_EQ(b.open_device("/dev/sdy"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    auto part = b.open_device("/dev/sdc1");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 3000u);
    EXPECT_EQ(part->logical_sector_size(), 4096u);
    char buf[16];
    ASSERT_EQ(part->read_at(0, buf, 1), 1);
    EXPECT_EQ(buf[0], 8) << "the partition's first byte is the image's byte 4096";
    // Only 3000 - 2990 = 10 bytes are left. At offset 3000 exactly, the read returns 0 like an end
    // of file, not an error.
    EXPECT_EQ(part->read_at(2990, buf, 16), 10) << "short at the end of the window";
    EXPECT_EQ(part->read_at(3000, buf, 16), 0);
    uint64_t size = 0;
    ASSERT_EQ(b.device_size("/dev/sdc", size), 0);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(b.device_size("/dev/sdx", size), -1);

    // Injected errors also reach handles that are already open.
    sim.fail("read_at", EIO);
    EXPECT_EQ(part->read_at(0, buf, 1), -1);
    EXPECT_EQ(errno, EIO);
    sim.fail("read_at", 0);
    sim.detach_device("/dev/sdc1"); // pulled while open
    // The handle outlives its device: it stays valid to call, but answers EIO once the device is
    // gone.
    EXPECT_EQ(part->read_at(0, buf, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(b.open_device("/dev/sdc1"), nullptr);

    struct statvfs st;
    ASSERT_EQ(b.statvfs("/sim", st), 0);
    EXPECT_GT(st.f_blocks, 0u);
    EXPECT_EQ(b.statvfs("/nowhere", st), -1);
    sim.fail("statvfs", EIO);
    EXPECT_EQ(b.statvfs("/sim", st), -1);
}

// Writes land in the device's window of the image, only through handles
// opened for writing.
TEST_F(DeviceSeams, BlockDevicesWriteTheirWindow) {
    std::string image = root_ + "/sim/disk.img";
    write_text_file(image, std::string(8192, '.'));
    auto& sim = device::sim::block();
    sim.attach_device({"/dev/sdc", image, 0, 8192, 512, ""});
    sim.attach_device({"/dev/sdc1", image, 4096, 3000, 512, "/dev/sdc"});
    auto& b = device::block();

    auto reader = b.open_device("/dev/sdc1");
    ASSERT_TRUE(reader);
    // A handle from open_device is read-only, so it refuses the write with EBADF, as a descriptor
    // opened for reading would.
    EXPECT_EQ(reader->write_at(0, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(b.open_device_for_writing("/dev/sdy"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    auto part = b.open_device_for_writing("/dev/sdc1");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->write_at(0, "AB", 2), 2);
    // 3000 - 2998 = 2 bytes fit, so "CD" is written and "EF" is dropped. A write that starts at
    // the end fails with ENOSPC, where a read there would return 0.
    EXPECT_EQ(part->write_at(2998, "CDEF", 4), 2) << "short at the end of the window";
    EXPECT_EQ(part->write_at(3000, "G", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(part->flush(), 0);
    std::string bytes = read_text_file(image);
    // Both substrings reach two bytes past the data on either side. "AB" sits at 4096, and "CD" at
    // 4096 + 2998 = 7094, the last two bytes before the window ends at 7096, so the dots prove
    // that the neighbours were not touched.
    EXPECT_EQ(bytes.substr(4094, 6), "..AB..");
    EXPECT_EQ(bytes.substr(7092, 6), "..CD..");
    char buf[2];
    // The reader was opened before the write and still sees the new bytes.
    ASSERT_EQ(reader->read_at(0, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "AB");

    // The first write after this is dropped although it reports 2 bytes, and the second lands.
    // "AB" therefore becomes "zB"; had "xy" been stored, the result would be "zy".
    sim.script_lost_writes("/dev/sdc1", 1, 2);
    EXPECT_EQ(part->write_at(0, "xy", 2), 2) << "a lost write answers success";
    EXPECT_EQ(part->write_at(0, "z", 1), 1);
    EXPECT_EQ(read_text_file(image).substr(4096, 2), "zB");
    sim.script_lost_writes("", 0, 0);
    // One reread answers busy and the next one succeeds, which lets a caller's retry be tested.
    sim.script_busy_rereads(1);
    EXPECT_EQ(b.reread_partitions("/dev/sdc"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(b.reread_partitions("/dev/sdc"), 0);

    sim.fail("write_at", EIO);
    EXPECT_EQ(part->write_at(0, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    sim.fail("write_at", 0);
    sim.detach_device("/dev/sdc1");
    EXPECT_EQ(part->write_at(0, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(part->flush(), -1);
}

// Disk tools only ever see image files: anything else is refused before a
// program starts; a partition's mkfs output replaces the partition's bytes.
TEST_F(DeviceSeams, DiskToolsRunOnlyOnImages) {
    std::string image = root_ + "/sim/disk.img";
    write_text_file(image, std::string(4 << 20, 'x'));
    auto& sim = device::sim::block();
    sim.attach_device({"/dev/sdc", image, 0, 4 << 20, 512, ""});
    // The partition starts at 1 MiB and fills the remaining 3 MiB of the 4 MiB disk.
    sim.attach_device({"/dev/sdc1", image, 1 << 20, 3 << 20, 512, "/dev/sdc"});
    make_dirs(root_ + "/sim/sdc1.files/old");
    write_text_file(root_ + "/sim/sdc1.files/old/rec.ts", "x");
    auto& b = device::block();

    struct refusal {
        std::vector<std::string> argv;
        int err;
    };
    // Each entry breaks one rule: no command at all, a program that is not a disk tool, two
    // devices, an option value that is a path, an option that would read a host directory, an
    // unattached device, no device, an image named directly, and fdisk on a partition instead of a
    // disk.
    const std::vector<refusal> refusals = {
        {{}, EPERM},
        {{"/bin/sh", "-c", "true", "/dev/sdc1"}, EPERM},
        {{"mkfs.exfat", "/dev/sdc1", "/dev/sdc"}, EPERM},
        {{"mkfs.exfat", "-L", "../x", "/dev/sdc1"}, EPERM},
        {{"mkfs.ext4", "-d", "/etc", "/dev/sdc1"}, EPERM},
        {{"mkfs.exfat", "/dev/sdz1"}, EPERM}, // not attached: just a path
        {{"mkfs.exfat", "-q"}, ENOENT},
        {{"mkfs.exfat", root_ + "/sim/disk.img"}, EPERM},
        {{"fdisk", "/dev/sdc1"}, EINVAL},
    };
    for (const refusal& r : refusals) {
        errno = 0;
        EXPECT_EQ(b.run_disk_tool(r.argv, ""), -1) << r.argv.size();
        EXPECT_EQ(errno, r.err) << r.argv.size();
    }
    // Compares the whole image, so a refused command that had still written something would show
    // up.
    EXPECT_EQ(read_text_file(image), std::string(4 << 20, 'x'));

    // A directory in front of the tool's name is accepted. The board's device name is passed as it
    // stands, yet the result has to land in the partition's part of the image.
    ASSERT_EQ(b.run_disk_tool({"/tmp/mkfs.vfat", "-F", "12", "/dev/sdc1"}, ""), 0);
    std::string bytes = read_text_file(image);
    EXPECT_EQ(bytes.substr(0, 1 << 20), std::string(1 << 20, 'x')) << "before the partition: untouched";
    EXPECT_EQ(bytes.substr((1 << 20) + 54, 5), "FAT12");
    // 3 MiB into the image is 2 MiB into the partition. The old "x" bytes there are gone because
    // the entire partition is replaced, not just the sectors that mkfs wrote.
    EXPECT_EQ(bytes.substr((3 << 20), 4096), std::string(4096, '\0')) << "what mkfs left unwritten is empty";
    EXPECT_FALSE(access((root_ + "/sim/sdc1.files/old").c_str(), F_OK) == 0) << "a new file system holds no files";
    EXPECT_TRUE(access((root_ + "/sim/sdc1.files").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((root_ + "/sim/.sdc1.mkfs").c_str(), F_OK) == 0) << "the scratch file is gone";

    // Fixes the tool's exit status, which run_disk_tool passes on as 1 rather than turning it into
    // -1. The image stays as it was, and the journal still lists the command with the board's
    // device name. The -1 below ends the scripted status.
    sim.script_tool_exit("mkfs.exfat", 1);
    EXPECT_EQ(b.run_disk_tool({"mkfs.exfat", "/dev/sdc1"}, ""), 1);
    sim.script_tool_exit("mkfs.exfat", -1);
    EXPECT_EQ(bytes, read_text_file(image));
    EXPECT_EQ(sim.journal().back(), "run mkfs.exfat /dev/sdc1");

    // fdisk gets its lines on standard input and the disk's sector size.
    ASSERT_EQ(b.run_disk_tool({"fdisk", "/dev/sdc"}, "o\nn\np\n1\n\n\nw\n"), 0);
    bytes = read_text_file(image);
    // The boot signature takes the last two bytes of the first sector. The first table entry
    // starts at 446 and has its type at offset 4, where 0x83 is the Linux type that fdisk gives by
    // default.
    EXPECT_EQ(bytes.substr(510, 2), "\x55\xaa");
    EXPECT_EQ(bytes[446 + 4], (char)0x83);
}

TEST_F(DeviceSeams, InterruptFilesOnlyUnderSimulatedProcIrq) {
    EXPECT_FALSE(device::irq().write_irq_file("/etc/passwd", "x"));
    // Starts with the permitted directory but climbs out of it, so comparing the prefix alone
    // would not be enough.
    EXPECT_FALSE(device::irq().write_irq_file("/proc/irq/../../etc/x", "x"));
    EXPECT_FALSE(device::irq().write_irq_file("/proc/irq/5/smp_affinity", "1")); // not there: never created
    struct stat st;
    EXPECT_NE(stat((root_ + "/proc/irq/5").c_str(), &st), 0);
}

TEST_F(DeviceSeams, SchedulingIsRecordedNotApplied) {
    auto& s = device::sched();
    EXPECT_EQ(s.set_policy(SCHED_RR, 50), 0);
    // Errors come back as the result itself, as with the pthread calls, not as -1 with errno. 500
    // lies above the highest real-time priority on Linux, 99.
    EXPECT_EQ(s.set_policy(SCHED_RR, 500), EINVAL);
    EXPECT_EQ(s.set_policy(9, 1), EINVAL);
    int policy = -1, prio = -1;
    // Still reports priority 50: the two refused calls must not disturb the recorded policy.
    EXPECT_EQ(s.get_policy(policy, prio), 0);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(prio, 50);
    struct sched_param p;
    // Asks the system about the real thread, which must have kept its ordinary policy.
    pthread_getschedparam(pthread_self(), &policy, &p);
    EXPECT_EQ(policy, SCHED_OTHER);
    // With two processors only 0 and 1 exist, so a mask that names just processor 3 leaves nothing
    // to run on and is refused.
    device::sim::sched().set_cpu_count(2);
    cpu_set_t only_absent;
    CPU_ZERO(&only_absent);
    CPU_SET(3, &only_absent);
    EXPECT_EQ(s.set_affinity(only_absent), EINVAL);
}

} // namespace
