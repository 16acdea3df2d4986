/*
 * Keeps 64 overlay slots, each a 32-bit bitmap plus the platform region that goes with it. open()
 * takes the overlay's settings, draws or clears the bitmap and creates the region; close() undoes
 * both and resets the refresh state. Between the two, scrolling text, clock, audio status and
 * volume meter are refreshed by polling: their functions return false when there is nothing new to
 * show, else they fill the caller's buffer. The slots must have been opened first, as a group of
 * -1 makes a refresh return false. Audio icons are cached once for all slots.
 */
#include "rgb_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <string>

#include "audio_stats.h"
#include "bmp_read.h"
#include "current_dir.h"
#include "log.h"
#include "osd_clock.h"
#include "osd_text.h"
#include "shell.h"
#include "ssxxx_comm_sys.h"
#include "ssxxx_rgn.h"

namespace {

constexpr int osd_slots = 64;

// Stands in for the system time, in whole seconds; null means time() is read.
int64_t (*g_clock)() = nullptr;

// Rounds up to an even number: 97 gives 98, 96 stays 96.
int even_up(int v) { return (v + 1) / 2 * 2; }

// Sizes travel with the pixels: meta[5] is the width and meta[6] the height.
int width_of(const axis::shared_buffer& b) { return b.meta[5]; }
int height_of(const axis::shared_buffer& b) { return b.meta[6]; }

// Sizes a bitmap to w x h (rounded up to even); the data is resized and
// cleared only when the size changes. When the memory cannot be had the
// bitmap keeps its old size with its old data: readers take the size from
// the metadata and must never read past the block.
void size_bitmap(axis::shared_buffer& bm, int w, int h) {
    w = even_up(std::max(w, 0));
    h = even_up(std::max(h, 0));
    if (w == width_of(bm) && h == height_of(bm) && bm.length() == uint64_t(w) * h * 4) return;
    if (!bm.resize(uint64_t(w) * h * 4)) return;
    if (bm.length()) memset(bm.data(), 0, bm.length());
    bm.meta[5] = w;
    bm.meta[6] = h;
}

void clear_bitmap(axis::shared_buffer& bm) {
    if (bm.length()) memset(bm.data(), 0, bm.length());
}

// Copies the w x h raster (rows of w pixels) into the start of the slot's
// rows; writes stay within the data block whatever its length.
void copy_rows(axis::shared_buffer& bm, const uint8_t* raster, int w, int h) {
    int bw = width_of(bm), bh = height_of(bm);
    int n = std::min(w, bw);
    for (int i = 0; i < std::min(h, bh); ++i) {
        uint64_t at = uint64_t(i) * bw * 4;
        if (at + uint64_t(n) * 4 > bm.length()) break;
        // Source rows lie w pixels apart and slot rows bw, so a 97-pixel raster in a 98-pixel slot
        // leaves the last column as it was.
        memcpy(bm.data() + at, raster + size_t(i) * w * 4, size_t(n) * 4);
    }
}

// The slot takes the raster's size (even) and its pixels, then the alpha pass.
void raster_copy(axis::shared_buffer& bm, const axis::shared_buffer& raster, int alpha) {
    int w = width_of(raster), h = height_of(raster);
    size_bitmap(bm, w, h);
    if (w > 0 && h > 0 && raster.length() >= uint64_t(w) * h * 4) copy_rows(bm, raster.data(), w, h);
    // The pass scales the pixels in place, so it belongs after a fresh copy: a second pass over
    // the same pixels would fade them again.
    osd_apply_alpha(bm, alpha);
}

void render_text(const osd_par& e, const std::string& text, axis::shared_buffer& raster) {
    // With the size zeroed first, a raster the renderer gives no size counts as empty.
    raster.meta[5] = raster.meta[6] = 0;
    txt_to_argb32(e.font_size, text.c_str(), raster, e.color, e.bcolor, 0, "utf-8");
}

// Hands the slot's bitmap out: shared data, metadata, strings, 64-bit fields.
void hand_out(const axis::shared_buffer& bm, axis::shared_buffer& out) { out = bm; }

// Closed at exit, which removes the regions still there. The slots are first
// used once the platform runs, so the platform's state outlives them.
struct slot_array {
    osd_buffer rb[osd_slots];
    ~slot_array() {
        for (auto& b : rb) b.close(true);
    }
};

// Indexed by the result of audio_status_state(); state 0 shows no icon.
const char* const icon_stems[4] = {"", "audio_on_input", "audio_mute", "audio_clipping"};

// Arrays are indexed by audio state and guarded by the mutex. attempted means the outcome is
// settled, good or bad; loaded means there are pixels to show; png_convert_tried limits the
// conversion to one run. forget_icons() resets them all.
struct icon_cache {
    std::mutex mutex;
    axis::shared_buffer icons[4];
    bool attempted[4] = {};
    bool loaded[4] = {};
    bool png_convert_tried[4] = {};
};

icon_cache& icons() {
    static icon_cache c;
    return c;
}

bool readable(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

// Draws the audio status: the icon (rounded up to even) or a transparent bitmap.
bool draw_icon(osd_buffer& b, const axis::shared_buffer& icon, axis::shared_buffer& out) {
    int w = width_of(icon), h = height_of(icon);
    if (w < 1 || h < 1 || icon.length() == 0) {
        clear_bitmap(b.bitmap);
    } else {
        size_bitmap(b.bitmap, w, h);
        // size_bitmap() clears only on a change of size, so an earlier icon of the same size has
        // to be wiped here.
        clear_bitmap(b.bitmap);
        if (icon.length() >= uint64_t(w) * h * 4) copy_rows(b.bitmap, icon.data(), w, h);
        osd_apply_alpha(b.bitmap, b.entry.alpha);
    }
    hand_out(b.bitmap, out);
    return true;
}

} // namespace

osd_region_calls osd_default_region_calls() { return osd_region_calls{RgnCreate, RgnDestroy, RgnSetBitMap}; }

// Handed out by reference, so the platform calls can be exchanged; open() and close() use
// whichever are set at that moment.
osd_region_calls& osd_regions() {
    static osd_region_calls calls = osd_default_region_calls();
    return calls;
}

void osd_set_clock(int64_t (*now)()) { g_clock = now; }

int64_t osd_now() { return g_clock ? g_clock() : int64_t(time(nullptr)); }

// Scales all four bytes of each pixel by alpha/255, rounding down: at alpha 128 the bytes 200,
// 100, 50, 255 become 100, 50, 25, 128. alpha has to lie within 0 to 255 for the results to fit a
// byte.
void osd_apply_alpha(axis::shared_buffer& bm, int alpha) {
    uint8_t* p = bm.data();
    uint64_t n = bm.length() / 4;
    for (uint64_t i = 0; i < n; ++i, p += 4) {
        // A fully transparent pixel also loses any colour left in it.
        if (p[3] == 0) {
            memset(p, 0, 4);
            continue;
        }
        for (int c = 0; c < 4; ++c) p[c] = uint8_t(unsigned(p[c]) * unsigned(alpha) / 255);
    }
}

// Gives null for a number outside 0 to 63; the slot functions further down turn that into false, 0
// or null.
osd_buffer* osd_buffer::get(int slot) {
    static slot_array slots;
    if (slot < 0 || slot >= osd_slots) return nullptr;
    return &slots.rb[slot];
}

// With forget the slot also loses its group, stream and overlay numbers, which marks it as
// unopened. open() passes false because it sets new numbers straight away.
void osd_buffer::close(bool forget) {
    if (created) {
        bitmap = axis::shared_buffer();
        // Needs the numbers the region was created with, so it runs before they are forgotten or
        // replaced.
        osd_regions().destroy(group, stream, osd);
        created = false;
        clock_second = 0;
        scroll_pos = 0;
        // No real state is -1, so the first status refresh after reopening counts as a change.
        audio_state = -1;
        clip_hold_until = 0;
        icon_shown = false;
        meter_peak[0] = meter_peak[1] = 0;
        meter_hold[0] = meter_hold[1] = 0;
        meter_second = 0;
        meter_first = true;
    }
    if (forget) group = stream = osd = -1;
}

// Closes the old region under its old numbers before taking the new ones. Refreshes later draw
// from entry as set here, so changed overlay settings show only after another open().
void osd_buffer::open(int g, int s, int k) {
    close(false);
    group = g;
    stream = s;
    osd = k;
    entry = g_group[g].stream[s].osd[k];
    const osd_par& e = entry;
    if (e.enable == 0) return;
    osd_region_calls& rgn = osd_regions();
    axis::shared_buffer raster;
    switch (e.type) {
    case 0:  // text
    case 10: {  // scrolling text
        std::string text = e.txt.get();
        if (!text.empty()) {
            // The gap before the scrolling text comes round again.
            if (e.type == 10) text.append(40, ' ');
            render_text(e, text, raster);
            raster_copy(bitmap, raster, e.alpha);
        }
        // An empty text still gets its region. Scrolling text starts at x 0 because
        // get_osd_buffer_fly() delivers rows as wide as the encoded picture.
        rgn.create(g, s, k, unsigned(width_of(bitmap)), unsigned(height_of(bitmap)), unsigned(e.alpha), 0,
                   e.type == 10 ? 0 : e.x, e.y);
        break;
    }
    case 1: {  // logo
        std::string name = e.bmp.get();
        if (!name.empty()) {
            load_logo(raster, name.c_str());
            // A width of 0 means no logo was loaded; the region is created all the same.
            if (width_of(raster) != 0) raster_copy(bitmap, raster, e.alpha);
        }
        rgn.create(g, s, k, unsigned(width_of(bitmap)), unsigned(height_of(bitmap)), unsigned(e.alpha), 0, e.x, e.y);
        break;
    }
    case 11:  // clock
        render_text(e, format_osd_time_text(e), raster);
        raster_copy(bitmap, raster, e.alpha);
        rgn.create(g, s, k, unsigned(width_of(bitmap)), unsigned(height_of(bitmap)), unsigned(e.alpha), 0, e.x, e.y);
        break;
    case 12:  // audio status
        // Stays transparent until the first status refresh draws an icon.
        size_bitmap(bitmap, 128, 128);
        clear_bitmap(bitmap);
        rgn.create(g, s, k, 128, 128, unsigned(e.alpha), 0, e.x, e.y);
        break;
    case 13: {  // volume meter
        // Zero selects the default of 96 x 320. Rounding here matches what raster_copy() does to
        // the raster of volume_meter_data(): a width of 101 becomes 102 in both places.
        int w = e.meter_w ? even_up(int(std::min(e.meter_w, 8192u))) : 96;
        int h = e.meter_h ? even_up(int(std::min(e.meter_h, 8192u))) : 320;
        size_bitmap(bitmap, w, h);
        clear_bitmap(bitmap);
        rgn.create(g, s, k, unsigned(w), unsigned(h), unsigned(e.alpha), 0, e.x, e.y);
        break;
    }
    case 20: {  // mosaic
        platform_capabilities caps;
        // Without mosaic support the slot stays uncreated, so close() has no region to destroy.
        if (!GetPlatformCapabilities(caps).mosaic_available) return;
        int w = even_up(int(std::min(e.w, 8192u))), h = even_up(int(std::min(e.h, 8192u)));
        size_bitmap(bitmap, w, h);
        clear_bitmap(bitmap);
        // The block size takes the place in the call where the other types pass their alpha.
        rgn.create(g, s, k, unsigned(w), unsigned(h), e.blk_size, 0, e.x, e.y);
        break;
    }
    default:
        return;
    }
    // Set only on paths that called create; close() relies on it to decide whether there is a
    // region to destroy.
    created = true;
}

void init_osd_buffer() {
    for (int g = 0; g < 4; ++g)
        for (int s = 0; s < 4; ++s)
            for (int k = 0; k < 4; ++k) osd_buffer::get(g * 16 + s * 4 + k)->open(g, s, k);
}

void uninit_osd_buffer() {
    for (int i = 0; i < osd_slots; ++i) osd_buffer::get(i)->close(true);
}

// The pointer holds no share of the data, so it must not be used after the slot is closed or its
// bitmap resized.
unsigned char* get_osd_buffer(int slot) {
    osd_buffer* b = osd_buffer::get(slot);
    return b ? b->bitmap.data() : nullptr;
}

int get_osd_buffer_width(int slot) {
    osd_buffer* b = osd_buffer::get(slot);
    return b ? width_of(b->bitmap) : 0;
}

int get_osd_buffer_height(int slot) {
    osd_buffer* b = osd_buffer::get(slot);
    return b ? height_of(b->bitmap) : 0;
}

// Moves the scroll position on by step, with 0 counting as 1, and copies out a window as wide as
// the encoded picture and one row lower than the bitmap.
bool get_osd_buffer_fly(int slot, axis::shared_buffer& out, int step) {
    osd_buffer* b = osd_buffer::get(slot);
    if (!b || b->empty() || b->group < 0) return false;
    const int bw = width_of(b->bitmap), bh = height_of(b->bitmap);
    const int ow = int(g_group[b->group].stream[b->stream].venc_width.load());
    const int oh = bh - 1;
    if (ow <= 0 || oh <= 0) return false;
    if (!out.resize(uint64_t(ow) * oh * 4)) return false;
    out.meta[5] = ow;
    out.meta[6] = oh;
    b->scroll_pos += step ? step : 1;
    // Keeps the position within 0 to bw. At bw the last copied row ends at bw + (bh - 2) * bw + bw
    // = bh * bw, exactly the bitmap's end.
    if (b->scroll_pos > bw || b->scroll_pos < 0) b->scroll_pos = 0;
    // The window runs through the bitmap's rows as one run of pixels: past
    // the end of a row it goes on with the next, so the text's head comes
    // back on the right after the gap. The last row is left out, which keeps
    // every read inside the bitmap.
    const int n = std::min(bw, ow);
    const uint32_t* src = reinterpret_cast<const uint32_t*>(b->bitmap.data());
    for (int i = 0; i < oh; ++i) {
        uint8_t* row = out.data() + size_t(i) * ow * 4;
        // With bw 200 and position 50, a row shows columns 50 to 199, then columns 0 to 49 from
        // one row further down.
        memcpy(row, src + size_t(b->scroll_pos) + size_t(i) * bw, size_t(n) * 4);
        // A text narrower than the picture leaves the rest of the row transparent.
        if (ow > n) memset(row + size_t(n) * 4, 0, size_t(ow - n) * 4);
    }
    return true;
}

bool get_osd_buffer_ntp(int slot, axis::shared_buffer& out) {
    osd_buffer* b = osd_buffer::get(slot);
    if (!b || !b->created || b->group < 0) return false;
    int64_t now = osd_now();
    // At most one drawing per second however often this is polled. The test is for a different
    // second, not a later one, so a clock set back redraws too.
    if (now == b->clock_second) return false;
    b->clock_second = now;
    axis::shared_buffer raster;
    render_text(b->entry, format_osd_time_text(b->entry), raster);
    raster_copy(b->bitmap, raster, b->entry.alpha);
    hand_out(b->bitmap, out);
    return true;
}

// Returns 0 for no icon, else the icon's index, by precedence: muted by setting (2), no video
// signal on input 0 (1), clipping (3), silence (2), no HDMI audio and no samples on input 0 (1).
int audio_status_state(int group, int64_t now, int64_t& clip_hold_until) {
    const group_par& gp = g_group[group];
    if (gp.aenc_input == 3 || gp.digital_vol_db == -50) return 2;
    audio_stats_result st;
    audio_stats_get_group(group, st);
    if (gp.aenc_input == 0 && gp.vi_no_signal.load() != 0) return 1;
    // An overload at second 100 holds until 103: state 3 is still returned in second 103 and ends
    // in 104. Testing the hold before silence keeps a short clip visible after the sound stops.
    if (st.overload) clip_hold_until = now + 3;
    if (clip_hold_until != 0 && clip_hold_until >= now) return 3;
    if (st.silent) return 2;
    if (gp.aenc_input == 0 && gp.hdmi_audio_exist.load() == 0 && st.stats_sample_count == 0) return 1;
    return 0;
}

bool get_osd_buffer_audio_status(int slot, axis::shared_buffer& out) {
    osd_buffer* b = osd_buffer::get(slot);
    if (!b || b->empty() || b->group < 0) return false;
    const int s = audio_status_state(b->group, osd_now(), b->clip_hold_until);
    const int p = b->audio_state;
    if (s != p) {
        b->audio_state = s;
        b->icon_shown = false;
    }
    if (s == 0) {
        // The cleared bitmap goes out once on entering state 0, which includes the first call
        // after open().
        if (p == 0) return false;
        clear_bitmap(b->bitmap);
        hand_out(b->bitmap, out);
        return true;
    }
    axis::shared_buffer icon;
    if (audio_status_osd::cached_icon(s, icon)) {
        if (s == p && b->icon_shown) return false;
        b->icon_shown = true;
    } else {
        // The blank bitmap for this state has already gone out. Polling goes on asking the cache,
        // so an icon that becomes available later is still drawn.
        if (s == p && !b->icon_shown) return false;
        b->icon_shown = false;
    }
    return draw_icon(*b, icon, out);
}

bool audio_status_osd::cached_icon(int state, axis::shared_buffer& icon) {
    if (state < 1 || state > 3) return false;
    icon_cache& c = icons();
    // Held through the file reads and the conversion, so a second caller waits for the result
    // instead of starting its own.
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.attempted[state]) {
        const std::string stem = runtime_dir() + icon_stems[state];
        const std::string bmp = stem + ".bmp", png = stem + ".png";
        // Returns without setting attempted, so the files are looked for again on the next call.
        if (!readable(bmp) && !readable(png)) return false;
        axis::shared_buffer& cached = c.icons[state];
        cached.meta[5] = cached.meta[6] = 0;
        long w = 0, h = 0, bits = 0;
        // The PNG is converted only when the BMP beside it does not pass the check.
        if (!check_bmp(w, h, bits, bmp.c_str()) && readable(png) && !c.png_convert_tried[state]) {
            c.png_convert_tried[state] = true;
            std::string output;
            system_result(png2bmp_command(png, bmp), output);
            if (!check_bmp(w, h, bits, bmp.c_str()))
                log_error_c(__FILE__, "png2bmp failed for audio osd %s: %s", png.c_str(), output.c_str());
        }
        if (check_bmp(w, h, bits, bmp.c_str()) && (bits == 24 || bits == 32)) {
            // The size only with the memory for it.
            if (cached.resize(uint64_t(w) * uint64_t(h) * 4)) {
                cached.meta[5] = int32_t(w);
                cached.meta[6] = int32_t(h);
                if (bits == 24) bmp24_read_by32(cached.data(), int(w), int(h), bmp.c_str());
                else bmp32_read(cached.data(), int(w), int(h), bmp.c_str());
            }
            log_info_c(__FILE__, "audio osd bmp %s:%ld x %ld", bmp.c_str(), w, h);
        }
        // From here the outcome stands, a failed load included, until forget_icons().
        c.attempted[state] = true;
        c.loaded[state] = cached.meta[5] > 0 && cached.meta[6] > 0 && cached.length() != 0;
    }
    icon = c.icons[state];
    return c.loaded[state];
}

