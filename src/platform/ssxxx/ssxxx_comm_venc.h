#pragma once
// Encoder channel configuration from a stream's encoder settings.
#include <cstdint>

#include "config.h"
#include "mpp/ss_mpi.h"

// Platform rate-control mode for a codec (96, 265, 1002) and venc_rc_mode;
// 0 when the codec refuses the mode.
int ssxxx_venc_rc_mode(int payload, uint32_t venc_rc_mode);
// Output buffer size of a channel.
uint32_t ssxxx_venc_buf_size(int payload, uint32_t width, uint32_t height);
// Slice size of a channel: the device-wide slice_split_size, lowered to what
// this picture size needs. The device-wide setting itself is not changed.
uint32_t ssxxx_venc_slice_size(uint32_t width, uint32_t height, uint32_t slice_split_size);
// Fills the channel attributes (picture, rate control, GOP); 0, -1 for a
// refused mode, or 0xa008800c for an unknown codec (both logged).
int ssxxx_venc_chn_attr(int pipe, int stream, const vi_par& vi, const venc_par& venc, const sys_par& sys,
                        ot_venc_chn_attr& attr);

int ssxxx_comm_venc_create(int chn, const vi_par& vi, const venc_par& venc, const sys_par& sys);
int ssxxx_comm_venc_start(int chn, const vi_par& vi, const venc_par& venc, const sys_par& sys);
int ssxxx_comm_venc_stop(int chn);
int ssxxx_comm_venc_set_rc_param(int chn, const venc_par& venc, const sys_par& sys);
// Live change of bit rate, frame rate and GOP.
int ssxxx_comm_venc_set_chn_attr(int chn, const venc_par& venc, const sys_par& sys);
// Usability information: aspect ratio, timing at `fps`, colour description.
void ssxxx_comm_venc_set_vui(int chn, int payload, uint32_t fps, const sys_par& sys);
