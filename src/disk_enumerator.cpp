/*
 * Builds a snapshot of the machine's block devices from sysfs, /proc and the first bytes of the
 * device nodes, and answers queries from that snapshot. refresh() scans disks and partitions into
 * a map keyed by device path, lets the mount table correct file system names and sizes, then
 * copies the map into devices_. Queries see the state of the last refresh, not live state, and
 * hand out copies made under mutex_. That mutex is not recursive, so helpers ending in _locked
 * expect the caller to hold it and never take it themselves. Appliance files are opened through
 * box_path() and device nodes through device::block(), so both can be redirected.
 */
#include "disk_enumerator.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "current_dir.h"
#include "device_seams.h"
#include "log.h"
#include "xml_writer.h"

namespace {

// A string shorter than the prefix compares unequal, so "ub" does not match "ubi" and callers need
// no length check. A true result also makes the later substr(5) after "/dev/" valid.
bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The device's kernel name: the path without a leading "/dev/".
std::string node_name(const std::string& path) { return starts_with(path, "/dev/") ? path.substr(5) : path; }

// A range test, so it depends on the order of the enumerators: a type declared between these two
// counts as internal as well.
bool is_internal(const disk_info& d) { return d.type >= disk_type_emmc && d.type <= disk_type_ubifs; }

// An appliance file opened through the path seam.
FILE* open_appliance(const std::string& path) { return fopen(box_path(path).c_str(), "re"); }

// One integer read from a sysfs attribute; false when it cannot be opened
// or holds no number.
bool read_int_file(const std::string& path, int& value) {
    // When there is no number, `value` keeps what the caller put in, so callers test the result
    // before they use it.
    FILE* f = open_appliance(path);
    if (!f) return false;
    bool ok = fscanf(f, "%d", &value) == 1;
    fclose(f);
    return ok;
}

// "usb" must be found in the device's own path: the part of a host path
// below BOX_ROOT (whose own name may hold anything).
std::string below_root(const std::string& host_path) {
    // Without a root the host path already is the device's own path.
    if (box_root().empty()) return host_path;
    // The root is tried in two spellings, because realpath() results carry the root with its
    // symbolic links resolved while other paths may carry it as configured.
    std::vector<std::string> roots{box_root()};
    char resolved[PATH_MAX];
    if (realpath(box_root().c_str(), resolved)) roots.push_back(resolved);
    // The match must end at a "/" or at the end of the path: root "/tmp/box" turns
    // "/tmp/box/sys/block/sda" into "/sys/block/sda" but leaves "/tmp/boxes/sys" alone.
    for (const std::string& r : roots)
        if (host_path.compare(0, r.size(), r) == 0 && (host_path.size() == r.size() || host_path[r.size()] == '/'))
            return host_path.substr(r.size());
    return host_path;
}

// Up to `want` bytes from the start of a device node through the block seam;
// false when it cannot be opened.
bool read_device_start(const std::string& path, size_t want, std::vector<unsigned char>& out) {
    // The device is owned by this pointer and released on return, so no handle stays open between
    // scans.
    std::unique_ptr<device::block_device> dev = device::block().open_device(path);
    if (!dev) return false;
    out.assign(want, 0);
    // One read may deliver less than asked, so reading goes on from the offset reached. End of
    // device or an error ends the loop and keeps the bytes so far. The result is then still true,
    // possibly with an empty buffer, which is why the parsers below check the length.
    size_t got = 0;
    while (got < want) {
        ssize_t n = dev->read_at(got, out.data() + got, want - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    out.resize(got);
    return true;
}

// disk_type_mmc_unknown and disk_type_sd_unreadable have no case of their own and fall to the
// default, so the XML does not tell them from an unrecognised device.
const char* type_name(int32_t type) {
    switch (type) {
    case disk_type_hdd: return "HDD";
    case disk_type_ssd: return "SSD";
    case disk_type_nvme: return "NVMe";
    case disk_type_usb: return "USB";
    case disk_type_sdcard: return "SDCard";
    case disk_type_emmc: return "eMMC";
    case disk_type_mtd: return "MTD";
    case disk_type_ubifs: return "UBIFS";
    case disk_type_virtual: return "Virtual";
    case disk_type_loop: return "Loop";
    case disk_type_raid: return "RAID";
    case disk_type_lvm: return "LVM";
    default: return "Unknown";
    }
}

const char* table_name(int32_t table) {
    switch (table) {
    case partition_table_none: return "None";
    case partition_table_mbr: return "MBR";
    case partition_table_gpt: return "GPT";
    default: return "Unknown";
    }
}

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(blanks);
    // Text of blanks alone has no first character to keep; going on with npos would make substr
    // throw.
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// Tests existence only; the file may still be unreadable, in which case read_sysfs_file gives "".
bool file_present(const std::string& path) { return access(box_path(path).c_str(), F_OK) == 0; }

} // namespace

// ---------------------------------------------------------------- helpers

std::string normalize_mount_fstype(const std::string& name) {
    // The kernel lists an ntfs-3g mount as "fuseblk". The FAT names are mapped to the ones
    // filesystem_signature_of uses, so a device has the same name whether it is mounted or not.
    if (name == "fuseblk") return "ntfs";
    if (name == "vfat") return "fat32";
    if (name == "msdos") return "fat16";
    return name;
}

// Judges the first sectors of a whole disk. The GPT header is looked for first, because a GPT disk
// normally also has a protective MBR with a valid 55 AA signature.
int32_t partition_table_type_of(const unsigned char* data, size_t length) {
    if (length < 512) return partition_table_unknown;
    // The header sits in the second 512-byte sector; 520 is 512 plus the eight characters
    // compared, so a buffer of one sector skips this test.
    if (length >= 520 && memcmp(data + 512, "EFI PART", 8) == 0) return partition_table_gpt;
    if (data[510] != 0x55 || data[511] != 0xAA) return partition_table_unknown;
    bool any = false;
    // The type bytes of the four primary entries: the entries start at 446, are 16 bytes long and
    // hold the type at offset 4, hence 450, 466, 482 and 498. Type 0xEE marks a protective MBR and
    // means GPT even when the header was not seen.
    for (size_t offset : {450, 466, 482, 498}) {
        if (data[offset] == 0xEE) return partition_table_gpt;
        if (data[offset] != 0) any = true;
    }
    // A boot signature with four empty entries is no evidence of a table, so it stays unknown.
    return any ? partition_table_mbr : partition_table_unknown;
}

// Names a file system by its magic bytes. Each test first checks that the buffer reaches past its
// field, so a short read gives "" or an earlier match and never reads beyond the data.
std::string filesystem_signature_of(const unsigned char* data, size_t length) {
    auto text_at = [&](size_t offset, const char* text) {
        size_t n = strlen(text);
        return length >= offset + n && memcmp(data + offset, text, n) == 0;
    };
    if (length >= 11 && text_at(3, "EXFAT   ")) return "exfat";
    if (length >= 11 && text_at(3, "NTFS    ")) return "ntfs";
    // FAT12 is reported as "fat16"; the name field is at 54 here but at 82 for FAT32, whose boot
    // sector has a longer parameter block.
    if (length >= 62 && (text_at(54, "FAT16   ") || text_at(54, "FAT12   "))) return "fat16";
    if (length >= 90 && text_at(82, "FAT32   ")) return "fat32";
    // The ext superblock starts at byte 1024 and its magic is 56 bytes in, stored low byte first
    // (53 EF). ext2 and ext3 share it and also give "ext4" here; for a mounted device
    // update_mount_info puts the kernel's exact name in its place.
    if (length >= 1082 && (data[1080] | (data[1081] << 8)) == 0xEF53) return "ext4";
    return "";
}

// 1024 bytes cover the boot sector and the sector with the GPT header. A device that cannot be
// opened is reported as unknown, not as having no table.
int32_t read_partition_table_type(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (!read_device_start(path, 1024, bytes)) return partition_table_unknown;
    return partition_table_type_of(bytes.data(), bytes.size());
}

disk_enumerator& g_storage_enumerator() {
    // Created on the first call, and the constructor refreshes, so that first caller waits for a
    // complete device scan.
    static disk_enumerator enumerator;
    return enumerator;
}

// ---------------------------------------------------------------- class

disk_enumerator::disk_enumerator() { refresh(); }

// Holds the lock for the whole scan, including device reads, so queries from other threads wait
// until it ends instead of seeing a half-built list.
void disk_enumerator::refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before scanning: if the scan throws, devices that may be gone are not offered any
    // more, and the list stays empty or incomplete until the next refresh.
    devices_.clear();
    try {
        std::map<std::string, disk_info> found;
        scan_block_devices_unified(found);
        // Must follow the scan, since it only updates devices already in the map.
        update_mount_info(found);
        devices_.reserve(found.size());
        // The map iterates by key, so devices_ ends up sorted by device path.
        for (auto& d : found) devices_.push_back(d.second);
    } catch (const std::exception& e) {
        log_error_c(__FILE__, "Exception in refresh: %s", e.what());
    }
}

// The caller holds mutex_. `keep` is a plain function pointer, so only lambdas without captures
// can be passed.
std::vector<disk_info> disk_enumerator::copy_if_locked(bool (*keep)(const disk_info&)) const {
    std::vector<disk_info> out;
    for (const disk_info& d : devices_)
        if (keep(d)) out.push_back(d);
    return out;
}

std::vector<disk_info> disk_enumerator::list_all_devices(bool include_internal) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<disk_info> out;
    // The copy is made before the lock is released, so the caller can use it freely during a later
    // refresh.
    if (include_internal) return devices_;
    try {
        for (const disk_info& d : devices_)
            if (!is_internal(d)) out.push_back(d);
    } catch (const std::exception& e) {
        log_error_c(__FILE__, "Exception in list_all_devices: %s", e.what());
    }
    return out;
}

