#pragma once
// The no-signal picture of the capture channels: a 1280x720 card loaded from
// "nosig.yuv" (I420, in the working directory) into a platform buffer block,
// or a solid colour that alternates between no_sig_color1 and no_sig_color2
// (no_sig_type 1 picture, 2 colour, 0 none).
#include <cstdint>
#include <cstdio>

#include "mpp/ss_mpi.h"

// The loaded picture's handle when one is loaded; else loads it: 0 or -1.
int LoadUserPic();
// Releases the picture; always -1.
int FreeUserPic();
// Hands the picture (no_sig_type 1) or a colour (no_sig_type 2) to the
// group's capture channel; 0 or -1. Other types: 0, nothing done.
int SetUserPic(int group);
int SetUserPic(int group, unsigned colour);
// Switches the no-signal picture on (type 2: the next colour first) / off.
void EnableUserPic(int group);
void DisableUserPic(int group);

int load_user_pic(const char* path, uint32_t width, uint32_t height, uint32_t stride, ot_video_frame_info& frame,
                  ot_vb_blk& handle);
int vi_frame_from_yuv(FILE* file, uint32_t width, uint32_t height, uint32_t stride, ot_video_frame_info& frame,
                      ot_vb_blk& handle);
int vi_read_frame_i420_to_nv21(FILE* file, uint8_t* y, uint8_t* c, uint32_t width, uint32_t height, uint32_t y_stride,
                               uint32_t c_stride);

// Writes the project's no-signal card (I420, width x height) to path: a grey
// field with colour bars; 0 or -1.
int write_nosig_card(const char* path, uint32_t width, uint32_t height);
