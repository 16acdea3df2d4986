/*
 * Puts the operations that would touch the board, such as reboot, clocks, watchdog, serial ports,
 * disks, scheduling and panels, behind replaceable interfaces, and implements a simulated form of
 * them. An accessor such as block() returns the injected implementation, or the simulated
 * singleton when none is set. The simulated classes share a recorder that journals calls and plays
 * scripted failures, and those that need files keep them below BOX_ROOT. In the disk simulation,
 * devices are windows of image files, a mount is a symbolic link put in place of the target
 * directory, and a text file serves as the mount table.
 */
#include "device_seams.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/oled_panel.h"
#include "current_dir.h"
#include "disk_enumerator.h"
#include "log.h"
#include "system_util.h"

namespace device {
namespace {

// The kernel's thread id, under which sim_sched keeps its per-thread settings.
pid_t current_tid() { return (pid_t)syscall(SYS_gettid); }

// A path under BOX_ROOT for an appliance path; empty (and errno EPERM) when
// no BOX_ROOT is set, so the simulation never reaches the host's files.
std::string sim_path(const std::string& path) {
    // Refuses relative paths and ".." components, which could climb out of the root: "/tmp/../etc"
    // and "/dev/.." fail, while a name such as "/a..b" passes.
    if (box_root().empty() || path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
        errno = EPERM;
        return "";
    }
    return box_path(path);
}

// The result of make_dirs is not checked: if a parent is still missing, the open, link or write
// that follows fails and reports it.
void make_parent_dirs(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
}

template <typename T>
struct seam {
    // Not owned: the injected object must outlive the calls that use it. Null selects the
    // fallback.
    std::atomic<T*> injected{nullptr};
    T& get(T& fallback) {
        // Loaded once, so a concurrent switch back to null cannot fall between the test and the
        // dereference.
        T* p = injected.load();
        return p ? *p : fallback;
    }
};

seam<reboot_control> g_reboot;
seam<clock_control> g_clock;
seam<hostname_control> g_hostname;
seam<watchdog_control> g_watchdog;
seam<serial_control> g_serial;
seam<block_control> g_block;
seam<irq_control> g_irq;
seam<tsensor_control> g_tsensor;
seam<sched_control> g_sched;
seam<mem_control> g_mem;
seam<panel_control> g_panel;

} // namespace

// The simulated object is the argument of get, so it is created on the first call even when
// another implementation is injected.
reboot_control& reboot() { return g_reboot.get(sim::reboot()); }
clock_control& clocks() { return g_clock.get(sim::clocks()); }
hostname_control& hostname() { return g_hostname.get(sim::hostname()); }
watchdog_control& watchdog() { return g_watchdog.get(sim::watchdog()); }
serial_control& serial() { return g_serial.get(sim::serial()); }
block_control& block() { return g_block.get(sim::block()); }
irq_control& irq() { return g_irq.get(sim::irq()); }
tsensor_control& tsensor() { return g_tsensor.get(sim::tsensor()); }
sched_control& sched() { return g_sched.get(sim::sched()); }
mem_control& mem() { return g_mem.get(sim::mem()); }
panel_control& panel() { return g_panel.get(sim::panel()); }

// Passing null to one of these setters brings the simulated implementation back.
void set_reboot(reboot_control* impl) { g_reboot.injected = impl; }
void set_clocks(clock_control* impl) { g_clock.injected = impl; }
void set_hostname(hostname_control* impl) { g_hostname.injected = impl; }
void set_watchdog(watchdog_control* impl) { g_watchdog.injected = impl; }
void set_serial(serial_control* impl) { g_serial.injected = impl; }
void set_block(block_control* impl) { g_block.injected = impl; }
void set_irq(irq_control* impl) { g_irq.injected = impl; }
void set_tsensor(tsensor_control* impl) { g_tsensor.injected = impl; }
void set_sched(sched_control* impl) { g_sched.injected = impl; }
void set_mem(mem_control* impl) { g_mem.injected = impl; }
void set_panel(panel_control* impl) { g_panel.injected = impl; }

// Default for an implementation without write support; sim_block overrides it.
std::unique_ptr<block_device> block_control::open_device_for_writing(const std::string&) {
    errno = EROFS;
    return nullptr;
}

// Default for an implementation that runs no disk tools: the call fails with ENOSYS.
int block_control::run_disk_tool(const std::vector<std::string>&, const std::string&) {
    errno = ENOSYS;
    return -1;
}

// The default file calls go straight to the system, with the path mapped by box_path. O_CLOEXEC
// keeps the descriptor out of programs started later.
int block_control::open_file(const std::string& path, int flags, mode_t mode) {
    return ::open(box_path(path).c_str(), flags | O_CLOEXEC, mode);
}

ssize_t block_control::write_file(int fd, const void* data, size_t len) { return ::write(fd, data, len); }

int block_control::close_file(int fd) { return ::close(fd); }

namespace sim {

std::vector<std::string> recorder::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

void recorder::clear_journal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
}

// A scripted failure stays in force for each later call of `op` until fail(op, 0) or reset()
// removes it.
void recorder::fail(const std::string& op, int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (err)
        failures_[op] = err;
    else
        failures_.erase(op);
}

void recorder::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
    failures_.clear();
}

// Callers hold mutex_.
void recorder::record(const std::string& line) const {
    // Bounds the journal: with 4096 lines held, the oldest is dropped before the new one is added.
    const size_t cap = 4096;
    if (journal_.size() >= cap) journal_.erase(journal_.begin());
    journal_.push_back(line);
    log_debug_c("device_seams", "sim %s", line.c_str());
}

// Returns the scripted error number and also puts it in errno; with no script for `op` it returns
// 0 and leaves errno alone. Callers may thus return -1 or pass the number on.
int recorder::scripted_failure(const std::string& op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) return 0;
    errno = it->second;
    return it->second;
}

// --- reboot ---

void sim_reboot::reboot(const std::string& request) {
    // Nothing restarts here: the request is counted and journaled, and control returns to the
    // caller.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_++;
    record("reboot " + request);
    log_info_c("device_seams", "simulated board: reboot requested (%s)", request.c_str());
}

// Does not return. The lock covers just the journal entry and is released before the logging and
// flushing.
void sim_reboot::exit_process(int status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record("exit " + std::to_string(status));
    }
    log_info_c("device_seams", "simulated board: process ends with status %d", status);
    // Other threads are still running: end without static destructors, as
    // the device's reboot does, after flushing what was logged.
    fflush(stdout);
    // _exit does not flush stdio buffers, so both streams are flushed by hand first.
    fflush(stderr);
    _exit(status);
}

int sim_reboot::reboot_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void sim_reboot::reset() {
    // recorder::reset() takes mutex_ itself, and the mutex is not recursive, so it must run before
    // the lock below. The other reset methods keep this order.
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    requests_ = 0;
}

// --- clocks ---

int sim_clock::set_system_time(int64_t utc_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("set_system_time " + std::to_string(utc_seconds));
    if (scripted_failure("set_system_time")) return -1;
    // The host's clock is left alone; the value is just kept for requested_system_time().
    system_time_ = utc_seconds;
    return 0;
}

// The simulated hardware clock is a text file holding decimal seconds. A missing file gives
// ENOENT, unreadable content EIO, and utc_seconds changes only on success.
int sim_clock::read_hardware_clock(int64_t& utc_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("read_hardware_clock");
    if (scripted_failure("read_hardware_clock")) return -1;
    std::string path = sim_path("/dev/rtc0");
    if (path.empty()) return -1;
    std::ifstream in(path);
    long long v;
    if (!in.is_open()) {
        errno = ENOENT;
        return -1;
    }
    if (!(in >> v)) {
        errno = EIO;
        return -1;
    }
    utc_seconds = v;
    return 0;
}

