#include "osd_map.h"

// Minimal form: no regions to map.
void map_static_osd() {}
void map_dynamic_osd(int, int) {}
