#include "onvif_host.h"

#include "log.h"

void start_onvif_service() { log_debug_c(__FILE__, "onvif library glue not built in; nothing started"); }
void onvif_stop() { log_debug_c(__FILE__, "onvif library glue not built in; nothing to stop"); }

void restart_onvif_service() {
    onvif_stop();
    start_onvif_service();
}

void onvif_discovery_restart(int) { log_debug_c(__FILE__, "onvif library not built in; no discovery to restart"); }
