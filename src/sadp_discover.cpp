#include "sadp_discover.h"

#include "log.h"

void start_sadp_discover() { log_debug_c(__FILE__, "sadp discovery not built in; nothing started"); }
