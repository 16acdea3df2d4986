// Logos come from operator uploads: the converter must refuse or convert any
// bytes, whatever a picture's header claims, and never write half a bitmap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/png2bmp.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = [] {
        av_log_set_level(AV_LOG_QUIET);  // the decoders explain every refusal
        return memfd_create("png2bmp_fuzz", 0);
    }();
    static std::string dir;
    static const std::string out = [] {
        char tmpl[] = "/tmp/png2bmp_fuzz-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/nonexistent";
        atexit([] { rmdir(dir.c_str()); });
        return dir + "/out.bmp";
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    std::string why;
    if (png2bmp_convert("/proc/self/fd/" + std::to_string(fd), out, why)) unlink(out.c_str());
    return 0;
}
