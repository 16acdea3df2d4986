#pragma once
// Names of the mDNS responder.
#include <string>

// The `hostname` setting reduced to a DNS label: ASCII letters, digits and
// single inner dashes, at most 63 characters, "encoder" when nothing is left.
std::string mdns_label(const std::string& hostname);
// mdns_label of the current host name + ".local".
std::string mdns_name();

// Prepares the responder and starts it when mDNS is enabled (stops it
// otherwise). Minimal form: no responder runs yet.
void start_mdns();
