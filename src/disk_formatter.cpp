/*
 * Wipes a disk, gives it a single partition with a file system and mounts it as the record
 * storage. A web request enters through disk_format, which checks the target against a fresh
 * enumerator scan, takes the storage lock, frees the disk and calls format_disk. That runs
 * unmount, clear, partition and mkfs in this order and stops at the first step that fails. Disks
 * above 2 TiB get a GPT built here byte by byte; others get an MBR through fdisk. Device access
 * goes through device::block(), and a successful run leaves the new partition node in g_sys.
 */
#include "disk_formatter.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk.h"
#include "disk_enumerator.h"
#include "log.h"
#include "redact.h"
#include "shell.h"

namespace {

const char* const component = "disk_formatter";

// The disk opened for writing with its size and logical sector size (at
// least 512); null, logged, when it cannot be opened or has no size.
std::unique_ptr<device::block_device> open_whole_disk(const std::string& path, uint64_t& size, uint32_t& sector) {
    std::unique_ptr<device::block_device> dev = device::block().open_device_for_writing(path);
    if (!dev) {
        log_error_c(component, "Cannot open device: %s", strerror(errno));
        return nullptr;
    }
    size = dev->size();
    if (size == 0) {
        log_error_c(component, "Failed to get disk size: %s", strerror(EIO));
        return nullptr;
    }
    sector = dev->logical_sector_size();
    // Callers divide the disk size by this value and size buffers with it, so a reported 0 must
    // not get through. The floor also leaves room for a 512-byte MBR in one sector.
    if (sector < 512) sector = 512;
    return dev;
}
const uint64_t mbr_limit_bytes = 2199023255552ULL; // 2 TiB: the largest disk an MBR covers here

// The put_ helpers store values low byte first whatever the host's byte order, as MBR and GPT
// fields require, and work at unaligned addresses.
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
// The top byte is widened to unsigned before the shift, since shifting a value of 0x80 or more by
// 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Exact, case-sensitive match. Each name here needs its branch in format_partition: a name without
// one would end up in the final else there and be formatted as exfat.
bool is_supported_fstype(const std::string& name) {
    static const std::set<std::string> names = {"ext4", "ext3", "ext2", "vfat", "fat32", "ntfs", "exfat"};
    return names.count(name) != 0;
}

bool is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F; }

// Reads exactly `len` bytes at `offset`.
bool read_full(device::block_device& dev, uint64_t offset, void* buf, size_t len) {
    // A short read counts as a failure just like -1, so callers never look at a partly filled
    // buffer.
    return dev.read_at(offset, buf, len) == (ssize_t)len;
}
bool write_full(device::block_device& dev, uint64_t offset, const void* buf, size_t len) {
    return dev.write_at(offset, buf, len) == (ssize_t)len;
}

// The disk's first partition node: /dev/sdb1, or /dev/mmcblk1p1 for names
// ending in a digit; "" while neither exists.
std::string partition_node(const std::string& path) {
    device::block_control& block = device::block();
    // The plain suffix is tried first, so "/dev/sdb" gives "/dev/sdb1"; only when that is no block
    // device is the "p1" form tried.
    if (block.is_block_device(path + "1")) return path + "1";
    if (block.is_block_device(path + "p1")) return path + "p1";
    return "";
}

std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

// Clears the chain of extended boot records that starts at `ext_start`.
void clear_ebr_chain(device::block_device& dev, uint64_t ext_start, uint32_t sector) {
    log_info_c(component, "Found extended partition at LBA %llu, clearing EBRs", (unsigned long long)ext_start);
    static const uint8_t zero[512] = {0};
    uint64_t lba = ext_start;
    // The bound limits the walk to 128 records. A chain that loops back ends sooner, because a
    // record already zeroed no longer carries the 55 AA signature tested below.
    for (int cleared = 0; cleared < 128;) {
        uint8_t ebr[512];
        if (!read_full(dev, lba * sector, ebr, sizeof ebr) || ebr[510] != 0x55 || ebr[511] != 0xAA) return;
        // The second entry (446 + 16 = 462) links to the next record. It is evaluated before the
        // sector is zeroed, since the link is gone afterwards.
        const uint8_t* second = ebr + 462;
        bool more = is_extended_type(second[4]);
        uint64_t relative = more ? le32(second + 8) : 0;
        if (!write_full(dev, lba * sector, zero, sizeof zero)) {
            log_error_c(component, "Failed to clear EBR at LBA %llu", (unsigned long long)lba);
            return;
        }
        cleared++;
        if (!more || relative == 0 || ext_start + relative == 0) return;
        // Links count from the start of the extended partition, not from the current record: with
        // ext_start 2048 and a relative value of 100000 the next record is at LBA 102048, wherever
        // the current one lies.
        lba = ext_start + relative;
    }
}

