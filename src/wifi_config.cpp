#include "wifi_config.h"

#include "log.h"

void start_wifi_manager() { log_debug_c(__FILE__, "wi-fi manager not built in; nothing started"); }

void clear_wifi_tick() {}
