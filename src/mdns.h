#pragma once
// The host name the device announces and sets: the `hostname` setting reduced
// to a DNS label, applied to the system and served by the mDNS responder
// (mdns_responder.h).
#include <string>

// A text reduced to a host label: ASCII letters, digits and single inner
// dashes, at most 63 characters; empty when nothing is left.
std::string fix_domain_name(const std::string& text);
// fix_domain_name of the `hostname` setting, "encoder" when nothing is left.
std::string mdns_label(const std::string& hostname);
// mdns_label of the current host name + ".local".
std::string mdns_name();

// Sets the system host name to the label (through the host-name seam),
// logging "hostname <label>"; a setting with nothing left of it leaves the
// system host name unchanged (mDNS still announces "encoder").
void apply_mdns_hostname();
// Start-up: the host name, then the responder started when mdns_enable is
// set (stopped otherwise).
void start_mdns();
// After the settings pages saved: the host name, then the responder restarted
// (or stopped when mdns_enable is 0).
void reload_mdns();
void stop_mdns();
