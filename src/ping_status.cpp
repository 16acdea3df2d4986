#include "ping_status.h"

void start_ping() {}

int get_ping_status() { return -1; }