int sim_clock::write_hardware_clock(int64_t utc_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("write_hardware_clock " + std::to_string(utc_seconds));
    if (scripted_failure("write_hardware_clock")) return -1;
    std::string path = sim_path("/dev/rtc0");
    if (path.empty()) return -1;
    make_parent_dirs(path);
    return string2file_atomic(path, std::to_string(utc_seconds) + "\n", 0644);
}

// The text is stored exactly as given, without the newline that the hardware clock and host name
// files get.
int sim_clock::set_time_zone(const std::string& tz_text) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("set_time_zone " + tz_text);
    if (scripted_failure("set_time_zone")) return -1;
    std::string path = sim_path("/etc/TZ");
    if (path.empty()) return -1;
    make_parent_dirs(path);
    return string2file_atomic(path, tz_text, 0644);
}

int64_t sim_clock::requested_system_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_time_;
}

void sim_clock::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    system_time_ = 0;
}

// --- host name ---

int sim_hostname::set_hostname(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("set_hostname " + name);
    if (scripted_failure("set_hostname")) return -1;
    // The kernel's limit (HOST_NAME_MAX).
    if (name.size() > 64) {
        errno = EINVAL;
        return -1;
    }
    // A non-empty name takes effect here, so get_hostname() returns it even when storing the file
    // below fails.
    name_ = name;
    std::string path = sim_path("/etc/hostname");
    if (path.empty()) return -1;
    make_parent_dirs(path);
    return string2file_atomic(path, name + "\n", 0644);
}

// The name set in this run wins; otherwise the stored file is read without its line end, so
// "box\r\n" gives "box".
std::string sim_hostname::get_hostname() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!name_.empty()) return name_;
    std::string path = sim_path("/etc/hostname");
    if (path.empty()) return "";
    std::string text = file2string(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void sim_hostname::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    name_.clear();
}

// --- watchdog ---

int sim_watchdog::open_device() {
    std::lock_guard<std::mutex> lock(mutex_);
    record("open");
    if (scripted_failure("open")) return -1;
    // Opening twice succeeds and keeps the first descriptor.
    if (fd_ >= 0) return 0;
    std::string path = sim_path("/dev/watchdog");
    if (path.empty()) return -1;
    // Opened without O_CREAT, so a board directory without a watchdog node behaves like a board
    // without the device.
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd_ >= 0 ? 0 : -1;
}

bool sim_watchdog::is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

// Needs an open device, else EBADF. Trouble with the count file below does not make the feed fail,
// since the watchdog itself was served.
int sim_watchdog::keepalive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (scripted_failure("keepalive")) return -1;
    keepalives_++;
    // One journal line per feed would crowd out the rest; the count tells it,
    // here and in a board file that tests of the whole program read.
    log_debug_c("device_seams", "sim watchdog keepalive %d", keepalives_);
    // Opened at the first feed and kept open until reset(), which spares an open per feed.
    if (count_fd_ < 0) {
        std::string path = sim_path("/sim/board/watchdog_keepalives");
        if (!path.empty()) {
            make_parent_dirs(path);
            count_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
    if (count_fd_ >= 0) {
        // The count only grows, so each text covers the previous one whole.
        std::string text = std::to_string(keepalives_) + "\n";
        if (pwrite(count_fd_, text.data(), text.size(), 0) != (ssize_t)text.size())
            log_debug_c("device_seams", "sim watchdog count not written");
    }
    return 0;
}

int sim_watchdog::write_magic_close() {
    std::lock_guard<std::mutex> lock(mutex_);
    record("magic_close");
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (scripted_failure("magic_close")) return -1;
    // By the Linux watchdog convention, "V" written just before closing tells the driver that the
    // close is intended. Success returns 1, the number of bytes written, not 0.
    return (int)write(fd_, "V", 1);
}

// May be called when nothing is open. The feed count and its file live on until reset().
void sim_watchdog::close_device() {
    std::lock_guard<std::mutex> lock(mutex_);
    record("close");
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

int sim_watchdog::keepalives() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keepalives_;
}

void sim_watchdog::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Closing the count file matters because the counter restarts: the next feed reopens it with
    // O_TRUNC, so a shorter number does not leave digits of the old one behind.
    if (count_fd_ >= 0) close(count_fd_);
    count_fd_ = -1;
    keepalives_ = 0;
}

// --- serial ports ---

int sim_serial::open_port(const std::string& device, int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("open " + device);
    if (scripted_failure("open")) return -1;
    std::string path = sim_path(device);
    if (path.empty()) return -1;
    // O_CREAT is removed so that a missing port fails instead of becoming a plain file, and
    // O_NOCTTY keeps the port from becoming the controlling terminal.
    int fd = open(path.c_str(), (flags & ~O_CREAT) | O_NOCTTY | O_CLOEXEC);
    // The descriptor is tied to its device name because settings are kept per device, so they are
    // still there after the port is closed and opened again.
    if (fd >= 0) open_[fd] = device;
    return fd;
}

int sim_serial::get_attributes(int fd, struct termios& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scripted_failure("get_attributes")) return -1;
    // A terminal, such as one made by create_port, answers for itself. For other files the
    // settings last applied to the device are returned, or zeros when there are none.
    if (isatty(fd)) return tcgetattr(fd, &t);
    auto dev = open_.find(fd);
    auto it = dev == open_.end() ? applied_.end() : applied_.find(dev->second);
    if (it != applied_.end())
        t = it->second;
    else
        memset(&t, 0, sizeof(t));
    return 0;
}

// The attempt is journaled before a scripted failure can stop it. Settings are remembered only
// once a real terminal has accepted them; a plain file takes them as they are.
int sim_serial::set_attributes(int fd, const struct termios& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto dev = open_.find(fd);
    std::string device = dev == open_.end() ? "fd " + std::to_string(fd) : dev->second;
    char line[160];
    snprintf(line, sizeof(line), "set_attributes %s ispeed=%u ospeed=%u iflag=%#x oflag=%#x cflag=%#x lflag=%#x",
             device.c_str(), (unsigned)cfgetispeed(&t), (unsigned)cfgetospeed(&t), (unsigned)t.c_iflag,
             (unsigned)t.c_oflag, (unsigned)t.c_cflag, (unsigned)t.c_lflag);
    record(line);
    if (scripted_failure("set_attributes")) return -1;
    if (isatty(fd) && tcsetattr(fd, TCSANOW, &t) != 0) return -1;
    applied_[device] = t;
    return 0;
}

// Makes a pseudo-terminal pair and links the device path to its slave side, replacing what was at
// that path. The returned master descriptor belongs to the caller, who acts as the equipment at
// the other end of the line.
int sim_serial::create_port(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("create_port " + device);
    std::string path = sim_path(device);
    if (path.empty()) return -1;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    char slave[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof(slave)) != 0) {
        close(master);
        return -1;
    }
    make_parent_dirs(path);
    unlink(path.c_str());
    if (symlink(slave, path.c_str()) != 0) {
        close(master);
        return -1;
    }
    return master;
}

bool sim_serial::applied(const std::string& device, struct termios& t) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = applied_.find(device);
    if (it == applied_.end()) return false;
    t = it->second;
    return true;
}

void sim_serial::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the bookkeeping is dropped; the descriptors belong to the callers and stay open.
    open_.clear();
    applied_.clear();
}

// --- block devices ---

