// Logo and icon files come from operator uploads: the header check and the
// row readers must hold for any bytes, whatever the header claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bmp_read.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = [] {
        set_log_level(-1);  // every refusal logs; keep the run quiet
        return memfd_create("bmp_fuzz", 0);
    }();
    long w = 0, h = 0, bits = 0;
    if (!check_bmp(data, size, w, h, bits) || fd < 0) return 0;
    if (w * h > (1 << 20)) return 0;  // the readers' cost is the size, not the bytes
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<unsigned char> out(size_t(w) * h * 4);
    if (bits == 24)
        bmp24_read_by32(out.data(), int(w), int(h), path.c_str());
    else
        bmp32_read(out.data(), int(w), int(h), path.c_str());
    return 0;
}
