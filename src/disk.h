#pragma once
// Record storage: the start-up probe, the recording state and the mailbox
// through which other threads reach the storage writer.
//
// Minimal form: no storage is probed or mounted and no group records yet;
// the mailbox holds only the hot-plug event list, which the storage writer
// will take one event at a time. The recording subsystem completes this
// module.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

// Probes and mounts the record storage once, on the calling thread.
void disk_probe();
// True while any group records.
bool is_any_file_recording();
// True while any group has a record request.
bool is_any_file_record_requested();
// Queues the weekly schedule's verdict for a group; the writer applies it and
// keeps record_scheduled. Minimal form: there is no writer yet, so nothing is
// applied.
void schedule_record_group(unsigned group, unsigned on);

// One block-device hot-plug event.
struct disk_hotplug_event {
    int inserted = 0;   // 1 added, 0 removed
    std::string device; // "/dev/sdb1"
};

class disk_manager {
public:
    static disk_manager& get();
    // Appends one event (any thread; returns at once).
    void post_event(int inserted, const std::string& device);
    // Takes the oldest event; false when there is none.
    bool take_event(disk_hotplug_event& out);
    size_t event_count() const;

private:
    disk_manager() = default;
    // Held only to append, test or remove one element.
    mutable std::recursive_mutex event_mutex_;
    std::deque<disk_hotplug_event> events_;
};

// Queues a hot-plug event for the storage writer: 1 and the path of an added
// device, 0 and the path of a removed one.
void disk_event(unsigned inserted, const std::string& device);

// Root file system remounts of the advanced settings page: "sync", then
// "mount -o remount,ro /"; and "mount -o remount,rw /".
void mount_root_readonly();
void mount_root_readwrite();

// Record commands for the recorder's thread; each returns at once. Minimal
// forms: there is no recorder yet, so the command is only logged.
// Recording on (any non-zero value) or off for every group.
void web_record(unsigned on);
// The same for one group (values above 3 are ignored when applied).
void web_record_group(unsigned group, unsigned on);
// Mount (1) or unmount (0) the record storage.
void web_mount(unsigned mount);

// Deletes every record and snapshot file of the record directory, then
// syncs; on the caller's thread.
void web_rm_record_file();
// Deletes one file of the record directory when is_safe_record_filename
// accepts its name (else logs "Invalid filename: %s"), then syncs.
void web_rm_record_file(const std::string& name);
