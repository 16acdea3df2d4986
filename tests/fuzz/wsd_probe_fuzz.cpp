// Outside datagrams through the WS-Discovery classification and the reply
// built for them: no crash; a datagram is answered only with a MessageID we
// may echo, taken from the datagram itself, and the reply stays well formed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discover.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        set_log_level(-1);
        return true;
    }();
    (void)once;
    if (size > 8192) return 0;
    const std::string datagram(reinterpret_cast<const char*>(data), size);
    std::string id;
    if (!wsd_classify_probe(datagram, id)) {
        if (!id.empty()) abort();
        return 0;
    }
    if (!wsd_valid_message_id(id) || datagram.find(id) == std::string::npos) abort();
    const std::string reply = wsd_probe_match("uuid:1", id, uuid("00:08:08:0a:1b:66"), "city/Morvale",
                                              wsd_device_service_url("192.168.1.168", 80));
    if (reply.find("<wsa:RelatesTo>" + id + "</wsa:RelatesTo>") == std::string::npos) abort();
    if (reply.compare(reply.size() - 20, 20, "</SOAP-ENV:Envelope>") != 0) abort();
    return 0;
}
