#include "sadp_server.h"

#include "log.h"

void start_sadp_server() { log_debug_c(__FILE__, "sadp server not built in; nothing started"); }
