#pragma once
// Disk images for the simulated board's block driver, made with the real
// Debian tools: sfdisk writes the partition tables, mkfs.vfat, mkfs.exfat and
// mkfs.ext4 the file systems. Images are sparse files.
#include <cstdint>
#include <string>

constexpr uint64_t mib = 1024 * 1024;

// A sparse file of `bytes` zero bytes (created or truncated); false on failure.
bool make_image(const std::string& path, uint64_t bytes);
// Runs sfdisk on the image (512-byte sectors) with `script` on its standard
// input ("label: gpt", one line per partition...).
bool sfdisk_image(const std::string& path, const std::string& script);
// Runs "fdisk -b <sector>" on the image with its keystrokes on standard input
// ("g\nn\n1\n\n+16M\nw\n"): the way to other sector sizes.
bool fdisk_image(const std::string& path, const std::string& keys, uint32_t sector);
// Makes a file system ("vfat", "fat32", "exfat", "ext4") of `length` bytes
// and writes it into the image at byte `offset`.
bool mkfs_into(const std::string& image, const std::string& fs, uint64_t offset, uint64_t length);
// Writes `bytes` into the file at `offset` (the file keeps its size or grows).
bool write_at(const std::string& path, uint64_t offset, const std::string& bytes);
// Plugs a disk into the simulated board under `root`: writes <name>.conf
// (when given), then renames the prepared image into
// root/sim/board/block/<name>.img so the driver never sees a partial file.
bool plug_image(const std::string& root, const std::string& name, const std::string& prepared_image,
                const std::string& conf = "");

// A board under `root` with no disk plugged, nothing mounted but "/", an empty
// record directory, the seams' script and journal cleared and the board's
// mount commands answering: where every storage test starts.
void reset_simulated_storage(const std::string& root);
