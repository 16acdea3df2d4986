#include "disk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "current_dir.h"
#include "diskfiles.h"
#include "log.h"
#include "redact.h"
#include "shell.h"

void disk_probe() { log_debug_c(__FILE__, "record storage not built in; nothing probed"); }

bool is_any_file_recording() { return false; }

disk_manager& disk_manager::get() {
    static disk_manager manager;
    return manager;
}

void disk_manager::post_event(int inserted, const std::string& device) {
    std::lock_guard<std::recursive_mutex> lock(event_mutex_);
    events_.push_back(disk_hotplug_event{inserted, device});
}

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

void disk_event(unsigned inserted, const std::string& device) {
    disk_manager::get().post_event(inserted != 0 ? 1 : 0, device);
}

bool is_any_file_record_requested() {
    for (auto& r : g_sys.record)
        if (r.load() != 0) return true;
    return false;
}

void schedule_record_group(unsigned group, unsigned on) {
    log_debug_c(__FILE__, "schedule record group %u %u: no recording writer", group, on);
}

void mount_root_readonly() {
    box_system("sync");
    box_system("mount -o remount,ro /");
}

void mount_root_readwrite() { box_system("mount -o remount,rw /"); }

void web_record(unsigned on) { log_debug_c(__FILE__, "record %u: no recorder built in", on); }

void web_record_group(unsigned group, unsigned on) {
    log_debug_c(__FILE__, "record group %u %u: no recorder built in", group, on);
}

void web_mount(unsigned mount) { log_debug_c(__FILE__, "mount %u: record storage not built in", mount); }

// No record storage is mounted yet, so the files are deleted in the record
// directory as it stands, without a remount.
void web_rm_record_file() {
    DIR* dir = opendir(disk_dir().c_str());
    if (dir) {
        while (struct dirent* e = readdir(dir)) {
            if (!is_record_file(e->d_name)) continue;
            const std::string path = disk_dir() + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
        }
        closedir(dir);
    }
    box_system("sync");
}

void web_rm_record_file(const std::string& name) {
    if (!is_safe_record_filename(name)) {
        log_error_c(__FILE__, "Invalid filename: %s", printable(name, 256).c_str());
        return;
    }
    unlink((disk_dir() + name).c_str());
    box_system("sync");
}
