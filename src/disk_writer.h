#pragma once
// The recorder's queue entries. Minimal form: no recording runs yet; the
// recording writer replaces this module.

// A null data is passed on as it comes (it marks a stream break).
void push_ts_to_file(int channel, unsigned char* data, int len);
void push_fmp4_to_file(int channel, unsigned char* data, int len, int kind);
