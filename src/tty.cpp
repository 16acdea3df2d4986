#include "tty.h"

void start_tty_4g_led() {}
