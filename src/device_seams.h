#pragma once
// Devices and privileged calls behind small interfaces: reboot and process
// exit, system and hardware clocks with the time zone, host name, watchdog,
// serial ports, block devices and mounts, interrupt affinity and real-time
// scheduling. Callers use the current implementation (device::reboot(),
// device::clocks(), ...); tests inject their own with device::set_*().
//
// On the simulated board the default implementations (device::sim) never
// touch the host: they record every request (an in-memory journal that tests
// read, and a debug log line), keep the simulated state in memory, and act
// only on files and ptys under BOX_ROOT. Without BOX_ROOT they refuse
// whatever would write a file. Each simulated device can be told to fail its
// next calls of one operation with an errno value (fail()), so error paths are
// testable without a real device.
//
// The board build installs implementations over the real devices with the
// same set_*() calls at start-up; nothing here reaches a real device.
//
// Results: 0 success, -1 failure with errno set, unless said otherwise.
#include <sched.h>
#include <stdint.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace device {

class reboot_control {
public:
    virtual ~reboot_control() = default;
    // Restarts the device; `request` names it ("reboot -d 2").
    virtual void reboot(const std::string& request) = 0;
    // Ends the process as the reboot path does (ordinary exit).
    virtual void exit_process(int status) = 0;
};

class clock_control {
public:
    virtual ~clock_control() = default;
    virtual int set_system_time(int64_t utc_seconds) = 0;
    virtual int read_hardware_clock(int64_t& utc_seconds) = 0;
    virtual int write_hardware_clock(int64_t utc_seconds) = 0;
    // The system-wide zone file ("/etc/TZ") gets `tz_text`.
    virtual int set_time_zone(const std::string& tz_text) = 0;
};

class hostname_control {
public:
    virtual ~hostname_control() = default;
    virtual int set_hostname(const std::string& name) = 0;
    virtual std::string get_hostname() = 0;
};

class watchdog_control {
public:
    virtual ~watchdog_control() = default;
    virtual int open_device() = 0;
    virtual bool is_open() const = 0;
    // One keep-alive request.
    virtual int keepalive() = 0;
    // Writes the magic close character "V"; returns the bytes written or -1.
    virtual int write_magic_close() = 0;
    virtual void close_device() = 0;
};

class serial_control {
public:
    virtual ~serial_control() = default;
    // Opens the appliance's serial device ("/dev/ttyAMA3"); a descriptor or
    // -1. The descriptor is an ordinary one: read, write and close it.
    virtual int open_port(const std::string& device, int flags) = 0;
    virtual int get_attributes(int fd, struct termios& t) = 0;
    virtual int set_attributes(int fd, const struct termios& t) = 0;
};

// One open block device node: a whole disk or one partition. Offsets count
// bytes from the device's first byte.
class block_device {
public:
    virtual ~block_device() = default;
    // Reads up to `len` bytes at `offset`: the bytes read (fewer at the end
    // of the device, 0 at or past it), or -1 with errno (EIO once the device
    // is gone).
    virtual ssize_t read_at(uint64_t offset, void* buf, size_t len) = 0;
    // Size in bytes (BLKGETSIZE64).
    virtual uint64_t size() const = 0;
    // Logical sector size in bytes (BLKSSZGET).
    virtual uint32_t logical_sector_size() const = 0;
    // Writes `len` bytes at `offset`: the bytes written (fewer at the end of
    // the device), or -1 with errno (EBADF on a handle opened for reading,
    // EIO once the device is gone).
    virtual ssize_t write_at(uint64_t offset, const void* buf, size_t len) = 0;
    // Makes what was written durable (fsync); 0 or -1 with errno.
    virtual int flush() = 0;
};

