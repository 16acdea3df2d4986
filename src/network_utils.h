#pragma once
// Virtual ONVIF addresses: one IPv4 address and MAC per input group, derived
// from the first LAN port's settings.

// Rebuilds g_sys.virtual_addr[0..3] from lan[0]'s ip and mac.
void generate_onvif_address_pool();
