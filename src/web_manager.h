#pragma once
// HTTP live-stream delivery entries of the web server. Minimal form: no
// viewer can connect yet; the web server replaces this module.
#include "shared_buffer.h"

// Each delivers one unit to the channel's viewers; the bytes are borrowed.
void http_ts_send(int channel, unsigned char* data, unsigned long len);
void http_flv_send(int channel, unsigned char* data, unsigned long len, int kind);
void http_fmp4_send(int channel, unsigned char* data, unsigned long len, int kind);
void http_hls_send(int channel, axis::shared_buffer& segment);
void http_jpg_send(int channel, unsigned char* data, unsigned long len);