// The caller holds mutex_; to_xml needs this variant because it already has the lock, and locking
// again would deadlock.
std::vector<disk_info> disk_enumerator::list_disks_locked(bool include_internal) const {
    std::vector<disk_info> out;
    for (const disk_info& d : devices_)
        if (!d.partition && (include_internal || !is_internal(d))) out.push_back(d);
    return out;
}

std::vector<disk_info> disk_enumerator::list_disks(bool include_internal) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_disks_locked(include_internal);
}

// Matches the parent path exactly as the scan stored it, for example "/dev/sda". A partition's
// path or an unknown disk gives an empty list. The caller holds mutex_.
std::vector<disk_info> disk_enumerator::get_partitions_locked(const std::string& disk) const {
    std::vector<disk_info> out;
    for (const disk_info& d : devices_)
        if (d.partition && d.parent_device == disk) out.push_back(d);
    return out;
}

std::vector<disk_info> disk_enumerator::get_partitions(const std::string& disk) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return get_partitions_locked(disk);
}

std::vector<disk_info> disk_enumerator::list_mounted_devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return copy_if_locked([](const disk_info& d) { return !d.mount_point.empty(); });
}

std::vector<disk_info> disk_enumerator::list_partitions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return copy_if_locked([](const disk_info& d) { return d.partition; });
}

