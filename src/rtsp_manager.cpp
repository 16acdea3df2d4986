#include "rtsp_manager.h"

#include "log.h"

int start_rtsp_manager() {
    log_info_c(__FILE__, "rtsp server not built in; no port opened");
    return 0;
}

int rtsp_kick_all() { return 0; }
