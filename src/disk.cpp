#include "disk.h"

#include "config.h"
#include "log.h"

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
