#include "frp.h"

void check_frp() {}