namespace {

// "/tmp/disk/" and "/tmp/disk" name one target.
std::string mount_target(const std::string& path) {
    // The length test in the loop keeps "/" from becoming an empty string.
    std::string t = path;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
}

// A path below a directory: no "." or ".." part, no empty part.
bool plain_relative_path(const std::string& path) {
    // Leading, trailing and doubled slashes each give an empty piece in split_text, so "/a", "a/"
    // and "a//b" are refused.
    if (path.empty()) return false;
    for (const std::string& part : split_text(path, '/'))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// The board's directory behind a share; "" when the source is no share of
// that type.
std::string share_dir(const std::string& source, const std::string& fstype) {
    if (fstype == "nfs") {
        // Splits "host:/path" at the first colon: "nas:/media/" maps to /sim/board/nfs/nas/media
        // below the root. The host must be one plain name, so that the result stays inside the nfs
        // directory.
        size_t colon = source.find(':');
        if (colon == std::string::npos || colon == 0) return "";
        std::string host = source.substr(0, colon), path = source.substr(colon + 1);
        if (host.find('/') != std::string::npos || host == "." || host == ".." || path.empty() || path[0] != '/')
            return "";
        // An export of "/" is let through separately, because its remainder after the slash is
        // empty and would be refused as a relative path.
        if (path != "/" && !plain_relative_path(mount_target(path).substr(1))) return "";
        return box_path("/sim/board/nfs/" + host + mount_target(path));
    }
    if (fstype == "cifs") {
        // "//nas/video/" maps to /sim/board/smb/nas/video; a source with a host but no share name
        // is refused.
        if (source.compare(0, 2, "//") != 0) return "";
        std::string rest = mount_target(source.substr(2));
        size_t slash = rest.find('/');
        if (slash == std::string::npos || !plain_relative_path(rest)) return "";
        return box_path("/sim/board/smb/" + rest);
    }
    return "";
}

// The first-sector test each local type needs.
bool type_matches(const std::string& fstype, const std::string& signature) {
    // Signature names and mount types differ: vfat accepts two signatures, and the three ext types
    // share the signature "ext4".
    if (fstype == "vfat") return signature == "fat16" || signature == "fat32";
    if (fstype == "exfat") return signature == "exfat";
    if (fstype == "ext2" || fstype == "ext3" || fstype == "ext4") return signature == "ext4";
    if (fstype == "fuseblk") return signature == "ntfs";
    return false;
}

// Lets mount tell an unknown type (ENODEV) from a known type on a device with other content
// (EINVAL). The list must stay in step with type_matches.
bool local_type_known(const std::string& fstype) {
    for (const char* t : {"vfat", "exfat", "ext2", "ext3", "ext4", "fuseblk"})
        if (fstype == t) return true;
    return false;
}

// The file system signature of a device window's first 4 KiB.
std::string signature_of(const sim_block_device& d) {
    // The read starts at the device's offset in the image, so a partition is judged by its own
    // first bytes. An unreadable or empty device gives "", which matches no type.
    int fd = open(d.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::vector<unsigned char> bytes((size_t)std::min<uint64_t>(4096, d.length));
    ssize_t n = bytes.empty() ? 0 : pread(fd, bytes.data(), bytes.size(), (off_t)d.offset);
    close(fd);
    return n > 0 ? filesystem_signature_of(bytes.data(), (size_t)n) : "";
}

// Where a target's own content waits while something is mounted over it.
std::string covered_dir() { return box_path("/sim/board/covered/"); }
// Turns a path into a single file name that can be turned back: "/tmp/disk" becomes
// "%2Ftmp%2Fdisk". '%' is escaped too, so a path that already contains "%2F" survives the round
// trip.
std::string covered_name(const std::string& target) {
    std::string out;
    for (char c : target) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}
std::string uncovered_name(const std::string& name) {
    std::string out;
    // Each escape is three characters long: two are skipped in the branch, the third by the loop
    // itself.
    for (size_t i = 0; i < name.size(); i++) {
        if (name.compare(i, 3, "%2F") == 0) {
            out += '/';
            i += 2;
        } else if (name.compare(i, 3, "%25") == 0) {
            out += '%';
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The kernel's mount table escapes blanks and backslashes in octal.
std::string table_field(const std::string& text) {
    // "My Disk" becomes "My\040Disk". Without this a blank would shift the fields that
    // write_mount_table_locked and reread_partitions split at blanks.
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Sums the lengths of regular files in the tree, leaving out symbolic links. A missing directory
// gives 0, and an iteration error ends the walk with the total so far. The cost grows with the
// number of files.
uint64_t file_lengths(const std::string& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) total += it->file_size(ec2);
    }
    return total;
}

} // namespace

// Moves the target directory aside and puts a symbolic link to the source's directory in its
// place, so ordinary path access below the target reaches the mounted content. The checks come
// first; returns 0, or -1 with errno.
int sim_block::mount(const std::string& source, const std::string& target, const std::string& fstype,
                     unsigned long flags, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    char flag_text[32];
    snprintf(flag_text, sizeof(flag_text), "%#lx", flags);
    // Mount options may carry share credentials: they are never recorded.
    record("mount " + source + " " + target + " " + fstype + " " + flag_text + (data.empty() ? "" : " <options>"));
    if (scripted_failure("mount")) return -1;
    const std::string t = mount_target(target);
    std::string target_path = sim_path(t);
    if (target_path.empty()) return -1;
    // A remount changes just the read-only flag of an existing mount; its recorded source and type
    // stay as they were, whatever the arguments say.
    if (flags & MS_REMOUNT) {
        auto it = mounts_.find(t);
        if (it == mounts_.end()) {
            errno = EINVAL;
            return -1;
        }
        it->second.read_only = (flags & MS_RDONLY) != 0;
        write_mount_table_locked(t, mount_line_locked(t));
        return 0;
    }
    if (mounts_.count(t)) {
        errno = EBUSY;
        return -1;
    }
    struct stat st;
    // lstat does not follow links, so a target that is itself a symbolic link is refused, such as
    // one left over from an earlier mount.
    if (lstat(target_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    mounted m;
    m.source = source;
    m.fstype = fstype;
    m.read_only = (flags & MS_RDONLY) != 0;
    // Shares are backed by directories that must already exist on the simulated board; local
    // devices get theirs created below.
    if (fstype == "nfs" || fstype == "cifs") {
        m.dir = share_dir(source, fstype);
        if (m.dir.empty()) {
            errno = EINVAL;
            return -1;
        }
        if (stat(m.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOENT;
            return -1;
        }
    } else {
        if (!local_type_known(fstype)) {
            errno = ENODEV;
            return -1;
        }
        auto dev = devices_.find(source);
        if (dev == devices_.end()) {
            std::string node = sim_path(source);
            // A node that exists but was not attached through attach_device is reported as no
            // block device; a missing one as not found.
            errno = (!node.empty() && access(node.c_str(), F_OK) == 0) ? ENOTBLK : ENOENT;
            return -1;
        }
        // A local device can be mounted at one target at a time; shares are not limited this way.
        for (auto& other : mounts_)
            if (other.second.source == source) {
                errno = EBUSY;
                return -1;
            }
        if (!type_matches(fstype, signature_of(dev->second.info))) {
            errno = EINVAL;
            return -1;
        }
        // The files of a mounted device live in a directory beside the images. The image's own
        // bytes serve here just for the signature check.
        m.dir = files_dir(source);
        // The device length is taken as the capacity: write_file refuses to go beyond it, and
        // statvfs reports it.
        m.bytes = dev->second.info.length;
        if (make_dirs(m.dir) != 0) return -1;
    }
    // The root stays as it is: only the table shows what is mounted there.
    if (t == "/") {
        mounts_[t] = m;
        write_mount_table_locked(t, mount_line_locked(t));
        return 0;
    }
    // The target's own content steps aside for the mounted directory.
    std::string covered = covered_dir() + covered_name(t);
    make_dirs(covered_dir());
    // Content still set aside from an earlier mount must not be replaced by the rename below, so
    // the mount is refused until that content has been restored.
    if (access(covered.c_str(), F_OK) == 0) {
        errno = EBUSY;
        return -1;
    }
    if (rename(target_path.c_str(), covered.c_str()) != 0) return -1;
    // When the link cannot be made, the target's own directory is moved back. The error of symlink
    // is kept, because rename may change errno.
    if (symlink(m.dir.c_str(), target_path.c_str()) != 0) {
        int err = errno;
        rename(covered.c_str(), target_path.c_str());
        errno = err;
        return -1;
    }
    // Entered only after the file system steps have succeeded, so a failed mount leaves no trace
    // in mounts_ or in the table.
    mounts_[t] = m;
    write_mount_table_locked(t, mount_line_locked(t));
    return 0;
}

int sim_block::umount(const std::string& target, int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("umount " + target + " " + std::to_string(flags));
    if (scripted_failure("umount")) return -1;
    const std::string t = mount_target(target);
    // Only targets mounted through this object can be released, and only descriptors from
    // open_file count as open below.
    if (!mounts_.count(t)) {
        errno = EINVAL;
        return -1;
    }
    // Open files keep a file system busy, forced or not; a lazy detach lets
    // them go on until they close.
    if (!(flags & MNT_DETACH))
        for (auto& f : files_)
            if (f.second == t) {
                errno = EBUSY;
                return -1;
            }
    release_locked(t);
    return 0;
}

// The root counts as a mount point even when nothing was mounted there.
bool sim_block::is_mountpoint(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string t = mount_target(path);
    return t == "/" || mounts_.count(t) != 0;
}

// "/dev/sda1" gives /sim/board/block/sda1.files below the root. Without a slash, rfind gives npos,
// and adding 1 wraps to 0, so the whole name is used.
std::string sim_block::files_dir(const std::string& device) {
    std::string name = device.substr(device.rfind('/') + 1);
    return box_path("/sim/board/block/" + name + ".files");
}

// Starts with an empty set of mounts and gives back the content that an earlier process left set
// aside, before anything is mounted over it.
void sim_block::boot() {
    std::lock_guard<std::mutex> lock(mutex_);
    mounts_.clear();
    restore_covered_locked();
    // The kernel always has a mount table, empty before the first mount.
    const std::string table = sim_path("/proc/mounts");
    if (!table.empty() && access(table.c_str(), F_OK) != 0) {
        make_parent_dirs(table);
        string2file_atomic(table, "", 0644);
    }
}

void sim_block::release_locked(const std::string& target) {
    std::string path = sim_path(target);
    struct stat st;
    // Removes the target only when it is a symbolic link, so a real directory, the root included,
    // stays. The link has to go first, because a directory cannot be renamed onto it.
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(path.c_str());
    std::string covered = covered_dir() + covered_name(target);
    if (!path.empty() && access(covered.c_str(), F_OK) == 0) rename(covered.c_str(), path.c_str());
    // Erasing a target that is not in the map does nothing, so this also serves targets left by an
    // earlier run.
    mounts_.erase(target);
    write_mount_table_locked(target, "");
}

// Every target whose content is still set aside (this run's mounts, or an
// earlier run's) gets it back.
void sim_block::restore_covered_locked() {
    // Without BOX_ROOT, covered_dir() would name a directory of the host.
    if (box_root().empty()) return;
    // The names are collected first, because release_locked erases from mounts_ and renames
    // entries out of the directory being listed. A target found in both places is released twice,
    // and the second pass finds neither link nor covered content.
    std::vector<std::string> targets;
    for (auto& m : mounts_) targets.push_back(m.first);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(covered_dir(), ec))
        targets.push_back(uncovered_name(e.path().filename().string()));
    for (const std::string& t : targets)
        if (!t.empty() && t[0] == '/') release_locked(t);
    mounts_.clear();
}

// Builds one row in the layout of the kernel's table. The target must be in mounts_, since at()
// throws otherwise.
std::string sim_block::mount_line_locked(const std::string& target) const {
    const mounted& m = mounts_.at(target);
    return table_field(m.source) + " " + table_field(target) + " " + (m.fstype.empty() ? "none" : m.fstype) + " " +
           (m.read_only ? "ro" : "rw") + " 0 0";
}

// Replaces the row of `target` where it stands, appends it when there is none, and removes it when
// `line` is empty. Rows of other targets are copied through, including those this object did not
// write.
void sim_block::write_mount_table_locked(const std::string& target, const std::string& line) const {
    std::string path = sim_path("/proc/mounts");
    if (path.empty()) return;
    std::istringstream old(file2string(path));
    std::string text, old_line;
    bool placed = false;
    // The rows hold escaped text, so the target is escaped before it is compared.
    const std::string field = table_field(target);
    while (std::getline(old, old_line)) {
        std::istringstream fields(old_line);
        std::string source, t;
        fields >> source >> t;
        if (t == field) {
            if (!line.empty() && !placed) text += line + "\n";
            // Set at the first matching row, so further rows of the same target are dropped.
            placed = true;
            continue;
        }
        text += old_line + "\n";
    }
    if (!line.empty() && !placed) text += line + "\n";
    make_parent_dirs(path);
    string2file_atomic(path, text, 0644);
}

namespace {

// Whether `node` names a partition of the disk `disk` by the kernel's naming:
// /dev/sda1 of /dev/sda, /dev/mmcblk1p1 of /dev/mmcblk1 (never /dev/sdaa1).
bool partition_node_of(const std::string& node, const std::string& disk) {
    if (disk.empty() || node.size() <= disk.size() || node.compare(0, disk.size(), disk) != 0) return false;
    size_t pos = disk.size();
    // A disk name that ends in a digit needs a 'p' before the partition number. Without this rule
    // /dev/mmcblk11 would pass for partition 1 of /dev/mmcblk1.
    if (isdigit((unsigned char)disk.back())) {
        if (node[pos] != 'p') return false;
        pos++;
    }
    // Rejects a name that stops at the 'p', such as /dev/mmcblk1p.
    if (pos == node.size()) return false;
    for (size_t i = pos; i < node.size(); i++)
        if (!isdigit((unsigned char)node[i])) return false;
    return true;
}

} // namespace

int sim_block::reread_partitions(const std::string& device) {
    // Copied out under the lock and called after it is released, because the hook may call
    // attach_device and detach_device, which take the same mutex.
    rescan_hook hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record("reread_partitions " + device);
        if (scripted_failure("reread_partitions")) return -1;
        // Each busy answer uses up one count: after script_busy_rereads(2), two calls fail with
        // EBUSY and the third goes on to the checks below.
        if (busy_rereads_ > 0) {
            busy_rereads_--;
            errno = EBUSY;
            return -1;
        }
        std::string path = sim_path(device);
        if (path.empty()) return -1;
        auto it = devices_.find(device);
        if (it == devices_.end() && access(path.c_str(), F_OK) != 0) {
            errno = ENOENT;
            return -1;
        }
        if (it != devices_.end() && !it->second.info.disk.empty()) {
            errno = EINVAL; // a partition has no table of its own
            return -1;
        }
        // A mounted disk or partition keeps the table busy, as on the device.
        std::istringstream table(file2string(sim_path("/proc/mounts")));
        std::string line;
        while (std::getline(table, line)) {
            std::string source = line.substr(0, line.find(' '));
            auto attached = devices_.find(source);
            // A source blocks the reread if it is the device itself, is named like one of its
            // partitions, or was attached with this device as its disk.
            if (source == device || partition_node_of(source, device) ||
                (attached != devices_.end() && attached->second.info.disk == device)) {
                errno = EBUSY;
                return -1;
            }
        }
        // A node that exists without being attached passes the checks but gets no hook call, and
        // the result is 0.
        if (it != devices_.end()) hook = rescan_;
    }
    // The driver attaches and detaches devices: it runs without our lock.
    return hook ? hook(device) : 0;
}

// An empty function removes the hook; a reread that passes the checks then just returns 0.
void sim_block::set_rescan_hook(rescan_hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    rescan_ = std::move(hook);
}

// write_file asks this hook about the disk it writes to; a true answer keeps the writer waiting.
void sim_block::set_hold_hook(hold_hook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = std::move(hook);
}

// Holds one half-open range [from, to) on one device; a later call replaces it.
void sim_block::script_lost_writes(const std::string& device, uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_device_ = device;
    lost_from_ = from;
    lost_to_ = to;
}

void sim_block::script_busy_rereads(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_rereads_ = count;
}

bool sim_block::write_lost(const std::string& device, uint64_t offset, size_t len) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any overlap loses the whole write. With the range 512 to 1024, 512 bytes at 0 are kept,
    // while 1024 bytes at 0 are lost completely.
    return device == lost_device_ && offset < lost_to_ && offset + len > lost_from_;
}

// A status of 0 or more is returned by run_disk_tool in place of running the program, so 0
// pretends success without changing the image. A negative status removes the script.
void sim_block::script_tool_exit(const std::string& program, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status < 0)
        tool_exits_.erase(program);
    else
        tool_exits_[program] = status;
}

int sim_block::device_size(const std::string& device, uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scripted_failure("device_size")) return -1;
    auto it = devices_.find(device);
    if (it == devices_.end()) {
        errno = ENOENT;
        return -1;
    }
    bytes = it->second.info.length;
    return 0;
}

int sim_block::open_file(const std::string& path, int flags, mode_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scripted_failure("open_file")) return -1;
    const std::string host = sim_path(path);
    if (host.empty()) return -1;
    const std::string t = mount_target(path);
    mounted* on = nullptr;
    std::string target;
    for (auto& m : mounts_) {
        // The next character must be a slash, so /tmp/disk2/x does not count as lying below
        // /tmp/disk.
        if (t.compare(0, m.first.size(), m.first) == 0 && t.size() > m.first.size() && t[m.first.size()] == '/') {
            on = &m.second;
            target = m.first;
        }
    }
    if (on && on->read_only && (flags & (O_WRONLY | O_RDWR | O_CREAT))) {
        errno = EROFS;
        return -1;
    }
    const int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    // Measured after the open, so a file just truncated no longer counts, and files deleted by
    // other means since the last open are taken into account.
    if (on) on->used = file_lengths(on->dir);
    // Descriptors outside any mount are stored with an empty target, which later lookups do not
    // find among the mounts.
    files_[fd] = target;
    return fd;
}

// Follows descriptor, mount target and source device to the whole disk: a file on a partition
// gives its disk, one on an unpartitioned device that device. Shares, files outside a mount and
// detached devices give "".
std::string sim_block::disk_of_file_locked(int fd) const {
    auto f = files_.find(fd);
    auto m = f == files_.end() ? mounts_.end() : mounts_.find(f->second);
    if (m == mounts_.end()) return "";
    auto d = devices_.find(m->second.source);
    if (d == devices_.end()) return "";
    return d->second.info.disk.empty() ? d->second.info.device : d->second.info.disk;
}

ssize_t sim_block::write_file(int fd, const void* data, size_t len) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (scripted_failure("write_file")) return -1;
    // A stuck disk holds the writer here, with the seam free for others.
    for (bool waited = false;; waited = true) {
        // Looked up again in each round, because the device may be detached while the lock is
        // free.
        const std::string disk = disk_of_file_locked(fd);
        if (disk.empty() && waited) {
            errno = EIO; // pulled while stuck
            return -1;
        }
        // A copy, since set_hold_hook may replace the hook once the lock is released.
        const hold_hook hook = hold_;
        if (disk.empty() || !hook) break;
        // The hook and the 20 ms pause run without the lock, so the hook may call back into this
        // object and other threads can detach the disk.
        lock.unlock();
        const bool held = hook(disk);
        if (held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
        if (!held) break;
    }
    // Searched only now, because the maps may have changed while the lock was free and older
    // iterators could be invalid.
    auto f = files_.find(fd);
    auto m = f == files_.end() ? mounts_.end() : mounts_.find(f->second);
    if (m != mounts_.end()) {
        if (m->second.read_only) {
            errno = EROFS;
            return -1;
        }
        // A write that does not fit is refused whole: with 1000 bytes of capacity and 900 used,
        // 200 bytes fail and 100 succeed. A capacity of 0 means no limit.
        if (m->second.bytes != 0 && m->second.used + len > m->second.bytes) {
            errno = ENOSPC;
            return -1;
        }
    }
    const ssize_t n = ::write(fd, data, len);
    // Counts the bytes written, even where they overwrite old ones; the next open_file on the
    // mount measures the real usage again.
    if (n > 0 && m != mounts_.end()) m->second.used += uint64_t(n);
    return n;
}

int sim_block::close_file(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forgotten under the same lock as the close, because the system may hand out the number again
    // right after it.
    files_.erase(fd);
    return ::close(fd);
}

namespace {

// The window [offset, offset + length) of an image file.
class sim_block_handle : public block_device {
public:
    // Takes ownership of the descriptor and copies the device's data. The present flag is shared
    // with the attached entry, so detaching reaches handles that are already open.
    sim_block_handle(int fd, bool writable, const sim_block_device& info, std::shared_ptr<std::atomic<bool>> present)
        : fd_(fd), writable_(writable), info_(info), present_(std::move(present)) {}
    ~sim_block_handle() override { close(fd_); }

