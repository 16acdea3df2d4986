#include "rtmp_manager.h"

#include "log.h"

// Minimal form: no viewers, so nothing to deliver to.
void rtmp_flv_send(int, unsigned char*, int, int) {}

int start_rtmp_manager() {
    log_debug_c(__FILE__, "rtmp play server not built in; no port opened");
    return 0;
}
