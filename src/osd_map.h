#pragma once
// Overlay mapping at frame time and the overlay manager's pass control.
// Minimal form: no overlay regions exist yet; only the ready flag is kept.
// The overlay manager replaces this module.

// Static text and logo overlays of all running streams, at a parameter-set frame.
void map_static_osd();
// The dynamic overlays of one stream, at each of its frames.
void map_dynamic_osd(int group, int stream);

// Opens the overlays once the pipeline of a pass is built.
void init_osd();
// Closes them before the pipeline is torn down.
void uninit_osd();
// Marks every overlay stale; callable from any thread.
void change_osd();
// True between init_osd and the next uninit_osd or change_osd.
bool osd_ready();
