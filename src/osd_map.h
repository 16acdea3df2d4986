#pragma once
// Overlay mapping at frame time. Minimal form: no overlay regions exist yet;
// the overlay manager replaces this module.

// Static text and logo overlays of all running streams, at a parameter-set frame.
void map_static_osd();
// The dynamic overlays of one stream, at each of its frames.
void map_dynamic_osd(int group, int stream);
