#include "discover_broadcast.h"

#include "log.h"

void start_discover_broadcast() { log_debug_c(__FILE__, "broadcast discovery not built in; nothing started"); }
