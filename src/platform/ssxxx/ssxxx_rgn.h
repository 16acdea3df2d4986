#pragma once
// Thin layer over the platform's region calls for the on-screen overlays.
// Overlay k of stream s of group g is region (3 - g) * 16 + s * 4 + k,
// attached to the scaler output that feeds the stream's encoder.

// Region handle of overlay (group, stream, osd).
int osd_region_handle(int group, int stream, int osd);
// Scaler (device, channel) the overlay's region is attached to: device
// (3 - g) * 4 + s, channel 0 on composite-video boards and for a group whose
// capture runs interlaced; otherwise device (3 - g) * 4, channel s.
void osd_region_channel(int group, int stream, int& device, int& channel);

// Creates and attaches the region of overlay (group, stream, osd): a bitmap
// overlay of width x height (clipped to the stream's encoded size, rounded
// down to even) at (x, y), or a mosaic when the overlay's type is 20 (then
// `alpha` is ignored and the overlay's blk_size is used). 0 or -1 (logged).
int RgnCreate(int group, int stream, int osd, unsigned width, unsigned height, unsigned alpha, unsigned layer, int x,
              int y);
// Detaches and destroys the region. 0 or -1.
int RgnDestroy(int group, int stream, int osd);
// Hands a bitmap (B, G, R, A, rows top first) to the region; the platform
// copies it. 0 when set or when the region does not exist, -1 when refused.
int RgnSetBitMap(int group, int stream, int osd, unsigned width, unsigned height, void* pixels);
