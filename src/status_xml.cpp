#include "status_xml.h"

void status2xml(std::stringstream&) {}
