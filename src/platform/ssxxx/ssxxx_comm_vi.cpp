/*
 * Brings up video capture for a pipe: it configures and enables the device, binds the channel to
 * it, then sets and enables the channel. ssxxx_vi_init is the logged entry to ssxxx_start_vi,
 * which picks the field handling for interlaced inputs and passes the result to the two common
 * start functions. When deinterlacing is left to software, it also sets up an extra scaler group.
 * Device and channel numbers come from ssxxx_vi_dev and ssxxx_vi_chn, and the same pair must be
 * given to ssxxx_vi_deinit.
 */
#include "ssxxx_comm_vi.h"

#include <cstring>

#include "box.h"
#include "current_dir.h"
#include "log.h"
#include "ssxxx_comm_vpss.h"

const ssxxx_vi_param g_ssxxx_vi_param = {4, 2, 4, 8, 1, 0, 1920, 1080};

// Boards with a GSV2011 or CVBS input use one fixed device whatever the pipe, and GSV2011 is
// tested first. Elsewhere the fixed step applies: pipe 3 is device 6 and, in ssxxx_vi_chn, channel
// 24.
int ssxxx_vi_dev(int pipe) {
    if (is_gsv2011()) return 1;
    if (is_cvbs()) return 0;
    return pipe * g_ssxxx_vi_param.dev_step;
}

int ssxxx_vi_chn(int pipe) {
    if (is_gsv2011() || is_cvbs()) return 0;
    return pipe * g_ssxxx_vi_param.chn_step;
}

// For 1080 lines, algorithms 1 and 3 capture the full 1080 but keep a single field, giving 540
// lines, and differ in which field. Algorithm 2 takes both fields as separate 540-line progressive
// pictures. Algorithm 0 and unknown values keep the full interlaced frame.
ssxxx_vi_field_mode ssxxx_vi_interlaced_mode(uint32_t h, uint32_t algorithm) {
    switch (algorithm) {
    case 1: return {h, h / 2, OT_VI_CAPTURE_ONE_FIELD, OT_VI_SCAN_INTERLACED};
    case 2: return {h / 2, h / 2, OT_VI_CAPTURE_BOTH_FIELDS, OT_VI_SCAN_PROGRESSIVE};
    case 3: return {h, h / 2, OT_VI_CAPTURE_OTHER_FIELD, OT_VI_SCAN_INTERLACED};
    default: return {h, h, OT_VI_CAPTURE_BOTH_FIELDS, OT_VI_SCAN_INTERLACED};
    }
}

int ssxxx_common_vi_start_dev(int dev, const vi_par& vi) {
    ot_vi_dev_attr a;
    memset(&a, 0, sizeof a);
    a.intf_mode = 1;
    a.work_mode = 0;
    a.component_mask[0] = 0xFF000000u;
    a.component_mask[1] = 0x00FF0000u;
    const int32_t tail[7] = {2, 5, 0, 0, 0, 0, 1};
    for (int i = 0; i < 7; ++i) a.param[i] = tail[i];
    a.param[17] = 1;  // the 22nd word
    // Must come before the masks are chosen, because they depend on the final intf_mode: on this
    // board a width of 720 selects mode 0 and every other width mode 1.
    if (is_fpga()) {
        uint32_t w = vi.vi_cap_width;
        a.intf_mode = w == 720 ? 0 : 1;
        a.param[0] = w == 3840 ? 2 : 0;
    }
    if (a.intf_mode == 0) {
        a.component_mask[0] = (dev % 2 == 0) ? 0xFF0u : 0xFF000u;
        a.component_mask[1] = 0;
        a.param[1] = 2;
        if (is_fpga()) a.component_mask[0] = 0xFF0u;
    } else if (a.intf_mode == 1 || a.intf_mode == 3) {
        // The two masks pick neighbouring groups of eight data lines, bits 4 to 11 and bits 12 to
        // 19.
        a.component_mask[0] = 0xFF0u;
        a.component_mask[1] = 0xFF000u;
        a.param[1] = 1;
    }
    td_s32 ret = ss_mpi_vi_set_dev_attr(dev, &a);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_set_dev_attr failed 0x%x", (unsigned)ret);
        return ret;
    }
    ret = ss_mpi_vi_enable_dev(dev);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_vi_enable_dev failed 0x%x", (unsigned)ret);
    return ret;
}

// Sets the attributes and the rotation before enabling, so the first captured picture already has
// the right geometry. The first failing step ends the call with the platform's code.
int ssxxx_common_vi_start_chn(int chn, const ot_rect& rect, const ot_size& target, int capture_select, int scan_mode,
                              const vi_par& vi, const sys_par& sys) {
    ot_vi_chn_attr a;
    memset(&a, 0, sizeof a);
    a.capture_rect = rect;
    a.target_size = target;
    a.capture_select = capture_select;
    a.scan_mode = scan_mode;
    a.pixel_format =
        sys.vi_pixel_format == 422 ? OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 : OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    uint32_t fm = vi.vi_flip_mirror;
    // The setting is 0 for none, 1 for mirror, 2 for flip and 3 for both; larger values act as 0.
    a.mirror_en = (fm == 1 || fm == 3) ? TD_TRUE : TD_FALSE;
    a.flip_en = (fm == 2 || fm == 3) ? TD_TRUE : TD_FALSE;
    a.depth = 0;
    // The pair of -1 turns frame-rate control off, so every captured frame is passed on.
    a.frame_rate_ctrl = {-1, -1};
    log_debug_c(__FILE__, "vi_chn=%d cap:%dx%d", chn, (int)rect.width, (int)rect.height);
    log_debug_c(__FILE__, "vi_chn=%d dst:%dx%d", chn, (int)target.width, (int)target.height);
    td_s32 ret = ss_mpi_vi_set_chn_attr(chn, &a);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_set_chn_attr failed 0x%x", (unsigned)ret);
        return ret;
    }
    // Rotation is dropped for 4:2:2 pictures, and a value above 3 counts as no rotation.
    uint32_t rotate = sys.vi_pixel_format == 422 ? 0 : (uint32_t)vi.vi_rotate;
    ret = ss_mpi_vi_set_rotation(chn, (ot_rotation)(rotate <= 3 ? rotate : 0));
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_set_rotation failed 0x%x", (unsigned)ret);
        return ret;
    }
    ret = ss_mpi_vi_enable_chn(chn);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_vi_enable_chn failed 0x%x", (unsigned)ret);
    return ret;
}

