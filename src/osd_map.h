#pragma once
// The overlay manager: decides when the overlay bitmaps are rebuilt and when
// they go to their regions. Static overlays (text, logo) are sent once after
// each change, at the next parameter-set frame of any H.264/H.265 stream;
// dynamic ones (scrolling text, clock, audio status, volume meter) at every
// frame of their own stream, whenever their slot has a new bitmap.
#include <atomic>
#include <cstdint>

struct osd_manager {
    // 1 when every slot has been opened since the last change or teardown.
    std::atomic<int32_t> ready{0};
    // 1 when the static overlays were sent since the slots were last opened.
    std::atomic<int32_t> static_mapped{0};
    static osd_manager& get();
};

// Static text and logo overlays of all running streams, at a parameter-set
// frame; reopens every slot first when the overlays are stale.
void map_static_osd();
// The dynamic overlays of one stream, at each of its frames.
void map_dynamic_osd(int group, int stream);

// Opens every slot once the pipeline of a pass is built.
void init_osd();
// Closes every slot (removing the regions) before the pipeline is torn down.
void uninit_osd();
// Marks every overlay stale; callable from any thread.
void change_osd();
// True between an open of all slots and the next uninit_osd or change_osd.
bool osd_ready();
