#pragma once
// The block-device enumerator: every disk and partition of the appliance
// with its kind, partition table, file system, sizes, mount point, model and
// serial number. The record storage picks and mounts its disk from this list
// and the status page shows it as XML.
//
// It only reads: sysfs ("/sys/block", "/sys/class/block"), "/proc/mounts" and
// "/proc/mtd" through the path seam (box_path), and the first sectors of each
// device node, "is a block device" and statvfs through the block seam
// (device::block()). It never writes and never runs a program.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

enum disk_device_type : int32_t {
    disk_type_unknown = 900,
    disk_type_hdd = 901,
    disk_type_ssd = 902,
    disk_type_nvme = 903,
    disk_type_sd_unreadable = 904, // "sd"/"hd" disk whose rotation cannot be read
    disk_type_usb = 905,
    disk_type_sdcard = 906,
    disk_type_emmc = 907,
    disk_type_mmc_unknown = 908,
    disk_type_mtd = 909,
    disk_type_ubifs = 910,
    disk_type_virtual = 911,
    disk_type_loop = 912,
    disk_type_raid = 913,
    disk_type_lvm = 914,
};

enum partition_table_type : int32_t {
    partition_table_none = 0, // a partition, UBI volume or MTD device
    partition_table_unknown = 1,
    partition_table_mbr = 2,
    partition_table_gpt = 3,
};

// One device node as the enumerator found it.
struct disk_info {
    std::string device;     // "/dev/sda", "/dev/mmcblk0p1"
    bool removable = false; // the disk's sysfs "removable" reads 1
    bool partition = false;
    int32_t type = 0;            // disk_device_type
    int32_t partition_table = 0; // partition_table_type; 0 for a partition
    std::string parent_device;   // a partition's disk, "" for a disk
    std::string filesystem;      // lower-case tag ("exfat", "fat32", "ext4", "lvm_pv"...) or ""
    std::string mount_point;     // "" when not mounted
    uint64_t total_size = 0;     // bytes
    uint64_t used_size = 0;      // 0 when not mounted
    uint64_t available_size = 0; // total_size when not mounted
    std::string model;
    std::string serial; // or the world-wide identifier
};

class disk_enumerator {
public:
    // Scans once.
    disk_enumerator();
    disk_enumerator(const disk_enumerator&) = delete;
    disk_enumerator& operator=(const disk_enumerator&) = delete;

    // Rescans every device and replaces the list.
    void refresh();

    // Copies; with include_internal false, eMMC, MMC, MTD and UBI entries
    // (types 907..910) are left out.
    std::vector<disk_info> list_all_devices(bool include_internal) const;
    std::vector<disk_info> list_disks(bool include_internal) const;
    std::vector<disk_info> get_partitions(const std::string& disk) const;
    std::vector<disk_info> list_mounted_devices() const;
    std::vector<disk_info> list_partitions() const;
    std::vector<disk_info> list_unmounted_devices() const;
    bool get_device_info(const std::string& device, disk_info& out) const;
    // The "<disk>" elements of list_disks(include_internal), each with its
    // partitions; LF line ends; "" when there is none or building failed.
    std::string to_xml(bool include_internal) const;

    int32_t detect_device_type(const std::string& path) const;
    int32_t detect_partition_table_type(const std::string& path) const;
    std::string detect_filesystem_details(const std::string& path) const;
    bool is_partition(const std::string& path) const;
    bool verify_partition_via_sysfs(const std::string& path) const;
    std::string get_parent_device(const std::string& path) const;
    void get_disk_hardware_info(const std::string& path, disk_info& info) const;
    void get_disk_size_info(const std::string& path, disk_info& info) const;
    bool get_disk_usage(const std::string& mount_point, disk_info& info) const;
    std::vector<std::string> get_device_holders(const std::string& path) const;
    std::vector<std::string> get_device_slaves(const std::string& path) const;
    // Entry names of an appliance directory except "." and "..", in the
    // order the directory yields them; empty when it cannot be opened.
    std::vector<std::string> list_directory(const std::string& dir) const;
    // The first line of an appliance file, at most 255 characters, without
    // its line feed; "" when missing or empty.
    std::string read_sysfs_file(const std::string& path) const;

    void scan_block_devices_unified(std::map<std::string, disk_info>& devices);
    void update_mount_info(std::map<std::string, disk_info>& devices);

    // Value of the leading digits of `text` in `base`; 0 without any, all
    // ones when out of range.
    static uint64_t safe_stoull(const std::string& text, int base);
    static std::string safe_substr(const std::string& text, size_t pos, size_t len);
    static std::string xml_escape(const std::string& text);
    static std::string format_filesystem_name(const std::string& fs);

private:
    std::vector<disk_info> copy_if_locked(bool (*keep)(const disk_info&)) const;
    std::vector<disk_info> list_disks_locked(bool include_internal) const;
    std::vector<disk_info> get_partitions_locked(const std::string& disk) const;
    std::vector<std::string> related_devices(const std::string& path, const char* relation) const;

    // Serialises refresh against the copies and the XML: the start-up probe,
    // the storage writer and web threads all use the one instance.
    mutable std::mutex mutex_;
    std::vector<disk_info> devices_; // ascending byte order of `device`
};

// The program's one enumerator, made (and scanned) on first use.
disk_enumerator& g_storage_enumerator();

// "fuseblk" -> "ntfs", "vfat" -> "fat32", "msdos" -> "fat16", others unchanged.
std::string normalize_mount_fstype(const std::string& name);
// The partition table code of a device node from its first 1 KiB.
int32_t read_partition_table_type(const std::string& path);

// First-sector readers over bytes read from the start of a device.
// Partition table code of up to 1024 bytes (fewer than 512: unknown).
int32_t partition_table_type_of(const unsigned char* data, size_t length);
// File system tag of up to 4096 bytes by signature; "" when none matches.
std::string filesystem_signature_of(const unsigned char* data, size_t length);
