/*
 * Sets up and tears down the hardware scaler groups that turn one captured picture into up to four
 * output sizes. A caller has config_vpss_chn_attr gather the output sizes, then passes the result
 * to ssxxx_vpss_init, which derives the group and channel attributes and decides on deinterlacing.
 * That in turn calls ssxxx_common_vpss_start, which creates, tunes, crops and starts the group
 * before enabling its channels. ssxxx_common_vpss_stop undoes this in reverse order and needs the
 * same enable flags. Nothing is remembered here between calls: the group number is the only link.
 */
#include "ssxxx_comm_vpss.h"

#include <algorithm>
#include <cstring>

#include "box.h"
#include "current_dir.h"
#include "log.h"

// Widths and heights are maximised separately, so the result may match none of the sizes: a
// 1920x1080 capture with one 1280x1440 output gives a maximum of 1920x1440.
void config_vpss_chn_attr(const vi_par& vi, const ot_size* sizes, int n, ssxxx_venc_vpss_chn_attr& attr) {
    memset(&attr, 0, sizeof attr);
    attr.max_width = vi.vi_cap_width;
    attr.max_height = vi.vi_cap_height;
    attr.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    // The arrays in attr hold four entries, so further sizes are ignored. With n at 0 the loop
    // does not run and the memset leaves all outputs disabled.
    int m = std::min(n, 4);
    for (int i = 0; i < m; ++i) {
        attr.max_width = std::max(attr.max_width, sizes[i].width);
        attr.max_height = std::max(attr.max_height, sizes[i].height);
        attr.out_size[i] = sizes[i];
        attr.compress_mode[i] = OT_COMPRESS_MODE_NONE;
        attr.enable[i] = TD_TRUE;
    }
}

// Maps a crop given in the captured picture to the picture after mirroring and turning. Bit 0 of F
// mirrors left to right, bit 1 flips top to bottom, and R counts quarter turns clockwise, applied
// after the mirroring. Odd turns swap width with height, for the rectangle and for the frame it is
// checked against.
ssxxx_crop_rect ssxxx_vpss_crop(const vi_par& vi) {
    uint32_t x0 = vi.vi_crop_x, y0 = vi.vi_crop_y, w0 = vi.vi_crop_width, h0 = vi.vi_crop_height;
    uint32_t W = vi.vi_cap_width, H = vi.vi_cap_height;
    uint32_t w4 = w0 & ~3u, h4 = h0 & ~3u;
    // Positions are rounded down to even values, while sizes are rounded down to multiples of 4:
    // x0 = 101 becomes 100 and w0 = 643 becomes 640.
    auto E = [](uint32_t v) { return v & ~1u; };
    uint32_t F = vi.vi_flip_mirror, R = vi.vi_rotate;
    // Unsigned arithmetic as the hardware's crop registers take it.
    uint32_t x = E(x0), y = E(y0), w = w4, h = h4, fw = W, fh = H;
    auto swapped = [&](uint32_t nx, uint32_t ny) { x = nx, y = ny, w = h4, h = w4, fw = H, fh = W; };
    auto same = [&](uint32_t nx, uint32_t ny) { x = nx, y = ny; };
    if (F <= 3 && R <= 3) {
        switch (F * 4 + R) {
        // With a 1920x1080 capture and a crop of 640x360 at (100, 200), one quarter turn gives x =
        // 1080 - 360 - 200 = 520 and y = 100, size 360x640 in a 1080x1920 frame.
        case 0 * 4 + 1: swapped(E(H - h0 - y0), E(x0)); break;
        case 0 * 4 + 2: same(E(W - w0 - x0), E(H - h0 - y0)); break;
        case 0 * 4 + 3: swapped(E(y0), E(W - w0 - x0)); break;
        case 1 * 4 + 0: same(E(W - w0 - x0), E(y0)); break;
        case 2 * 4 + 0: same(E(x0), E(H - h0 - y0)); break;
        case 3 * 4 + 0: same(E(W - w0 - x0), E(H - h0 - y0)); break;
        case 1 * 4 + 1: swapped(E(H - h4 - y0), E(W - w4 - x0)); break;
        case 1 * 4 + 2: same(E(x0), E(H - h4 - y0)); break;
        case 1 * 4 + 3:
        case 2 * 4 + 1: swapped(E(y0), E(x0)); break;
        case 2 * 4 + 2: same(E(W - w4 - x0), E(y0)); break;
        case 2 * 4 + 3: swapped(E(H - h4 - y0), E(W - w4 - x0)); break;
        case 3 * 4 + 1: swapped(E(y0), E(W - w0 - x0)); break;
        case 3 * 4 + 3: swapped(E(H - h4 - y0), E(x0)); break;
        // A flip in both directions equals a half turn, so 3,2 cancels out and the rectangle stays
        // where it was, as it does for 0,0. Values of F or R above 3 are also treated as no
        // change.
        default: break;  // 0,0 and 3,2
        }
    }
    // A crop reaching past the edge makes the subtractions above wrap to a huge number, which this
    // test catches: 1920 - 1000 - 1000 wraps, exceeds the frame and becomes 0. It also keeps fw -
    // x below from wrapping.
    if (x >= fw) x = 0;
    if (y >= fh) y = 0;
    // A size of 0 means the rest of the picture from x on. Requested sizes of 1 to 3 end up here
    // too, since they were rounded down to 0.
    if (w == 0) w = fw - x;
    if (h == 0) h = fh - y;
    w = std::min(w, fw);
    h = std::min(h, fh);
    return {x, y, w, h};
}