    ssize_t read_at(uint64_t offset, void* buf, size_t len) override {
        if (!usable("read_at")) return -1;
        // Reading at or past the end gives 0, and a read across it is cut: at offset 900 of a
        // 1000-byte device, 200 bytes become 100.
        if (offset >= info_.length) return 0;
        uint64_t n = std::min<uint64_t>(len, info_.length - offset);
        size_t done = 0;
        while (done < n) {
            // Offsets given to the handle count from the start of the device; adding info_.offset
            // turns them into positions in the image.
            ssize_t r = pread(fd_, static_cast<char*>(buf) + done, n - done, (off_t)(info_.offset + offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break; // the image shrank under the device: its end reads short
            done += (size_t)r;
        }
        return (ssize_t)done;
    }
    ssize_t write_at(uint64_t offset, const void* buf, size_t len) override {
        if (!writable_) {
            errno = EBADF;
            return -1;
        }
        if (!usable("write_at")) return -1;
        // Unlike a read, a write that starts at or past the end is an error. One that crosses the
        // end is shortened.
        if (offset >= info_.length) {
            errno = ENOSPC;
            return -1;
        }
        uint64_t n = std::min<uint64_t>(len, info_.length - offset);
        // A write scripted as lost reports success and leaves the image as it was. The check takes
        // sim_block's mutex.
        if (sim::block().write_lost(info_.device, offset, (size_t)n)) return (ssize_t)n;
        size_t done = 0;
        while (done < n) {
            ssize_t w =
                pwrite(fd_, static_cast<const char*>(buf) + done, n - done, (off_t)(info_.offset + offset + done));
            if (w < 0 && errno == EINTR) continue;
            // Once some bytes are written, their count is returned in place of the error.
            if (w <= 0) return done ? (ssize_t)done : -1;
            done += (size_t)w;
        }
        return (ssize_t)done;
    }
    int flush() override {
        if (!usable("flush")) return -1;
        return fsync(fd_);
    }
    uint64_t size() const override { return info_.length; }
    uint32_t logical_sector_size() const override { return info_.sector_size; }

private:
    // Run before each transfer or flush: a detached device gives EIO, and a scripted failure of
    // "read_at", "write_at" or "flush" applies to open handles too. handle_failure locks
    // sim_block's mutex, so a handle must not be used by code that holds it.
    bool usable(const char* op) {
        if (!present_->load()) {
            errno = EIO;
            return false;
        }
        return sim::block().handle_failure(op) == 0;
    }
    int fd_;
    bool writable_;
    sim_block_device info_;
    std::shared_ptr<std::atomic<bool>> present_;
};

} // namespace

std::unique_ptr<block_device> sim_block::open_device(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opening for reading is not journaled; opening for writing is.
    if (scripted_failure("open_device")) return nullptr;
    return open_locked(device, false);
}

std::unique_ptr<block_device> sim_block::open_device_for_writing(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("open_device_for_writing " + device);
    if (scripted_failure("open_device_for_writing")) return nullptr;
    return open_locked(device, true);
}

std::unique_ptr<block_device> sim_block::open_locked(const std::string& device, bool writable) {
    auto it = devices_.find(device);
    if (it == devices_.end()) {
        // A node the driver did not make is never opened, whatever lies there.
        std::string node = sim_path(device);
        errno = (!node.empty() && access(node.c_str(), F_OK) == 0) ? ENOTBLK : ENOENT;
        return nullptr;
    }
    // O_SYNC makes each write_at wait until its data is on storage, before any flush.
    int fd = open(it->second.info.image.c_str(), writable ? (O_RDWR | O_SYNC | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC));
    if (fd < 0) return nullptr;
    return std::unique_ptr<block_device>(new sim_block_handle(fd, writable, it->second.info, it->second.present));
}

namespace {

// Debian's programs for the disk tools the appliance runs.
const char* debian_tool(const std::string& program) {
    // The list of programs that may run. The caller's program is matched by its last path
    // component and replaced by the fixed path here; one not listed makes run_disk_tool fail with
    // EPERM.
    static const std::map<std::string, const char*> tools = {
        {"fdisk", "/usr/sbin/fdisk"},         {"mkfs.exfat", "/usr/sbin/mkfs.exfat"},
        {"mkfs.vfat", "/usr/sbin/mkfs.vfat"}, {"mkfs.ext2", "/usr/sbin/mkfs.ext2"},
        {"mkfs.ext3", "/usr/sbin/mkfs.ext3"}, {"mkfs.ext4", "/usr/sbin/mkfs.ext4"},
        {"mkfs.ntfs", "/usr/sbin/mkfs.ntfs"},
    };
    auto it = tools.find(program);
    return it == tools.end() ? nullptr : it->second;
}

// An argument other than the device: an option or a number, never a path.
bool plain_tool_argument(const std::string& arg) {
    // "-t" and "1M" pass; a slash or a blank is refused, so no path gets through.
    if (arg.empty()) return false;
    for (char c : arg)
        if (!isalnum((unsigned char)c) && !strchr("-=,._:", c)) return false;
    return true;
}

// Runs argv[0] (an absolute path) with `input` on its standard input and its
// output discarded: the exit status, 128 + signal, or -1 with errno.
int run_program(const std::vector<std::string>& argv, const std::string& input) {
    // The input goes into a memory file before the program starts, so no pipe has to be fed while
    // waiting for it.
    int in = memfd_create("disk-tool-input", MFD_CLOEXEC);
    if (in < 0) return -1;
    // Rewound because the program shares the file offset and would otherwise start reading at the
    // end.
    if (write(in, input.data(), input.size()) != (ssize_t)input.size() || lseek(in, 0, SEEK_SET) != 0) {
        close(in);
        errno = EIO;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 0 does not inherit close-on-exec, so it stays open in the program
    // while the original is closed there.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay alive until the spawn call has
    // returned.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so it is copied there for
        // the caller.
        errno = rc;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A program killed by signal 9 gives 137, the convention shells use.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Makes [offset, offset + length) of `image` equal to the file `part` of
// `length` bytes: its data copied, its holes punched, so the image stays
// sparse. 0 or -1 with errno.
int copy_into_image(const std::string& part, const std::string& image, uint64_t offset, uint64_t length) {
    int src = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return -1;
    int dst = open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (dst < 0) {
        close(src);
        return -1;
    }
    std::vector<char> buf(1 << 20);
    int rc = 0;
    uint64_t pos = 0;
    while (rc == 0 && pos < length) {
        // Finds the next data at or after pos. ENXIO means that only a hole remains, so the rest
        // up to length is treated as one.
        off_t data = lseek(src, (off_t)pos, SEEK_DATA);
        uint64_t data_at = data < 0 ? length : std::min<uint64_t>((uint64_t)data, length);
        if (data < 0 && errno != ENXIO) {
            rc = -1;
            break;
        }
        // The gap before the data is punched so that old bytes in the image read as zeros. For an
        // 8 MiB part with data from 1 to 2 MiB, 0 to 1 is punched, 1 to 2 copied and 2 to 8
        // punched.
        if (data_at > pos &&
            fallocate(dst, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)(offset + pos), (off_t)(data_at - pos)) != 0) {
            rc = -1;
            break;
        }
        if (data_at >= length) break;
        off_t hole = lseek(src, (off_t)data_at, SEEK_HOLE);
        uint64_t end = hole < 0 ? length : std::min<uint64_t>((uint64_t)hole, length);
        for (pos = data_at; rc == 0 && pos < end;) {
            ssize_t n = pread(src, buf.data(), (size_t)std::min<uint64_t>(buf.size(), end - pos), (off_t)pos);
            if (n <= 0 || pwrite(dst, buf.data(), (size_t)n, (off_t)(offset + pos)) != n) {
                // An early end of the file sets no errno, so one is supplied.
                if (n == 0) errno = EIO;
                rc = -1;
                break;
            }
            pos += (uint64_t)n;
        }
    }
    if (rc == 0 && fsync(dst) != 0) rc = -1;
    // The closes below may change errno, which the caller reads after a failure.
    int saved = errno;
    close(src);
    close(dst);
    errno = saved;
    return rc;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Checks the command under the lock and keeps a copy of the target's data, then runs the program
// without the lock, so a long format does not block other calls. Returns the exit status, or -1
// with errno.
int sim_block::run_disk_tool(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> args;
    sim_block_device target;
    size_t target_at = 0;
    int scripted_exit = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string line = "run";
        for (const std::string& a : argv) line += " " + a;
        record(line);
        if (scripted_failure("run_disk_tool")) return -1;
        const char* tool = argv.empty() ? nullptr : debian_tool(base_name(argv[0]));
        if (!tool) {
            errno = EPERM;
            return -1;
        }
        args.push_back(tool);
        for (size_t i = 1; i < argv.size(); i++) {
            auto it = devices_.find(argv[i]);
            // Exactly one argument must be an attached device. Index 0 of args is the tool itself,
            // so a target_at of 0 means that no device has been found yet.
            if (it != devices_.end() && target_at == 0) {
                target = it->second.info;
                target_at = args.size();
            } else if (!plain_tool_argument(argv[i])) {
                errno = EPERM; // a second device or a path the tool would reach
                return -1;
            }
            args.push_back(argv[i]);
        }
        if (target_at == 0) {
            errno = ENOENT;
            return -1;
        }
        auto exit = tool_exits_.find(base_name(argv[0]));
        if (exit != tool_exits_.end()) scripted_exit = exit->second;
    }
    // A scripted exit applies only after the command has passed the checks above.
    if (scripted_exit >= 0) return scripted_exit;

    std::string dir = target.image.substr(0, target.image.rfind('/') + 1);
    std::string name = base_name(target.device);
    if (base_name(argv[0]) == "fdisk") {
        if (!target.disk.empty()) {
            errno = EINVAL; // fdisk partitions whole disks
            return -1;
        }
        // A regular file has no sector size of its own: tell fdisk the disk's.
        args[target_at] = target.image;
        // Inserting at the front moves the later arguments by one, which is why the image path was
        // put in place first.
        args.insert(args.begin() + 1, {"-b", std::to_string(target.sector_size)});
        return run_program(args, input);
    }
    // An mkfs program formats a scratch copy of the partition's size, which
    // then replaces the partition's bytes in the image.
    std::string scratch = dir + "." + name + ".mkfs";
    // mkntfs refuses a plain file unless forced; the device it stands for is a block device.
    if (base_name(argv[0]) == "mkfs.ntfs") {
        args.insert(args.begin() + 1, "-F");
        // The inserted option has moved the device argument one place on.
        target_at++;
    }
    int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Gives the scratch file the partition's full length without writing data, so the program sees
    // the right size and the file stays sparse.
    int rc = ftruncate(fd, (off_t)target.length);
    close(fd);
    int status = -1;
    if (rc == 0) {
        args[target_at] = scratch;
        status = run_program(args, input);
        // The image is touched only after the program has succeeded; a failed format leaves the
        // partition's old bytes in place.
        if (status == 0 && copy_into_image(scratch, target.image, target.offset, target.length) != 0) status = -1;
    }
    // Saved because the unlink and the clearing of files below may overwrite errno.
    int saved = errno;
    unlink(scratch.c_str());
    if (status == 0) {
        // A new file system holds no files.
        std::error_code ec;
        // Empties the directory that stands for the partition's files but keeps the directory
        // itself.
        for (const auto& e : std::filesystem::directory_iterator(dir + name + ".files", ec))
            std::filesystem::remove_all(e.path(), ec);
    }
    errno = saved;
    return status;
}

// Judged by the attached devices alone: a node that merely exists in the file system does not
// count.
bool sim_block::is_block_device(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_.count(path) != 0;
}

int sim_block::statvfs(const std::string& path, struct statvfs& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scripted_failure("statvfs")) return -1;
    std::string host = sim_path(path);
    if (host.empty()) return -1;
    const std::string t = mount_target(path);
    for (auto& m : mounts_) {
        const bool below = t == m.first || (t.compare(0, m.first.size(), m.first) == 0 && t[m.first.size()] == '/');
        // Mounts without a recorded capacity are passed over; the call then falls through to the
        // host's own figures.
        if (!below || m.second.bytes == 0) continue;
        if (access(host.c_str(), F_OK) != 0) {
            errno = ENOENT;
            return -1;
        }
        const uint64_t block = 4096;
        const uint64_t blocks = m.second.bytes / block;
        // Rounds up to whole blocks, so 4097 bytes in use count as 2 blocks.
        const uint64_t used = (file_lengths(m.second.dir) + block - 1) / block;
        memset(&out, 0, sizeof out);
        out.f_bsize = block;
        out.f_frsize = block;
        out.f_blocks = blocks;
        // The comparison keeps the unsigned subtraction from wrapping when the files take more
        // than the device's length.
        out.f_bfree = out.f_bavail = blocks > used ? blocks - used : 0;
        out.f_namemax = 255;
        out.f_flag = m.second.read_only ? ST_RDONLY : 0;
        return 0;
    }
    return ::statvfs(host.c_str(), &out);
}

// Lets open handles, which do not hold the mutex, ask for scripted failures.
int sim_block::handle_failure(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scripted_failure(op);
}

void sim_block::attach_device(const sim_block_device& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Attaching a name again replaces the old device: handles opened on the old one fail from now
    // on, while the new entry gets a present flag of its own.
    detach_locked(d.device);
    record("attach " + d.device + " " + std::to_string(d.length));
    devices_[d.device] = attached{d, std::make_shared<std::atomic<bool>>(true)};
}

void sim_block::detach_device(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_.count(device)) record("detach " + device);
    detach_locked(device);
}

// Clears the shared flag before dropping the entry, so open handles turn to EIO. Mounts of the
// device stay in mounts_, as when a disk is pulled without being unmounted.
void sim_block::detach_locked(const std::string& device) {
    auto it = devices_.find(device);
    if (it == devices_.end()) return;
    it->second.present->store(false);
    devices_.erase(it);
}

std::map<std::string, sim_block_device> sim_block::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, sim_block_device> out;
    for (auto& d : devices_) out[d.first] = d.second.info;
    return out;
}

std::map<std::string, std::string> sim_block::mounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> out;
    for (auto& m : mounts_) out[m.first] = m.second.source;
    return out;
}

// Unmounts everything and puts the covered directories back before the devices go. The rescan and
// hold hooks stay registered.
void sim_block::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    restore_covered_locked();
    for (auto& d : devices_) d.second.present->store(false);
    devices_.clear();
    tool_exits_.clear();
    lost_device_.clear();
    lost_from_ = lost_to_ = 0;
    busy_rereads_ = 0;
}

