// Outside upload bodies through the part extraction and the target rules: no
// read outside the body, the file lies inside it and ends right before the
// closing delimiter, names stay bounded and targets stay in their
// directories.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "current_dir.h"
#include "http_service.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        set_log_level(-1);
        return true;
    }();
    (void)once;
    if (size > 200000) return 0;
    // An exact copy, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> body(new uint8_t[size ? size : 1]);
    if (size) memcpy(body.get(), data, size);
    const std::string boundary = "b0undary";
    multipart_file f;
    const int code = multipart_find_file(body.get(), size, boundary, f);
    if (code > 0 || code < -4) abort();
    if (code == -1 || code == -2) return 0;
    if (f.file_name.size() > k_max_upload_name) abort();
    if (f.short_name.find_first_of("/\\") != std::string::npos) abort();
    if (code != 0) return 0;
    if (f.offset > size || f.length > size - f.offset) abort();
    const std::string delimiter = "\r\n--" + boundary;
    if (size - f.offset - f.length < delimiter.size() ||
        memcmp(body.get() + f.offset + f.length, delimiter.data(), delimiter.size()) != 0)
        abort();
    std::string target;
    if (upload_target(f.short_name, f.length, target) == 0) {
        const bool in_config = target.compare(0, config_dir().size(), config_dir()) == 0;
        const bool in_tmp = target.compare(0, tmp_dir().size(), tmp_dir()) == 0;
        if (!in_config && !in_tmp) abort();
        if (target.find('/', in_config ? config_dir().size() : tmp_dir().size()) != std::string::npos) abort();
    }
    return 0;
}
