#include "disk_formatter.h"

#include <cctype>

#include "disk_enumerator.h"
#include "log.h"
#include "redact.h"

namespace {

bool plain_device_path(const std::string& device) {
    const std::string prefix = "/dev/";
    if (device.size() <= prefix.size() || device.size() > 64 || device.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < device.size(); ++i) {
        const unsigned char c = device[i];
        if (!isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// Whether a file system mounted at `mount_point` holds the appliance path
// `path` (both as the mount table names them).
bool holds(const std::string& mount_point, const std::string& path) {
    if (mount_point.empty()) return false;
    if (mount_point == "/") return true;
    return path.compare(0, mount_point.size() + 1, mount_point + "/") == 0;
}

} // namespace

bool is_formattable_disk(const std::string& device) {
    if (!plain_device_path(device)) return false;
    disk_enumerator& disks = g_storage_enumerator();
    disks.refresh();
    disk_info target;
    bool listed = false;
    for (const disk_info& d : disks.list_all_devices(false)) // internal storage left out
        if (d.device == device) {
            target = d;
            listed = true;
            break;
        }
    if (!listed) return false;
    const std::string disk = target.partition ? target.parent_device : target.device;
    disk_info whole;
    if (disk.empty() || !disks.get_device_info(disk, whole) || !whole.removable) return false;
    for (const disk_info& d : disks.list_all_devices(true)) {
        if (d.device != disk && d.parent_device != disk) continue;
        if (holds(d.mount_point, "/") || holds(d.mount_point, "/box/")) return false;
    }
    return true;
}

bool disk_format(const std::string& device) {
    if (!is_formattable_disk(device)) {
        log_error_c(__FILE__, "format %s refused: not a removable record-storage candidate",
                    printable(device, 256).c_str());
        return false;
    }
    log_error_c(__FILE__, "format %s: disk formatter not built in", device.c_str());
    return false;
}
