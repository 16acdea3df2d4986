#include "ssxxx_comm_audio.h"

#include "log.h"

int StartAi(int group, int, int, int, sys_par&) {
    log_debug_c(__FILE__, "group=%d StartAi", group);
    return 0;
}

int StopAi(int group, sys_par&) {
    log_debug_c(__FILE__, "group=%d StopAi", group);
    return 0;
}

int StartAenc(int, sys_par&) { return 0; }
int StopAenc(int, sys_par&) { return 0; }
