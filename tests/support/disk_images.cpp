/*
 * Builds disk images as ordinary files and hands them to the simulated board. An image is sized by
 * make_image, partitioned by sfdisk_image or fdisk_image, filled by mkfs_into or write_at, and
 * moved into place by plug_image. The disk tools run through run_client: the exit code decides
 * success, and the output goes to stderr on failure. reset_simulated_storage removes the directory
 * that holds plugged images, so it has to run before plugging.
 */
#include "disk_images.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "box_process.h"
#include "board/block_devices.h"
#include "board/mount_commands.h"
#include "current_dir.h"
#include "device_seams.h"
#include "shell.h"

bool make_image(const std::string& path, uint64_t bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Growing the emptied file leaves a hole, so even a large image takes almost no disk space
    // until something is written to it.
    bool ok = ftruncate(fd, (off_t)bytes) == 0;
    close(fd);
    return ok;
}

namespace {

// The input passes through a file beside the image, so its quotes and newlines need no shell
// escaping. The path itself stands in single quotes and must not contain one.
bool run_with_input(const std::string& cmd, const std::string& path, const std::string& input) {
    std::string in = path + ".input";
    write_text_file(in, input);
    std::string out;
    int rc = run_client(cmd + " < '" + in + "'", &out);
    unlink(in.c_str());
    if (rc != 0) fprintf(stderr, "%s failed: %s\n", cmd.c_str(), out.c_str());
    return rc == 0;
}

} // namespace

bool sfdisk_image(const std::string& path, const std::string& script) {
    return run_with_input("sfdisk --no-reread --no-tell-kernel -q '" + path + "'", path, script);
}

bool fdisk_image(const std::string& path, const std::string& keys, uint32_t sector) {
    return run_with_input("fdisk -b " + std::to_string(sector) + " '" + path + "'", path, keys);
}

bool write_at(const std::string& path, uint64_t offset, const std::string& bytes) {
    // Without O_CREAT the file must already exist, and without O_TRUNC the bytes around the
    // written range stay.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), (off_t)offset) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

bool mkfs_into(const std::string& image, const std::string& fs, uint64_t offset, uint64_t length) {
    std::string part = image + ".part";
    // The tool works on a scratch file of exactly `length` bytes, so it sees the partition's size
    // and cannot touch the rest of the image.
    if (!make_image(part, length)) return false;
    std::string cmd;
    if (fs == "fat32")
        cmd = "mkfs.vfat -F 32 -s 1 '" + part + "'";
    else if (fs == "vfat")
        cmd = "mkfs.vfat '" + part + "'";
    else if (fs == "exfat")
        cmd = "mkfs.exfat '" + part + "'";
    else if (fs == "ext4")
        cmd = "mkfs.ext4 -F -q '" + part + "'";
    else
        return false;
    std::string out;
    bool ok = run_client(cmd, &out) == 0;
    if (!ok) fprintf(stderr, "%s failed: %s\n", cmd.c_str(), out.c_str());
    // Only the blocks the tool wrote: the image stays sparse.
    int in = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<char> buf(64 * 1024);
    std::vector<char> zero(buf.size(), 0);
    for (uint64_t pos = 0; ok && in >= 0 && dst >= 0 && pos < length; pos += buf.size()) {
        ssize_t n = pread(in, buf.data(), buf.size(), (off_t)pos);
        if (n <= 0) break;
        // A skipped chunk counts on the target range being zero already; older data there would
        // show through in the new file system.
        if (memcmp(buf.data(), zero.data(), (size_t)n) == 0) continue;
        ok = pwrite(dst, buf.data(), (size_t)n, (off_t)(offset + pos)) == n;
    }
    if (in >= 0) close(in);
    if (dst >= 0) close(dst);
    unlink(part.c_str());
    return ok && in >= 0 && dst >= 0;
}

bool plug_image(const std::string& root, const std::string& name, const std::string& prepared_image,
                const std::string& conf) {
    std::string dir = root + "/sim/board/block/";
    make_dirs(dir);
    if (!conf.empty()) write_text_file(dir + name + ".conf", conf);
    // rename puts the whole image in place in one step, but only within one file system.
    // Afterwards the prepared path no longer exists.
    return rename(prepared_image.c_str(), (dir + name + ".img").c_str()) == 0;
}

void reset_simulated_storage(const std::string& root) {
    device::sim::reset_all();
    board::block_driver::get().reset();
    remove_tree(root + "/sim/board");
    remove_tree(disk_dir());
    make_dirs(disk_dir());
    make_dirs(root + "/sim/board/block");
    write_text_file(root + "/proc/mounts", "/dev/root / ext4 rw 0 0\n");
    shell_clear_script();
    shell_clear_journal();
    sim_answer_mount_commands();
}
