#pragma once
// Tells whether a proposed TCP/UDP port setting would collide with a port
// the device already uses (fixed system services or another configured port).
#include <string>

// `key` names the setting ("http_port1", "http_port2", "https_port1",
// "https_port2", "rtsp_port1", "rtsp_port2", "rtmp_port", "sadp_port",
// "onvif_port" or "gb28181_local_port" of `group`). 0 when no two ports of the
// resulting list are equal, else -1 after logging
// "port_conflicts_check failed, %s=%u".
int port_conflicts_check(const std::string& key, unsigned int port, int group);
// The same answer without the log line, for a scan that tries many ports.
int port_conflicts_check_quiet(const std::string& key, unsigned int port, int group);
