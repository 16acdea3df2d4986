/*
 * Plugs, re-reads and pulls disk images as simulated block devices, then checks what a program
 * would see of them: partitions, kernel event messages, the sysfs tree, device nodes and reads
 * through the device seam. An image is put under sim/board/block of the test root, and the driver
 * picks it up on a scan() call or by itself after start(). Driver and seams are shared by the
 * whole process, so the fixture resets them around each test. A monitor has to be open before a
 * disk changes, or the messages of that change are missed.
 */
#include "board/block_devices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "box_process.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk_images.h"
#include "usb_monitor.h"

namespace {

// Runs the partition finder on a plain image file, with no driver involved. The finder gets a read
// callback and the size in bytes, and the sector size decides where it looks for a GPT. An image
// that cannot be opened also gives an empty list, so callers assert first that the image was made.
std::vector<board::partition_span> partitions_of(const std::string& image, uint32_t sector = 512) {
    int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    fstat(fd, &st);
    uint64_t bytes = (uint64_t)st.st_size;
    auto out = board::find_partitions(
        [fd](uint64_t offset, void* buf, size_t len) -> ssize_t { return pread(fd, buf, len, (off_t)offset); }, bytes,
        sector);
    close(fd);
    return out;
}

// Gives "number:start+length " for each partition, in bytes and with a trailing space. A partition
// at sector 2048 with 4096 sectors reads "1:1048576+2097152 ".
std::string spans_text(const std::vector<board::partition_span>& spans) {
    std::string out;
    for (auto& s : spans)
        out += std::to_string(s.number) + ":" + std::to_string(s.start) + "+" + std::to_string(s.length) + " ";
    return out;
}

// Event messages as text, the NULs between their lines shown as "|".
std::vector<std::string> receive_events(uevent_source& source, size_t count, int ms = 3000) {
    // Returns as soon as count messages are in, or with fewer when the time is up, so callers
    // check the size before they index. Polling in steps of 50 ms keeps the deadline in force
    // while nothing arrives. To show that no event comes, a caller has to sit out the whole time.
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    unsigned char buf[uevent_buffer_size];
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{source.descriptor(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int n = source.receive(buf, sizeof buf);
        if (n <= 0) continue;
        // The length is passed explicitly, because a message holds NULs and a plain C string would
        // end at the first one.
        std::string text(reinterpret_cast<char*>(buf), (size_t)n);
        for (char& c : text)
            if (c == '\0') c = '|';
        out.push_back(text);
    }
    return out;
}

// The action line of each message.
std::vector<std::string> action_lines(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.substr(0, e.find('|')));
    return out;
}

// Gives each test an empty image folder, a driver in its initial state and a work folder for
// building images. Images are built outside the watched folder, so the driver does not see them
// half written.
class BlockDriver : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test_box_root();
        device::sim::reset_all();
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
        work_ = make_temp_dir("blockimg");
    }
    void TearDown() override {
        // Stopped before the reset and before the folders go, since a test that ends early on a
        // failed assertion may leave the driver watching them.
        board::block_driver::get().stop();
        board::block_driver::get().reset();
        remove_tree(root_ + "/sim/board/block");
        remove_tree(work_);
        device::sim::reset_all();
    }
    std::string sys(const std::string& below) { return read_text_file(root_ + "/sys/" + below); }
    bool exists(const std::string& below_root) { return access((root_ + below_root).c_str(), F_OK) == 0; }
    std::string root_, work_;
};

