#include "remserial.h"

void check_remserial() {}
