#include "g4_manager.h"

#include "log.h"

void start_cdc() { log_debug_c(__FILE__, "cellular manager not built in; nothing started"); }

bool g4_connected() { return false; }