TEST_F(BlockDriver, ConfAndNames) {
    std::vector<std::string> problems;
    // A bare key such as "removable" switches the option on and "=0" switches it off. Spaces in a
    // model are kept, and the carriage return at the end of the last line is ignored.
    board::block_conf c = board::parse_block_conf(
        "bus=sata\nremovable\nrotational=0\nmodel=  Disk X \nserial=\nwwid=naa.5000\nsector_size=4096\nstall=1\r\n",
        &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_TRUE(c.stall);
    EXPECT_EQ(c.bus, "sata");
    EXPECT_TRUE(c.removable);
    EXPECT_FALSE(c.rotational);
    EXPECT_EQ(c.model.value_or("?"), "  Disk X ");
    // An empty serial is present but empty, which is different from a missing one. The "?"
    // fallback would show if it were treated as absent.
    EXPECT_EQ(c.serial.value_or("?"), "");
    EXPECT_EQ(c.wwid.value_or("?"), "naa.5000");
    EXPECT_EQ(c.sector_size, 4096u);

    // Each of the five lines is a problem of its own, and a bad value leaves the default in place:
    // 512-byte sectors, not removable, no bus.
    c = board::parse_block_conf("bus=scsi\nsector_size=1024\nremovable=maybe\ncolour=red\nstall=soon\n", &problems);
    EXPECT_EQ(problems.size(), 5u);
    EXPECT_FALSE(c.stall);
    EXPECT_EQ(c.bus, "");
    EXPECT_EQ(c.sector_size, 512u);
    EXPECT_FALSE(c.removable);
    EXPECT_FALSE(c.model.has_value());

    struct row {
        const char* name;
        bool disk;
    };
    // Accepted are "sd" with one to three lower-case letters, "mmcblk" with a number, "nvme" with
    // both controller and namespace numbers, and "vda". Partition names are not disks, and
    // "../sda" must fail because names become parts of paths.
    const row rows[] = {{"sda", true},      {"sdaa", true},    {"sdabc", true},      {"sdabcd", false},
                        {"sd", false},      {"sda1", false},   {"sdA", false},       {"mmcblk0", true},
                        {"mmcblk12", true}, {"mmcblk", false}, {"mmcblk0p1", false}, {"nvme0n1", true},
                        {"nvme10n2", true}, {"nvme0", false},  {"nvme0n", false},    {"nvme0n1p1", false},
                        {"vda", true},      {"hda", false},    {"loop0", false},     {"", false},
                        {"../sda", false}};
    for (const row& r : rows) EXPECT_EQ(board::is_disk_name(r.name), r.disk) << r.name;
    // A "p" separates the two numbers when the disk name ends in a digit. Without it, partition 1
    // of mmcblk1 would read as disk mmcblk11.
    EXPECT_EQ(board::partition_name("sdb", 2), "sdb2");
    EXPECT_EQ(board::partition_name("mmcblk1", 1), "mmcblk1p1");
    EXPECT_EQ(board::partition_name("nvme0n1", 3), "nvme0n1p3");
}

// Tables written by sfdisk and fdisk are read as the kernel reads them.
TEST_F(BlockDriver, PartitionsAsTheKernelFindsThem) {
    std::string mbr = work_ + "/mbr.img";
    ASSERT_TRUE(make_image(mbr, 8 * mib));
    // Slot 2 empty, slot 4 an extended container with one logical partition.
    ASSERT_TRUE(sfdisk_image(mbr, "label: dos\n" + mbr + "1 : start=2048, size=4096, type=c, bootable\n" + mbr +
                                      "3 : start=8192, size=2048, type=83\n" + mbr +
                                      "4 : start=10240, size=4096, type=5\n" + mbr +
                                      "5 : start=10304, size=1024, type=83\n"));
    // Numbers follow the table slots, so the empty slot 2 leaves a gap. The container in slot 4
    // starts at 10240 * 512 = 5242880 and is listed with just two sectors, 1024 bytes, instead of
    // its 4096 sectors.
    EXPECT_EQ(spans_text(partitions_of(mbr)), "1:1048576+2097152 3:4194304+1048576 4:5242880+1024 ");

    std::string gpt = work_ + "/gpt.img";
    ASSERT_TRUE(make_image(gpt, 8 * mib));
    // The first partition starts at 1 MiB and takes 2 MiB, so the second starts at 3 MiB, byte
    // 3145728.
    ASSERT_TRUE(sfdisk_image(gpt, "label: gpt\nsize=2MiB\nsize=3MiB\n"));
    EXPECT_EQ(spans_text(partitions_of(gpt)), "1:1048576+2097152 2:3145728+3145728 ");
    // A damaged primary header: the backup at the last sector serves.
    ASSERT_TRUE(write_at(gpt, 512 + 24, "\x07")); // its own LBA: the header CRC fails
    EXPECT_EQ(spans_text(partitions_of(gpt)), "1:1048576+2097152 2:3145728+3145728 ");
    // Both damaged: a GPT disk without partitions (its MBR is only a guard).
    ASSERT_TRUE(write_at(gpt, 8 * mib - 512 + 16, "\xff"));
    EXPECT_EQ(spans_text(partitions_of(gpt)), "");

    // Damaged entries (the array's CRC no longer matches) are refused too.
    std::string entries = work_ + "/entries.img";
    ASSERT_TRUE(make_image(entries, 8 * mib));
    ASSERT_TRUE(sfdisk_image(entries, "label: gpt\nsize=2MiB\n"));
    // The entries begin at sector 2, byte 1024, and the last sector of an entry is at its byte 40.
    // The partition ends at sector 6143, or 0x17ff, and the write makes that 0x1701. Trusting this
    // entry would give a shorter partition, so the full 2 MiB below shows that the backup was
    // used.
    ASSERT_TRUE(write_at(entries, 1024 + 40, "\x01")); // primary entry 1's last LBA
    EXPECT_EQ(spans_text(partitions_of(entries)), "1:1048576+2097152 ") << "the backup's entries";

    std::string big = work_ + "/gpt4k.img";
    ASSERT_TRUE(make_image(big, 64 * mib));
    // The input makes a GPT with one partition of 16 MiB at the default start. With 4096-byte
    // sectors the header lies at byte 4096, while a reader that assumes 512 looks at byte 512 and
    // finds none.
    ASSERT_TRUE(fdisk_image(big, "g\nn\n1\n\n+16M\nw\n", 4096));
    EXPECT_EQ(spans_text(partitions_of(big, 4096)), "1:1048576+16777216 ");
    EXPECT_EQ(spans_text(partitions_of(big, 512)), "") << "read with the wrong sector size the GPT is not found";
}

TEST_F(BlockDriver, HandMadeSectorsEdgeCases) {
    std::string img = work_ + "/raw.img";
    // Builds one 16-byte MBR entry: boot flag at byte 0, type at 4, then start and size in sectors
    // as little-endian numbers at 8 and 12. The cylinder, head and sector bytes stay zero, as the
    // expected spans come from the sector numbers alone.
    auto entry = [](unsigned char boot, unsigned char type, uint32_t start, uint32_t size) {
        std::string e(16, '\0');
        e[0] = (char)boot;
        e[4] = (char)type;
        for (int i = 0; i < 4; i++) {
            e[8 + i] = (char)(start >> (8 * i));
            e[12 + i] = (char)(size >> (8 * i));
        }
        return e;
    };
    struct row {
        const char* name;
        std::string entries; // four entries
        std::string signature;
        const char* spans;
    };
    std::string empty(16, '\0');
    // The disk has 16384 sectors. A start of 20000 lies past the end, so that entry is dropped.
    // Start 16000 with 1000 sectors would end at 17000, so it is cut to 384 sectors, 196608 bytes.
    // A boot flag other than 0 or 0x80, here 0x29, means that the sector is not a partition table
    // despite its signature.
    const row rows[] = {
        {"no signature", entry(0, 0x83, 2048, 100) + empty + empty + empty, "\x55\x00", ""},
        {"boot sector, not a table", entry(0x29, 0x83, 2048, 100) + empty + empty + empty, "\x55\xaa", ""},
        {"past the end is left out, over the end is cut",
         entry(0, 0x83, 20000, 10) + entry(0x80, 0x0c, 16000, 1000) + empty + empty, "\x55\xaa", "2:8192000+196608 "},
        {"type 0 with a size still counts", empty + empty + entry(0, 0, 100, 10) + empty, "\x55\xaa", "3:51200+5120 "},
        {"0xEE not from LBA 1, no valid GPT: no partitions", entry(0, 0xEE, 2, 100) + empty + empty + empty, "\x55\xaa",
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(make_image(img, 8 * mib)); // 16384 sectors
        // The table starts at byte 446 and its four entries take 64 bytes, which puts the
        // signature at byte 510.
        ASSERT_TRUE(write_at(img, 446, r.entries + r.signature));
        EXPECT_EQ(spans_text(partitions_of(img)), r.spans);
    }
    // Arbitrary small or sector-less disks never read out of bounds.
    EXPECT_TRUE(board::find_partitions([](uint64_t, void*, size_t) -> ssize_t { return -1; }, 1 << 20, 512).empty());
    // A disk of one sector has no room for a GPT header in sector 1, and a read that returns 0
    // bytes must end the search just as a failed one does.
    EXPECT_TRUE(board::find_partitions([](uint64_t, void*, size_t) -> ssize_t { return 0; }, 512, 512).empty());
}

TEST_F(BlockDriver, PlugAndPullAsTheKernelDoes) {
    sim_uevent_source monitor;
    ASSERT_EQ(monitor.open_source(), 0);
    std::string img = work_ + "/stick.img";
    ASSERT_TRUE(make_image(img, 16 * mib));
    // The second partition has no size and runs to the end of the disk: 32768 - 10240 = 22528
    // sectors, the size sysfs must show below.
    ASSERT_TRUE(sfdisk_image(img, "label: dos\nstart=2048, size=8192, type=c\nstart=10240, type=83\n"));
    // A marker 3 bytes into the first partition. It is read back later through sdb1 at offset 3,
    // which proves that the partition's start is added to the offset.
    ASSERT_TRUE(write_at(img, 1048576 + 3, "EXFAT   "));
    ASSERT_TRUE(plug_image(root_, "sdb", img, "bus=usb\nremovable\nmodel=Flash\nserial=0123\n"));
    board::block_driver& driver = board::block_driver::get();
    // The result counts disks that came or went, not partitions: 1 for this plug and 1 again for
    // the pull.
    EXPECT_EQ(driver.scan(true), 1);
    EXPECT_EQ(driver.disks(), (std::vector<std::string>{"sdb"}));

    std::vector<std::string> events = receive_events(monitor, 3);
    const std::string dev = "/devices/platform/soc/usb-ehci/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0/block/sdb";
    ASSERT_EQ(events.size(), 3u);
    // Disk sdb is the second of its kind and each disk takes 16 minor numbers, hence MINOR=16. The
    // sequence number is copied from the message itself, so the test does not depend on how many
    // events came before.
    EXPECT_EQ(events[0], "add@" + dev + "|ACTION=add|DEVPATH=" + dev +
                             "|SUBSYSTEM=block|MAJOR=8|MINOR=16|DEVNAME=sdb|DEVTYPE=disk|SEQNUM=" +
                             events[0].substr(events[0].rfind('=') + 1));
    EXPECT_EQ(action_lines(events),
              (std::vector<std::string>{"add@" + dev, "add@" + dev + "/sdb1", "add@" + dev + "/sdb2"}));
    EXPECT_NE(events[1].find("|DEVTYPE=partition|PARTN=1|"), std::string::npos) << events[1];

    // sysfs as the kernel lays it, reached through /sys/block and /sys/class/block.
    EXPECT_EQ(sys("block/sdb/size"), "32768\n");
    EXPECT_EQ(sys("block/sdb/removable"), "1\n");
    EXPECT_EQ(sys("block/sdb/queue/rotational"), "0\n");
    EXPECT_EQ(sys("block/sdb/queue/logical_block_size"), "512\n");
    // SCSI model names fill a field of 16 characters, so "Flash" is followed by 11 spaces.
    EXPECT_EQ(sys("block/sdb/device/model"), "Flash           \n");
    EXPECT_EQ(sys("block/sdb/device/serial"), "0123\n");
    EXPECT_FALSE(exists("/sys/block/sdb/device/wwid"));
    EXPECT_EQ(sys("block/sdb/sdb1/start"), "2048\n");
    EXPECT_EQ(sys("block/sdb/sdb2/size"), "22528\n");
    EXPECT_EQ(sys("class/block/sdb2/partition"), "2\n");
    EXPECT_TRUE(exists("/sys/block/sdb/holders") && exists("/sys/block/sdb/slaves"));
    char target[512];
    ssize_t n = readlink((root_ + "/sys/block/sdb").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    // The link is relative to /sys/block, so ".." leads to /sys and the device path follows. The
    // length from readlink is used because it writes no terminating NUL.
    EXPECT_EQ(std::string(target, (size_t)n), ".." + dev);
    EXPECT_TRUE(exists("/dev/sdb") && exists("/dev/sdb1") && exists("/dev/sdb2"));

    // The seam serves each partition from its window of the image.
    auto part = device::block().open_device("/dev/sdb1");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 8192u * 512);
    char head[8];
    EXPECT_EQ(part->read_at(3, head, 8), 8);
    EXPECT_EQ(std::string(head, 8), "EXFAT   ");
    EXPECT_TRUE(device::block().is_block_device("/dev/sdb2"));
    EXPECT_FALSE(device::block().is_block_device("/dev/sdb3"));

    // Pulled: partitions go first, then the disk; an open handle reads EIO.
    ASSERT_EQ(unlink((root_ + "/sim/board/block/sdb.img").c_str()), 0);
    EXPECT_EQ(driver.scan(true), 1);
    EXPECT_EQ(action_lines(receive_events(monitor, 3)),
              (std::vector<std::string>{"remove@" + dev + "/sdb1", "remove@" + dev + "/sdb2", "remove@" + dev}));
    EXPECT_EQ(part->read_at(0, head, 8), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(device::block().is_block_device("/dev/sdb1"));
    // One path left behind is enough to fail this. The last one is the USB port's own directory,
    // so the parents made for the disk must go too, not just the block entries.
    EXPECT_FALSE(exists("/sys/block/sdb") || exists("/sys/class/block/sdb1") || exists("/dev/sdb1") ||
                 exists("/sys/devices/platform/soc/usb-ehci/usb1/1-2"));
    EXPECT_TRUE(driver.disks().empty());
    monitor.close_source();
}

// Each bus lays its own device path; only USB paths hold "usb".
// A table written through the seam becomes partitions only at the re-read,
// which replaces them as the kernel does; a mounted partition keeps it busy.
TEST_F(BlockDriver, RereadDerivesThePartitionsAgain) {
    sim_uevent_source monitor;
    ASSERT_EQ(monitor.open_source(), 0);
    std::string img = work_ + "/stick.img";
    ASSERT_TRUE(make_image(img, 16 * mib));
    ASSERT_TRUE(sfdisk_image(img, "label: dos\nstart=2048, size=4096, type=c\nstart=8192, size=4096, type=83\n"));
    // Puts a file system into the second partition, at sector 8192, so that sdb2 can be mounted as
    // ext4 further down.
    ASSERT_TRUE(mkfs_into(img, "ext4", 8192 * 512, 4096 * 512));
    ASSERT_TRUE(plug_image(root_, "sdb", img, "bus=usb\nremovable\n"));
    board::block_driver& driver = board::block_driver::get();
    ASSERT_EQ(driver.scan(true), 1);
    // Takes the three add messages of the plug off the queue, so that the next read begins with
    // those of the re-read.
    ASSERT_EQ(receive_events(monitor, 3).size(), 3u);

    // One partition from 1 MiB to the end, written by fdisk through the seam.
    ASSERT_EQ(device::block().run_disk_tool({"fdisk", "/dev/sdb"}, "d\n1\nd\nn\np\n1\n\n\nw\n"), 0);
    EXPECT_TRUE(device::block().is_block_device("/dev/sdb2")) << "nothing changes before the re-read";
    make_dirs(root_ + "/tmp/disk");
    // Mounts a partition that the new table no longer has. The re-read has to fail as a whole with
    // EBUSY while it is in use, and works after the unmount.
    ASSERT_EQ(device::block().mount("/dev/sdb2", "/tmp/disk", "ext4", 0, ""), 0);
    EXPECT_EQ(device::block().reread_partitions("/dev/sdb"), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(device::block().umount("/tmp/disk", 0), 0);
    EXPECT_EQ(device::block().reread_partitions("/dev/sdb1"), -1);
    EXPECT_EQ(errno, EINVAL) << "a partition has no table";
    ASSERT_EQ(device::block().reread_partitions("/dev/sdb"), 0);

    const std::string dev = "/devices/platform/soc/usb-ehci/usb1/1-2/1-2:1.0/host1/target1:0:0/1:0:0:0/block/sdb";
    // The old partitions go before the disk's change message and the new one is added after it.
    // Thus sdb1 is removed and added again, although the name stays the same.
    EXPECT_EQ(action_lines(receive_events(monitor, 4)),
              (std::vector<std::string>{"remove@" + dev + "/sdb1", "remove@" + dev + "/sdb2", "change@" + dev,
                                        "add@" + dev + "/sdb1"}));
    EXPECT_FALSE(device::block().is_block_device("/dev/sdb2"));
    EXPECT_FALSE(exists("/dev/sdb2") || exists("/sys/block/sdb/sdb2") || exists("/sys/class/block/sdb2"));
    EXPECT_EQ(sys("block/sdb/sdb1/size"), std::to_string(32768 - 2048) + "\n");
    uint64_t size = 0;
    ASSERT_EQ(device::block().device_size("/dev/sdb1", size), 0);
    EXPECT_EQ(size, (32768u - 2048) * 512);
    monitor.close_source();
}

// The numbers in a path come from the disk name: sdc is the third disk, so it gets ata3 and host2,
// and mmcblk1 gets mmc1. The name also outweighs the configured bus, as mmcblk2 with "bus=usb"
// still lands on an mmc host with type SD. Model text is padded for SCSI disks but not for cards.
TEST_F(BlockDriver, BusPaths) {
    struct row {
        const char* name;
        const char* conf;
        const char* block_link; // target of /sys/block/<name>
        const char* type;       // device/type, "" when none
        const char* model;
    };
    const row rows[] = {
        {"sdc", "bus=sata\nrotational\nmodel=Big Disk\n",
         "../devices/platform/soc/sata-ahci/ata3/host2/target2:0:0/2:0:0:0/block/sdc", "", "Big Disk        \n"},
        {"mmcblk1", "bus=sd\nmodel=SD32G\n", "../devices/platform/soc/mmc-host1/mmc_host/mmc1/mmc1:0001/block/mmcblk1",
         "SD\n", "SD32G\n"},
        {"mmcblk0", "bus=mmc\n", "../devices/platform/soc/mmc-host0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "MMC\n",
         ""},
        {"mmcblk2", "bus=usb\n", "../devices/platform/soc/mmc-host2/mmc_host/mmc2/mmc2:0001/block/mmcblk2", "SD\n", ""},
        {"nvme0n1", "", "../devices/pci0000:00/0000:00:01.0/nvme/nvme0/nvme0n1", "", ""},
        {"vda", "", "../devices/pci0000:00/0000:00:20.0/virtio0/block/vda", "", ""},
    };
    board::block_driver& driver = board::block_driver::get();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string img = work_ + "/" + r.name + ".img";
        ASSERT_TRUE(make_image(img, 1 * mib));
        ASSERT_TRUE(plug_image(root_, r.name, img, r.conf));
    }
    // All six images are plugged before this one scan, so the paths must not depend on disks
    // arriving one at a time.
    EXPECT_EQ(driver.scan(false), 6);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char target[512];
        ssize_t n = readlink((root_ + "/sys/block/" + r.name).c_str(), target, sizeof target - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(target, (size_t)n), r.block_link);
        EXPECT_EQ(sys(std::string("block/") + r.name + "/device/type"), r.type);
        EXPECT_EQ(sys(std::string("block/") + r.name + "/device/model"), r.model);
    }
    EXPECT_EQ(sys("block/sdc/queue/rotational"), "1\n");
}

// Images present at start are in place at once, without events; leftovers
// of an earlier run are cleared; a replaced image is pulled and plugged.
TEST_F(BlockDriver, StartAndReplace) {
    // Lays out what an earlier run could leave behind: nodes, a device directory and its link for
    // sdq, with no image to match. The serial port node is not a disk and has to survive the
    // clearing.
    write_text_file(root_ + "/dev/sdq", "");
    write_text_file(root_ + "/dev/sdq1", "");
    write_text_file(root_ + "/sys/devices/platform/soc/usb-ehci/usb1/1-17/stale", "");
    mkdir((root_ + "/sys/block").c_str(), 0755);
    symlink("../devices/platform/soc/usb-ehci/usb1/1-17", (root_ + "/sys/block/sdq").c_str());
    write_text_file(root_ + "/dev/ttyS0", "kept");

    sim_uevent_source monitor;
    ASSERT_EQ(monitor.open_source(), 0);
    std::string img = work_ + "/a.img";
    ASSERT_TRUE(make_image(img, 1 * mib));
    ASSERT_TRUE(plug_image(root_, "sdd", img));
    ASSERT_TRUE(make_image(work_ + "/notadisk.img", 1 * mib));
    // The image is in the right folder, but hdz is not an accepted disk name, so the driver must
    // leave it out of its list.
    ASSERT_TRUE(plug_image(root_, "hdz", work_ + "/notadisk.img"));

    board::block_driver& driver = board::block_driver::get();
    driver.start();
    EXPECT_EQ(driver.disks(), (std::vector<std::string>{"sdd"}));
    EXPECT_TRUE(exists("/sys/block/sdd/size"));
    EXPECT_FALSE(exists("/dev/sdq") || exists("/dev/sdq1") || exists("/sys/block/sdq") ||
                 exists("/sys/devices/platform/soc/usb-ehci/usb1/1-17"));
    EXPECT_TRUE(exists("/dev/ttyS0"));
    // Waits the full 600 ms, as silence can only be shown by letting the time pass.
    EXPECT_TRUE(receive_events(monitor, 1, 600).empty()) << "no events for disks present at start";

    // Replaced under the same name (a new file): out, then in again.
    ASSERT_TRUE(make_image(work_ + "/b.img", 2 * mib));
    // The rename swaps the file in one step, so the name is never absent. The driver has to notice
    // that a different file is there, not that one is missing. No scan() is called here, so the
    // messages show that the started driver watches the folder itself.
    ASSERT_EQ(rename((work_ + "/b.img").c_str(), (root_ + "/sim/board/block/sdd.img").c_str()), 0);
    std::vector<std::string> lines = action_lines(receive_events(monitor, 2));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 7), "remove@");
    EXPECT_EQ(lines[1].substr(0, 4), "add@");
    // The new image is 2 MiB, which is 4096 sectors of 512 bytes. The old one would still show
    // 2048.
    EXPECT_EQ(sys("block/sdd/size"), "4096\n");
    driver.stop();
    monitor.close_source();
}

} // namespace
