#pragma once
// The SDP cache of the RTSP server.
//
// Minimal form: no session description is cached yet, so there is nothing
// to clear. The SDP builder replaces this module.

// Empties the cached media lines of all 16 channels.
void sdp_manager_clear();
