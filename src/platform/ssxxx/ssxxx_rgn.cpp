/*
 * Creates, fills and removes the picture regions laid over the video streams, either bitmap
 * overlays or mosaics. Group, stream and region number together give a fixed handle, and
 * osd_region_channel tells which scaler output the region belongs on. RgnCreate has to succeed
 * before RgnSetBitMap has anything to draw into. The table g_attached remembers where each region
 * was attached, so that RgnDestroy detaches it from that same place.
 */
#include "ssxxx_rgn.h"

#include <algorithm>
#include <cstring>

#include "box.h"
#include "config.h"
#include "current_dir.h"
#include "log.h"
#include "mpp/ss_mpi.h"

namespace {

constexpr int osd_type_mosaic = 20;

ot_mpp_chn region_chn(int group, int stream) {
    int dev = 0, chn = 0;
    osd_region_channel(group, stream, dev, chn);
    return ot_mpp_chn{OT_ID_VPSS, dev, chn};
}

// Guards the indexes into g_group and g_attached; within these ranges the handle stays between 0
// and 63.
bool valid(int group, int stream, int osd) {
    return group >= 0 && group < 4 && stream >= 0 && stream < 4 && osd >= 0 && osd < 4;
}

// Where each region was attached, by handle: the capture's scan type may have
// changed since, which moves the channel a new region goes to but not where
// the old one sits. Main thread only.
struct attachment {
    bool attached = false;
    ot_mpp_chn chn{};
};
// One entry for each possible handle: 4 groups of 4 streams with 4 regions each.
attachment g_attached[64];

// The channel is recorded only when the platform accepted it, since RgnDestroy relies on the
// record for its detach.
td_s32 attach(ot_rgn_handle handle, const ot_mpp_chn& chn, const ot_rgn_chn_attr& attr) {
    td_s32 ret = ss_mpi_rgn_attach_to_chn(handle, &chn, &attr);
    if (ret == OT_SUCCESS) g_attached[handle] = attachment{true, chn};
    return ret;
}

// A destroyed region is attached nowhere.
td_s32 destroy(ot_rgn_handle handle) {
    td_s32 ret = ss_mpi_rgn_destroy(handle);
    if (ret == OT_SUCCESS) g_attached[handle].attached = false;
    return ret;
}

} // namespace

// Group 1, stream 2, region 3 gives 2 * 16 + 2 * 4 + 3 = 43. Stream and region together stay below
// 16, so handles of different groups never overlap.
int osd_region_handle(int group, int stream, int osd) { return (3 - group) * 16 + stream * 4 + osd; }

// Composite and interlaced inputs have a scaler group for each stream, with the picture on channel
// 0. Other inputs share one group whose channels are the streams. For group 1, stream 3 the pipe
// is 2, which gives device 11, channel 0 in the first case and device 8, channel 3 in the second.
void osd_region_channel(int group, int stream, int& device, int& channel) {
    int pipe = 3 - group;
    if (is_cvbs() || input_is_interlaced(pipe)) {
        device = pipe * 4 + stream;
        channel = 0;
    } else {
        device = pipe * 4;
        channel = stream;
    }
}

