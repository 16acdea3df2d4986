#include "disk_writer.h"

// Minimal form: nothing is recording, so nothing is queued.
void push_ts_to_file(int, unsigned char*, int) {}
void push_fmp4_to_file(int, unsigned char*, int, int) {}
