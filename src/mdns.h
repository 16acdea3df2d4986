#pragma once
// Names of the mDNS responder.
#include <string>

// A text reduced to a host label: ASCII letters, digits and single inner
// dashes, at most 63 characters; empty when nothing is left.
std::string fix_domain_name(const std::string& text);
// fix_domain_name of the `hostname` setting, "encoder" when nothing is left.
std::string mdns_label(const std::string& hostname);
// mdns_label of the current host name + ".local".
std::string mdns_name();

// Prepares the responder and starts it when mDNS is enabled (stops it
// otherwise). Minimal form: no responder runs yet.
void start_mdns();
// After a change of the host name or of mdns_enable: the system host name
// from the setting (through the host-name seam; an empty label is never set),
// then the responder reloaded or stopped. Minimal form: no responder runs
// yet, so only the system host name is set.
void reload_mdns();
