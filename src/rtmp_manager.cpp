#include "rtmp_manager.h"

// Minimal form: no viewers, so nothing to deliver to.
void rtmp_flv_send(int, unsigned char*, int, int) {}