// The order is device, binding, channel, since each step builds on the one before. A failed
// binding returns the platform's code and the other failures -1, so callers should test only for
// non-zero.
int ssxxx_start_vi(int pipe, vi_par& vi, sys_par& sys) {
    bool interlaced = input_is_interlaced(pipe);
    log_debug_c(__FILE__, "group=%d ssxxx_start_vi: vi.cap_width=%d, vi.cap_height=%d, vi.interlaced=%d", pipe,
                (int)vi.vi_cap_width, (int)vi.vi_cap_height, interlaced ? 1 : 0);
    int dev = ssxxx_vi_dev(pipe), chn = ssxxx_vi_chn(pipe);
    td_s32 ret = ssxxx_common_vi_start_dev(dev, vi);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ssxxx_common_vi_start_dev %d failed with %#x", dev, (unsigned)ret);
        return -1;
    }
    ret = ss_mpi_vi_bind_chn(dev, chn);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_bind_chn failed with %#x", (unsigned)ret);
        return ret;
    }
    uint32_t w = vi.vi_cap_width, h = vi.vi_cap_height;
    ot_rect rect = {(td_s32)vi.vi_cap_x, (td_s32)vi.vi_cap_y, w, h};
    ot_size target = {w, h};
    int select = OT_VI_CAPTURE_BOTH_FIELDS, scan = OT_VI_SCAN_PROGRESSIVE;
    // Progressive inputs keep equal capture and target heights; only the heights and field choice
    // change for interlaced ones, never the width.
    if (interlaced) {
        ssxxx_vi_field_mode m = ssxxx_vi_interlaced_mode(h, sys.deinterlacing_algorithm);
        rect.height = m.capture_height;
        target.height = m.target_height;
        select = m.capture_select;
        scan = m.scan_mode;
    }
    ret = ssxxx_common_vi_start_chn(chn, rect, target, select, scan, vi, sys);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ssxxx_common_vi_start_chn(%d) failed with %#x", chn, (unsigned)ret);
        return -1;
    }
    ot_vi_chn_attr a;
    if (ss_mpi_vi_get_chn_attr(chn, &a) == OT_SUCCESS) {
        a.frame_rate_ctrl = {-1, -1};
        ss_mpi_vi_set_chn_attr(chn, &a);
    }
    if (interlaced && sys.deinterlacing_algorithm == 0) {
        if (ss_mpi_vi_get_chn_attr(chn, &a) == OT_SUCCESS) {
            a.depth = 2;  // frames for the deinterlace thread to take
            ss_mpi_vi_set_chn_attr(chn, &a);
        }
        // The software path needs its own scaler group, numbered 16 above the pipe, so pipe 2 uses
        // group 18. It has one output of the full capture size, matching the unhalved height that
        // algorithm 0 gives.
        ssxxx_venc_vpss_chn_attr attr;
        ot_size size = {w, h};
        config_vpss_chn_attr(vi, &size, 1, attr);
        ret = ssxxx_vpss_init(16 + pipe, attr, vi, sys);
        if (ret != 0) {
            log_error_c(__FILE__, "group=%d ssxxx_vpss_init error %#x!", pipe, (unsigned)ret);
            return -1;
        }
    }
    return 0;
}

int ssxxx_vi_init(int pipe, vi_par& vi, sys_par& sys) {
    log_debug_c(__FILE__, "group=%d ssxxx_vi_init: vi.cap_width=%d, vi.cap_height=%d, vi.interlaced=%d", pipe,
                (int)vi.vi_cap_width, (int)vi.vi_cap_height, input_is_interlaced(pipe) ? 1 : 0);
    int ret = ssxxx_start_vi(pipe, vi, sys);
    if (ret != 0) log_error_c(__FILE__, "start vi failed with 0x%x!", (unsigned)ret);
    return ret;
}

// Undoes the start in reverse: the minor channel numbered one above the main one, then the main
// channel, then the device. Each failure returns at once, so the later steps are not tried and
// stay enabled.
int ssxxx_vi_deinit(int dev, int chn) {
    log_debug_c(__FILE__, "ssxxx_vi_deinit: vi_dev=%d, vi_chn=%d", dev, chn);
    td_s32 ret = ss_mpi_vi_disable_chn(chn + 1);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_disable_chn minor_chn %d.%d failed %x!", dev, chn + 1, (unsigned)ret);
        return ret;
    }
    ret = ss_mpi_vi_disable_chn(chn);
    if (ret != OT_SUCCESS) {
        log_error_c(__FILE__, "ss_mpi_vi_disable_chn %d.%d failed %x!", dev, chn, (unsigned)ret);
        return ret;
    }
    ret = ss_mpi_vi_disable_dev(dev);
    if (ret != OT_SUCCESS) log_error_c(__FILE__, "ss_mpi_vi_disable_dev failed!");
    return ret;
}
