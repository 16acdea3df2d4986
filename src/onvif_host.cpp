#include "onvif_host.h"

#include "log.h"

void start_onvif_service() { log_debug_c(__FILE__, "onvif library glue not built in; nothing started"); }
