// Outside datagrams through the broadcast discovery handler: no crash; only
// exact 184-byte datagrams do anything, a reply is 184 bytes, and an address
// change is accepted only when switched on, for this device, with values that
// could be its address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discover_broadcast.h"
#include "log.h"
#include "route_manager.h"
#include "validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        set_log_level(-1);
        return true;
    }();
    (void)once;
    if (size > 4096) return 0;
    broadcast_identity self;
    self.device_id = 0;
    self.model = 1440;
    self.ip = "192.168.1.168";
    self.netmask = "255.255.255.0";
    self.gateway = "192.168.1.1";
    self.mac = "00:08:08:0a:1b:66";
    self.hostname = std::string(200, 'h');
    self.set_ip_enable = size % 2 == 0;
    broadcast_outcome o = broadcast_handle(data, size, self);
    if (o.what != broadcast_outcome::ignore && size != broadcast_packet_size) abort();
    switch (o.what) {
    case broadcast_outcome::reply:
        if (o.packet.size() != broadcast_packet_size || o.packet[183] != 0 || o.packet[0] != 101) abort();
        break;
    case broadcast_outcome::set_address: {
        if (!self.set_ip_enable || !is_valid_ipv4(o.ip) || !is_valid_netmask(o.netmask)) abort();
        const uint32_t m = ip2unsigned(o.netmask), g = ip2unsigned(o.gateway);
        if (g != 0 && (g & m) != (ip2unsigned(o.ip) & m)) abort();
        if (memcmp(data + 44, "\x00\x08\x08\x0a\x1b\x66", 6) != 0) abort();
        break;
    }
    case broadcast_outcome::refused:
        if (o.reason.empty()) abort();
        break;
    case broadcast_outcome::ignore:
        break;
    }
    return 0;
}
