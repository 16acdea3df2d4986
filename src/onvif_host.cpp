#include "onvif_host.h"

#include "log.h"

void start_onvif_service() { log_debug_c(__FILE__, "onvif library glue not built in; nothing started"); }
void onvif_discovery_restart(int) { log_debug_c(__FILE__, "onvif library not built in; no discovery to restart"); }