std::vector<disk_info> disk_enumerator::list_unmounted_devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return copy_if_locked([](const disk_info& d) { return d.mount_point.empty(); });
}

// `out` is written only when the device is found; on false it keeps its old content.
bool disk_enumerator::get_device_info(const std::string& device, disk_info& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const disk_info& d : devices_) {
        if (d.device == device) {
            out = d;
            return true;
        }
    }
    return false;
}

// Disks and their partitions are read under one lock, so both come from the same refresh.
// Partitions are written inside their disk, so leaving out an internal disk leaves out its
// partitions too. An exception gives "" rather than partial XML.
std::string disk_enumerator::to_xml(bool include_internal) const {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        std::vector<disk_info> disks = list_disks_locked(include_internal);
        // Compares paths as text, which puts "/dev/sda10" before "/dev/sda2".
        auto by_device = [](const disk_info& a, const disk_info& b) { return a.device < b.device; };
        std::sort(disks.begin(), disks.end(), by_device);
        std::ostringstream x;
        for (const disk_info& d : disks) {
            x << "<disk>\n";
            x << "  <device>" << xml_escape(d.device) << "</device>\n";
            x << "  <removable>" << (d.removable ? "1" : "0") << "</removable>\n";
            x << "  <type>" << type_name(d.type) << "</type>\n";
            x << "  <partition_table>" << table_name(d.partition_table) << "</partition_table>\n";
            x << "  <total_size>" << d.total_size << "</total_size>\n";
            x << "  <used_size>" << d.used_size << "</used_size>\n";
            x << "  <available_size>" << d.available_size << "</available_size>\n";
            if (!d.model.empty()) x << "  <model>" << xml_escape(d.model) << "</model>\n";
            if (!d.serial.empty()) x << "  <serial>" << xml_escape(d.serial) << "</serial>\n";
            // A disk without a mount point gets neither element, even when its file system was
            // detected; partitions below have both elements in any case, possibly empty.
            if (!d.mount_point.empty()) {
                x << "  <mount_point>" << xml_escape(d.mount_point) << "</mount_point>\n";
                x << "  <filesystem>" << xml_escape(format_filesystem_name(d.filesystem)) << "</filesystem>\n";
            }
            std::vector<disk_info> parts = get_partitions_locked(d.device);
            std::sort(parts.begin(), parts.end(), by_device);
            for (const disk_info& p : parts) {
                x << "  <partition>\n";
                x << "    <device>" << xml_escape(p.device) << "</device>\n";
                x << "    <filesystem>" << xml_escape(format_filesystem_name(p.filesystem)) << "</filesystem>\n";
                x << "    <mount_point>" << xml_escape(p.mount_point) << "</mount_point>\n";
                x << "    <total_size>" << p.total_size << "</total_size>\n";
                x << "    <used_size>" << p.used_size << "</used_size>\n";
                x << "    <available_size>" << p.available_size << "</available_size>\n";
                x << "  </partition>\n";
            }
            x << "</disk>\n";
        }
        return x.str();
    } catch (const std::exception& e) {
        log_error_c(__FILE__, "Exception in to_xml: %s", e.what());
        return "";
    }
}