// The four MBR entry types of `mbr` that are not zero: "after GPT clearing"
// names the wipe in the message. False when one is left.
bool mbr_entries_cleared(const uint8_t* mbr, bool after_gpt) {
    bool ok = true;
    for (int i = 0; i < 4; i++) {
        // The table starts at byte 446 with 16 bytes per entry, and the type is byte 4 of an
        // entry: 450, 466, 482 and 498. The loop goes on after a hit so that each leftover entry
        // is logged.
        uint8_t type = mbr[446 + 16 * i + 4];
        if (type == 0) continue;
        log_error_c(component, after_gpt ? "MBR partition %d not cleared after GPT clearing (type=0x%02X)"
                                         : "MBR partition %d not cleared (type=0x%02X)",
                    i + 1, type);
        ok = false;
    }
    return ok;
}

// The disk of a listed device: itself, or a partition's parent.
std::string whole_disk_of(const disk_info& d) { return d.partition ? d.parent_device : d.device; }

// The record directory as the mount table names it ("/tmp/disk").
std::string record_mount_point() {
    // Relies on disk_dir() beginning with box_root(). The prefix and any trailing slashes must go
    // because the result is compared as a whole string with the enumerator's mount points; a lone
    // "/" is kept.
    std::string dir = disk_dir().substr(box_root().size());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The enumerator's entry of `device` among the record-storage candidates
// (internal storage left out).
bool listed_candidate(const disk_enumerator& disks, const std::string& device, disk_info& out) {
    for (const disk_info& d : disks.list_all_devices(false))
        if (d.device == device) {
            out = d;
            return true;
        }
    return false;
}

// A USB or SD card disk, or one whose "removable" reads 1, with nothing of
// it mounted anywhere but the record directory (the system, the
// configuration or a user's mount keep it off limits).
bool formattable_disk(const disk_enumerator& disks, const std::string& disk) {
    disk_info whole;
    // Only a whole disk passes. Callers resolve a partition to its parent first, because the mount
    // check below finds partitions by their parent_device.
    if (disk.empty() || !disks.get_device_info(disk, whole) || whole.partition) return false;
    if (whole.type != disk_type_usb && whole.type != disk_type_sdcard && !whole.removable) return false;
    const std::string record_dir = record_mount_point();
    // Internal entries are included here, so that a mount is noticed whatever type the enumerator
    // gave the node.
    for (const disk_info& d : disks.list_all_devices(true)) {
        // Looks at the disk's own entry as well as its partitions, since a file system may sit
        // directly on the disk without a partition table.
        if (d.device != disk && d.parent_device != disk) continue;
        if (!d.mount_point.empty() && d.mount_point != record_dir) return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- checks

bool disk_formatter::validate_device_path(const std::string& path) {
    // At most 255 characters. The comparison also rejects a path shorter than the prefix.
    if (path.empty() || path.size() >= 256 || path.compare(0, 5, "/dev/") != 0) return false;
    if (path.find("..") != std::string::npos) return false;
    for (unsigned char c : path) {
        if (isspace(c) || iscntrl(c) || c >= 0x80) return false;
        // A NUL character never reaches this test, as iscntrl has already refused it; strchr would
        // otherwise match the terminator of its own list.
        if (strchr(";|&`$(){}[]<>\"'\\*?~", c)) return false;
    }
    return true;
}

bool disk_formatter::validate_fstype(const std::string& fstype) { return !fstype.empty() && is_supported_fstype(fstype); }

// Tells whether sysfs marks the disk as removable. The attribute belongs to the whole disk, so a
// partition is first mapped to its parent: "/dev/sdb1" is looked up as "/sys/block/sdb/removable".
// The mapping uses the enumerator's last scan; a path not listed there is taken as a disk name as
// it stands.
bool disk_formatter::check_removable(const std::string& path) {
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    std::string disk = path;
    disk_info info;
    if (g_storage_enumerator().get_device_info(path, info) && info.partition && !info.parent_device.empty())
        disk = info.parent_device;
    std::string name = disk.substr(disk.rfind('/') + 1);
    return g_storage_enumerator().read_sysfs_file("/sys/block/" + name + "/removable") == "1";
}

// Turns any exception from box_system into -1, so a caller sees only a status value.
int disk_formatter::safe_system(const std::string& command) {
    try {
        return box_system(command);
    } catch (...) {
        return -1;
    }
}

// ---------------------------------------------------------------- procedure

bool disk_formatter::format_disk(const std::string& path, const std::string& fstype) {
    // The path and type are logged through printable with a length cap because neither has been
    // validated yet.
    log_info_c(component, "Starting disk format for device: %s", printable(path, 256).c_str());
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    if (!validate_fstype(fstype)) {
        log_error_c(component, "Unsupported filesystem type: %s", printable(fstype, 64).c_str());
        return false;
    }
    log_info_c(component, "Step 1: Unmounting all partitions...");
    // Has to succeed before anything is written: a partition still mounted would be overwritten
    // under its file system, and the kernel refuses to re-read the table of a disk in use.
    if (!unmount_all_partitions(path)) {
        log_error_c(component, "Warning: Some partitions failed to unmount, continuing may be risky");
        return false;
    }
    log_info_c(component, "Step 2: Clearing partition table...");
    // From here on the old contents are given up. A failure in this or a later step returns false
    // without restoring the former table.
    if (!clear_partition_table(path)) return false;
    log_info_c(component, "Step 3: Creating new partition...");
    if (!create_partition(path, fstype)) return false;
    log_info_c(component, "Step 4: Formatting partition as %s...", fstype.c_str());
    if (!format_partition(path, fstype)) return false;
    log_info_c(component, "Format completed!");
    return true;
}

// Unmounts whatever the mount table shows for the disk or its partitions. Returns true when
// nothing was mounted, and false if the table cannot be opened or at least one unmount fails.
bool disk_formatter::unmount_all_partitions(const std::string& path) {
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    std::string table = box_path("/proc/mounts");
    FILE* f = fopen(table.c_str(), "re");
    if (!f) {
        log_error_c(component, "Cannot open /proc/mounts: %s", strerror(errno));
        return false;
    }
    // The disk's own nodes by the enumerator's parent links: /dev/sda never
    // reaches /dev/sdaa1.
    std::set<std::string> nodes = {path};
    disk_enumerator& disks = g_storage_enumerator();
    // A rescan is needed because the set of nodes comes from the parent links, and the list may
    // predate the disk being plugged in or repartitioned.
    disks.refresh();
    for (const disk_info& d : disks.list_all_devices(true))
        if (d.parent_device == path) nodes.insert(d.device);
    std::vector<std::string> targets;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        char source[256], target[256];
        // The widths of 255 leave room for the terminator in the 256-byte buffers. The source must
        // equal a node name in full, so a longer name with the same beginning does not match.
        if (sscanf(line, "%255s %255s", source, target) == 2 && nodes.count(source)) targets.push_back(target);
    }
    fclose(f);
    bool ok = true;
    // Unmounting starts only after the table has been read and closed, as each unmount changes the
    // table. A mount point listed twice is unmounted twice, and a failure does not stop the
    // remaining targets from being tried.
    for (const std::string& target : targets) {
        log_info_c(component, "Unmounting partition: %s", target.c_str());
        if (device::block().umount(target, MNT_FORCE) != 0) {
            log_error_c(component, "Unmount failed: %s", strerror(errno));
            ok = false;
        }
    }
    return ok;
}

// Decides between GPT and MBR from the first 1024 bytes. False also stands for a device that
// cannot be opened or read in full, so clear_partition_table then takes the MBR path.
bool disk_formatter::is_gpt_disk(const std::string& path) {
    if (!validate_device_path(path)) return false;
    std::unique_ptr<device::block_device> dev = device::block().open_device(path);
    if (!dev) {
        if (errno == ENOENT)
            log_error_c(component, "Cannot access device %s: %s", path.c_str(), strerror(errno));
        else if (errno == ENOTBLK)
            log_error_c(component, "%s is not a block device", path.c_str());
        else
            log_error_c(component, "Cannot open device %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    uint8_t buf[1024];
    ssize_t n = dev->read_at(0, buf, sizeof buf);
    if (n < 0) {
        log_error_c(component, "Failed to read device %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (n < (ssize_t)sizeof buf) return false;
    // Byte 512 is LBA 1 only with 512-byte sectors. With 4096-byte sectors the header starts at
    // byte 4096, outside this buffer, and the protective entry of type 0xEE tested below
    // identifies the disk instead.
    if (memcmp(buf + 512, "EFI PART", 8) == 0) return true;
    if (buf[510] == 0x55 && buf[511] == 0xAA) {
        for (int i = 0; i < 4; i++)
            if (buf[446 + 16 * i + 4] == 0xEE) {
                log_info_c(component, "Detected GPT disk by protective MBR (GPT header may be damaged)");
                return true;
            }
    }
    return false;
}

// Removes the old table, asks the kernel to drop its partitions and then reads the sectors back to
// verify the result. GPT disks lose both copies of the table and get an empty MBR; MBR disks keep
// their boot code and lose the four entries and the extended chain.
bool disk_formatter::clear_partition_table(const std::string& path) {
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    bool gpt = is_gpt_disk(path);
    log_info_c(component, "Detected %s partition table", gpt ? "GPT" : "MBR");
    uint64_t size = 0;
    uint32_t sector = 0;
    std::unique_ptr<device::block_device> dev = open_whole_disk(path, size, sector);
    if (!dev) return false;
    const uint64_t sectors = size / sector;
    std::vector<uint8_t> zeros;
    try {
        // 34 sectors cover the protective MBR, the header and 32 sectors of entries: 17408 bytes
        // with 512-byte sectors. The same buffer supplies the 33 zero sectors for the backup.
        zeros.assign((size_t)34 * sector, 0);
    } catch (const std::bad_alloc&) {
        log_error_c(component, "Memory allocation failed: %s", strerror(ENOMEM));
        return false;
    }

    if (gpt) {
        if (!write_full(*dev, 0, zeros.data(), zeros.size())) {
            log_error_c(component, "Failed to clear GPT primary partition table: %s", strerror(errno));
            return false;
        }
        // Below 34 sectors, sectors - 33 would be zero or wrap around in unsigned arithmetic and
        // point the backup write at a wrong place. The message computes the offset in signed
        // numbers for that reason.
        if (sectors < 34) {
            log_error_c(component, "Failed to seek to GPT backup at offset %lld: %s",
                        (long long)sector * ((long long)sectors - 33), strerror(EINVAL));
            return false;
        }
        // The backup fills the last 33 sectors, entries first and header last: on a disk of 1000
        // sectors these are LBA 967 to 999.
        if (!write_full(*dev, (sectors - 33) * sector, zeros.data(), (size_t)33 * sector)) {
            log_error_c(component, "Failed to clear GPT backup: %s", strerror(errno));
            return false;
        }
        // The wipe above also zeroed the signature in sector 0. An empty but valid MBR goes back,
        // and the verification below insists on its 55 AA.
        uint8_t mbr[512] = {0};
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        if (!write_full(*dev, 0, mbr, sizeof mbr)) {
            log_error_c(component, "Failed to write empty MBR: %s", strerror(errno));
            return false;
        }
        if (dev->flush() != 0) {
            log_error_c(component, "Failed to sync empty MBR to disk: %s", strerror(errno));
            return false;
        }
    } else {
        uint8_t mbr[512];
        // If the sector cannot be read, work continues with an all-zero one; then there is no boot
        // code to keep and no extended partition to follow.
        if (!read_full(*dev, 0, mbr, sizeof mbr)) memset(mbr, 0, sizeof mbr);
        uint8_t entries[64];
        // The entries are copied out before the table is blanked, since they hold the only pointer
        // to the extended boot records cleared further down.
        memcpy(entries, mbr + 446, sizeof entries);
        // Boot code and disk signature stay; only the table goes.
        memset(mbr + 446, 0, 64);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        if (!write_full(*dev, 0, mbr, sizeof mbr)) {
            log_error_c(component, "Failed to write MBR: %s", strerror(errno));
            return false;
        }
        if (dev->flush() != 0) {
            log_error_c(component, "Failed to sync MBR to disk: %s", strerror(errno));
            return false;
        }
        // Runs after the blank table has been flushed, so the chain is no longer referenced when
        // its records go. Only the first extended entry is followed, and one with a start of 0 is
        // skipped because it would point at the MBR itself.
        for (int i = 0; i < 4; i++) {
            const uint8_t* e = entries + 16 * i;
            if (!is_extended_type(e[4])) continue;
            if (le32(e + 8) != 0) clear_ebr_chain(*dev, le32(e + 8), sector);
            break;
        }
    }

    // Pushes out the extended boot records, which were zeroed after the previous flush.
    dev->flush();
    // EBUSY passes without a message here, and other errors are only logged. create_partition asks
    // for the re-read again and gives up on EBUSY at that point.
    if (device::block().reread_partitions(path) != 0 && errno != EBUSY)
        log_error_c(component, "Failed to re-read partition table: %s", strerror(errno));

    bool ok = true;
    uint8_t buf[512];
    if (gpt) {
        // The primary header sits in LBA 1, whatever the sector size.
        if (read_full(*dev, sector, buf, sizeof buf) && memcmp(buf, "EFI PART", 8) == 0) {
            log_error_c(component, "GPT primary header still present after clearing");
            ok = false;
        }
        // The backup header is expected in the very last sector, sectors - 1.
        if (read_full(*dev, (sectors - 1) * sector, buf, sizeof buf) && memcmp(buf, "EFI PART", 8) == 0) {
            log_error_c(component, "GPT backup header still present after clearing");
            ok = false;
        }
        if (read_full(*dev, 0, buf, sizeof buf)) {
            if (buf[510] != 0x55 || buf[511] != 0xAA) {
                log_error_c(component, "MBR signature missing after clearing");
                return false;
            }
            if (!mbr_entries_cleared(buf, true)) ok = false;
        }
    } else if (read_full(*dev, 0, buf, sizeof buf)) {
        if (buf[510] != 0x55 || buf[511] != 0xAA) {
            log_error_c(component, "MBR signature missing after clearing");
            ok = false;
        }
        if (!mbr_entries_cleared(buf, false)) ok = false;
    }
    if (ok) log_info_c(component, "Partition table successfully cleared and verified");
    return ok;
}

// Gives an already cleared disk one partition and returns true only once its device node exists.
// The type code follows fstype on the MBR path only; a GPT partition gets the basic data type
// whatever the file system.
bool disk_formatter::create_partition(const std::string& path, const std::string& fstype) {
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    std::unique_ptr<device::block_device> dev = device::block().open_device(path);
    if (!dev) {
        log_error_c(component, "Cannot open device: %s", strerror(errno));
        return false;
    }
    const uint64_t size = dev->size();
    if (size == 0) {
        log_error_c(component, "Failed to get disk size: %s", strerror(EIO));
        return false;
    }
    // An MBR counts sectors in 32 bits, and 2^32 sectors of 512 bytes make exactly this limit. A
    // disk of precisely 2 TiB still gets an MBR, as the comparison is strict.
    if (size > mbr_limit_bytes) {
        log_info_c(component, "Disk size %.2f GB, using GPT partition table", size / 1073741824.0);
        if (!create_gpt_partition_table(path)) {
            log_error_c(component, "Failed to write GPT partition table");
            return false;
        }
    } else {
        log_info_c(component, "Disk size %.2f GB, using MBR partition table", size / 1073741824.0);
        // Partition type codes in hex, as fdisk takes them: c is FAT32 with LBA addressing, 7 is
        // shared by NTFS and exFAT, 83 is Linux.
        const char* code = (fstype == "vfat" || fstype == "fat32") ? "c"
                           : (fstype == "exfat" || fstype == "ntfs") ? "7"
                                                                      : "83";
        // New primary partition 1 over the whole disk, its type, write.
        const std::string keys = std::string("n\np\n1\n\n\nt\n") + code + "\nw\n";
        log_info_c(component, "Executing partition command...");
        // fdisk's own status is not used: the re-read and the node decide.
        if (device::block().run_disk_tool({"fdisk", path}, keys) < 0)
            log_error_c(component, "fdisk %s could not run: %s", path.c_str(), strerror(errno));
    }
    // EBUSY means the kernel still works with the old table, so formatting a node now could hit
    // the wrong sectors. Other errors are left to the wait for the node below.
    if (device::block().reread_partitions(path) != 0 && errno == EBUSY) {
        log_error_c(component, "Partition re-read failed (device busy); aborting format of %s", path.c_str());
        return false;
    }
    // The node appears once the kernel has read the new table: wait up to 2 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (partition_node(path).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Checked once more because the loop also ends on the deadline, and the node may have appeared
    // during the last pause.
    if (partition_node(path).empty()) {
        log_error_c(component, "Failed to create partition");
        return false;
    }
    return true;
}

// Runs the mkfs program for fstype on the first partition, so create_partition must have succeeded
// before. The node is looked up afresh, and success is exit status 0 of the tool.
bool disk_formatter::format_partition(const std::string& path, const std::string& fstype) {
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    if (!validate_fstype(fstype)) {
        log_error_c(component, "Unsupported filesystem type: %s", printable(fstype, 64).c_str());
        return false;
    }
    const std::string node = partition_node(path);
    if (node.empty()) {
        log_error_c(component, "Cannot find partition device node");
        return false;
    }
    std::vector<std::string> argv;
    // -F makes the ext tools go ahead without asking, which matters as they get no input here. For
    // mkfs.vfat the same letter selects the FAT width, and -f for mkfs.ntfs means a quick format.
    // After validate_fstype the last branch can only be exfat, whose tool comes from the runtime
    // directory.
    if (fstype == "ext4" || fstype == "ext3" || fstype == "ext2")
        argv = {"mkfs." + fstype, "-F", node};
    else if (fstype == "vfat" || fstype == "fat32")
        argv = {"mkfs.vfat", "-F", "32", node};
    else if (fstype == "ntfs")
        argv = {"mkfs.ntfs", "-f", node};
    else
        argv = {runtime_dir() + "mkfs.exfat", node};
    log_info_c(component, "Executing format command: %s", joined(argv).c_str());
    if (device::block().run_disk_tool(argv, "") != 0) {
        log_error_c(component, "Format failed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- GPT

uint32_t disk_formatter::crc32_calc(const void* data, size_t length) {
    // The common CRC-32 that GPT prescribes: reflected polynomial, start value and final XOR of
    // all ones. The ASCII text "123456789" gives 0xCBF43926 and zero length gives 0. The table is
    // built once, on the first call, and C++ makes that initialisation thread-safe.
    static const struct table {
        uint32_t v[256];
        table() {
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t c = i;
                for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                v[i] = c;
            }
        }
    } crc_table;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) crc = crc_table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void disk_formatter::generate_guid(uint8_t guid[16]) {
    bool filled = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A partial read counts as no read, and the fallback below then writes all 16 bytes.
        filled = read(fd, guid, 16) == 16;
        close(fd);
    }
    if (!filled) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // The fallback seeds a linear congruential generator with time and process id. That aims
        // at distinct values, not unpredictable ones. Bytes are taken from bit 33 upwards because
        // the low bits of such a generator repeat after short periods.
        uint64_t state = (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec + (uint64_t)getpid();
        for (int i = 0; i < 16; i++) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            guid[i] = (uint8_t)(state >> 33);
        }
    }
    guid[7] = (uint8_t)((guid[7] & 0x0F) | 0x40); // version 4, in the GPT's mixed-endian order
    guid[8] = (uint8_t)((guid[8] & 0x3F) | 0x80); // RFC 4122 variant
}

// Lays out and writes a complete GPT with one basic data partition, aligned to 1 MiB where the
// disk allows. Everything is computed in memory first, so a disk that is too small is refused
// before any sector is written.
bool disk_formatter::create_gpt_partition_table(const std::string& path) {
    if (!validate_device_path(path)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    uint64_t size = 0;
    uint32_t sector = 0;
    std::unique_ptr<device::block_device> dev = open_whole_disk(path, size, sector);
    if (!dev) return false;
    const uint64_t n = size / sector;
    const size_t entries_bytes = 128 * 128;
    // Sectors taken by the 128 entries of 128 bytes, rounded up: 32 with 512-byte sectors, 4 with
    // 4096-byte sectors.
    const uint64_t e = (entries_bytes + sector - 1) / sector;
    // Sectors per MiB: 2048 or 256 for the two common sector sizes. The result is never 0, which
    // the divisions below depend on.
    const uint64_t align = sector >= (1u << 20) ? 1 : (1u << 20) / sector;
    // The protective MBR, two headers and two entry arrays need 2e + 3 sectors, and two more leave
    // a minimal usable range. The test also keeps n - e - 2 below from wrapping.
    if (n < 2 * e + 5) {
        log_error_c(component, "Disk too small for GPT layout (%llu sectors)", (unsigned long long)n);
        return false;
    }
    const uint64_t first_usable = e + 2;
    const uint64_t last_usable = n - e - 2;
    // Start is rounded up and end down to a MiB boundary. With 16777216 sectors of 512 bytes the
    // usable range is 34 to 16777182, and the partition runs from 2048 to 16775167.
    const uint64_t start = (first_usable + align - 1) / align * align;
    uint64_t end = (last_usable + 1) / align * align;
    // Without the test for 0, a disk ending before the first boundary would wrap to a huge end
    // value.
    end = end == 0 ? 0 : end - 1;
    // Small disks give up the aligned end: with 4000 sectors, rounding yields 2047, below the
    // start of 2048, so the partition runs to the last usable sector, 3966. With 2000 sectors even
    // that lies before the start, and the disk is refused.
    if (end <= start && last_usable > start) end = last_usable;
    if (end <= start || end > last_usable) {
        log_error_c(component, "Disk too small for GPT layout (%llu sectors)", (unsigned long long)n);
        return false;
    }

    std::vector<uint8_t> entries, primary, backup, pmbr;
    try {
        entries.assign(entries_bytes, 0);
        primary.assign(sector, 0);
        pmbr.assign(sector, 0);
    } catch (const std::bad_alloc&) {
        log_error_c(component, "Memory allocation failed while building GPT");
        return false;
    }
    // Basic data partition type EBD0A0A2-B9E5-4433-87C0-68B6B72699C7.
    static const uint8_t basic_data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                           0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    memcpy(entries.data(), basic_data, 16);
    generate_guid(entries.data() + 16);
    // Both limits are inclusive LBAs. Attributes, name and the other 127 entries stay zero, which
    // marks those entries as unused.
    put_le64(entries.data() + 32, start);
    put_le64(entries.data() + 40, end);
    // Covers the whole array, unused entries included, so entry 0 must be final by now. Both
    // headers carry this value because both arrays are identical.
    const uint32_t entries_crc = crc32_calc(entries.data(), entries.size());

    uint8_t* h = primary.data();
    memcpy(h, "EFI PART", 8);
    put_le32(h + 8, 0x00010000);
    put_le32(h + 12, 92);
    put_le64(h + 24, 1);
    put_le64(h + 32, n - 1);
    put_le64(h + 40, first_usable);
    put_le64(h + 48, last_usable);
    generate_guid(h + 56);
    put_le64(h + 72, 2);
    put_le32(h + 80, 128);
    put_le32(h + 84, 128);
    put_le32(h + 88, entries_crc);
    // Copied while the checksum field at offset 16 is still zero, as a header's CRC is computed
    // with that field zero. Copying after the next line would spoil the backup's checksum.
    backup = primary;
    put_le32(h + 16, crc32_calc(h, 92));
    uint8_t* b = backup.data();
    // The backup swaps the two header addresses and points to its own entry array, which sits
    // right after the usable area. Its CRC therefore differs and comes last.
    put_le64(b + 24, n - 1);
    put_le64(b + 32, 1);
    put_le64(b + 72, last_usable + 1);
    put_le32(b + 16, crc32_calc(b, 92));

    uint8_t* m = pmbr.data() + 446;
    m[1] = 0x00; // starting CHS 0/0/2
    m[2] = 0x02;
    m[3] = 0x00;
    m[4] = 0xEE;
    m[5] = m[6] = m[7] = 0xFF;
    put_le32(m + 8, 1);
    // The field has 32 bits, so a disk too large for it gets the maximum instead of a truncated
    // count.
    put_le32(m + 12, (uint32_t)std::min<uint64_t>(n - 1, 0xFFFFFFFFu));
    // Stored low byte first, this gives 55 at byte 510 and AA at 511. The position stays the same
    // with larger sectors.
    put_le16(pmbr.data() + 510, 0xAA55);

    struct piece {
        const char* name;
        uint64_t lba;
        const std::vector<uint8_t>& bytes;
    };
    const piece pieces[] = {{"protective MBR", 0, pmbr},
                            {"primary GPT header", 1, primary},
                            {"primary GPT entries", 2, entries},
                            {"backup GPT entries", last_usable + 1, entries},
                            {"backup GPT header", n - 1, backup}};
    for (const piece& p : pieces) {
        ssize_t w = dev->write_at(p.lba * sector, p.bytes.data(), p.bytes.size());
        if (w != (ssize_t)p.bytes.size()) {
            // A short write does not set errno, so it is reported as EIO rather than with a stale
            // error.
            log_error_c(component, "Failed to write %s: %s", p.name, strerror(w < 0 ? errno : EIO));
            return false;
        }
    }
    if (dev->flush() != 0) {
        log_error_c(component, "Failed to sync GPT to disk: %s", strerror(errno));
        return false;
    }
    log_info_c(component, "GPT written: %llu sectors (sector=%d), partition LBA %llu-%llu (%.2f GB)",
               (unsigned long long)n, (int)sector, (unsigned long long)start, (unsigned long long)end,
               (double)(end - start + 1) * sector / 1073741824.0);
    return true;
}

// ---------------------------------------------------------------- web request

bool is_formattable_disk(const std::string& device) {
    const std::string prefix = "/dev/";
    // Stricter than validate_device_path: up to 64 characters in total and, after the prefix, only
    // letters, digits, '-' and '_', so nothing in a subdirectory of /dev is accepted.
    if (device.size() <= prefix.size() || device.size() > 64 || device.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < device.size(); ++i) {
        const unsigned char c = device[i];
        if (!isalnum(c) && c != '-' && c != '_') return false;
    }
    disk_enumerator& disks = g_storage_enumerator();
    disks.refresh();
    disk_info entry;
    // A partition is accepted when its disk qualifies, which matches disk_format switching to the
    // parent disk.
    return listed_candidate(disks, device, entry) && formattable_disk(disks, whole_disk_of(entry));
}

// Formats the disk behind a listed device as exfat and returns true only if the new partition is
// then mounted. Naming a partition erases its whole disk, other partitions included.
bool disk_formatter::disk_format(const std::string& device) {
    if (!validate_device_path(device)) {
        log_error_c(component, "Invalid device path");
        return false;
    }
    disk_enumerator& disks = g_storage_enumerator();
    disks.refresh();
    disk_info entry;
    if (!listed_candidate(disks, device, entry)) {
        log_error_c(component, "Device %s not found", device.c_str());
        return false;
    }
    std::string target = device;
    if (entry.partition && !entry.parent_device.empty()) {
        log_info_c(component, "Target is a partition %s, will format parent disk %s", device.c_str(),
                   entry.parent_device.c_str());
        target = entry.parent_device;
    }
    // Tested on the resolved disk, so a system mount on a sibling partition also blocks the
    // format.
    if (!formattable_disk(disks, target)) {
        log_error_c(component, "Refusing to format %s: not a removable disk, or mounted by the system", target.c_str());
        return false;
    }
    // The writer leaves the storage alone until the format ends; a record
    // file open on the disk would keep it busy (and be lost).
    std::lock_guard<std::mutex> storage(storage_mutex());
    // Asked with the lock held, which stays held through the format and the mount at the end. A
    // non-empty answer is the reason for refusing and goes into the log.
    const std::string use = record_storage_use();
    if (!use.empty()) {
        log_error_c(component, "Cannot format %s: %s", target.c_str(), use.c_str());
        return false;
    }
    // Releasing the record storage also ends any mounter program serving it.
    if (is_mountpoint(disk_dir()) && storage_umount()) g_sys.disk_mount = 0;

    // A successful re-read shows that no partition of the disk is in use. EBUSY or a failed open
    // is retried, up to 12 attempts with 300 ms between them, about 3.3 s in all. Any other error
    // says nothing about users of the disk, so the format goes ahead.
    for (int attempt = 1;; attempt++) {
        std::unique_ptr<device::block_device> held = device::block().open_device(target);
        int rc = held ? device::block().reread_partitions(target) : -1;
        // Saved at once, as the logging calls below may change errno.
        int err = errno;
        if (rc == 0) {
            if (attempt > 1)
                log_info_c(component, "Device %s released for format after %d retries", target.c_str(), attempt - 1);
            break;
        }
        if (held && err != EBUSY) {
            log_info_c(component, "BLKRRPART on %s returned %s; proceeding with format", target.c_str(), strerror(err));
            break;
        }
        if (attempt == 12) {
            log_error_c(component, "Device %s still busy after releasing mounters; refusing to format", target.c_str());
            log_error_c(component, "Aborting format: device %s is busy (could not acquire exclusive access)",
                        target.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    log_info_c(component, "Formatting device %s as exfat", target.c_str());
    const bool formatted = format_disk(target, "exfat");
    log_info_c(component, "Format %s for device %s", formatted ? "succeeded" : "failed", target.c_str());
    if (!formatted) {
        disk_exist_probe();
        return false;
    }
    const std::string part = partition_node(target);
    if (part.empty()) {
        log_error_c(component, "Format verify failed: no partition node found after formatting %s", target.c_str());
        return false;
    }
    // The node is stored before the probe and the mount are called. A storage type already chosen
    // is kept; only 0 becomes 1.
    g_sys.storage_local_device = part;
    if (g_sys.storage_type == 0) g_sys.storage_type = 1;
    disk_exist_probe();
    local_disk_mount();
    // The mount flag is the final proof: a file system that mkfs reported as made but that does
    // not mount counts as a failed format.
    if (g_sys.disk_mount == 1) {
        log_info_c(component, "Format verified & mounted: %s", part.c_str());
        return true;
    }
    log_error_c(component, "Format verify failed: %s could not be mounted after formatting", part.c_str());
    return false;
}

// Only writes to the log. It reads sysfs directly instead of using the enumerator, and /sys/block
// lists whole disks, so partitions do not appear.
void list_removable_devices() {
    log_info_c(component, "Removable storage device list:");
    const std::string dir = box_path("/sys/block");
    DIR* d = opendir(dir.c_str());
    if (!d) {
        log_error_c(component, "Cannot open /sys/block: %s", strerror(errno));
        return;
    }
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string name = e->d_name;
        if (atoi(file2string(dir + "/" + name + "/removable", 64).c_str()) != 1) continue;
        double sectors = strtod(file2string(dir + "/" + name + "/size", 64).c_str(), nullptr);
        // sysfs counts size in units of 512 bytes whatever the disk's logical sector size: 2097152
        // is printed as 1.00 GB.
        log_info_c(component, "  /dev/%s - %.2f GB", name.c_str(), sectors * 512 / 1073741824.0);
    }
    closedir(d);
}
