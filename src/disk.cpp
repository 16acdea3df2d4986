/*
 * Finds, mounts, watches and unmounts the storage that recordings go to (a local disk, an NFS
 * share or a Samba share) and starts or stops recording to match the requests. Record commands,
 * mount requests and hot-plug events are posted to disk_manager, and repeated calls of
 * do_disk_misc serve them in phases while holding storage_mutex. The state is shared through
 * g_sys: record and scheduled_recording say what is wanted, recording what runs, and disk_mount,
 * unformat, full and slow decide whether goto_recording may start. A local mount needs the exist
 * flag, so disk_exist_probe has to run before storage_open.
 */
#include "disk.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "config.h"
#include "current_dir.h"
#include "device_seams.h"
#include "disk_enumerator.h"
#include "disk_writer.h"
#include "diskfiles.h"
#include "front_panel.h"
#include "log.h"
#include "net_config.h"
#include "redact.h"
#include "shell.h"
#include "ssxxx_venc.h"

namespace {

// The record directory as the block seam names it.
std::string record_target() { return appliance_path(disk_dir()); }

double gib(uint64_t bytes) { return (double)bytes / (1024.0 * 1024.0 * 1024.0); }

bool begins(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Type 0 matches no branch in storage_open, and an insert event mounts only for type 1, so after
// this nothing is mounted until a storage type is chosen again.
void disable_storage() {
    g_sys.storage_type = 0;
    g_sys.storage_local_device = "";
}

// Remount mode bookkeeping (see mount_readonly).
std::mutex g_mode_mutex;
// g_mode_mutex guards both this flag and g_holds. The volume is remounted read-only only when this
// is true and g_holds is 0, so either the writer or a running deletion keeps it writable.
bool g_read_only = false; // the writer's last remount
int g_holds = 0;          // deletions running on any thread

// The record storage holds what others wrote (a stick, a share): nothing
// on it is a device, a set-user-ID program or a program at all for us. A
// remount sets the flags anew, so it repeats them.
constexpr unsigned long storage_mount_flags = MS_NODEV | MS_NOSUID | MS_NOEXEC;
// The same three restrictions as storage_mount_flags, in text form for the mounts done by external
// commands; the two must change together.
const char* const storage_mount_options = "nodev,nosuid,noexec";

// The caller holds g_mode_mutex, so the mode flags and the mount cannot be changed by two threads
// at once.
void remount_locked(bool read_only) {
    device::block().mount("", record_target(), "", MS_REMOUNT | storage_mount_flags | (read_only ? MS_RDONLY : 0), "");
}

// The storage went away under the recorder (a pulled stick, a dead share):
// every group stops and every record file closes before the unmount, and
// the operator's record requests end, however the loss was noticed: the
// storage back again records only after a new record command.
void storage_gone(const std::string& storage) {
    // The requests are cleared first because release_record_pause lifts the pause only when no
    // group is requested any more. This happens even if nothing is recording and the function
    // returns early below. The scheduled_recording flags are left as they are.
    for (auto& r : g_sys.record) r = 0;
    release_record_pause();
    std::set<std::string> open;
    get_active_record_files(open);
    if (!is_any_file_recording() && open.empty()) return;
    log_info_c(__FILE__, "recording stopped: record storage %s gone", storage.c_str());
    stop_recording_now();
}

// Used on the Samba user and password, which are written one per line.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The mount command's result, judged by the record directory.
void finish_network_mount(const char* kind, const std::string& shown_address, int status) {
    // The command's status does not decide the outcome, it only appears in the failure text. A
    // non-zero status with the directory mounted counts as success, and status 0 with nothing
    // mounted is reported as "mount failed: 0".
    if (is_mountpoint(disk_dir())) {
        log_info_c(__FILE__, "Successfully mounted %s share %s on %s", kind, shown_address.c_str(), disk_dir().c_str());
        g_sys.disk_mount = 1;
        mount_readonly();
        update_space();
        g_sys.mount_result = "";
        return;
    }
    const std::string result = "mount failed: " + std::to_string(status);
    g_sys.mount_result = result;
    log_error_c(__FILE__, "%s mount failed: %s", kind, result.c_str());
}

// The soft option makes file operations on a dead server end with an error instead of hanging
// forever. timeo counts tenths of a second, so 50 is a 5 second wait before a retry. The address
// is quoted because it is configured text that goes through a shell.
void nfs_mount_command() {
    const std::string addr = g_sys.storage_remote_nfs_addr.get();
    const std::string cmd = "mount -t nfs -o tcp,nolock,soft,timeo=50,retrans=2,intr," +
                            std::string(storage_mount_options) + " " + shell_quote(addr) + " " + disk_dir();
    log_info_c(__FILE__, "%s", cmd.c_str());
    finish_network_mount("NFS", addr, box_system(cmd));
}

// Mounts as guest when the user or the password is empty, so a user without a password is not sent
// at all. Otherwise a temporary credentials file is written, and each path after its creation
// removes it.
void samba_mount_command() {
    const std::string addr = g_sys.storage_remote_samba_addr.get();
    std::string share = addr;
    std::replace(share.begin(), share.end(), '\\', '/');
    const std::string user = g_sys.storage_remote_samba_user.get();
    const std::string pass = g_sys.storage_remote_samba_pass.get();
    const std::string head = runtime_dir() + "mount.cifs " + shell_quote(share) + " " + disk_dir();
    if (user.empty() || pass.empty()) {
        const std::string cmd = head + " -o guest,soft,intr,echo_interval=30," + storage_mount_options;
        log_info_c(__FILE__, "%s", cmd.c_str());
        finish_network_mount("Samba", addr, box_system(cmd));
        return;
    }
    // A line break would add a line of its own to the credentials file.
    if (has_line_break(user) || has_line_break(pass)) {
        g_sys.mount_result = "samba user or password invalid";
        log_error_c(__FILE__, "nfs_samba_mount %s", "samba user or password invalid");
        return;
    }
    // The credentials reach mount.cifs in a file only its owner reads,
    // never on a command line.
    std::string file = tmp_dir() + "cifs_credentials.XXXXXX";
    // mkstemp replaces the six X characters in place, which is why it gets the string's own
    // buffer; afterwards file holds the real name used in the command. It creates the file with
    // access for the owner only.
    int fd = mkstemp(&file[0]);
    if (fd < 0) {
        g_sys.mount_result = "mount failed: credentials file";
        log_error_c(__FILE__, "Samba mount failed: credentials file %s: %s", file.c_str(), strerror(errno));
        return;
    }
    const std::string text = "username=" + user + "\npassword=" + pass + "\n";
    // A short write counts as a failure too, since a cut-off password would only show up as a
    // puzzling login error.
    bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    if (!written) {
        unlink(file.c_str());
        g_sys.mount_result = "mount failed: credentials file";
        log_error_c(__FILE__, "Samba mount failed: credentials file %s not written", file.c_str());
        return;
    }
    const std::string cmd = head + " -o credentials=" + file + ",soft,intr,echo_interval=30," + storage_mount_options;
    log_info_c(__FILE__, "%s", cmd.c_str());
    const int status = box_system(cmd);
    // Removed only after the command has returned, because mount.cifs reads the file while it
    // runs, and before the result is judged, so success and failure both clean up.
    unlink(file.c_str());
    finish_network_mount("Samba", addr, status);
}

} // namespace

// ---------------------------------------------------------------- queries

bool is_any_file_recording() {
    for (auto& r : g_sys.recording)
        if (r.load() != 0) return true;
    return false;
}

// Looks at the operator's requests only; scheduled_recording does not count, neither for the pause
// nor for the record button.
bool is_any_file_record_requested() {
    for (auto& r : g_sys.record)
        if (r.load() != 0) return true;
    return false;
}

// ---------------------------------------------------------------- posting

void web_record(unsigned on) { disk_manager::get().post_command(record_command{-1, on != 0, false}); }

// Without the clamp, 4294967295 would turn into -1, which command_phase takes as a command for all
// the groups. As 4 it matches no group and changes no flag.
void web_record_group(unsigned group, unsigned on) {
    // A group above 3 is ignored when applied; keep it out of int's range
    // tricks by clamping to 4.
    disk_manager::get().post_command(record_command{group > 3 ? 4 : int(group), on != 0, false});
}

// Sets the schedule's own flag for the group. check_recording joins it with the operator's flag by
// "or", so a schedule that ends does not stop a recording the operator asked for.
void schedule_record_group(unsigned group, unsigned on) {
    disk_manager::get().post_command(record_command{group > 3 ? 4 : int(group), on != 0, true});
}

// Returns at once; the mount or unmount is done by a later storage_phase, and its outcome shows in
// g_sys.
void web_mount(unsigned mount) { disk_manager::get().request_mount(mount); }

void disk_event(unsigned inserted, const std::string& device) {
    disk_manager::get().post_event(inserted != 0 ? 1 : 0, device);
}

void web_rm_record_file() { rm_record_file(); }

void web_rm_record_file(const std::string& name) { rm_record_file(name); }

// ---------------------------------------------------------------- mailbox

std::mutex& storage_mutex() {
    static std::mutex m;
    return m;
}

disk_manager& disk_manager::get() {
    static disk_manager manager;
    return manager;
}

// The value is stored before the flag, because storage_phase reads the value once it sees the flag
// set. Requests are not queued: of several posted between two phases, the last one counts.
void disk_manager::request_mount(unsigned value) {
    mount_value_.store(value != 0 ? 1 : 0);
    mount_flag_.store(1);
}

void disk_manager::post_event(int inserted, const std::string& device) {
    std::lock_guard<std::recursive_mutex> lock(event_mutex_);
    events_.push_back(disk_hotplug_event{inserted, device});
}

// Hands out the oldest event and returns false at once when there is none, so the caller never
// waits.
bool disk_manager::take_event(disk_hotplug_event& out) {
    std::lock_guard<std::recursive_mutex> lock(event_mutex_);
    if (events_.empty()) return false;
    out = std::move(events_.front());
    events_.pop_front();
    return true;
}

size_t disk_manager::event_count() const {
    std::lock_guard<std::recursive_mutex> lock(event_mutex_);
    return events_.size();
}

void disk_manager::post_command(const record_command& c) {
    std::lock_guard<std::recursive_mutex> lock(command_mutex_);
    commands_.push_back(c);
}

size_t disk_manager::command_count() const {
    std::lock_guard<std::recursive_mutex> lock(command_mutex_);
    return commands_.size();
}

// A null pointer brings back the board's own record_button; set_record_led works the same way with
// record_led.
void disk_manager::set_button_reader(int (*reader)()) { button_reader_ = reader; }

void disk_manager::set_record_led(void (*writer)(bool on)) { record_led_ = writer; }

// Call it after changing g_sys.record: the pause lasts as long as at least one group is still
// requested by the operator.
void release_record_pause() {
    if (!is_any_file_record_requested()) g_sys.record_pause = 0;
}

// Empties the command queue first and calls check_recording once at the end, so only the final
// flags matter: an on followed by an off in the same batch starts nothing. Then it samples the
// record button and updates the LED.
void disk_manager::command_phase() {
    bool any_on = false;
    bool any = false;
    for (;;) {
        record_command c;
        {
            // The lock covers only the removal of one command, so posting threads are not held up
            // while the command is applied.
            std::lock_guard<std::recursive_mutex> lock(command_mutex_);
            if (commands_.empty()) break;
            c = commands_.front();
            commands_.pop_front();
        }
        any = true;
        if (c.on) any_on = true;
        if (c.scheduled) {
            if (c.group >= 0 && c.group <= 3) g_sys.scheduled_recording[c.group] = c.on;
        } else if (c.group < 0) {
            for (auto& r : g_sys.record) r = c.on;
            release_record_pause();
        } else if (c.group <= 3) {
            g_sys.record[c.group] = c.on;
            release_record_pause();
        }
    }
    if (any) {
        // goto_recording refuses to start while slow is set, so a new "on", manual or scheduled,
        // clears it and gives recording another try.
        if (any_on) g_sys.slow = 0;
        check_recording();
    }
    int (*reader)() = button_reader_.load();
    const int reading = reader ? reader() : (record_button() ? 1 : 0);
    // Only changes enter the three-entry history, so a long press counts once: the samples 0, 1,
    // 1, 1, 0 leave 0, 1, 0 and toggle at the release, not at the press. The toggle acts on all
    // groups: if even one is requested, all go off, otherwise all go on.
    if (reading != button_[2]) {
        button_[0] = button_[1];
        button_[1] = button_[2];
        button_[2] = reading;
        if (button_[0] == 0 && button_[1] == 1 && button_[2] == 0) {
            log_info_c(__FILE__, "record_button %d", 0);
            const unsigned on = is_any_file_record_requested() ? 0 : 1;
            for (auto& r : g_sys.record) r = on;
            release_record_pause();
            check_recording();
        }
    }
    void (*led)(bool) = record_led_.load();
    (led ? led : record_led)(is_any_file_recording());
}

void disk_manager::do_disk_misc() {
    ++tick_;
    // Only tries the lock, so the calling loop keeps its pace while a format runs.
    std::unique_lock<std::mutex> storage(storage_mutex(), std::try_to_lock);
    if (!storage.owns_lock()) {
        // A format holds the disk: commands, mount requests and space checks
        // wait for its end, and the hot-plug events its own table re-reads
        // cause are only noted (it probes and mounts the disk itself).
        disk_hotplug_event e;
        if (tick_ % 3 == 2 && take_event(e))
            log_info_c(__FILE__, "%s %s: disk format in progress", e.inserted ? "insert" : "remove", e.device.c_str());
        return;
    }
    // The remainders spread the work. Commands run at ticks 35, 85, 135, storage at 2, 5, 8, and
    // space at 2800, 5800. 2800 leaves 0 when divided by 50 and 1 when divided by 3, so the space
    // phase has its tick to itself; at tick 35 the commands are applied before the storage phase.
    if (tick_ % 50 == 35) command_phase();
    if (tick_ % 3 == 2) storage_phase();
    if (tick_ % 3000 == 2800) space_phase();
}

// Serves at most one mount request and then at most one hot-plug event per call; further events
// wait for the next phase.
void disk_manager::storage_phase() {
    // Taken before serving: a request posted during a slow mount (a share's
    // reachability test) is served at the next phase, not lost.
    if (mount_flag_.exchange(0) == 1) {
        if (mount_value_.load() == 1) {
            storage_open();
            check_recording();
        } else if (!record_storage_use().empty()) {
            // An unmount now would detach the storage under an open file.
            log_info_c(__FILE__, "Cannot unmount disk: %s", record_storage_use().c_str());
        } else {
            storage_close();
        }
    }
    disk_hotplug_event e;
    if (!take_event(e)) return;
    if (e.inserted) {
        log_info_c(__FILE__, "insert %s", e.device.c_str());
        // The probe comes first because it refreshes the device list and sets exist, and
        // local_disk_mount does nothing without exist.
        disk_exist_probe();
        if (g_sys.storage_type == 1) {
            storage_open();
            check_recording();
        }
        return;
    }
    log_info_c(__FILE__, "remove %s", e.device.c_str());
    // Only the loss of the device in use stops recording; the name must match exactly. The files
    // are closed by storage_gone before storage_close unmounts, since open files would keep the
    // volume busy.
    if (g_sys.storage_type == 1 && e.device == g_sys.storage_local_device.get()) {
        storage_gone(e.device);
        storage_close();
        // Queued behind the commands already waiting, so a record request posted before the loss
        // but not yet applied is switched off as well.
        web_record(0);
        // The storage choice stays: the stick plugged in again is mounted.
        g_sys.storage_local_device = "";
    }
    disk_exist_probe();
}

// A non-zero result from the space check ends the operator's recording through the mailbox. The
// check after it catches storage that vanished without a hot-plug event.
void disk_manager::space_phase() {
    if (update_space_schedule() != 0) web_record(0);
    validate_storage_availability();
}

// An empty text means the storage is free to be unmounted; otherwise the text is the reason for
// the log. Open files are checked besides the recording flags, because a file may still be open
// when no flag is set.
std::string record_storage_use() {
    std::set<std::string> open;
    get_active_record_files(open);
    if (is_any_file_recording() || !open.empty()) return "recording in progress";
    if (record_downloads() > 0) return "record file download in progress";
    return "";
}

// Brings each group in line with its flags and may be called at any time, as a group already in
// the right state is left alone. A group that is recording while disk_mount is 0 is ended even if
// still wanted; one that is wanted without storage waits for the call after the next mount.
void check_recording() {
    for (int g = 0; g < 4; ++g) {
        const bool wanted = g_sys.record[g] || g_sys.scheduled_recording[g];
        if (wanted && g_sys.disk_mount) {
            if (!g_sys.recording[g]) goto_recording(g);
            continue;
        }
        if (g_sys.recording[g]) {
            end_group_recording(g);
            release_record_pause();
        }
    }
    release_record_pause();
}

// Ends without recording when the volume is missing, unformatted, full or marked slow;
// recording[group] then stays unset and the next check_recording tries again.
void goto_recording(int group) {
    if (group < 0 || group > 3) return;
    check_stream_open();
    // On a mounted volume this only refreshes the space figures, so the checks below do not rely
    // on old values.
    storage_open();
    log_info_c(__FILE__, "goto_recording %d %d %d %d", int(g_sys.disk_mount), int(g_sys.unformat), int(g_sys.full),
               int(g_sys.slow));
    if (!g_sys.disk_mount || g_sys.unformat || g_sys.full || g_sys.slow) {
        mount_readonly();
        return;
    }
    // A fresh mount is left read-only, so the volume has to become writable before the group opens
    // its file.
    mount_readwrite();
    begin_group_recording(group);
    release_record_pause();
}

// The record format needs its matching stream output on the group's first stream: type 0 needs
// http_ts_enable, type 9 http_fmp4_enable. StopGetStream is called once, after all groups are
// checked, and not at all if nothing changed.
void check_stream_open() {
    bool changed = false;
    for (int g = 0; g < 4; ++g) {
        if (!g_sys.record[g] && !g_sys.recording[g]) continue;
        auto& st = g_group[g].stream[0];
        if (g_sys.file_record_type == 0 && st.http_ts_enable == 0) {
            st.http_ts_enable = 1;
            changed = true;
        } else if (g_sys.file_record_type == 9 && st.http_fmp4_enable == 0) {
            st.http_fmp4_enable = 1;
            changed = true;
        }
    }
    if (changed) StopGetStream();
}

void do_disk_misc() { disk_manager::get().do_disk_misc(); }

// ---------------------------------------------------------------- storage

void disk_probe() {
    if (g_sys.read_only_file_system) mount_root_readonly();
    // The record directory is part of the board's image; a root without it
    // gets it here.
    make_dirs(disk_dir());
    // The probe runs before the mount request is posted, so exist is already set when
    // storage_phase serves it.
    disk_exist_probe();
    web_mount(1);
    disk_writer::get();
}

// Rebuilds exist from a fresh device list. It stays 0 when devices are found but none is a storage
// candidate, for example with only the built-in flash present.
void disk_exist_probe() {
    g_sys.exist = 0;
    disk_enumerator& disks = g_storage_enumerator();
    disks.refresh();
    const std::vector<disk_info> list = disks.list_all_devices(false);
    const std::string wanted = g_sys.storage_local_device.get();
    if (!wanted.empty() &&
        std::none_of(list.begin(), list.end(), [&](const disk_info& d) { return d.device == wanted; })) {
        log_info_c(__FILE__, "Storage device %s not found, clearing storage_local_device", wanted.c_str());
        // storage_type stays: a device plugged in later is chosen anew.
        g_sys.storage_local_device = "";
    }
    if (std::any_of(list.begin(), list.end(), is_storage_candidate)) g_sys.exist = 1;
    log_info_c(__FILE__, "Disk probe found %zu devices, disk_exist=%d", list.size(), (int)g_sys.exist.load());
}

void storage_open() {
    log_info_c(__FILE__, "storage_open type=%u disk_mount=%u dir=%s", g_sys.storage_type, g_sys.disk_mount.load(),
               disk_dir().c_str());
    // An existing mount is kept whatever storage_type says now, so a changed choice takes effect
    // only after storage_close.
    if (is_mountpoint(disk_dir())) {
        g_sys.disk_mount = 1;
        update_space();
        return;
    }
    if (g_sys.storage_type == 1)
        local_disk_mount();
    else if (g_sys.storage_type == 2 || g_sys.storage_type == 3)
        nfs_samba_mount();
}

void storage_close() {
    // If both unmount attempts fail, disk_mount stays set, because the volume is still attached.
    if (!storage_umount()) return;
    g_sys.disk_mount = 0;
    // local_disk_mount skips devices that are listed with a mount point, so an old list would keep
    // the device just unmounted from being mounted again.
    g_storage_enumerator().refresh();
}

// Leaves disk_mount to the callers. errno is copied before logging, which could overwrite it.
bool storage_umount() {
    device::block_control& block = device::block();
    const std::string dir = disk_dir();
    if (block.umount(record_target(), 0) == 0) {
        log_info_c(__FILE__, "Successfully unmounted %s", dir.c_str());
        return true;
    }
    int err = errno;
    log_info_c(__FILE__, "Normal umount failed for %s (errno=%d: %s), trying force+detach", dir.c_str(), err,
               strerror(err));
    // MNT_DETACH takes the volume out of the directory tree at once even when it is busy; the
    // kernel finishes the unmount when the last user is gone.
    if (block.umount(record_target(), MNT_FORCE | MNT_DETACH) == 0) {
        log_info_c(__FILE__, "Successfully unmounted %s with force+detach", dir.c_str());
        return true;
    }
    err = errno;
    log_error_c(__FILE__, "Failed to unmount %s (errno=%d: %s)", dir.c_str(), err, strerror(err));
    return false;
}

// Built-in flash is never offered for recordings. A type not listed is judged by its name:
// /dev/sda1 passes, /dev/mtdblock2 does not.
bool is_storage_candidate(const disk_info& d) {
    switch (d.type) {
    case disk_type_emmc:
    case disk_type_mmc_unknown:
    case disk_type_mtd:
    case disk_type_ubifs: return false;
    case disk_type_hdd:
    case disk_type_ssd:
    case disk_type_sd_unreadable:
    case disk_type_usb:
    case disk_type_sdcard: return true;
    default: return begins(d.device, "/dev/sd") || begins(d.device, "/dev/mmcblk");
    }
}

// The device class weighs most, then partition, filesystem and size. A USB partition with vfat and
// 32 GiB gets 1000 + 200 + 150 + 3 = 1353. The size part stops at 100, so an SD card reaches at
// most 950 and stays behind every USB disk or hard disk.
int storage_score(const disk_info& d) {
    int score = 100;
    if (d.type == disk_type_hdd || d.type == disk_type_ssd || d.type == disk_type_sd_unreadable ||
        d.type == disk_type_usb)
        score = 1000;
    else if (d.type == disk_type_sdcard)
        score = 500;
    if (d.partition) score += 200;
    const std::string& fs = d.filesystem;
    if (fs == "exfat" || fs == "vfat" || fs == "fat32" || fs == "ntfs")
        score += 150;
    else if (!fs.empty() && fs != "unknown")
        score += 100;
    score += (int)(std::min<uint64_t>(d.total_size >> 30, 1000) / 10);
    return score;
}

// A filesystem name outside the known list returns false without a mount attempt, so the caller
// goes on to its next choice.
bool mount_with_filesystem(const std::string& device, const std::string& name) {
    if (name == "ntfs") {
        const int status =
            box_system(runtime_dir() + "ntfs-3g -o " + storage_mount_options + " " + device + " " + disk_dir());
        log_info_c(__FILE__, "Mounting %s with ntfs-3g: %s", device.c_str(), status == 0 ? "success" : "failed");
        return status == 0;
    }
    // Every FAT volume is the kernel's "vfat"; it has no "fat16" or "fat32" type.
    std::string type = name;
    if (type == "fat32" || type == "fat16") type = "vfat";
    static const char* const kernel_types[] = {"vfat", "exfat", "ext4", "ext3", "ext2", "xfs", "btrfs"};
    if (std::none_of(std::begin(kernel_types), std::end(kernel_types), [&](const char* t) { return type == t; }))
        return false;
    const bool ok = device::block().mount(device, record_target(), type, storage_mount_flags, "") == 0;
    log_info_c(__FILE__, "Mounting %s as %s: %s", device.c_str(), type.c_str(), ok ? "success" : "failed");
    return ok;
}

bool mount_local_device(const disk_info& d) {
    bool ok = false;
    if (!d.filesystem.empty() && d.filesystem != "unknown") {
        ok = mount_with_filesystem(d.device, d.filesystem);
    } else {
        log_info_c(__FILE__, "Filesystem not detected for %s, trying common types", d.device.c_str());
        // The first type that mounts wins. Others, such as ext4, are mounted only when the
        // enumerator has named them.
        for (const char* name : {"vfat", "exfat", "ntfs"}) {
            if (!mount_with_filesystem(d.device, name)) continue;
            log_info_c(__FILE__, "Successfully mounted %s as %s", d.device.c_str(), name);
            ok = true;
            break;
        }
    }
    if (!ok) return false;
    g_sys.unformat = 0;
    g_sys.disk_mount = 1;
    log_info_c(__FILE__, "Successfully mounted %s on %s (type:%d, fs:%s, size:%.1fGB)", d.device.c_str(),
               disk_dir().c_str(), d.type, d.filesystem.c_str(), gib(d.total_size));
    // The volume was mounted writable; from here on it stays read-only until a recording or a
    // deletion needs to write.
    mount_readonly();
    update_space();
    // The status page's device list shows where each device is mounted.
    g_storage_enumerator().refresh();
    return true;
}

void local_disk_mount() {
    if (g_sys.exist != 1) return;
    // Assumes the worst first: unformat is cleared only by a successful mount_local_device, so a
    // failed attempt keeps goto_recording from starting.
    g_sys.unformat = 1;
    g_sys.full = 1;
    const std::vector<disk_info> list = g_storage_enumerator().list_all_devices(false);
    const std::string wanted = g_sys.storage_local_device.get();
    // A device chosen by name has no fallback: if it is missing, unsuitable or fails to mount,
    // storage is switched off rather than recording to another disk. If it is already mounted
    // somewhere, it is left as it is.
    if (!wanted.empty()) {
        log_info_c(__FILE__, "User specified storage device: %s", wanted.c_str());
        auto it = std::find_if(list.begin(), list.end(), [&](const disk_info& d) { return d.device == wanted; });
        if (it == list.end()) {
            log_error_c(__FILE__, "Specified storage device %s not found, disabling storage", wanted.c_str());
            disable_storage();
        } else if (!it->mount_point.empty()) {
            log_info_c(__FILE__, "Specified device %s already mounted at %s", wanted.c_str(), it->mount_point.c_str());
        } else if (is_storage_candidate(*it)) {
            if (!mount_local_device(*it)) {
                log_error_c(__FILE__, "Failed to mount specified device %s, disabling storage", wanted.c_str());
                disable_storage();
            }
        } else {
            log_error_c(__FILE__, "Specified device %s is not a valid storage device, disabling storage",
                        wanted.c_str());
            disable_storage();
        }
        return;
    }
    log_info_c(__FILE__, "No storage device specified, using automatic selection");
    std::vector<disk_info> candidates;
    for (const disk_info& d : list)
        if (d.mount_point.empty() && is_storage_candidate(d)) candidates.push_back(d);
    if (candidates.empty()) {
        log_info_c(__FILE__, "No mountable devices found");
        return;
    }
    // Equal scores are ordered by device name, so the same set of disks gives the same choice each
    // time: /dev/sda1 comes before /dev/sdb1.
    std::stable_sort(candidates.begin(), candidates.end(), [](const disk_info& a, const disk_info& b) {
        const int sa = storage_score(a), sb = storage_score(b);
        return sa != sb ? sa > sb : a.device < b.device;
    });
    log_info_c(__FILE__, "Found %zu mountable devices:", candidates.size());
    for (size_t i = 0; i < candidates.size() && i < 5; i++) {
        const disk_info& d = candidates[i];
        log_info_c(__FILE__, "  [%zu] %s - type:%d, partition:%d, fs:%s, size:%.1fGB, score:%d", i, d.device.c_str(),
                   d.type, d.partition ? 1 : 0, d.filesystem.c_str(), gib(d.total_size), storage_score(d));
    }
    for (const disk_info& d : candidates) {
        if (mount_local_device(d)) {
            // The name is stored so that a later remove event or validate_storage_availability can
            // recognise the loss of this device.
            g_sys.storage_local_device = d.device;
            log_info_c(__FILE__, "Auto-selected and mounted device: %s", d.device.c_str());
            return;
        }
        log_info_c(__FILE__, "Failed to mount %s, trying next device", d.device.c_str());
    }
    log_error_c(__FILE__, "Failed to mount any device");
}

// Extracts the host for the connection test: "server:/export" and "\\server\share" both give
// "server". The Samba form must start with two backslashes and have another one after the host;
// anything else gives an empty text, which nfs_samba_mount reports as an error.
std::string nfs_samba_address() {
    if (g_sys.storage_type == 2) {
        const std::string addr = g_sys.storage_remote_nfs_addr.get();
        const size_t colon = addr.find(':');
        return colon == std::string::npos ? "" : addr.substr(0, colon);
    }
    if (g_sys.storage_type == 3) {
        const std::string addr = g_sys.storage_remote_samba_addr.get();
        if (addr.size() <= 2 || addr.compare(0, 2, "\\\\") != 0) return "";
        const size_t end = addr.find('\\', 2);
        return end == std::string::npos ? "" : addr.substr(2, end - 2);
    }
    return "";
}

void nfs_samba_mount() {
    g_sys.full = 1;
    const std::string address = nfs_samba_address();
    log_info_c(__FILE__, "nfs_samba_address:%s", address.c_str());
    log_info_c(__FILE__, "nfs_samba_mount type=%u nfs=%s samba=%s", g_sys.storage_type,
               g_sys.storage_remote_nfs_addr.get().c_str(), g_sys.storage_remote_samba_addr.get().c_str());
    if (address.empty()) {
        g_sys.mount_result = "nfs/samba address empty";
        log_error_c(__FILE__, "nfs_samba_mount %s", "nfs/samba address empty");
        return;
    }
    // The standard TCP ports of SMB and NFS. Testing the connection first gives a clear reason in
    // mount_result and avoids starting a mount command that could block on an unreachable server.
    const int port = g_sys.storage_type == 3 ? 445 : 2049;
    std::string reason;
    const bool ok = tcp_connect_timeout(address, port, 3000, &reason);
    log_info_c(__FILE__, "nfs_samba_mount port_check addr=%s port=%d ok=%d err=%s", address.c_str(), port, ok ? 1 : 0,
               reason.c_str());
    if (!ok) {
        std::string result = "connect " + address + ":" + std::to_string(port) + " failed";
        if (!reason.empty()) result += " (" + reason + ")";
        g_sys.mount_result = result;
        log_error_c(__FILE__, "nfs_samba_mount %s", result.c_str());
        return;
    }
    if (g_sys.storage_type == 2)
        nfs_mount_command();
    else
        samba_mount_command();
}

// A local device counts as lost when its block device node is gone, a share when statvfs fails or
// reports no blocks. In both cases recording is stopped before the unmount, and disk_mount is
// cleared only if the unmount worked.
void validate_storage_availability() {
    if (!is_mountpoint(disk_dir())) return;
    if (g_sys.storage_type == 1) {
        const std::string dev = g_sys.storage_local_device.get();
        if (dev.empty() || device::block().is_block_device(dev)) return;
        log_info_c(__FILE__, "WARNING: USB/SD device %s has been removed", dev.c_str());
        storage_gone(dev);
        if (storage_umount()) g_sys.disk_mount = 0;
        g_sys.storage_local_device = "";
        return;
    }
    if (g_sys.storage_type != 2 && g_sys.storage_type != 3) return;
    struct statvfs st;
    if (device::block().statvfs(record_target(), st) == 0 && st.f_bsize != 0 && st.f_blocks != 0) return;
    const bool nfs = g_sys.storage_type == 2;
    log_info_c(__FILE__, "WARNING: %s network mount no longer accessible", nfs ? "NFS" : "SAMBA");
    storage_gone(nfs ? g_sys.storage_remote_nfs_addr.get() : g_sys.storage_remote_samba_addr.get());
    if (storage_umount()) g_sys.disk_mount = 0;
}

bool is_mountpoint(const char* path) { return path && device::block().is_mountpoint(appliance_path(path)); }

// ---------------------------------------------------------------- modes

void mount_readonly() {
    std::lock_guard<std::mutex> lock(g_mode_mutex);
    box_system("sync");
    g_read_only = true;
    if (g_holds == 0) remount_locked(true);
}

void mount_readwrite() {
    std::lock_guard<std::mutex> lock(g_mode_mutex);
    g_read_only = false;
    remount_locked(false);
}

// Tells the writer's last mode, not the real state of the mount: during a deletion it can be true
// while the volume is writable.
bool storage_read_only() {
    std::lock_guard<std::mutex> lock(g_mode_mutex);
    return g_read_only;
}

// Each call needs one storage_write_release. With the writer read-only, the first hold remounts
// writable, a second only counts up to 2, the first release goes back to 1 and changes nothing,
// and the last one remounts read-only.
void storage_write_hold() {
    std::lock_guard<std::mutex> lock(g_mode_mutex);
    if (g_holds++ == 0 && g_read_only) remount_locked(false);
}

void storage_write_release() {
    std::lock_guard<std::mutex> lock(g_mode_mutex);
    box_system("sync");
    if (g_holds > 0) g_holds--;
    // If the writer called mount_readwrite in the meantime, g_read_only is false and the volume
    // stays writable for the recording.
    if (g_holds == 0 && g_read_only) remount_locked(true);
}

// Concerns the system's root filesystem, not the record storage, so the mode flags and holds above
// play no part.
void mount_root_readonly() {
    box_system("sync");
    box_system("mount -o remount,ro /");
}

void mount_root_readwrite() { box_system("mount -o remount,rw /"); }