// ---------------------------------------------------------------- rules

bool disk_enumerator::verify_partition_via_sysfs(const std::string& path) const {
    // The kernel provides the "partition" attribute for partitions only, so its presence settles
    // the question without looking at the name.
    return starts_with(path, "/dev/") && file_present("/sys/class/block/" + path.substr(5) + "/partition");
}

// Asks sysfs first and falls back on naming rules when the attribute is absent, as it is for a
// whole disk.
bool disk_enumerator::is_partition(const std::string& path) const {
    if (path.empty() || starts_with(path, "ubi")) return false;
    if (verify_partition_via_sysfs(path)) return true;
    std::string name = node_name(path);
    if (name.empty()) return false;
    // These names end in a digit even for the whole disk, so a "p" followed by a digit is
    // required: "nvme0n1p2" has it at index 7 and passes, "nvme0n1" has none. The minimum index
    // keeps the search result behind the fixed part of the name, and "mmcblk0rpmb" fails because
    // an "m" follows its "p".
    auto p_digit_from = [&](size_t min_index) {
        size_t p = name.find('p');
        return p != std::string::npos && p >= min_index && p + 1 < name.size() && is_digit(name[p + 1]);
    };
    if (starts_with(name, "nvme")) return p_digit_from(5);
    if (starts_with(name, "mmcblk")) return p_digit_from(7);
    // For the remaining names a final digit decides: "sda1" is a partition, "sda" is not.
    return is_digit(name.back());
}

// Gives "" for a path that is_partition rejects, so callers can use the result as a test as well.
std::string disk_enumerator::get_parent_device(const std::string& path) const {
    if (!is_partition(path)) return "";
    if (path.find("nvme") != std::string::npos || path.find("mmcblk") != std::string::npos ||
        starts_with(path, "/dev/md")) {
        // The last "p" is the separator: "/dev/nvme0n1p2" becomes "/dev/nvme0n1" and "/dev/md0p1"
        // becomes "/dev/md0". Stripping digits alone would leave the "p" behind.
        size_t p = path.rfind('p');
        if (p != std::string::npos && p + 1 < path.size() && is_digit(path[p + 1])) return path.substr(0, p);
    }
    // "/dev/sda12" becomes "/dev/sda". A path that loses nothing, or consists of digits alone, has
    // no parent.
    size_t end = path.size();
    while (end > 0 && is_digit(path[end - 1])) end--;
    if (end == path.size() || end == 0) return "";
    return path.substr(0, end);
}

