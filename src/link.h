#pragma once
// Ethernet link state of an interface.
#include <string>

// 1 when the link is up, 0 when down or when the interface cannot say
// (an error is logged unless the driver has no link report).
int link(const std::string& ifname);