class block_control {
public:
    virtual ~block_control() = default;
    // Opens a block device node ("/dev/sdb1") for reading; nullptr with errno
    // (ENOENT: no such node, ENOTBLK: not a block device).
    virtual std::unique_ptr<block_device> open_device(const std::string& device) = 0;
    // The path names a block device node.
    virtual bool is_block_device(const std::string& path) = 0;
    // statvfs(2) of an appliance path (a mount point).
    virtual int statvfs(const std::string& path, struct statvfs& out) = 0;
    // Whether the appliance path is a mount point: a directory (a final
    // symbolic link is not followed) whose parent "path/.." lies on another
    // device, or is the directory itself (the root).
    virtual bool is_mountpoint(const std::string& path) = 0;
    // mount(2) and umount2(2) on appliance paths; `source` may also be a
    // network share ("host:/path", "//host/share"). MS_REMOUNT with or
    // without MS_RDONLY switches a mounted target's mode.
    virtual int mount(const std::string& source, const std::string& target, const std::string& fstype,
                      unsigned long flags, const std::string& data) = 0;
    virtual int umount(const std::string& target, int flags) = 0;
    // Asks the kernel to re-read the partition table (BLKRRPART).
    virtual int reread_partitions(const std::string& device) = 0;
    // Size of the device in bytes (BLKGETSIZE64).
    virtual int device_size(const std::string& device, uint64_t& bytes) = 0;
    // Opens a block device node for reading and writing with synchronous
    // writes; nullptr with errno. A control without write access refuses
    // (EROFS).
    virtual std::unique_ptr<block_device> open_device_for_writing(const std::string& device);
    // Runs a disk tool (fdisk, an mkfs program) as a program, never through
    // a shell: argv[0] names the program, one argument is the device node it
    // works on, `input` goes to its standard input and its output is
    // discarded. Returns its exit status (128 + signal when killed), or -1
    // with errno when it could not run. A control without tools refuses
    // (ENOSYS).
    virtual int run_disk_tool(const std::vector<std::string>& argv, const std::string& input);
    // Record files and snapshots on the record storage: open(2) of an
    // appliance path, one write(2), close(2); -1 with errno on failure.
    virtual int open_file(const std::string& path, int flags, mode_t mode);
    virtual ssize_t write_file(int fd, const void* data, size_t len);
    virtual int close_file(int fd);
};

class irq_control {
public:
    virtual ~irq_control() = default;
    // Writes `text` to an existing interrupt file ("/proc/irq/48/smp_affinity").
    virtual bool write_irq_file(const std::string& path, const std::string& text) = 0;
};

// Acts on the calling thread. Results: 0 or an errno value (pthread style).
class sched_control {
public:
    virtual ~sched_control() = default;
    // Configured cores (at least 1).
    virtual long cpu_count() = 0;
    virtual int set_affinity(const cpu_set_t& set) = 0;
    virtual int get_affinity(cpu_set_t& set) = 0;
    virtual int set_policy(int policy, int priority) = 0;
    virtual int get_policy(int& policy, int& priority) = 0;
    virtual int set_nice(int nice) = 0;
    virtual int get_nice(int& nice) = 0;
};

class tsensor_control {
public:
    virtual ~tsensor_control() = default;
    // One raw reading of the junction temperature sensor ("/dev/tsensor").
    virtual int read_raw(uint16_t& raw) = 0;
};

// "/dev/mem": the physical register pages the front-panel indicators write.
class mem_control {
public:
    virtual ~mem_control() = default;
    // Opens the memory device read-write with synchronous writes: a
    // descriptor or -1.
    virtual int open_mem() = 0;
    // Maps `length` bytes (whole pages) at physical `base` (a page multiple),
    // shared, readable and writable: the address or MAP_FAILED.
    virtual void* map(int fd, uint64_t base, uint64_t length) = 0;
    virtual int unmap(void* address, uint64_t length) = 0;
};

// The OLED text panels' character devices ("/dev/oled12864", "/dev/oled12832").
class panel_control {
public:
    virtual ~panel_control() = default;
    // A descriptor, or -1 when the panel is absent.
    virtual int open_panel(const std::string& device) = 0;
    // Row request 16..19 (rows 0..3) with a zero-terminated text of at most
    // 16 characters.
    virtual int row_request(int fd, unsigned request, const char* text) = 0;
    virtual void close_panel(int fd) = 0;
};

