#pragma once
// Bounds-checked clear and copy with the platform code's calling convention
// (destination size first; 0 on success). No bounds-checking library is
// packaged on this system, so these are our own.
#include <cerrno>
#include <cstddef>
#include <cstring>

// Clears min(count, dest_max) bytes; EINVAL for a null destination, ERANGE
// (after clearing dest_max bytes) when count exceeds dest_max.
inline int memset_s(void* dest, size_t dest_max, int c, size_t count) {
    if (dest == nullptr) return EINVAL;
    if (count > dest_max) {
        memset(dest, c, dest_max);
        return ERANGE;
    }
    memset(dest, c, count);
    return 0;
}

// Copies count bytes; nothing is copied (and the destination is cleared) when
// they would not fit or either pointer is null.
inline int memcpy_s(void* dest, size_t dest_max, const void* src, size_t count) {
    if (dest == nullptr) return EINVAL;
    if (src == nullptr || count > dest_max) {
        memset(dest, 0, dest_max);
        return src == nullptr ? EINVAL : ERANGE;
    }
    memmove(dest, src, count);
    return 0;
}