// Only the setting 422 selects 4:2:2; any other value falls back to 4:2:0.
static ot_pixel_format pixel_format_of(const sys_par& sys) {
    return sys.vi_pixel_format == 422 ? OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 : OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
}

int ssxxx_common_vpss_start(int grp, const td_bool* enable, const ot_vpss_grp_attr& grp_attr,
                            const ot_vpss_chn_attr* chn_attr, unsigned n, const vi_par& vi, const sys_par& sys) {
    // The loop below indexes enable and chn_attr up to 3, so shorter arrays are refused before the
    // group is created.
    if (n < 4) {
        log_error_c(__FILE__, "array size(%u) of chn_enable and chn_attr need > %u!", n, 4u);
        return -1;
    }
    log_debug_c(__FILE__, "ssxxx_common_vpss_start grp: %d", grp);
    td_s32 ret = ss_mpi_vpss_create_grp(grp, &grp_attr);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_create_grp(grp:%d) failed with %#x!", grp, (unsigned)ret);
        return -1;
    }
    ot_vpss_grp_param param;
    // The parameters are read first so that the fields not set here keep the values the platform
    // gave them.
    ret = ss_mpi_vpss_get_grp_param(grp, &param);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_get_grp_param(grp:%d) failed with %#x!", grp, (unsigned)ret);
        return -1;
    }
    param.contrast = (td_s32)sys.vpss_contrast;
    param.ie_strength = (td_s32)sys.vpss_ie_strength;
    ret = ss_mpi_vpss_set_grp_param(grp, &param);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_set_grp_param(grp:%d) failed with %#x!", grp, (unsigned)ret);
        return -1;
    }
    ssxxx_crop_rect c = ssxxx_vpss_crop(vi);
    ot_vpss_crop_info crop;
    memset(&crop, 0, sizeof crop);
    crop.enable = vi.vi_crop_enable ? TD_TRUE : TD_FALSE;
    crop.crop_mode = OT_COORD_ABS;
    crop.crop_rect = {(td_s32)c.x, (td_s32)c.y, c.width, c.height};
    ret = ss_mpi_vpss_set_grp_crop(grp, &crop);
    // A crop that is refused is only logged and the group still starts, unlike the other steps,
    // whose failure ends the call with -1.
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_vpss_set_grp_crop error %#x", (unsigned)ret);
    ret = ss_mpi_vpss_get_grp_crop(grp, &crop);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_vpss_get_grp_crop error %#x", (unsigned)ret);

    ret = ss_mpi_vpss_start_grp(grp);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_start_grp failed with %#x", (unsigned)ret);
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        if (enable[i] != TD_TRUE) continue;
        ret = ss_mpi_vpss_set_chn_attr(grp, i, &chn_attr[i]);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_vpss_set_chn_attr failed with %#x", (unsigned)ret);
            return -1;
        }
        ret = ss_mpi_vpss_enable_chn(grp, i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_vpss_enable_chn failed with %#x", (unsigned)ret);
            return -1;
        }
    }
    return 0;
}