// The implementations in use.
reboot_control& reboot();
clock_control& clocks();
hostname_control& hostname();
watchdog_control& watchdog();
serial_control& serial();
block_control& block();
irq_control& irq();
sched_control& sched();
tsensor_control& tsensor();
mem_control& mem();
panel_control& panel();

// Injection; nullptr restores the simulated implementation. The object must
// outlive its use.
void set_reboot(reboot_control* impl);
void set_clocks(clock_control* impl);
void set_hostname(hostname_control* impl);
void set_watchdog(watchdog_control* impl);
void set_serial(serial_control* impl);
void set_block(block_control* impl);
void set_irq(irq_control* impl);
void set_sched(sched_control* impl);
void set_tsensor(tsensor_control* impl);
void set_mem(mem_control* impl);
void set_panel(panel_control* impl);

namespace sim {

// What every simulated device shares: the journal and scripted failures.
class recorder {
public:
    std::vector<std::string> journal() const;
    void clear_journal();
    // The following calls of `op` fail with `err` (0 stops failing).
    void fail(const std::string& op, int err);
    // Forgets the journal, the failures and the simulated state.
    virtual void reset();
    virtual ~recorder() = default;

protected:
    void record(const std::string& line) const;
    // errno to fail `op` with, 0 when it should work. Sets errno.
    int scripted_failure(const std::string& op) const;
    mutable std::mutex mutex_;

private:
    mutable std::vector<std::string> journal_;
    std::map<std::string, int> failures_;
};

class sim_reboot : public reboot_control, public recorder {
public:
    void reboot(const std::string& request) override;
    void exit_process(int status) override; // logs, then exit(status)
    int reboot_requests() const;
    void reset() override;

private:
    int requests_ = 0;
};

// The hardware clock is the text file /dev/rtc0 under BOX_ROOT holding UTC
// seconds; the zone file is /etc/TZ under BOX_ROOT. The system clock is not
// changed: the last requested time is kept.
class sim_clock : public clock_control, public recorder {
public:
    int set_system_time(int64_t utc_seconds) override;
    int read_hardware_clock(int64_t& utc_seconds) override;
    int write_hardware_clock(int64_t utc_seconds) override;
    int set_time_zone(const std::string& tz_text) override;
    // 0 until set_system_time was asked.
    int64_t requested_system_time() const;
    void reset() override;

private:
    int64_t system_time_ = 0;
};

// Keeps the name in memory and in /etc/hostname under BOX_ROOT.
class sim_hostname : public hostname_control, public recorder {
public:
    int set_hostname(const std::string& name) override;
    std::string get_hostname() override;
    void reset() override;

private:
    std::string name_;
};

// /dev/watchdog under BOX_ROOT: must exist to open; keep-alives are counted
// (also written to /sim/board/watchdog_keepalives under BOX_ROOT, restarted
// by reset), the magic close character is really written to the file.
class sim_watchdog : public watchdog_control, public recorder {
public:
    int open_device() override;
    bool is_open() const override;
    int keepalive() override;
    int write_magic_close() override;
    void close_device() override;
    int keepalives() const;
    void reset() override;

private:
    int fd_ = -1;
    int count_fd_ = -1;
    int keepalives_ = 0;
};

// Opens the device node under BOX_ROOT (a pty made by create_port, or a
// plain file); attributes are applied when it is a terminal and always
// recorded per device.
class sim_serial : public serial_control, public recorder {
public:
    int open_port(const std::string& device, int flags) override;
    int get_attributes(int fd, struct termios& t) override;
    int set_attributes(int fd, const struct termios& t) override;
    // Makes `device` (an appliance path) a pty: BOX_ROOT/<device> becomes a
    // link to the slave side; returns the master descriptor (the far end the
    // simulated board or a test talks through), or -1.
    int create_port(const std::string& device);
    // The last attributes applied to `device`; false when none.
    bool applied(const std::string& device, struct termios& t) const;
    void reset() override;

private:
    std::map<int, std::string> open_;
    std::map<std::string, struct termios> applied_;
};

// A block device of the simulated board: a window of an image file. The
// board's block driver (sim/board/block_devices) attaches one per disk and
// per partition it finds, and lays the node file /dev/<name> under BOX_ROOT.
struct sim_block_device {
    std::string device;  // node path: "/dev/sdb", "/dev/sdb1"
    std::string image;   // the image file (a host path under BOX_ROOT)
    uint64_t offset = 0; // window start in the image, bytes
    uint64_t length = 0; // window length, bytes
    uint32_t sector_size = 512;
    std::string disk; // for a partition, its disk's node path
};

// Writing: a handle opened for writing writes the device's window of its
// image (EIO once detached, like reads). A partition table re-read is refused
// with EINVAL for a partition and with EBUSY while the disk or one of its
// partitions is in the mount table; otherwise the rescan hook (the board's
// block driver) derives the disk's partitions from its image again.
// Disk tools run for real, but only ever on image files under BOX_ROOT:
// "fdisk" on a whole disk runs Debian's fdisk on the disk's image (told the
// disk's sector size); an mkfs program ("mkfs.exfat", "mkfs.vfat",
// "mkfs.ext2/3/4", "mkfs.ntfs", whatever directory argv[0] names) runs
// Debian's program on a scratch sparse file of the device's size beside the
// image, whose bytes then replace the device's window of the image (holes
// punched, so it stays sparse), and empties the device's files directory
// (<name>.files/ beside the image). Any other program, a device the driver
// did not attach, a second device or an argument that is a path is refused
// (EPERM, ENOENT). Scripted failures of the writing side:
// "open_device_for_writing", "write_at", "flush", "run_disk_tool",
// script_tool_exit() for a tool's exit status, script_lost_writes() and
// script_busy_rereads().
//
// Block devices are only those the driver attached: opening, "is a block
// device" and sizes refuse every other path. Reads come from the device's
// window of its image; a handle whose device was detached reads EIO, as a
// pulled stick does.
//
// Mounts (there is no loop device or FUSE here) act as the kernel would on
// the board, over directories:
// - a partition's (or an unpartitioned disk's) file system is the directory
//   files_dir(device) = BOX_ROOT/sim/board/block/<name>.files/, made on the
//   first mount and kept across mounts and plugs;
// - the type must be one the board's kernel has ("vfat", "exfat", "ext2",
//   "ext3", "ext4"; "fuseblk" is what the ntfs-3g program mounts; "nfs" and
//   "cifs" for shares), else ENODEV, and it must match the device's first
//   sectors as the enumerator reads them (FAT12/16/32 for "vfat", NTFS for
//   "fuseblk"), else EINVAL;
// - a share is the directory BOX_ROOT/sim/board/nfs/<host><path> of
//   "host:/path" or BOX_ROOT/sim/board/smb/<host>/<share> of "//host/share";
//   ENOENT when it does not exist;
// - while mounted, the target (an existing directory under BOX_ROOT) is a
//   symbolic link to that directory; its own content is set aside under
//   BOX_ROOT/sim/board/covered/ and comes back at the unmount (the root
//   "/" itself stays as it is);
// - the mounts are kept in memory and as lines of /proc/mounts under
//   BOX_ROOT (source, target, type, "ro"/"rw"; the file the enumerator reads),
//   a file that exists from the board's start on, empty while nothing is
//   mounted;
// - a target with files open through open_file cannot be unmounted (EBUSY),
//   forced or not, unless detached (MNT_DETACH): then the open files stay
//   writable until they close;
// - statvfs of a path on a mounted device answers with 4096-byte blocks:
//   the device's size, and the lengths of all its files as used; any other
//   path answers with the host's figures of the directory under BOX_ROOT.
// - files opened with open_file on a mounted device are written while the
//   device's files fit in its size, else ENOSPC; a read-only mount refuses
//   to create or write them (EROFS);
// - a write to such a file waits while the hold hook (the board's block
//   driver: the disk's "stall" key) says the device's disk is stuck, as a
//   hung stick holds the writer in the kernel; the seam's lock is not held
//   meanwhile, and a disk pulled while it waits ends the write with EIO.
// Scripted failures: "open_device", "read_at", "statvfs", "open_file",
// "write_file" besides the mount calls.
class sim_block : public block_control, public recorder {
public:
    std::unique_ptr<block_device> open_device(const std::string& device) override;
    std::unique_ptr<block_device> open_device_for_writing(const std::string& device) override;
    int run_disk_tool(const std::vector<std::string>& argv, const std::string& input) override;
    bool is_block_device(const std::string& path) override;
    int statvfs(const std::string& path, struct statvfs& out) override;
    bool is_mountpoint(const std::string& path) override;
    int mount(const std::string& source, const std::string& target, const std::string& fstype,
              unsigned long flags, const std::string& data) override;
    int umount(const std::string& target, int flags) override;
    int reread_partitions(const std::string& device) override;
    int device_size(const std::string& device, uint64_t& bytes) override;
    int open_file(const std::string& path, int flags, mode_t mode) override;
    ssize_t write_file(int fd, const void* data, size_t len) override;
    int close_file(int fd) override;
    // Target -> source of the simulated mounts.
    std::map<std::string, std::string> mounts() const;
    // The host directory that holds the files of a device ("/dev/sdb1").
    static std::string files_dir(const std::string& device);
    // At start-up: targets that an earlier run left mounted get their own
    // content back and leave the mount table, as after a reboot; the mount
    // table exists from then on.
    void boot();
    // The driver's side: a device appears (replacing one of the same path)
    // and disappears; open handles of a detached device read EIO. A mounted
    // device stays mounted, as in the kernel, until it is unmounted.
    void attach_device(const sim_block_device& d);
    void detach_device(const std::string& device);
    // The attached devices by node path.
    std::map<std::string, sim_block_device> devices() const;
    // Also unmounts everything (targets get their content back).
    void reset() override;
    // Scripted failure of `op` for the calling handle (read_at); sets errno.
    int handle_failure(const std::string& op) const;
    // The following runs of the disk tool named `program` ("mkfs.exfat")
    // exit with `status` without running (-1 stops it).
    void script_tool_exit(const std::string& program, int status);
    // Writes to `device` that touch its bytes [from, to) answer success but
    // change nothing, as a disk that drops writes would (from == to stops).
    void script_lost_writes(const std::string& device, uint64_t from, uint64_t to);
    // The next `count` re-read requests answer EBUSY.
    void script_busy_rereads(int count);
    // The handles' side: whether this write is one to lose.
    bool write_lost(const std::string& device, uint64_t offset, size_t len) const;
    // What re-derives a disk's partitions after a successful re-read
    // request ("/dev/sdb"); returns 0 or -1 with errno. Kept by reset().
    using rescan_hook = std::function<int(const std::string& disk)>;
    void set_rescan_hook(rescan_hook hook);
    // Whether writes to the files of a disk ("/dev/sdb") wait now. Kept by
    // reset().
    using hold_hook = std::function<bool(const std::string& disk)>;
    void set_hold_hook(hold_hook hook);

private:
    std::unique_ptr<block_device> open_locked(const std::string& device, bool writable);
    // The disk ("/dev/sdb") under an open_file descriptor's mount, or "".
    std::string disk_of_file_locked(int fd) const;
    std::map<std::string, int> tool_exits_; // program -> scripted exit status
    std::string lost_device_;
    uint64_t lost_from_ = 0, lost_to_ = 0;
    int busy_rereads_ = 0;
    rescan_hook rescan_;
    hold_hook hold_;

