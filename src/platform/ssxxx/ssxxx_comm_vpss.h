#pragma once
// Scaler groups: the common group of a progressive input (four outputs, one
// per stream), the deinterlace group and the per-stream groups of an
// interlaced input.
#include <cstdint>

#include "config.h"
#include "mpp/ss_mpi.h"

struct ssxxx_venc_vpss_chn_attr {
    uint32_t max_width;
    uint32_t max_height;
    ot_pixel_format pixel_format;
    ot_size out_size[4];
    ot_compress_mode compress_mode[4];
    td_bool enable[4];
};

struct ssxxx_crop_rect {
    uint32_t x, y, width, height;
};

// Fills attr for n (at most 4) output sizes: the maximum size covers the
// capture size and every output; outputs beyond n are disabled.
void config_vpss_chn_attr(const vi_par& vi, const ot_size* sizes, int n, ssxxx_venc_vpss_chn_attr& attr);
// The group's crop rectangle in the rotated and mirrored picture, clipped to
// it (vi_crop_*, vi_flip_mirror, vi_rotate, vi_cap_width/height).
ssxxx_crop_rect ssxxx_vpss_crop(const vi_par& vi);
// Creates and starts scaler group grp (logs, 0 or the error).
int ssxxx_vpss_init(int grp, const ssxxx_venc_vpss_chn_attr& attr, const vi_par& vi, const sys_par& sys);
int ssxxx_common_vpss_start(int grp, const td_bool* enable, const ot_vpss_grp_attr& grp_attr,
                            const ot_vpss_chn_attr* chn_attr, unsigned n, const vi_par& vi, const sys_par& sys);
int ssxxx_common_vpss_stop(int grp, const td_bool* enable, unsigned n);