int32_t disk_enumerator::detect_device_type(const std::string& path) const {
    // Tested before the partition rule, which would take the final digit of "mtdblock0" for a
    // partition number.
    if (path.find("/dev/mtdblock") != std::string::npos) return disk_type_mtd;
    if (starts_with(path, "ubi")) return disk_type_ubifs;
    // A partition takes the type of its disk, because /sys/block has entries for whole disks only:
    // "/dev/sda1" is judged by /sys/block/sda.
    std::string name = node_name(is_partition(path) ? get_parent_device(path) : path);
    std::string sys = "/sys/block/" + name;

    // Cards and soldered flash share the "mmcblk" name. The card type the kernel reports decides;
    // if it is absent or another word, the removable flag does, and if that cannot be read either
    // the type stays disk_type_mmc_unknown.
    if (starts_with(name, "mmcblk")) {
        FILE* f = open_appliance(sys + "/device/type");
        char word[16] = "";
        bool have_word = false;
        if (f) {
            have_word = fscanf(f, "%15s", word) == 1;
            fclose(f);
        }
        if (have_word && strcmp(word, "SD") == 0) return disk_type_sdcard;
        if (have_word && strcmp(word, "MMC") == 0) return disk_type_emmc;
        int removable = 0;
        if (!read_int_file(sys + "/removable", removable)) return disk_type_mmc_unknown;
        return removable == 1 ? disk_type_sdcard : disk_type_emmc;
    }
    if (starts_with(name, "nvme")) return disk_type_nvme;

    // USB is tested before the "sd" rules, since USB storage is named "sd" too and would otherwise
    // be classed as SSD or HDD.
    char target[1024];
    ssize_t n = readlink(box_path(sys + "/device").c_str(), target, sizeof target - 1);
    if (n > 0) {
        // readlink() does not terminate the text; one byte of the buffer was held back for this.
        target[n] = '\0';
        if (below_root(target).find("usb") != std::string::npos) return disk_type_usb;
    }
    // The link text may be relative and not mention the bus, so the fully resolved sysfs path,
    // which runs through the controllers, is searched as well.
    char resolved[PATH_MAX];
    if (realpath(box_path(sys).c_str(), resolved) && below_root(resolved).find("/usb") != std::string::npos)
        return disk_type_usb;

    int value = 0;
    // A removable "sd" disk counts as USB even when neither path showed the bus.
    if (starts_with(name, "sd") && read_int_file(sys + "/removable", value) && value == 1) return disk_type_usb;
    if (starts_with(name, "sd") || starts_with(name, "hd")) {
        // Rotational 0 means SSD and other values HDD. An unreadable flag gets its own type
        // instead of a guess.
        if (!read_int_file(sys + "/queue/rotational", value)) return disk_type_sd_unreadable;
        return value == 0 ? disk_type_ssd : disk_type_hdd;
    }
    if (starts_with(name, "vd")) return disk_type_virtual;
    if (starts_with(name, "loop")) return disk_type_loop;
    return disk_type_unknown;
}

// These devices carry no table of their own, so they are answered without opening them; whole
// disks are read.
int32_t disk_enumerator::detect_partition_table_type(const std::string& path) const {
    if (is_partition(path) || starts_with(path, "ubi") || path.find("/dev/mtdblock") != std::string::npos)
        return partition_table_none;
    return read_partition_table_type(path);
}

// Looks at the content first and at the mount table only when no signature matched, which covers
// file systems such as XFS while they are mounted. A device that cannot be opened gives "" without
// that second look.
std::string disk_enumerator::detect_filesystem_details(const std::string& path) const {
    if (starts_with(path, "ubi")) return "ubifs";
    std::vector<unsigned char> bytes;
    // 4096 bytes reach past the furthest field tested, the ext magic at 1080.
    if (!read_device_start(path, 4096, bytes)) return "";
    std::string fs = filesystem_signature_of(bytes.data(), bytes.size());
    if (!fs.empty()) return fs;

    FILE* f = open_appliance("/proc/mounts");
    if (!f) return "";
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        char source[256], target[256], type[64];
        // The field widths are one less than the buffers, leaving room for the terminator. The
        // source must equal the path exactly, and the first matching line wins.
        if (sscanf(line, "%255s %255s %63s", source, target, type) == 3 && path == source) {
            fs = normalize_mount_fstype(type);
            break;
        }
    }
    fclose(f);
    return fs;
}

