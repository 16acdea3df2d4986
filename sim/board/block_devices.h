#pragma once
// The simulated board's block driver: what the kernel does when a stick, card
// or disk is plugged in or pulled, over image files.
//
// A disk is plugged in by putting its bytes in
// $BOX_ROOT/sim/board/block/<name>.img (name sdX, mmcblkN, nvmeNnM or vdX;
// the file size is the disk size; write it under another name and rename it
// into place), with an optional <name>.conf of key=value lines written
// before it:
//   bus=usb|sata (sdX; default usb), sd|mmc (mmcblkN; default sd),
//       nvme (nvmeNnM), virtio (vdX)
//   removable, rotational            (flags; "=0" clears one)
//   model=, serial=, wwid=           (device attributes, as the text stands)
//   sector_size=512|4096             (logical sector size; default 512)
//   stall                            (a stuck stick: writes to files on
//                                    the disk's mounted file systems wait
//                                    while the key is set; read at every
//                                    write, so a test can set and clear it
//                                    while box runs; pulling the disk ends
//                                    a waiting write with EIO)
// Removing the image pulls the disk. The driver looks at the directory at
// least every 250 ms.
//
// For each disk it lays under BOX_ROOT what the kernel would: the device
// under /sys/devices through a bus path (USB paths hold "usb"), with size,
// removable, ro, dev, queue/rotational, queue/logical_block_size, holders/,
// slaves/, a directory per partition and the device/ link (model, serial,
// wwid, type "SD"/"MMC"); the /sys/block and /sys/class/block links; empty
// node files /dev/<name>. It attaches every disk and partition to the block
// seam (device::sim::block()), which serves reads from the image. Partitions
// come from a valid GPT behind a protective MBR (header and entry CRCs
// checked, the backup header when the primary is bad) or else the primary
// MBR entries, as the kernel finds them. It then sends the kernel's event
// messages ("add@<devpath>" for the disk, then each partition; "remove@" for
// the partitions, then the disk; NUL-separated key=value lines after the
// action line) from uevent_driver_socket() to uevent_monitor_socket().
//
// A partition table re-read through the block seam makes the driver derive
// the disk's partitions from the image again, as the kernel does: "remove"
// for each old partition, "change" for the disk, "add" for each partition
// found now, with sysfs, the seam's devices and the node files following.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace board {

// How a disk is attached, from its <name>.conf.
struct block_conf {
    std::string bus; // "" = the default for the disk's name
    bool removable = false;
    bool rotational = false;
    std::optional<std::string> model, serial, wwid;
    uint32_t sector_size = 512;
    bool stall = false;
};
// Reads key=value lines; unknown keys and bad values are reported in
// `problems` (one text each) and left at their defaults.
block_conf parse_block_conf(const std::string& text, std::vector<std::string>* problems = nullptr);

// sdX, mmcblkN, nvmeNnM or vdX (1-3 letters, 1-3 digits).
bool is_disk_name(const std::string& name);
// sda + 1 -> sda1; mmcblk1 + 1 -> mmcblk1p1 (names ending in a digit take "p").
std::string partition_name(const std::string& disk, int number);

// One partition in bytes from the start of its disk.
struct partition_span {
    int number = 0;
    uint64_t start = 0;
    uint64_t length = 0;
};
// Reads up to len bytes at offset of the disk: bytes read, or -1.
using disk_reader = std::function<ssize_t(uint64_t offset, void* buf, size_t len)>;
// The partitions the kernel finds on a disk of `disk_bytes` bytes with
// `sector`-byte logical sectors; an extended MBR entry stands for itself
// (1 KiB or one sector), its logical partitions are not read. Partitions
// that start past the end are left out, those that run past it are cut.
std::vector<partition_span> find_partitions(const disk_reader& read, uint64_t disk_bytes, uint32_t sector);

// $BOX_ROOT/sim/board/block/
std::string block_image_dir();

class block_driver {
public:
    static block_driver& get();
    ~block_driver();
    // Clears what an earlier run laid, lays every image present now (no
    // events), then looks for changes every 250 ms on its own thread. Once.
    void start();
    void stop();
    // One look at the image directory: plugs new (or replaced) images and
    // pulls removed ones, sending their events when `announce` is set.
    // Returns how many disks came or went.
    int scan(bool announce);
    // Pulls every disk without events and clears the laid tree (tests).
    void reset();
    // Names of the plugged disks.
    std::vector<std::string> disks() const;
    // Re-derives the partitions of a plugged disk ("/dev/sdb") from its
    // image; 0, or -1 with ENOENT when no such disk is plugged.
    int rescan(const std::string& device);

private:
    struct part {
        std::string name;
        int number = 0;
        uint64_t start = 0, length = 0;
    };
    struct disk {
        std::string name;
        std::string image;
        dev_t image_dev = 0;
        ino_t image_ino = 0;
        block_conf conf;
        std::string bus;
        std::string block_dir;   // below /sys: "devices/.../block/sda"
        std::string removal_dir; // below /sys: what goes with the disk
        int major = 0, minor = 0;
        uint64_t bytes = 0;
        std::vector<part> parts;
    };
    block_driver();
    void loop();
    std::vector<part> read_parts(const disk& d);
    void attach_parts(const disk& d);
    void remove_parts(const disk& d, bool announce);
    void clear_laid_tree();
    bool plug(const std::string& name, const std::string& image, bool announce);
    void pull(const std::string& name, bool announce);
    void lay(const disk& d);
    void send_event(const std::string& action, const disk& d, const part* p);

    mutable std::mutex mutex_; // the plugged disks; held across a scan
    std::map<std::string, disk> disks_;
    std::set<std::string> ignored_; // image names reported as not disks
    unsigned seqnum_ = 0;
    int fd_ = -1; // the driver's own socket, bound at uevent_driver_socket()
    std::string fd_path_;

    std::mutex run_mutex_;
    std::condition_variable run_cv_;
    bool running_ = false;
    std::thread thread_;
};

} // namespace board
