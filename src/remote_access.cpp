#include "remote_access.h"

#include "log.h"

void telnetd_service() { log_debug_c(__FILE__, "telnet service not built in; nothing applied"); }
void sshd_service() { log_debug_c(__FILE__, "ssh service not built in; nothing applied"); }