// Fills model, serial and the removable flag from the whole disk's sysfs entry, so a partition
// carries the data of its disk. Paths outside "/dev/" and "ubi" leave `info` unchanged.
void disk_enumerator::get_disk_hardware_info(const std::string& path, disk_info& info) const {
    if (starts_with(path, "ubi")) {
        info.removable = false;
        info.model = "UBIFS on NAND Flash";
        return;
    }
    if (!starts_with(path, "/dev/")) return;
    std::string disk = is_partition(path) ? get_parent_device(path) : path;
    std::string sys = "/sys/block/" + node_name(disk);
    int removable = 0;
    // An unreadable flag counts as not removable.
    info.removable = read_int_file(sys + "/removable", removable) && removable == 1;
    if (file_present(sys + "/device/model")) info.model = trim(read_sysfs_file(sys + "/device/model"));
    if (file_present(sys + "/device/serial")) info.serial = trim(read_sysfs_file(sys + "/device/serial"));
    // Some devices have no serial attribute; the world-wide identifier then stands in, and only if
    // the serial came out empty.
    if (info.serial.empty() && file_present(sys + "/device/wwid"))
        info.serial = trim(read_sysfs_file(sys + "/device/wwid"));
}

// Takes the raw device size, with available equal to total. For a mounted device update_mount_info
// later replaces these with file system figures. If nothing can be read, the sizes stay as they
// were.
void disk_enumerator::get_disk_size_info(const std::string& path, disk_info& info) const {
    std::string name = safe_substr(path, 5, std::string::npos);
    if (starts_with(name, "mtdblock")) {
        // "mtdblock3" gives the key "mtd3:"; the colon keeps "mtd1" from matching the line of
        // "mtd10".
        std::string key = "mtd" + name.substr(8) + ":";
        if (FILE* f = open_appliance("/proc/mtd")) {
            char line[4096];
            bool found = false;
            while (!found && fgets(line, sizeof line, f)) {
                char a[32], b[32], c[32];
                if (strstr(line, key.c_str()) && sscanf(line, "%31s %31s %31s", a, b, c) >= 2) {
                    // The second column is the size in hexadecimal bytes: "00100000" is 1048576.
                    info.total_size = info.available_size = safe_stoull(b, 16);
                    found = true;
                }
            }
            fclose(f);
            if (found) return;
        }
    }
    // A disk's size is in its own directory, a partition's one level below its parent:
    // /sys/block/sda/size, but /sys/block/sda/sda1/size.
    std::string size_file = "/sys/block/" + name + "/size";
    std::string parent = is_partition(path) ? get_parent_device(path) : "";
    if (!parent.empty()) size_file = "/sys/block/" + node_name(parent) + "/" + name + "/size";
    FILE* f = open_appliance(size_file);
    if (!f) return;
    unsigned long long sectors = 0;
    // sysfs counts in units of 512 bytes whatever the device's real sector size: 2048 gives
    // 1048576 bytes. The cast keeps the product in 64 bits.
    if (fscanf(f, "%llu", &sectors) == 1) info.total_size = info.available_size = (uint64_t)sectors * 512;
    fclose(f);
}

// Block counts are in units of f_frsize. Available uses f_bavail, which leaves out blocks reserved
// for root, so used plus available can be below total: with 1000 blocks of 4096, 300 free and 250
// available, used is 2867200 and available 1024000. On failure `info` keeps its earlier sizes.
bool disk_enumerator::get_disk_usage(const std::string& mount_point, disk_info& info) const {
    struct statvfs st;
    if (device::block().statvfs(mount_point, st) != 0) return false;
    info.total_size = (uint64_t)st.f_blocks * st.f_frsize;
    info.used_size = (uint64_t)(st.f_blocks - st.f_bfree) * st.f_frsize;
    info.available_size = (uint64_t)st.f_bavail * st.f_frsize;
    return true;
}

// The devices listed in a device's "holders" or "slaves" directory.
std::vector<std::string> disk_enumerator::related_devices(const std::string& path, const char* relation) const {
    std::vector<std::string> out;
    if (!starts_with(path, "/dev/")) return out;
    // /sys/class/block lists disks and partitions side by side, so both kinds of path work here. A
    // missing directory gives an empty list.
    for (const std::string& n : list_directory("/sys/class/block/" + path.substr(5) + "/" + relation))
        out.push_back("/dev/" + n);
    return out;
}

