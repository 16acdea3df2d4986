#pragma once
// The disk formatter: turns a whole removable disk into a record disk with
// one partition that fills it. It unmounts the disk's partitions, wipes the
// old partition table (an MBR with its extended boot records, or both GPT
// copies), writes the new one (an MBR through "fdisk" up to 2 TiB, a GPT
// written here above) and creates the file system with the matching mkfs
// program.
//
// Every device access goes through the block seam (device::block()): device
// handles for the table bytes, the re-read request, and fdisk and the mkfs
// programs run with argument lists, never through a shell. Everything logs
// with the component "disk_formatter"; results are true on success.
#include <cstddef>
#include <cstdint>
#include <string>

class disk_formatter {
public:
    // The web format request: formats the disk of `device` (a listed
    // removable disk or one of its partitions) as exFAT after releasing the
    // record storage, then mounts the new partition as the record storage.
    static bool disk_format(const std::string& device);
    // The whole procedure: unmount, wipe, partition, make the file system.
    static bool format_disk(const std::string& path, const std::string& fstype);

    // "/dev/..." shorter than 256 characters, without "..", white space,
    // control characters or shell metacharacters.
    static bool validate_device_path(const std::string& path);
    // Force-unmounts every mount of the disk and of its partitions.
    static bool unmount_all_partitions(const std::string& path);
    // The disk carries a GPT header in LBA 1 (as read with 512-byte sectors)
    // or a protective MBR entry.
    static bool is_gpt_disk(const std::string& path);
    // Wipes the old partition table and verifies the wipe.
    static bool clear_partition_table(const std::string& path);
    // Writes a table with one partition filling the disk and waits for the
    // partition's node.
    static bool create_partition(const std::string& path, const std::string& fstype);
    // Writes a complete GPT with one basic data partition aligned to 1 MiB.
    static bool create_gpt_partition_table(const std::string& path);
    // Runs the mkfs program for `fstype` on the disk's first partition.
    static bool format_partition(const std::string& path, const std::string& fstype);

    // Runs a shell command through the shell seam, output discarded: its
    // exit status.
    static int safe_system(const std::string& command);
    // Not empty and one of "ext4", "ext3", "ext2", "vfat", "fat32", "ntfs",
    // "exfat".
    static bool validate_fstype(const std::string& fstype);
    // The sysfs "removable" attribute of the disk holding `path` reads 1.
    static bool check_removable(const std::string& path);

    // A random version-4 GUID in the GPT's byte order.
    static void generate_guid(uint8_t guid[16]);
    // CRC-32 (reflected 0xEDB88320, all-ones start, final complement).
    static uint32_t crc32_calc(const void* data, size_t length);
};

// Whether the web format request may touch `device`: a plain device path
// "/dev/<name>" (letters, digits, "-" and "_" only) that the block-device
// enumerator lists, exactly, as a record-storage candidate (internal storage
// left out) on a USB or SD card disk or one whose "removable" reads 1, with
// nothing of the disk mounted anywhere but the record directory, and never
// the disk holding "/" or the configuration directory.
bool is_formattable_disk(const std::string& device);

// Logs "Removable storage device list:" and one line per removable disk of
// "/sys/block" with its size.
void list_removable_devices();
