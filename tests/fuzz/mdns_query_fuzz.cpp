// Outside datagrams through the mDNS query reader: no crash, names read
// never outgrow what 16 nested pointers over the datagram allow, and only a
// query (response bit clear) is ever answered.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log.h"
#include "mdns_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const mdns_name_set names = [] {
        set_log_level(-1);
        return mdns_names("Studio-4");
    }();
    if (size > 1500) return 0;
    uint16_t id = 0;
    if (mdns_query_matches(data, size, names, size % 2 == 0, id)) {
        if (size < 12 || (data[2] & 0x80) != 0) abort();
        if (id != (uint16_t(data[0] << 8 | data[1]))) abort();
    }
    for (size_t offset = 0; offset < size && offset < 64; ++offset) {
        std::string name;
        size_t used = 0;
        if (!mdns_read_name(data, size, offset, 0, name, used)) continue;
        if (used == 0 || offset + used > size || name.size() > 17 * size) abort();
    }
    return 0;
}
