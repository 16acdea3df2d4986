#pragma once
// RTMP play server delivery entry. Minimal form: no viewer can connect yet;
// the RTMP play server replaces this module.

// One FLV unit (kind as the FLV splitter gives it); the bytes are borrowed.
void rtmp_flv_send(int channel, unsigned char* data, int len, int kind);

// Starts the RTMP play server when enabled; always 0. Minimal form: no port
// is opened yet.
int start_rtmp_manager();
