#pragma once
// Capture devices and channels of the four input groups (pipe = 3 - group).
#include <cstdint>

#include "config.h"
#include "mpp/ss_mpi.h"

// The fixed capture layout: device step 2, channel step 8, minor channel off.
struct ssxxx_vi_param {
    int32_t dev_num;
    int32_t dev_step;
    int32_t chn_num;
    int32_t chn_step;
    int32_t progressive;
    int32_t minor_chn_enable;
    int32_t minor_width;
    int32_t minor_height;
};
extern const ssxxx_vi_param g_ssxxx_vi_param;

// Capture device and channel of a pipe on this board.
int ssxxx_vi_dev(int pipe);
int ssxxx_vi_chn(int pipe);

// Capture rectangle height, target height, capture selection and scan mode
// of an interlaced input of height h by deinterlacing algorithm.
struct ssxxx_vi_field_mode {
    uint32_t capture_height;
    uint32_t target_height;
    int32_t capture_select;
    int32_t scan_mode;
};
ssxxx_vi_field_mode ssxxx_vi_interlaced_mode(uint32_t height, uint32_t deinterlacing_algorithm);

int ssxxx_vi_init(int pipe, vi_par& vi, sys_par& sys);
int ssxxx_start_vi(int pipe, vi_par& vi, sys_par& sys);
int ssxxx_vi_deinit(int dev, int chn);
int ssxxx_common_vi_start_dev(int dev, const vi_par& vi);
int ssxxx_common_vi_start_chn(int chn, const ot_rect& rect, const ot_size& target, int capture_select, int scan_mode,
                              const vi_par& vi, const sys_par& sys);
