#include "disk_formatter.h"

#include <cctype>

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

} // namespace

bool is_formattable_disk(const std::string& device) {
    if (!plain_device_path(device)) return false;
    // No enumerator lists removable record-storage candidates yet, so no
    // device qualifies.
    return false;
}

bool disk_format(const std::string& device) {
    if (!is_formattable_disk(device)) {
        log_error_c(__FILE__, "format %s refused: not a removable record-storage candidate",
                    loggable_text(device).c_str());
        return false;
    }
    log_error_c(__FILE__, "format %s: disk formatter not built in", device.c_str());
    return false;
}