// --- interrupts ---

bool sim_irq::write_irq_file(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("write " + path + " " + text);
    if (scripted_failure("write")) return false;
    // Only paths below /proc/irq/ are mapped; others leave `real` empty and are refused, as are
    // paths that sim_path rejects.
    std::string real = path.compare(0, 10, "/proc/irq/") == 0 ? sim_path(path) : "";
    if (real.empty()) {
        log_error_c("device_seams", "refusing to write %s outside the simulated /proc/irq", path.c_str());
        errno = EPERM;
        return false;
    }
    return write_proc_file(real, text);
}

// --- scheduling ---

long sim_sched::cpu_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count set by set_cpu_count wins; otherwise the host's configured number is used, and at
    // least 1.
    if (cpu_count_ > 0) return cpu_count_;
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? n : 1;
}

// A count of 0 or less goes back to the host's number.
void sim_sched::set_cpu_count(long n) {
    std::lock_guard<std::mutex> lock(mutex_);
    cpu_count_ = n;
}

int sim_sched::set_affinity(const cpu_set_t& set) {
    // cpu_count() takes the mutex itself, so it has to be called before the lock below.
    long count = cpu_count();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string cores;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    // The journal shows the cores as requested, while `kept` holds those present: on 4 cores, {2,
    // 6} is journaled as "2,6" and stored as {2}.
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &set)) continue;
        cores += (cores.empty() ? "" : ",") + std::to_string(c);
        if (c < count) CPU_SET(c, &kept);
    }
    pid_t tid = current_tid();
    record("set_affinity tid=" + std::to_string(tid) + " cores=" + cores);
    // The setters here return the error number itself, not -1.
    if (int err = scripted_failure("set_affinity")) return err;
    // As the kernel: a set without any present core is refused, absent cores
    // are dropped.
    if (CPU_COUNT(&kept) == 0) return EINVAL;
    // The setting is kept per thread and is not applied to the host's scheduler.
    thread_state& s = threads_[tid];
    s.has_affinity = true;
    s.affinity = kept;
    return 0;
}

