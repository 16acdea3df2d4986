// The first sectors of a plugged-in disk are outside input: the enumerator's
// signature tests and the board driver's partition-table reader take any
// bytes, never read past them, and only ever find partitions inside the disk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "board/block_devices.h"
#include "disk_enumerator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<unsigned char> exact(data, data + size);
    int32_t table = partition_table_type_of(exact.data(), exact.size());
    if (table < partition_table_unknown || table > partition_table_gpt) abort();
    std::string fs = filesystem_signature_of(exact.data(), exact.size());
    if (!fs.empty() && fs != "exfat" && fs != "ntfs" && fs != "fat16" && fs != "fat32" && fs != "ext4") abort();

    auto read = [&exact](uint64_t offset, void* buf, size_t len) -> ssize_t {
        if (offset >= exact.size()) return 0;
        size_t n = std::min<uint64_t>(len, exact.size() - offset);
        memcpy(buf, exact.data() + offset, n);
        return (ssize_t)n;
    };
    for (uint32_t sector : {512u, 4096u}) {
        std::set<int> numbers;
        for (const board::partition_span& p : board::find_partitions(read, exact.size(), sector)) {
            if (p.number < 1 || p.number > 255 || !numbers.insert(p.number).second) abort();
            if (p.length == 0 || p.start >= exact.size() || p.length > exact.size() - p.start) abort();
        }
    }
    return 0;
}
