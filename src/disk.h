#pragma once
// Record storage: finding and mounting the storage of `storage_type` (a
// local stick, card or disk, an NFS export or a Samba share) on the record
// directory disk_dir(), keeping it read-only while nothing is written,
// noticing when it disappears, the start-up probe, and the mailbox
// (disk_manager) through which other threads reach the "disk.writer" thread:
// mount requests and block-device hot-plug events, applied by the writer's
// housekeeping tick.
//
// Mounts, unmounts and remounts go through the block seam (device::block());
// "sync", the network mounts, ntfs-3g and the root remounts are shell
// commands (box_system). Paths given here are paths as this process sees
// them (disk_dir() ...).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct disk_info;

// ---------------------------------------------------------------- queries

// True while any group records.
bool is_any_file_recording();
// True while any group has a record request.
bool is_any_file_record_requested();

// ---------------------------------------------------------------- posting

// Record commands for the writer; each returns at once and is applied at
// the writer's next command phase.
// Recording on (any non-zero value) or off for every group.
void web_record(unsigned on);
// The same for one group (values above 3 are ignored when applied).
void web_record_group(unsigned group, unsigned on);
// The weekly schedule's verdict for a group.
void schedule_record_group(unsigned group, unsigned on);

// Mount (1) or unmount (0) the record storage at the writer's next storage
// phase; a second request before that replaces the first.
void web_mount(unsigned mount);
// Queues a hot-plug event for the writer: 1 and the path of an added device,
// 0 and the path of a removed one.
void disk_event(unsigned inserted, const std::string& device);
// Delete all recorder files, or one named file, on the caller's thread.
void web_rm_record_file();
void web_rm_record_file(const std::string& name);

// One record command: group 0..3, or -1 for every group.
struct record_command {
    int group = -1;
    int on = 0;
    bool scheduled = false; // posted by the weekly record schedule
};

// One block-device hot-plug event.
struct disk_hotplug_event {
    int inserted = 0;   // 1 added, 0 removed
    std::string device; // "/dev/sdb1"
};

// The writer's mailbox and housekeeping. Posting works from any thread;
// do_disk_misc and the phases run on the "disk.writer" thread only.
class disk_manager {
public:
    static disk_manager& get();
    // Stores the requested state (1 mount, 0 unmount), then raises the flag.
    void request_mount(unsigned value);
    // Appends one event (any thread; returns at once).
    void post_event(int inserted, const std::string& device);
    // Takes the oldest event; false when there is none.
    bool take_event(disk_hotplug_event& out);
    size_t event_count() const;
    // Appends one record command (any thread; returns at once).
    void post_command(const record_command& c);
    size_t command_count() const;
    // The front-panel record button's reader and record indicator's writer
    // (tests script presses and watch the indicator); nullptr restores the
    // front panel's own (this board has no button and no record LED).
    void set_button_reader(int (*reader)());
    void set_record_led(void (*writer)(bool on));

    // One housekeeping tick: counts it, then runs the command phase at tick
    // mod 50 = 35, the storage phase at tick mod 3 = 2 and the space phase at
    // tick mod 3000 = 2800.
    void do_disk_misc();
    // Applies the waiting record commands, polls the record button, then
    // shows on the record indicator whether any group records.
    void command_phase();
    // A waiting mount request, then at most one hot-plug event.
    void storage_phase();
    // The periodic space check (all recording off when the storage is full
    // with nothing deletable) and the presence check.
    void space_phase();
    uint32_t tick() const { return tick_; }

private:
    disk_manager() = default;
    std::atomic<int> mount_value_{0};
    std::atomic<int> mount_flag_{0};
    uint32_t tick_ = 0;
    // Held only to append, test or remove one element.
    mutable std::recursive_mutex event_mutex_;
    std::deque<disk_hotplug_event> events_;
    mutable std::recursive_mutex command_mutex_;
    std::deque<record_command> commands_;
    int button_[3] = {0, 0, 0}; // the last distinct readings, oldest first
    std::atomic<int (*)()> button_reader_{nullptr};
    std::atomic<void (*)(bool)> record_led_{nullptr};
};

// Held by the writer's housekeeping tick and by a disk format for its whole
// run: while a format holds it, the writer starts no recording and mounts,
// unmounts and checks nothing.
std::mutex& storage_mutex();

// What keeps the record storage busy now: "recording in progress" (a group
// records or a record file is open), "record file download in progress",
// or "" when nothing does.
std::string record_storage_use();

// Starts and stops groups by their wish (request or schedule) and the
// storage state (writer thread).
void check_recording();
// Starts one group below 4 when the storage is mounted and writable.
void goto_recording(int group);
// Turns on stream 0's HTTP output of the record format for each group that
// records or wants to, and rebuilds the pipeline once when one changed.
void check_stream_open();
// The housekeeping tick of the singleton.
void do_disk_misc();
// When no group has a record request, record_pause = 0.
void release_record_pause();

// ---------------------------------------------------------------- storage

// Start-up, main thread: the root remount when `read_only_file_system` is
// set, the device probe, a mount request, and the writer thread.
void disk_probe();
// Rescans the block devices; `exist` = a storage candidate is present; a
// configured device that is gone is forgotten.
void disk_exist_probe();
// Mounts the storage of `storage_type` unless the record directory already
// is a mount point; `update_space` after every mount.
void storage_open();
// storage_umount(); `disk_mount` = 0 when that worked.
void storage_close();
// Unmounts the record directory, forced and detached when a plain unmount
// fails. `disk_mount` is left alone.
bool storage_umount();
// Type 1: the specified device, or the best candidate, on the record
// directory. Sets `unformat` and `full` first; clears `unformat` and sets
// `disk_mount` on success.
void local_disk_mount();
// Types 2 and 3: reachability test, then the NFS or Samba mount command;
// success is judged by is_mountpoint. `mount_result` tells why it failed.
void nfs_samba_mount();
// The host part of the configured share address: before the first ":" of
// the NFS address, between "\\" and the next "\" of the Samba address; ""
// otherwise.
std::string nfs_samba_address();
// The periodic presence check of a mounted storage.
void validate_storage_availability();

// Whether the path (not following a final link) is a mount point.
bool is_mountpoint(const char* path);
inline bool is_mountpoint(const std::string& path) { return is_mountpoint(path.c_str()); }

// The candidate test and score of automatic selection.
bool is_storage_candidate(const disk_info& d);
int storage_score(const disk_info& d);
// Mounts one local device on the record directory by its file system (or
// "vfat", "exfat", "ntfs" in turn when none was detected); true on success,
// and then the storage is read-only with its space measured.
bool mount_local_device(const disk_info& d);
// Mounts a device with one file system name: FAT names as "vfat", the kernel's
// own types with mount(2), "ntfs" through ntfs-3g. False for other names.
bool mount_with_filesystem(const std::string& device, const std::string& name);

// ---------------------------------------------------------------- modes

// The writer's remounts of the record storage: "sync" and read-only, or
// read-write. Deletions on other threads hold the storage writable
// meanwhile: a read-only remount asked during a hold waits for the last
// release, and a release remounts read-only only when the writer last asked
// for read-only, so no thread ever remounts read-only under a recording.
void mount_readonly();
void mount_readwrite();
// The writer's last remount was read-only.
bool storage_read_only();
void storage_write_hold();
// "sync", then read-only again when that is the writer's mode and no other
// hold remains.
void storage_write_release();

// Root file system remounts of the advanced settings page: "sync", then
// "mount -o remount,ro /"; and "mount -o remount,rw /".
void mount_root_readonly();
void mount_root_readwrite();