int sim_sched::get_affinity(cpu_set_t& set) {
    long count = cpu_count();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(current_tid());
    if (it != threads_.end() && it->second.has_affinity) {
        set = it->second.affinity;
        return 0;
    }
    // A thread that has set no affinity is reported as allowed on the cores that cpu_count()
    // gives.
    CPU_ZERO(&set);
    for (long c = 0; c < count && c < CPU_SETSIZE; c++) CPU_SET((int)c, &set);
    return 0;
}

int sim_sched::set_policy(int policy, int priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_t tid = current_tid();
    record("set_policy tid=" + std::to_string(tid) + " policy=" + std::to_string(policy) +
           " priority=" + std::to_string(priority));
    if (int err = scripted_failure("set_policy")) return err;
    if (policy != SCHED_OTHER && policy != SCHED_FIFO && policy != SCHED_RR && policy != SCHED_BATCH &&
        policy != SCHED_IDLE)
        return EINVAL;
    // The range depends on the policy: on Linux, SCHED_FIFO and SCHED_RR take 1 to 99 and the
    // others just 0, so SCHED_OTHER with priority 1 is refused.
    if (priority < sched_get_priority_min(policy) || priority > sched_get_priority_max(policy)) return EINVAL;
    thread_state& s = threads_[tid];
    s.has_policy = true;
    s.policy = policy;
    s.priority = priority;
    return 0;
}

