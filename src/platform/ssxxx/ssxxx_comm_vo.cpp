/*
 * Starts and stops the video output at its three levels: the display device, the video layer on it
 * and the windows of that layer. Each start function stores the attributes first and enables
 * second, because the driver must know the configuration before output begins. Callers bring the
 * levels up in that order and take them down in reverse. A separate lookup turns a timing number
 * into picture size and refresh rate, which callers can use to size the layer and its windows.
 */
#include "ssxxx_comm_vo.h"

#include <cstring>

#include "log.h"

namespace {

struct timing {
    uint16_t w, h, rate;
};

// The position is the platform's timing number, so entries must not be sorted, removed or merged.
// Numbers 18 and 20, for example, hold the same values but are different timings.
const timing g_timings[49] = {
    {720, 576, 25},    {720, 480, 30},    {960, 576, 25},    {960, 480, 30},    {640, 480, 60},
    {720, 480, 60},    {720, 576, 50},    {800, 600, 60},    {1024, 768, 60},   {1280, 720, 50},
    {1280, 720, 60},   {1280, 800, 60},   {1280, 1024, 60},  {1366, 768, 60},   {1400, 1050, 60},
    {1440, 900, 60},   {1680, 1050, 60},  {1920, 1080, 24},  {1920, 1080, 25},  {1920, 1080, 30},
    {1920, 1080, 25},  {1920, 1080, 30},  {1920, 1080, 50},  {1920, 1080, 60},  {1600, 1200, 60},
    {1920, 1200, 60},  {1920, 2160, 30},  {2560, 1440, 30},  {2560, 1440, 60},  {2560, 1600, 60},
    {3840, 2160, 24},  {3840, 2160, 25},  {3840, 2160, 30},  {3840, 2160, 50},  {3840, 2160, 60},
    {4096, 2160, 24},  {4096, 2160, 25},  {4096, 2160, 30},  {4096, 2160, 50},  {4096, 2160, 60},
    {7680, 4320, 30},  {240, 320, 50},    {320, 240, 50},    {240, 320, 60},    {320, 240, 60},
    {800, 600, 50},    {720, 1280, 60},   {1080, 1920, 60},  {0, 0, 0},
};

// Windows per row and rows of a layout; only layout 0 (one window) is used.
void layout_grid(int, uint32_t& per_row, uint32_t& rows) {
    per_row = rows = 1;
}

} // namespace

// A number outside 0 to 48 returns -1 and leaves the outputs untouched. Number 48 is accepted but
// yields zeros, so a caller that divides by the results must check them.
int ssxxx_comm_vo_get_width_height(int intf_sync, uint32_t& width, uint32_t& height, uint32_t& rate) {
    if (intf_sync < 0 || intf_sync > 48) {
        log_error_c(__FILE__, "vo intf_sync %d not support!", intf_sync);
        return -1;
    }
    width = g_timings[intf_sync].w;
    height = g_timings[intf_sync].h;
    rate = g_timings[intf_sync].rate;
    return 0;
}

int ssxxx_comm_vo_start_dev(int dev, uint32_t intf_type, int intf_sync) {
    ot_vo_pub_attr a;
    memset(&a, 0, sizeof a);
    a.bg_color = 0;
    a.intf_type = intf_type;
    a.intf_sync = intf_sync;
    td_s32 ret = ss_mpi_vo_set_pub_attr(dev, &a);
    // Enabling is skipped when the attributes were refused, and ret then holds the first error for
    // the shared log line.
    if (ret == OT_SUCCESS) ret = ss_mpi_vo_enable(dev);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

// Hands back the platform's own code, unlike the start function, which reduces every failure to
// -1.
int ssxxx_comm_vo_stop_dev(int dev) { return ss_mpi_vo_disable(dev); }

int ssxxx_comm_vo_start_layer(int layer, const ot_vo_video_layer_attr& attr) {
    td_s32 ret = ss_mpi_vo_set_video_layer_attr(layer, &attr);
    if (ret == OT_SUCCESS) ret = ss_mpi_vo_enable_video_layer(layer);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "failed with %#x!", (unsigned)ret);
        return -1;
    }
    return 0;
}

int ssxxx_comm_vo_stop_layer(int layer) { return ss_mpi_vo_disable_video_layer(layer); }

int ssxxx_comm_vo_start_chn(int layer, int layout, uint32_t width, uint32_t height) {
    uint32_t n, rows;
    layout_grid(layout, n, rows);
    for (uint32_t i = 0; i < n * rows; ++i) {
        ot_vo_chn_attr a;
        memset(&a, 0, sizeof a);
        a.priority = 0;
        // The window index runs row by row: the remainder gives the column and the quotient the
        // row. Clearing the lowest bit keeps positions and sizes even, as 4:2:0 chroma needs, so a
        // width of 1367 becomes 1366.
        a.rect.x = (td_s32)(((i % n) * (width / n)) & ~1u);
        a.rect.y = (td_s32)(((i / n) * (height / rows)) & ~1u);
        a.rect.width = (width / n) & ~1u;
        a.rect.height = (height / rows) & ~1u;
        td_s32 ret = ss_mpi_vo_set_chn_attr(layer, (int)i, &a);
        if (ret == OT_SUCCESS) ret = ss_mpi_vo_enable_chn(layer, (int)i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "failed with %#x!", (unsigned)ret);
            return -1;
        }
    }
    return 0;
}

// Continues after a failure so that every window gets its disable call; a single failure is enough
// to return -1. The layout must be the one used at the start, as it decides how many windows are
// visited.
int ssxxx_comm_vo_stop_chn(int layer, int layout) {
    uint32_t n, rows;
    layout_grid(layout, n, rows);
    int result = 0;
    for (uint32_t i = 0; i < n * rows; ++i)
        if (ss_mpi_vo_disable_chn(layer, (int)i) != OT_SUCCESS) result = -1;
    return result;
}