    struct attached {
        sim_block_device info;
        std::shared_ptr<std::atomic<bool>> present;
    };
    struct mounted {
        std::string source;
        std::string fstype;
        bool read_only = false;
        std::string dir;    // the host directory the target links to
        uint64_t bytes = 0; // the device's size; 0 for a share
        uint64_t used = 0;  // its files' lengths, counted at each open_file
    };
    // Writes the target's line of the mount table in place, appends it, or
    // with an empty line removes it.
    void write_mount_table_locked(const std::string& target, const std::string& line) const;
    std::string mount_line_locked(const std::string& target) const;
    void release_locked(const std::string& target);
    void restore_covered_locked();
    void detach_locked(const std::string& device);
    std::map<std::string, mounted> mounts_;
    std::map<std::string, attached> devices_;
    std::map<int, std::string> files_; // open_file descriptor -> mount target
};

// Writes only files below BOX_ROOT/proc/irq/ that already exist.
class sim_irq : public irq_control, public recorder {
public:
    bool write_irq_file(const std::string& path, const std::string& text) override;
};

// Records per thread what was asked, never changes the host's scheduling.
// The core count is the host's unless a test sets one.
class sim_sched : public sched_control, public recorder {
public:
    long cpu_count() override;
    int set_affinity(const cpu_set_t& set) override;
    int get_affinity(cpu_set_t& set) override;
    int set_policy(int policy, int priority) override;
    int get_policy(int& policy, int& priority) override;
    int set_nice(int nice) override;
    int get_nice(int& nice) override;
    // 0 returns to the host's count.
    void set_cpu_count(long n);
    // The cores last set for thread `tid`; empty when never set.
    std::set<int> affinity_of(pid_t tid) const;
    void reset() override;

private:
    struct thread_state {
        bool has_affinity = false;
        cpu_set_t affinity;
        bool has_policy = false;
        int policy = 0, priority = 0;
        bool has_nice = false;
        int nice = 0;
    };
    long cpu_count_ = 0;
    std::map<pid_t, thread_state> threads_;
};

// The sensor is the text file "/dev/tsensor" under BOX_ROOT holding the raw
// value in decimal; no file (or no BOX_ROOT) is a board without the sensor.
class sim_tsensor : public tsensor_control, public recorder {
public:
    int read_raw(uint16_t& raw) override;
};

// "/dev/mem" is the sparse file /dev/mem under BOX_ROOT, made when missing
// and grown (never shrunk) to cover what is mapped; the file offset is the
// physical address. Without BOX_ROOT nothing opens.
class sim_mem : public mem_control, public recorder {
public:
    int open_mem() override;
    void* map(int fd, uint64_t base, uint64_t length) override;
    int unmap(void* address, uint64_t length) override;
};

// A panel exists while its node file (/dev/oled12864 or /dev/oled12832)
// exists under BOX_ROOT. Every row request updates
// /sim/board/<panel>.rows (the rows and the requests per row) and the frame
// /sim/board/<panel>.pbm under BOX_ROOT (sim/board/oled_panel).
class sim_panel : public panel_control, public recorder {
public:
    int open_panel(const std::string& device) override;
    int row_request(int fd, unsigned request, const char* text) override;
    void close_panel(int fd) override;
    void reset() override;

private:
    struct state {
        std::string name;  // "oled12864"
        int rows = 4;
        std::string text[4];
        unsigned writes[4] = {};
    };
    std::map<int, state> open_;
};

sim_reboot& reboot();
sim_clock& clocks();
sim_hostname& hostname();
sim_watchdog& watchdog();
sim_serial& serial();
sim_block& block();
sim_irq& irq();
sim_sched& sched();
sim_tsensor& tsensor();
sim_mem& mem();
sim_panel& panel();
// Clears every journal, scripted failure and simulated state.
void reset_all();

} // namespace sim
} // namespace device
