// Kernel event messages come from a socket: any datagram either names one
// block device under /dev by a plain kernel name or is refused, never read
// past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "usb_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2 * uevent_buffer_size) return 0;
    std::vector<unsigned char> exact(data, data + size); // so reading past the end is caught
    block_uevent ev;
    if (!parse_block_uevent(exact.data(), exact.size(), ev)) return 0;
    if (size > uevent_buffer_size || memchr(exact.data(), '\0', size) == nullptr) abort();
    if (ev.device.size() <= 5 || ev.device.compare(0, 5, "/dev/") != 0) abort();
    for (size_t i = 5; i < ev.device.size(); i++) {
        char c = ev.device[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) abort();
    }
    return 0;
}
