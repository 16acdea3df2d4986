#include "remserial.h"

#include "shell.h"

void check_remserial() {}

void stop_remserial() { box_system("killall remserial"); }