std::vector<std::string> disk_enumerator::get_device_holders(const std::string& path) const {
    return related_devices(path, "holders");
}

std::vector<std::string> disk_enumerator::get_device_slaves(const std::string& path) const {
    return related_devices(path, "slaves");
}

// Names come in directory order, unsorted, and a directory that cannot be opened looks the same as
// an empty one.
std::vector<std::string> disk_enumerator::list_directory(const std::string& dir) const {
    std::vector<std::string> out;
    DIR* d = opendir(box_path(dir).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

// Returns the first line only, cut at 255 characters, without its newline; other blanks are left
// for trim().
std::string disk_enumerator::read_sysfs_file(const std::string& path) const {
    FILE* f = open_appliance(path);
    if (!f) return "";
    char line[256];
    std::string out;
    if (fgets(line, sizeof line, f)) out = line;
    fclose(f);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// ---------------------------------------------------------------- scan

void disk_enumerator::scan_block_devices_unified(std::map<std::string, disk_info>& devices) {
    device::block_control& block = device::block();
    DIR* dir = opendir(box_path("/sys/block").c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) names.push_back(e->d_name);
    closedir(dir);

    for (const std::string& name : names) {
        // Loop, RAM and device-mapper nodes are not offered as disks; a partition used by
        // device-mapper is recognised further down through its holders.
        if (name == "." || name == ".." || starts_with(name, "loop") || starts_with(name, "ram") ||
            starts_with(name, "dm-"))
            continue;
        std::string path = "/dev/" + name;
        // The name must also exist as a block device node. If it does not, the disk is left out
        // but its partitions are still examined.
        if (block.is_block_device(path)) {
            disk_info d;
            d.device = path;
            d.partition = false;
            d.partition_table = detect_partition_table_type(path);
            d.type = detect_device_type(path);
            d.filesystem = detect_filesystem_details(path);
            get_disk_hardware_info(path, d);
            get_disk_size_info(path, d);
            // Slaves mean the device is assembled from others, which overrides the type found from
            // its name.
            if (!get_device_slaves(path).empty()) {
                if (starts_with(path, "/dev/md")) d.type = disk_type_raid;
                if (starts_with(path, "/dev/mapper/")) d.type = disk_type_lvm;
            }
            devices[path] = d;
        }
        for (const std::string& entry : list_directory("/sys/block/" + name)) {
            std::string part = "/dev/" + entry;
            // A disk's sysfs directory holds attributes such as "queue" next to its partitions.
            // Only entries that begin with the disk's name and are block devices pass, as "sda1"
            // does under "sda".
            if (!starts_with(entry, name.c_str()) || !block.is_block_device(part)) continue;
            disk_info p;
            p.device = part;
            p.partition = true;
            p.parent_device = path;
            p.partition_table = partition_table_none;
            p.type = detect_device_type(part);
            p.filesystem = detect_filesystem_details(part);
            get_disk_hardware_info(part, p);
            get_disk_size_info(part, p);
            // A partition held by a device-mapper node is labelled as an LVM physical volume,
            // whatever its first bytes looked like.
            for (const std::string& holder : get_device_holders(part)) {
                if (starts_with(holder, "/dev/dm-") || starts_with(holder, "/dev/mapper/")) {
                    p.filesystem = "lvm_pv";
                    break;
                }
            }
            devices[part] = p;
        }
    }
}

// Adds mount points to scanned devices and replaces their file system name and sizes with those of
// the mounted file system. Without a readable mount table the devices keep the scan's values and
// count as unmounted.
void disk_enumerator::update_mount_info(std::map<std::string, disk_info>& devices) {
    static const char* const skip_sources[] = {"/dev/mem", "/dev/null", "/dev/zero"};
    static const char* const skip_types[] = {"devtmpfs", "tmpfs",     "sysfs",   "proc",        "devpts", "cgroup",
                                             "cgroup2",  "debugfs",   "tracefs", "securityfs",  "pstore", "configfs",
                                             "fusectl",  "hugetlbfs", "mqueue",  "binfmt_misc", "ramfs"};
    static const char* const skip_targets[] = {"/dev", "/dev/shm", "/run", "/run/lock", "/sys/fs/cgroup"};
    auto listed = [](const char* value, const char* const* list, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (strcmp(value, list[i]) == 0) return true;
        return false;
    };

    FILE* f = open_appliance("/proc/mounts");
    if (!f) return;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        char source[256], target[256], type[64], options[256];
        int a = 0, b = 0;
        // Lines without all six fields are skipped whole, so no half-filled buffer is used.
        if (sscanf(line, "%255s %255s %63s %255s %d %d", source, target, type, options, &a, &b) != 6) continue;
        std::string src = source;
        // UBI volumes are named without "/dev/", so they are let through by name and type; network
        // and virtual mounts end here.
        if (!starts_with(src, "/dev/") && !(starts_with(src, "ubi") && strcmp(type, "ubifs") == 0)) continue;
        if (listed(source, skip_sources, sizeof skip_sources / sizeof *skip_sources) ||
            listed(type, skip_types, sizeof skip_types / sizeof *skip_types) ||
            listed(target, skip_targets, sizeof skip_targets / sizeof *skip_targets) || starts_with(src, "/dev/loop"))
            continue;
        auto it = devices.find(src);
        // Sources the scan did not find are ignored; no device is added from the mount table.
        if (it == devices.end()) continue;
        disk_info& d = it->second;
        // A device mounted more than once keeps the target of its last line: first /mnt/a, then
        // /mnt/b, ends as /mnt/b.
        d.mount_point = target;
        d.filesystem = normalize_mount_fstype(type);
        if (d.filesystem.empty()) {
            std::string detected = detect_filesystem_details(src);
            if (!detected.empty()) d.filesystem = detected;
        }
        // If this fails, the sizes derived from the sector count remain.
        get_disk_usage(d.mount_point, d);
    }
    fclose(f);
}

// ---------------------------------------------------------------- statics

uint64_t disk_enumerator::safe_stoull(const std::string& text, int base) {
    if (base < 2 || base > 36) return 0;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z')
            digit = c - 'A' + 10;
        else
            break;
        // A digit too large for the base ends the number like a foreign character: "19" in base 8
        // gives 1.
        if (digit >= base) break;
        // Tested before multiplying, so the product cannot wrap. Numbers above UINT64_MAX
        // saturate: in base 10, 18446744073709551615 still passes, while a final 6 instead of 5
        // returns the maximum.
        if (value > (UINT64_MAX - (uint64_t)digit) / (uint64_t)base) return UINT64_MAX;
        value = value * (uint64_t)base + (uint64_t)digit;
    }
    return value;
}

std::string disk_enumerator::safe_substr(const std::string& text, size_t pos, size_t len) {
    // std::string::substr throws when the position is past the end; a path shorter than "/dev/"
    // gives "" instead.
    if (pos >= text.size()) return "";
    return text.substr(pos, len);
}

// If escaping throws, the text is returned unescaped, so one value does not cost the caller the
// whole document.
std::string disk_enumerator::xml_escape(const std::string& text) {
    try {
        return xml_replace(text);
    } catch (const std::exception&) {
        return text;
    }
}

// Turns internal names into display names. An unlisted name only gets its first letter raised, so
// "minix" becomes "Minix"; an empty name stays empty, which also keeps out[0] below valid.
std::string disk_enumerator::format_filesystem_name(const std::string& fs) {
    static const std::map<std::string, std::string> shown = {
        {"ext2", "ext2"},   {"ext3", "ext3"},         {"ext4", "ext4"},         {"xfs", "XFS"},
        {"btrfs", "Btrfs"}, {"f2fs", "F2FS"},         {"reiserfs", "ReiserFS"}, {"ntfs", "NTFS"},
        {"fat16", "FAT16"}, {"fat32", "FAT32"},       {"exfat", "exFAT"},       {"ubifs", "UBIFS"},
        {"jffs2", "JFFS2"}, {"squashfs", "SquashFS"}, {"hfs", "HFS"},           {"hfsplus", "HFS+"},
        {"udf", "UDF"},     {"iso9660", "ISO9660"},   {"zfs", "ZFS"},           {"lvm_pv", "LVM PV"},
    };
    if (fs.empty()) return "";
    auto it = shown.find(fs);
    if (it != shown.end()) return it->second;
    std::string out = fs;
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = (char)(out[0] - 'a' + 'A');
    return out;
}
