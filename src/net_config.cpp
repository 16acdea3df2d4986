#include "net_config.h"

#include "log.h"

void net_config() { log_debug_c(__FILE__, "wired LAN configuration not built in; nothing applied"); }
