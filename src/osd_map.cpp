#include "osd_map.h"

#include <atomic>

namespace {
std::atomic<int> g_osd_ready{0};
}

// Minimal form: no regions to map.
void map_static_osd() {}
void map_dynamic_osd(int, int) {}

void init_osd() { g_osd_ready.store(1); }
void uninit_osd() { g_osd_ready.store(0); }
void change_osd() { g_osd_ready.store(0); }
bool osd_ready() { return g_osd_ready.load() == 1; }