// The region's type comes from the stored settings, not from an argument. A failure after the
// argument check destroys the handle before returning -1, so no half-made region is left behind.
int RgnCreate(int group, int stream, int osd, unsigned width, unsigned height, unsigned alpha, unsigned layer, int x,
              int y) {
    if (!valid(group, stream, osd)) return -1;
    const stream_par& sp = g_group[group].stream[stream];
    const unsigned req_w = width, req_h = height;
    // The size is first limited to the encoded picture, then size and position are rounded down to
    // even values: 801x101 at (33, 7) becomes 800x100 at (32, 6).
    width = std::min(width, unsigned(sp.venc_width.load()));
    height = std::min(height, unsigned(sp.venc_height.load()));
    const ot_rgn_handle handle = ot_rgn_handle(osd_region_handle(group, stream, osd));
    const ot_mpp_chn chn = region_chn(group, stream);
    width &= ~1u;
    height &= ~1u;
    x &= ~1;
    y &= ~1;

    ot_rgn_attr attr;
    memset(&attr, 0, sizeof attr);
    ot_rgn_chn_attr chn_attr;
    memset(&chn_attr, 0, sizeof chn_attr);
    chn_attr.is_show = TD_TRUE;

    if (sp.osd[osd].type == osd_type_mosaic) {
        attr.type = OT_RGN_MOSAIC;
        td_s32 ret = ss_mpi_rgn_create(handle, &attr);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_rgn_create mosaic (%d)(%dx%d) failed with %#x!", int(handle), int(width),
                        int(height), unsigned(ret));
            destroy(handle);
            return -1;
        }
        // The platform's smallest mosaic rectangle is 8 x 8.
        width = std::max(width, 8u);
        height = std::max(height, 8u);
        // The setting is unsigned, so a negative value appears as a huge number and would be
        // limited to 5; the next line turns it into 0 instead. A setting of 7 gives 5, and -1
        // gives 0.
        unsigned blk = std::min(sp.osd[osd].blk_size, 5u);
        if (int32_t(sp.osd[osd].blk_size) < 0) blk = 0;
        chn_attr.type = OT_RGN_MOSAIC;
        // A mosaic carries its size in the channel attributes, while an overlay has it in the
        // region attributes and only its position here.
        chn_attr.attr.mosaic_chn.rect = {x, y, width, height};
        chn_attr.attr.mosaic_chn.blk_size = blk;
        chn_attr.attr.mosaic_chn.layer = layer;
        log_info_c(__FILE__, "ss_mpi_rgn_create MOSAIC (%d)(x:%d,y:%d)(w:%dxh:%d)(blk_size:%d,layer:%d)!", int(handle), x,
                   y, int(width), int(height), int(blk), int(layer));
        ret = attach(handle, chn, chn_attr);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_rgn_attachtochn mosaic (%d) failed with %#x!", int(handle), unsigned(ret));
            destroy(handle);
            return -1;
        }
        return 0;
    }

    attr.type = OT_RGN_OVERLAY;
    attr.attr.overlay.pixel_format = OT_PIXEL_FORMAT_ARGB_8888;
    // Colour 0 in ARGB 8888 has alpha 0, so the background is fully transparent.
    attr.attr.overlay.bg_color = 0;
    attr.attr.overlay.size = {width, height};
    attr.attr.overlay.canvas_num = 2;
    td_s32 ret = ss_mpi_rgn_create(handle, &attr);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_rgn_create (%d)(%dx%d) failed with %#x!", int(handle), int(req_w), int(req_h),
                    unsigned(ret));
        destroy(handle);
        return -1;
    }
    log_info_c(__FILE__, "ss_mpi_rgn_create (%d)(x:%d,y:%d)(w:%dxh:%d)(b_alpha:%d,f_alpha:%d,layer:%d)!", int(handle), x,
               y, int(width), int(height), 255, int(alpha), int(layer));
    chn_attr.type = OT_RGN_OVERLAY;
    chn_attr.attr.overlay_chn.point = {x, y};
    chn_attr.attr.overlay_chn.fg_alpha = alpha;
    chn_attr.attr.overlay_chn.bg_alpha = 255;
    chn_attr.attr.overlay_chn.layer = layer;
    ret = attach(handle, chn, chn_attr);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_rgn_attachtochn (%d) failed with %#x!", int(handle), unsigned(ret));
        destroy(handle);
        return -1;
    }
    return 0;
}

int RgnDestroy(int group, int stream, int osd) {
    if (!valid(group, stream, osd)) return -1;
    const ot_rgn_handle handle = ot_rgn_handle(osd_region_handle(group, stream, osd));
    attachment& at = g_attached[handle];
    // Without a record, the channel is worked out from the present scan type.
    const ot_mpp_chn chn = at.attached ? at.chn : region_chn(group, stream);
    // The region must leave its channel before it is destroyed. If the detach fails the record is
    // kept, so a later call tries the same channel again.
    if (ss_mpi_rgn_detach_from_chn(handle, &chn) != OT_SUCCESS) return -1;
    at.attached = false;
    td_s32 ret = destroy(handle);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_rgn_destroy (%d) failed with %#x", int(handle), unsigned(ret));
        return -1;
    }
    return 0;
}

int RgnSetBitMap(int group, int stream, int osd, unsigned width, unsigned height, void* pixels) {
    if (!valid(group, stream, osd)) return -1;
    const ot_rgn_handle handle = ot_rgn_handle(osd_region_handle(group, stream, osd));
    ot_rgn_attr attr;
    memset(&attr, 0, sizeof attr);
    // A region that does not exist counts as success, so callers may send bitmaps without knowing
    // whether it was created. Other errors are not examined here and are left for the bitmap call
    // to report.
    if (ss_mpi_rgn_get_attr(handle, &attr) == OT_ERR_RGN_UNEXIST) return 0;
    ot_bmp bmp;
    memset(&bmp, 0, sizeof bmp);
    bmp.pixel_format = OT_PIXEL_FORMAT_ARGB_8888;
    bmp.width = width;
    bmp.height = height;
    bmp.data = pixels;
    td_s32 ret = ss_mpi_rgn_set_bmp(handle, &bmp);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_rgn_setbitmap(%d) failed with %#x, %p!", int(handle), unsigned(ret), pixels);
        return -1;
    }
    return 0;
}
