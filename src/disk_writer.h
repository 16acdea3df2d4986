#pragma once
// The recorder's queue entries. Minimal form: no recording runs yet; the
// recording writer replaces this module.

// A null data is passed on as it comes (it marks a stream break).
void push_ts_to_file(int channel, unsigned char* data, int len);
void push_fmp4_to_file(int channel, unsigned char* data, int len, int kind);

// Queues a JPEG snapshot of an MJPEG stream for the recorder: 0 queued, -1 a
// group or stream outside 0..3, -2 not an encoding MJPEG stream, -3 storage
// not ready, -4 no fresh picture, -5 queue busy. Minimal form: no storage is
// ever ready, so every valid request answers -3.
int web_snapshot(int group, int stream);