int sim_sched::get_policy(int& policy, int& priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(current_tid());
    if (it != threads_.end() && it->second.has_policy) {
        policy = it->second.policy;
        priority = it->second.priority;
        return 0;
    }
    // With nothing recorded for this thread, its real policy on the host is returned.
    struct sched_param p;
    int err = pthread_getschedparam(pthread_self(), &policy, &p);
    if (err == 0) priority = p.sched_priority;
    return err;
}

int sim_sched::set_nice(int nice) {
    std::lock_guard<std::mutex> lock(mutex_);
    pid_t tid = current_tid();
    record("set_nice tid=" + std::to_string(tid) + " nice=" + std::to_string(nice));
    if (int err = scripted_failure("set_nice")) return err;
    if (nice < -20 || nice > 19) return EINVAL;
    thread_state& s = threads_[tid];
    s.has_nice = true;
    s.nice = nice;
    return 0;
}

int sim_sched::get_nice(int& nice) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(current_tid());
    if (it != threads_.end() && it->second.has_nice) {
        nice = it->second.nice;
        return 0;
    }
    // -1 is a valid nice value, so errno is cleared first and tells a failure from that result.
    errno = 0;
    int v = getpriority(PRIO_PROCESS, (id_t)current_tid());
    if (v == -1 && errno != 0) return errno;
    nice = v;
    return 0;
}

