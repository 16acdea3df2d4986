#include "ntp.h"

#include "log.h"

void start_ntp() { log_debug_c(__FILE__, "time synchronisation not built in; nothing started"); }
