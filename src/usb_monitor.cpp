#include "usb_monitor.h"

#include "log.h"

void start_usb_monitor() { log_debug_c(__FILE__, "hot-plug monitor not built in; nothing started"); }
