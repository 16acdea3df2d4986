#include "discover.h"

#include "log.h"

void start_discover_respond() { log_debug_c(__FILE__, "ws-discovery not built in; nothing started"); }
void restart_discover_respond() { log_debug_c(__FILE__, "ws-discovery not built in; nothing to restart"); }