// Channels are disabled first, then the group is stopped and finally destroyed. The first failure
// ends the call, so the later steps are not tried and the group still exists.
int ssxxx_common_vpss_stop(int grp, const td_bool* enable, unsigned n) {
    log_debug_c(__FILE__, "ssxxx_common_vpss_stop vpss_grp: %d", grp);
    if (n < 4) {
        log_error_c(__FILE__, "array size(%u) of chn_enable need > %u!", n, 4u);
        return -1;
    }
    for (int i = 0; i < 4; ++i) {
        if (enable[i] != TD_TRUE) continue;
        td_s32 ret = ss_mpi_vpss_disable_chn(grp, i);
        if (ret != OT_SUCCESS) {
            log_error_c(__FILE__, "ss_mpi_vpss_disable_chn grp:%d chn:%d failed with %#x!", grp, i, (unsigned)ret);
            return -1;
        }
    }
    td_s32 ret = ss_mpi_vpss_stop_grp(grp);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_stop_grp %d failed with %#x!", grp, (unsigned)ret);
        return -1;
    }
    ret = ss_mpi_vpss_destroy_grp(grp);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vpss_destroy_grp %d failed with %#x!", grp, (unsigned)ret);
        return -1;
    }
    return 0;
}

int ssxxx_vpss_init(int grp, const ssxxx_venc_vpss_chn_attr& attr, const vi_par& vi, const sys_par& sys) {
    ot_vpss_grp_attr g;
    memset(&g, 0, sizeof g);
    g.max_width = attr.max_width;
    g.max_height = attr.max_height;
    g.pixel_format = pixel_format_of(sys);
    g.frame_rate = {-1, -1};
    g.dei_mode = OT_VPSS_DEI_MODE_OFF;
    // Composite input is deinterlaced inside its own group when algorithm 0 is selected. Groups up
    // to 1280x720 are raised to exactly that size, for instance from 720x576. A larger one such as
    // 1920x1080 keeps its size and gets a deinterlacing limit of 960x1080.
    if (is_cvbs() && sys.deinterlacing_algorithm == 0) {
        g.dei_mode = OT_VPSS_DEI_MODE_ON;
        g.max_dei_width = std::min<uint32_t>(g.max_width, 960);
        g.max_dei_height = std::min<uint32_t>(g.max_height, 4096);
        if (g.max_width <= 1280 && g.max_height <= 720) {
            g.max_width = g.max_dei_width = 1280;
            g.max_height = g.max_dei_height = 720;
        }
    }
    ot_vpss_chn_attr chn[4];
    memset(chn, 0, sizeof chn);
    for (int i = 0; i < 4; ++i) {
        // Entries of disabled outputs stay zero; ssxxx_common_vpss_start skips them by the same
        // flags.
        if (attr.enable[i] != TD_TRUE) continue;
        chn[i].mirror_en = TD_FALSE;
        chn[i].flip_en = TD_FALSE;
        chn[i].chn_mode = OT_VPSS_CHN_MODE_USER;
        chn[i].width = attr.out_size[i].width;
        chn[i].height = attr.out_size[i].height;
        chn[i].video_format = OT_VIDEO_FORMAT_LINEAR;
        // Outputs are 4:2:0 even when the group takes 4:2:2 input.
        chn[i].pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        chn[i].compress_mode = OT_COMPRESS_MODE_NONE;
        chn[i].frame_rate = {-1, -1};
        chn[i].depth = 0;
    }
    // Groups from 16 up belong to one input each, lower ones to an input in fours: group 18 gives
    // pipe 2 and group 7 gives pipe 1.
    int pipe = grp >= 16 ? grp - 16 : grp / 4;
    // For an interlaced input this group deinterlaces at the full capture size, and its channel 0
    // hands the picture on in the group's own pixel format instead of 4:2:0.
    if (grp >= 16 && input_is_interlaced(pipe) && sys.deinterlacing_algorithm == 0) {
        g.dei_mode = OT_VPSS_DEI_MODE_ON;
        g.max_dei_width = vi.vi_cap_width;
        g.max_dei_height = vi.vi_cap_height;
        chn[0].depth = 1;
        chn[0].pixel_format = g.pixel_format;
    }
    log_debug_c(__FILE__,
                "ssxxx_vpss_init vpss_grp:%d, grp_attr.dei_mode:%d, grp_attr.max_dei_width:%d, grp_attr.max_dei_height:%d",
                grp, g.dei_mode, (int)g.max_dei_width, (int)g.max_dei_height);
    int ret = ssxxx_common_vpss_start(grp, attr.enable, g, chn, 4, vi, sys);
    if (ret != 0) log_error_c(__FILE__, "ssxxx_common_vpss_start vpss_grp:%d failed with %#x!", grp, (unsigned)ret);
    return ret;
}