void audio_status_osd::forget_icons() {
    icon_cache& c = icons();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (int i = 0; i < 4; ++i) {
        c.icons[i] = axis::shared_buffer();
        c.attempted[i] = c.loaded[i] = c.png_convert_tried[i] = false;
    }
}

// Maps a sample peak to 0..1 along a decibel scale from -60 to 0: 32768 gives 1, 16384 is about -6
// dB and gives about 0.9, and anything below -60 dB gives 0.
float osd_meter_level(uint32_t peak) {
    if (peak == 0) return 0.0f;
    float r = float(peak) / 32768.0f;
    if (r > 1.0f) return 1.0f;
    float d = 20.0f * std::log10(r);
    if (d < -60.0f) return 0.0f;
    if (d > 0.0f) return 1.0f;
    return (d + 60.0f) / 60.0f;
}

bool osd_buffer::volume_meter_data(axis::shared_buffer& out) {
    if (empty() || group < 0) return false;
    audio_stats_result l, r;
    audio_stats_get_channel_pair(group, l, r);
    const float lv[2] = {osd_meter_level(l.volume_peak), osd_meter_level(r.volume_peak)};
    for (int c = 0; c < 2; ++c) {
        // Peaks are gathered on each call, even one that draws nothing, so a short peak between
        // two drawings is not lost.
        meter_peak[c] = std::max(meter_peak[c], lv[c]);
        meter_hold[c] = std::max(meter_hold[c], lv[c]);
    }
    const int64_t now = osd_now();
    // meter_first lets the first call after opening draw whatever the second is.
    if (!meter_first && now == meter_second) return false;
    meter_first = false;
    meter_second = now;

    const int W = entry.meter_w ? int(std::min(entry.meter_w, 8192u)) : 96;
    const int H = entry.meter_h ? int(std::min(entry.meter_h, 8192u)) : 320;
    axis::shared_buffer raster;
    if (!raster.resize(uint64_t(W) * H * 4)) return false;
    raster.meta[5] = W;
    raster.meta[6] = H;
    uint32_t* px = reinterpret_cast<uint32_t*>(raster.data());
    // The transparent marker colour becomes all-zero pixels; any other background is made opaque.
    const uint32_t background = entry.bcolor == osd_transparent_bcolor ? 0u : (0xFF000000u | (entry.bcolor & 0xFFFFFF));
    std::fill(px, px + size_t(W) * H, background);
    if (H >= 12) {
        // Two bars with margins of 4 and a gap of 6: at W 96 each is 41 wide, covering columns 4
        // to 44 and 51 to 91.
        const int B = std::max(2, (W - 14) / 2);
        // Height of one segment including its gap row: at H 320 it is 15, so 14 coloured rows and
        // one of background.
        const int P = std::max(2, (H - 8) / 20);
        for (int c = 0; c < 2; ++c) {
            const int x0 = 4 + c * (B + 6);
            if (x0 >= W) continue;
            const int x1 = std::min(x0 + B, W);
            const float peak = meter_peak[c], hold = meter_hold[c];
            // Row of the hold marker: at H 320 a hold of 0 gives row 315, 0.5 gives 159 and 1
            // gives 4, the top of the bar.
            const int R = (H - 5) - int(std::floor(float(H - 9) * hold + 0.5f));
            if (H <= 8) continue;
            for (int y = 4; y <= H - 5; ++y) {
                const int k = (H - 5) - y;
                const float f = float(k) / float(H - 9);
                uint32_t colour;
                // The marker is two rows high and is tested before the gap, so a gap row cannot
                // cut it; at 0.02 or less it is hidden.
                if (hold > 0.02f && (y == R || y == R - 1)) {
                    colour = 0xFFFFFFFFu;
                } else if (k % P == P - 1) {
                    continue;
                } else {
                    // Green below 0.7, yellow up to 0.9, red from there on. Rows above the current
                    // peak keep their hue at a sixth of the brightness, 255 becoming 42.
                    unsigned red = f < 0.7f ? 0 : 255, green = f < 0.9f ? 255 : 0;
                    if (peak < f) {
                        red /= 6;
                        green /= 6;
                    }
                    colour = 0xFF000000u | red << 16 | green << 8;
                }
                std::fill(px + size_t(y) * W + x0, px + size_t(y) * W + x1, colour);
            }
        }
    }
    for (int c = 0; c < 2; ++c) {
        // The marker sinks by 0.04 per drawing, about 25 drawings from full scale to zero, while
        // the peak starts afresh for the next one.
        meter_hold[c] = std::max(0.0f, std::max(meter_hold[c], meter_peak[c]) - 0.04f);
        meter_peak[c] = 0;
    }
    raster_copy(bitmap, raster, entry.alpha);
    hand_out(bitmap, out);
    return true;
}

bool get_osd_buffer_volume_meter(int slot, axis::shared_buffer& out) {
    osd_buffer* b = osd_buffer::get(slot);
    return b && b->volume_meter_data(out);
}
