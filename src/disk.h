#pragma once
// Record storage: the start-up probe and the recording state.
//
// Minimal form: no storage is probed or mounted and no group records yet.
// The recording subsystem replaces this module.

// Probes and mounts the record storage once, on the calling thread.
void disk_probe();
// True while any group records.
bool is_any_file_recording();
