#pragma once
// Display devices, layers and windows (the composite output of
// composite-video boards) and the output colour settings.
#include <cstdint>

#include "mpp/ss_mpi.h"

// Width, height and frame rate of interface timing code 0..48; -1 (logged)
// for any other code.
int ssxxx_comm_vo_get_width_height(int intf_sync, uint32_t& width, uint32_t& height, uint32_t& rate);
int ssxxx_comm_vo_start_dev(int dev, uint32_t intf_type, int intf_sync);
int ssxxx_comm_vo_stop_dev(int dev);
int ssxxx_comm_vo_start_layer(int layer, const ot_vo_video_layer_attr& attr);
int ssxxx_comm_vo_stop_layer(int layer);
// Windows of a layout (0: one window) over a layer of width x height.
int ssxxx_comm_vo_start_chn(int layer, int layout, uint32_t width, uint32_t height);
int ssxxx_comm_vo_stop_chn(int layer, int layout);
