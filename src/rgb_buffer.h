#pragma once
// Overlay buffers: one slot per overlay (64: group * 16 + stream * 4 +
// overlay) holding the overlay's current 32-bit bitmap (bytes blue, green,
// red, alpha; rows top first; meta[5] width, meta[6] height, both even) and
// the state its redraws need. Opening a slot builds the bitmap from the
// overlay's settings and creates its region; the refresh functions of the
// dynamic kinds produce the bitmaps the overlay manager sends on.
#include <cstdint>

#include "config.h"
#include "shared_buffer.h"

// The region layer the overlays use (RgnCreate, RgnDestroy, RgnSetBitMap by
// default); tests replace the entries.
struct osd_region_calls {
    int (*create)(int group, int stream, int osd, unsigned width, unsigned height, unsigned alpha, unsigned layer,
                  int x, int y);
    int (*destroy)(int group, int stream, int osd);
    int (*set_bitmap)(int group, int stream, int osd, unsigned width, unsigned height, void* pixels);
};
osd_region_calls& osd_regions();
osd_region_calls osd_default_region_calls();

// Wall-clock second the redraws follow (time()); tests replace it, null
// restores time().
void osd_set_clock(int64_t (*now)());
int64_t osd_now();

struct osd_buffer {
    int32_t group = -1, stream = -1, osd = -1;
    bool created = false;
    axis::shared_buffer bitmap;
    int64_t clock_second = 0;
    int32_t scroll_pos = 0;
    int32_t audio_state = -1;
    int64_t clip_hold_until = 0;
    bool icon_shown = false;
    float meter_peak[2] = {0, 0};
    float meter_hold[2] = {0, 0};
    int64_t meter_second = 0;
    bool meter_first = true;
    // The overlay's settings as they were when the slot was opened: texts are
    // copied under their own locks, so a redraw never sees a half-written one.
    osd_par entry;

    // Slot 0..63, null outside; created on first use, closed at exit.
    static osd_buffer* get(int slot);

    void open(int group, int stream, int osd);
    // Removes the region and resets the redraw state; `forget` also clears
    // the overlay numbers (tear-down, exit).
    void close(bool forget);
    bool volume_meter_data(axis::shared_buffer& out);
    bool empty() const { return bitmap.meta[5] <= 0 || bitmap.meta[6] <= 0 || bitmap.length() == 0; }
};

void init_osd_buffer();
void uninit_osd_buffer();

// Pixels, width and height of a slot's bitmap (null / 0 outside 0..63).
unsigned char* get_osd_buffer(int slot);
int get_osd_buffer_width(int slot);
int get_osd_buffer_height(int slot);

// Refreshes of the dynamic kinds: true when `out` holds a new bitmap for the
// region. False outside 0..63 and for a slot that holds no bitmap.
// Scrolling text: the next window, moved by `step` pixels (1 when 0).
bool get_osd_buffer_fly(int slot, axis::shared_buffer& out, int step);
// Clock: redrawn at the first call of each wall-clock second.
bool get_osd_buffer_ntp(int slot, axis::shared_buffer& out);
// Audio status icon: sent when the state or the icon's availability changes.
bool get_osd_buffer_audio_status(int slot, axis::shared_buffer& out);
// Volume meter: levels collected every call, drawn once a second.
bool get_osd_buffer_volume_meter(int slot, axis::shared_buffer& out);

// Audio status of group g: 0 nothing, 1 no audio on the input, 2 muted or
// silent, 3 clipping (held until clip_hold_until, set to now + 3).
int audio_status_state(int group, int64_t now, int64_t& clip_hold_until);
// Level 0..1 of a peak magnitude 0..32768: -60 dB .. 0 dB linear.
float osd_meter_level(uint32_t peak);

// Alpha pass over a bitmap: a pixel with alpha 0 becomes 0, every byte of
// any other is scaled by alpha / 255.
void osd_apply_alpha(axis::shared_buffer& bitmap, int alpha);

// The audio status icons, read once per process from the runtime
// directory ("audio_on_input", "audio_mute", "audio_clipping" + ".bmp"; a
// ".png" alone is converted first by the png2bmp program, which ships in
// the program's own directory).
struct audio_status_osd {
    // Copies the icon of state 1..3 into `icon`; whether it is usable.
    static bool cached_icon(int state, axis::shared_buffer& icon);
    // Forgets every icon and attempt (tests).
    static void forget_icons();
};
