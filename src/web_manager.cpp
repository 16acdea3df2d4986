#include "web_manager.h"

// Minimal form: no viewers, so nothing to deliver to.
void http_ts_send(int, unsigned char*, unsigned long) {}
void http_flv_send(int, unsigned char*, unsigned long, int) {}
void http_fmp4_send(int, unsigned char*, unsigned long, int) {}
void http_hls_send(int, axis::shared_buffer&) {}
void http_jpg_send(int, unsigned char*, unsigned long) {}