// An empty set means that the thread has recorded no affinity, since set_affinity refuses a set
// without a present core.
std::set<int> sim_sched::affinity_of(pid_t tid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<int> cores;
    auto it = threads_.find(tid);
    if (it == threads_.end() || !it->second.has_affinity) return cores;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &it->second.affinity)) cores.insert(c);
    return cores;
}

void sim_sched::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.clear();
    cpu_count_ = 0;
}

// Leaked on purpose: threads may still use them while static objects are
// destroyed at exit.
sim_reboot& reboot() { static sim_reboot* p = new sim_reboot; return *p; }
sim_clock& clocks() { static sim_clock* p = new sim_clock; return *p; }
sim_hostname& hostname() { static sim_hostname* p = new sim_hostname; return *p; }
sim_watchdog& watchdog() { static sim_watchdog* p = new sim_watchdog; return *p; }
sim_serial& serial() { static sim_serial* p = new sim_serial; return *p; }
sim_block& block() { static sim_block* p = new sim_block; return *p; }
sim_irq& irq() { static sim_irq* p = new sim_irq; return *p; }
sim_tsensor& tsensor() { static sim_tsensor* p = new sim_tsensor; return *p; }

int sim_tsensor::read_raw(uint16_t& raw) {
    record("tsensor read 0x21");
    if (int err = scripted_failure("read")) {
        errno = err;
        return -1;
    }
    std::string path = sim_path("/dev/tsensor");
    if (path.empty()) return -1;
    std::ifstream in(path);
    long v = -1;
    // The file holds one decimal number. The range check makes the cast to 16 bits lossless, and
    // `raw` stays unchanged on failure.
    if (!(in >> v) || v < 0 || v > 65535) {
        errno = EIO;
        return -1;
    }
    raw = (uint16_t)v;
    return 0;
}
sim_sched& sched() { static sim_sched* p = new sim_sched; return *p; }
sim_mem& mem() { static sim_mem* p = new sim_mem; return *p; }
sim_panel& panel() { static sim_panel* p = new sim_panel; return *p; }

int sim_mem::open_mem() {
    std::lock_guard<std::mutex> lock(mutex_);
    record("mem open");
    if (int err = scripted_failure("open")) {
        errno = err;
        return -1;
    }
    std::string path = sim_path("/dev/mem");
    if (path.empty()) return -1;
    make_parent_dirs(path);
    // The simulated memory is an ordinary file, created empty on first use; map() gives it its
    // size.
    return ::open(path.c_str(), O_RDWR | O_SYNC | O_CREAT | O_CLOEXEC, 0600);
}

// Physical addresses are used as file offsets, so base must be page-aligned as mmap demands.
// Mapping 4096 bytes at 0x12000000 grows a shorter file to 0x12001000. Failure returns MAP_FAILED,
// not null.
void* sim_mem::map(int fd, uint64_t base, uint64_t length) {
    char line[80];
    snprintf(line, sizeof line, "mem map 0x%llx %llu", (unsigned long long)base, (unsigned long long)length);
    std::lock_guard<std::mutex> lock(mutex_);
    record(line);
    if (int err = scripted_failure("map")) {
        errno = err;
        return MAP_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return MAP_FAILED;
    // Grown sparse to cover the pages; bytes already there are kept.
    if (uint64_t(st.st_size) < base + length && ftruncate(fd, off_t(base + length)) != 0) return MAP_FAILED;
    // MAP_SHARED carries writes into the file, so later mappings of the same range see them.
    return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(base));
}

int sim_mem::unmap(void* address, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("mem unmap");
    return munmap(address, length);
}

int sim_panel::open_panel(const std::string& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("panel open " + device);
    std::string path = sim_path(device);
    if (path.empty()) return -1;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    state st;
    st.name = device.substr(device.rfind('/') + 1);
    // The device's name decides the size: "oled12832" has two rows, any other name four.
    // row_request checks against this number.
    st.rows = st.name == "oled12832" ? 2 : 4;
    open_[fd] = st;
    return fd;
}

int sim_panel::row_request(int fd, unsigned request, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("panel request " + std::to_string(request));
    auto it = open_.find(fd);
    if (it == open_.end() || text == nullptr) {
        errno = EBADF;
        return -1;
    }
    state& st = it->second;
    // Request 16 addresses row 0 and 17 row 1; on a two-row panel 18 is refused with EINVAL.
    const int row = int(request) - 16;
    if (row < 0 || row >= st.rows) {
        errno = EINVAL;
        return -1;
    }
    // Takes at most 16 characters, so a text that long needs no terminator.
    st.text[row] = std::string(text, strnlen(text, 16));
    // Counted even when the text is unchanged, so oled_panel_show can tell a rewrite from no
    // write.
    ++st.writes[row];
    std::vector<std::string> rows(st.text, st.text + st.rows);
    std::vector<unsigned> writes(st.writes, st.writes + st.rows);
    // Called with the mutex held, so it must not call back into this object.
    oled_panel_show(st.name, rows, writes);
    return 0;
}

void sim_panel::close_panel(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    record("panel close");
    // Closes only descriptors that open_panel handed out, so a second close of the same one does
    // nothing.
    if (open_.erase(fd)) ::close(fd);
}

void sim_panel::reset() {
    recorder::reset();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& kv : open_) ::close(kv.first);
    open_.clear();
}

// Inside this namespace the names refer to the simulated singletons, so injected implementations
// are neither reset nor removed. The objects are reset one after another, each under its own lock,
// not as one step.
void reset_all() {
    reboot().reset();
    clocks().reset();
    hostname().reset();
    watchdog().reset();
    serial().reset();
    block().reset();
    irq().reset();
    tsensor().reset();
    sched().reset();
    mem().reset();
    panel().reset();
}

} // namespace sim
} // namespace device
