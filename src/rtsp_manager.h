#pragma once
// The RTSP server's start and connection control.
//
// Minimal form: the RTSP server is not built in yet, so start_rtsp_manager
// opens no port (and so never reaches the reboot of a server that cannot
// listen) and there are no connections to close. The RTSP server replaces
// this module.

// Always 0; a server that cannot start reboots the device.
int start_rtsp_manager();
// Closes every RTSP client connection.
int rtsp_kick_all();
