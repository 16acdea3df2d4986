#include "sap.h"

void sap_update() {}
