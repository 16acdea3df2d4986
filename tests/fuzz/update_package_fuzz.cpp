// Outside update packages through the trailer split and the signature check
// against a fixed P-256 key: no read outside the package, the parts add up,
// and nothing made up verifies.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "update_package.h"

namespace {

const char* const k_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEJm50OPi63c1K6uhpfI+CO4x4RVnx\n"
    "6XotdoiaZlHm+UwrNYLRlmqmjOMNBVC5CZN7/J6v3EhBc+YJe+ijAiw6Kw==\n"
    "-----END PUBLIC KEY-----\n";

// The key as a file for the run, removed at its end.
struct key_file {
    key_file() {
        char name[] = "/tmp/update_package_fuzz_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) abort();
        if (write(fd, k_key, strlen(k_key)) != (ssize_t)strlen(k_key)) abort();
        close(fd);
        path = name;
    }
    ~key_file() { unlink(path.c_str()); }
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const key_file key;
    if (size > 100000) return 0;
    std::unique_ptr<uint8_t[]> pkg(new uint8_t[size ? size : 1]);
    if (size) memcpy(pkg.get(), data, size);
    package_layout l;
    if (package_split(pkg.get(), size, l)) {
        if (l.signature_length == 0 || l.signature_length > k_package_max_signature) abort();
        if (l.archive_length + l.signature_length + k_package_trailer != size) abort();
        if (l.signature_offset != l.archive_length) abort();
    }
    uint64_t archive_length = 0;
    std::string why;
    // The key's private half is nowhere: no input may verify.
    if (package_verify(pkg.get(), size, key.path, archive_length, why) == 0) abort();
    return 0;
}
