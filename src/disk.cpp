#include "disk.h"

#include "log.h"

void disk_probe() { log_debug_c(__FILE__, "record storage not built in; nothing probed"); }

bool is_any_file_recording() { return false; }
