#include "disk_writer.h"

// Minimal form: nothing is recording, so nothing is queued.
void push_ts_to_file(int, unsigned char*, int) {}
void push_fmp4_to_file(int, unsigned char*, int, int) {}

int web_snapshot(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return -1;
    return -3;
}
