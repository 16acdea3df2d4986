#include "box.h"

#include <signal.h>
#include <unistd.h>

#include "log.h"

int box_main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    log_info_c(__FILE__, "box start");
    for (;;) pause();
    return 0;
}
