#pragma once
// Media processing platform of the simulated board: the ss_mpi_ function
// interface of the modules sys, vb, vi, vpss, venc, vo, rgn, ai, ao and aenc,
// with the records the adapter fills. Captures come from synthetic sources,
// scaling is libswscale, encoding libx264 / libx265 / libavcodec MJPEG on the
// platform's own worker threads, like the hardware.
//
// Conventions
// - Every call returns 0 (OT_SUCCESS) or an error code
//   0xA0000000 | module << 16 | 4 << 13 | errno (see OT_ERR_* below), so
//   0xa008800c is "venc: not supported" and 0xa0038009 "rgn: does not exist".
// - All timestamps are CLOCK_MONOTONIC microseconds (ss_mpi_sys_get_cur_pts).
// - Every function may be called from any thread.
//
// Simulated inputs (the sources behind capture devices)
// - Input n (0 to 3) is the board's input group n. Capture device d feeds
//   from input 3 - d / 2 (device 2p of pipe p = 3 - group); on composite-video
//   and gsv2011 boards every device feeds from input 0.
// - Each input is set by the text file $BOX_ROOT/sim/input<n>.conf, checked
//   for changes four times a second (see sim/mpp/sim_input.h). One key=value a
//   line, '#' starts a comment, unknown keys and bad values are ignored:
//     present=1      0: no signal (no frames, interrupt counts stand still)
//     width=1280     picture size of the source (even, 64 to 4096)
//     height=720
//     fps=30         frames per second (1 to 120)
//     interlaced=0   1: frames are delivered as field pairs (field kind 3)
//     audio=tone     tone | silence | off (off: the audio channels deliver nothing)
//     stall=0        1: the source freezes (no frames) while present
//     replay=FILE    H.264 (.h264/.264) or H.265 (.h265/.265/.hevc) Annex B
//                    elementary stream; encoder channels of the same codec fed
//                    by this input deliver its access units in a loop instead
//                    of encoding (a relative name is taken from $BOX_ROOT/sim/)
//   Without the file an input is present, 1280x720 progressive at 30 fps
//   with a tone.
// - The picture is a moving test card with the input number ("G<n>"), the
//   frame counter and a clock (monotonic, HH:MM:SS.mmm) burnt in; the tone of
//   audio capture channel c of device d is 220 Hz x 2^((8d + c) / 12).
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t td_s8;
typedef uint8_t td_u8;
typedef int16_t td_s16;
typedef uint16_t td_u16;
typedef int32_t td_s32;
typedef uint32_t td_u32;
typedef int64_t td_s64;
typedef uint64_t td_u64;
typedef char td_char;
typedef float td_float;
typedef double td_double;
typedef void td_void;
typedef uint64_t td_phys_addr_t;
typedef uint32_t td_bool;
#define TD_TRUE 1
#define TD_FALSE 0
#define TD_NULL 0
#define OT_SUCCESS 0
#define OT_FAILURE (-1)

// ---------------------------------------------------------------- modules
typedef enum {
    OT_ID_VB = 1,
    OT_ID_SYS = 2,
    OT_ID_RGN = 3,
    OT_ID_VPSS = 7,
    OT_ID_VENC = 8,
    OT_ID_VO = 15,
    OT_ID_VI = 16,
    OT_ID_AI = 21,
    OT_ID_AO = 22,
    OT_ID_AENC = 23,
    OT_ID_BUTT = 27,
} ot_mod_id;

// ---------------------------------------------------------------- errors
#define OT_ERR_LEVEL_ERROR 4
#define OT_DEF_ERR(mod, err) \
    ((td_s32)(0xA0000000u | ((td_u32)(mod) << 16) | ((td_u32)OT_ERR_LEVEL_ERROR << 13) | (td_u32)(err)))
enum {
    OT_ERRNO_INVALID_DEV_ID = 1,
    OT_ERRNO_INVALID_CHN_ID = 2,
    OT_ERRNO_ILLEGAL_PARAM = 3,
    OT_ERRNO_EXIST = 4,
    OT_ERRNO_NULL_PTR = 6,
    OT_ERRNO_NOT_CFG = 7,
    OT_ERRNO_UNEXIST = 9,
    OT_ERRNO_NOT_PERM = 10,
    OT_ERRNO_NOT_SUPPORT = 12,
    OT_ERRNO_NO_MEM = 16,
    OT_ERRNO_BUF_EMPTY = 14,
    OT_ERRNO_BUF_FULL = 15,
    OT_ERRNO_NOT_READY = 18,
    OT_ERRNO_BUSY = 19,
    OT_ERRNO_TIMEOUT = 20,
};
#define OT_ERR_VENC_NOT_SUPPORT OT_DEF_ERR(OT_ID_VENC, OT_ERRNO_NOT_SUPPORT)  // 0xa008800c
#define OT_ERR_RGN_UNEXIST OT_DEF_ERR(OT_ID_RGN, OT_ERRNO_UNEXIST)            // 0xa0038009

// ---------------------------------------------------------------- common
typedef struct { td_s32 x; td_s32 y; td_u32 width; td_u32 height; } ot_rect;
typedef struct { td_u32 width; td_u32 height; } ot_size;
typedef struct { td_s32 x; td_s32 y; } ot_point;

// Pixel formats: only these three are produced or accepted.
typedef enum {
    OT_PIXEL_FORMAT_ARGB_8888 = 11,          // regions: bytes B, G, R, A
    OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422 = 27,  // accepted; pictures are 4:2:0 here
    OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 = 28,  // NV21: Y plane, then V,U pairs
} ot_pixel_format;

typedef enum {
    OT_VIDEO_FIELD_TOP = 1,
    OT_VIDEO_FIELD_BOTTOM = 2,
    OT_VIDEO_FIELD_INTERLACED = 3,  // both fields of one interlaced frame
    OT_VIDEO_FIELD_FRAME = 4,
} ot_video_field;

typedef enum { OT_VIDEO_FORMAT_LINEAR = 0 } ot_video_format;
typedef enum { OT_COMPRESS_MODE_NONE = 0 } ot_compress_mode;

typedef td_s32 ot_payload_type;
#define OT_PT_PCM 23
#define OT_PT_H264 96
#define OT_PT_H265 265
#define OT_PT_MJPEG 1002

// src = -1 and dst = -1: no frame-rate control. Otherwise every src frames in,
// dst frames out (dropping evenly).
typedef struct { td_s32 src_frame_rate; td_s32 dst_frame_rate; } ot_frame_rate_ctrl;

// One picture in platform memory. 4:2:0 semi-planar: plane 0 Y, plane 1 the
// interleaved chroma (V first). Addresses come from vb blocks or the platform.
typedef struct {
    td_u32 width;
    td_u32 height;
    ot_video_field field;
    ot_pixel_format pixel_format;
    ot_video_format video_format;
    ot_compress_mode compress_mode;
    td_u32 stride[3];
    td_phys_addr_t phys_addr[3];
    td_void* virt_addr[3];
    td_u32 time_ref;  // advanced by 2 per frame
    td_u64 pts;       // microseconds
    td_u32 reserved[8];
} ot_video_frame;

typedef struct {
    ot_video_frame video_frame;
    td_u32 pool_id;
    ot_mod_id mod_id;
} ot_video_frame_info;

// ---------------------------------------------------------------- sys
// A bind source or sink: (module, device, channel).
//   VI  {16, device, channel} -> VPSS {7, group, 0} or VO {15, layer, window}
//   VPSS{7, group, output}    -> VENC {8, 0, channel}
//   AI  {21, device, channel} -> AENC {23, 0, channel}
typedef struct { ot_mod_id mod_id; td_s32 dev_id; td_s32 chn_id; } ot_mpp_chn;

td_s32 ss_mpi_sys_init(td_void);  // idempotent
td_s32 ss_mpi_sys_exit(td_void);  // idempotent, also before init; drops every bind
td_s32 ss_mpi_sys_bind(const ot_mpp_chn* src, const ot_mpp_chn* dest);
td_s32 ss_mpi_sys_unbind(const ot_mpp_chn* src, const ot_mpp_chn* dest);
// What is bound into dest; unexist when nothing is.
td_s32 ss_mpi_sys_get_bind_by_dest(const ot_mpp_chn* dest, ot_mpp_chn* src);
// Maps a range of a vb block (its physical address from
// ss_mpi_vb_handle_to_phys_addr plus an offset) to process memory; null when
// the range lies outside every block taken.
td_void* ss_mpi_sys_mmap(td_phys_addr_t phys_addr, td_u32 size);
td_void* ss_mpi_sys_mmap_cached(td_phys_addr_t phys_addr, td_u32 size);
td_s32 ss_mpi_sys_munmap(const td_void* virt_addr, td_u32 size);
td_s32 ss_mpi_sys_get_cur_pts(td_u64* cur_pts);  // CLOCK_MONOTONIC microseconds

// ---------------------------------------------------------------- vb
#define OT_VB_MAX_COMMON_POOLS 16
#define OT_VB_MAX_POOLS 768
#define OT_VB_INVALID_POOL_ID 0xFFFFFFFFu
#define OT_VB_INVALID_HANDLE 0xFFFFFFFFu
#define OT_MAX_MMZ_NAME_LEN 32
typedef td_u32 ot_vb_pool;
typedef td_u32 ot_vb_blk;
typedef td_s32 ot_vb_uid;  // module id, 0 to 26

typedef enum { OT_VB_REMAP_MODE_NONE = 0, OT_VB_REMAP_MODE_NOCACHE = 1, OT_VB_REMAP_MODE_CACHED = 2 } ot_vb_remap_mode;

typedef struct {
    td_u64 blk_size;
    td_u32 blk_cnt;
    ot_vb_remap_mode remap_mode;
    td_char mmz_name[OT_MAX_MMZ_NAME_LEN];
} ot_vb_pool_cfg;

typedef struct {
    td_u32 max_pool_cnt;  // pools used, at most OT_VB_MAX_COMMON_POOLS
    ot_vb_pool_cfg common_pool[OT_VB_MAX_COMMON_POOLS];
} ot_vb_cfg;

// Pools are bookkeeping: a block's memory is taken from the heap only when
// the block is taken. Common pool i has id i.
td_s32 ss_mpi_vb_set_conf(const ot_vb_cfg* cfg);
td_s32 ss_mpi_vb_get_conf(ot_vb_cfg* cfg);
td_s32 ss_mpi_vb_init(td_void);  // idempotent
td_s32 ss_mpi_vb_exit(td_void);  // idempotent, also before init; frees every block
td_s32 ss_mpi_vb_exit_mod_common_pool(ot_vb_uid vb_uid);
td_s32 ss_mpi_vb_destroy_pool(ot_vb_pool pool);  // common pools cannot be destroyed: unexist
// pool OT_VB_INVALID_POOL_ID: the smallest common pool whose blocks hold size
// bytes; OT_VB_INVALID_HANDLE when none is free.
ot_vb_blk ss_mpi_vb_get_blk(ot_vb_pool pool, td_u64 size, const td_char* mmz_name);
td_s32 ss_mpi_vb_release_blk(ot_vb_blk block);
td_phys_addr_t ss_mpi_vb_handle_to_phys_addr(ot_vb_blk block);  // 0 for a bad handle
ot_vb_pool ss_mpi_vb_handle_to_pool_id(ot_vb_blk block);        // OT_VB_INVALID_POOL_ID

// ---------------------------------------------------------------- vi
// Devices 0 to 7, channels 0 to 31 (numbered across devices: device 2p owns
// channel 8p and its minor channel 8p + 1). A channel works once bound to an
// enabled device, given attributes and enabled.
#define OT_VI_MAX_DEV_NUM 8
#define OT_VI_MAX_CHN_NUM 32
typedef td_s32 ot_vi_dev;
typedef td_s32 ot_vi_chn;

// 23 words in order. intf_mode, work_mode and the masks are checked only for
// range; param[] (words 5 to 23) are passed through unchanged.
typedef struct {
    td_s32 intf_mode;
    td_s32 work_mode;
    td_u32 component_mask[2];
    td_s32 param[19];
} ot_vi_dev_attr;

typedef enum { OT_VI_CAPTURE_OTHER_FIELD = 0, OT_VI_CAPTURE_ONE_FIELD = 1, OT_VI_CAPTURE_BOTH_FIELDS = 2 } ot_vi_capture_select;
typedef enum { OT_VI_SCAN_INTERLACED = 0, OT_VI_SCAN_PROGRESSIVE = 1 } ot_vi_scan_mode;

// 14 words in order. The source picture is cut by capture_rect (areas outside
// the source are black) and scaled to target_size. An interlaced source with
// scan_mode interlaced gives: both fields -> frames of field kind 3; one field
// (or the other field) -> that field alone, field kind 1 (2). Anything else
// gives whole frames (field kind 4). depth: captured frames kept for
// ss_mpi_vi_get_chn_frame (0 to 8).
typedef struct {
    ot_rect capture_rect;
    ot_size target_size;
    td_s32 capture_select;
    td_s32 scan_mode;
    ot_pixel_format pixel_format;
    td_bool mirror_en;
    td_bool flip_en;
    td_u32 depth;
    ot_frame_rate_ctrl frame_rate_ctrl;
} ot_vi_chn_attr;

typedef enum { OT_ROTATION_0 = 0, OT_ROTATION_90 = 1, OT_ROTATION_180 = 2, OT_ROTATION_270 = 3 } ot_rotation;

// Capture module parameters: 16 words, accepted and kept (the adapter sets
// word 9, value[8]).
typedef struct { td_s32 value[16]; } ot_vi_mod_param;

// Status: frame rate over the last second and interrupt counts, which advance
// only with frames of a present source (never with the user picture).
typedef struct {
    td_u32 frame_rate;
    td_u32 int_cnt;
    td_u32 lost_int_cnt;
    td_s32 width;
    td_s32 height;
} ot_vi_chn_status;

// User picture: replaces the source while enabled; kept across channel
// disable/enable (ss_mpi_sys_exit drops it). mode 0: the frame (NV21 in a vb block, any size: scaled
// to the channel's target size); mode 1: solid colour 0xRRGGBB.
typedef enum { OT_VI_USER_PIC_MODE_PIC = 0, OT_VI_USER_PIC_MODE_BG = 1 } ot_vi_user_pic_mode;
typedef struct {
    td_u32 pub_attr;  // 1
    ot_vi_user_pic_mode pic_mode;
    union {
        ot_video_frame_info frame;
        td_u32 bg_color;
    } pic;
} ot_vi_user_pic_attr;

td_s32 ss_mpi_vi_set_mod_param(const ot_vi_mod_param* param);
td_s32 ss_mpi_vi_get_mod_param(ot_vi_mod_param* param);
td_s32 ss_mpi_vi_set_dev_attr(ot_vi_dev dev, const ot_vi_dev_attr* attr);
td_s32 ss_mpi_vi_get_dev_attr(ot_vi_dev dev, ot_vi_dev_attr* attr);
td_s32 ss_mpi_vi_enable_dev(ot_vi_dev dev);   // needs attributes
td_s32 ss_mpi_vi_disable_dev(ot_vi_dev dev);  // 0 also when never enabled; unbinds its channels
td_s32 ss_mpi_vi_bind_chn(ot_vi_dev dev, ot_vi_chn chn);
td_s32 ss_mpi_vi_unbind_chn(ot_vi_dev dev, ot_vi_chn chn);
td_s32 ss_mpi_vi_set_chn_attr(ot_vi_chn chn, const ot_vi_chn_attr* attr);
td_s32 ss_mpi_vi_get_chn_attr(ot_vi_chn chn, ot_vi_chn_attr* attr);
td_s32 ss_mpi_vi_set_rotation(ot_vi_chn chn, ot_rotation rotation);
td_s32 ss_mpi_vi_get_rotation(ot_vi_chn chn, ot_rotation* rotation);
td_s32 ss_mpi_vi_enable_chn(ot_vi_chn chn);   // starts capture
td_s32 ss_mpi_vi_disable_chn(ot_vi_chn chn);  // 0 also when never enabled
td_s32 ss_mpi_vi_query_chn_status(ot_vi_chn chn, ot_vi_chn_status* status);
// Takes the oldest kept frame (needs depth > 0); timeout_ms 0: do not wait,
// -1: wait for ever. Every frame taken must be released.
td_s32 ss_mpi_vi_get_chn_frame(ot_vi_chn chn, ot_video_frame_info* frame, td_s32 timeout_ms);
td_s32 ss_mpi_vi_release_chn_frame(ot_vi_chn chn, const ot_video_frame_info* frame);
td_s32 ss_mpi_vi_set_user_pic(ot_vi_chn chn, const ot_vi_user_pic_attr* pic);
td_s32 ss_mpi_vi_enable_user_pic(ot_vi_chn chn);
td_s32 ss_mpi_vi_disable_user_pic(ot_vi_chn chn);

// ---------------------------------------------------------------- vpss
// Groups 0 to 31, outputs 0 to 3. A started group takes frames from what is
// bound into it (or ss_mpi_vpss_send_frame), applies its crop, scales to
// every enabled output, blends the regions attached to that output and hands
// the picture to what the output is bound to.
#define OT_VPSS_MAX_GRP_NUM 32
#define OT_VPSS_MAX_CHN_NUM 4
typedef td_s32 ot_vpss_grp;
typedef td_s32 ot_vpss_chn;

typedef enum { OT_VPSS_DEI_MODE_OFF = 1, OT_VPSS_DEI_MODE_ON = 2 } ot_vpss_dei_mode;  // frames pass through

typedef struct {
    td_u32 max_width;
    td_u32 max_height;
    ot_pixel_format pixel_format;
    ot_frame_rate_ctrl frame_rate;
    td_s32 dei_mode;
    td_u32 max_dei_width;
    td_u32 max_dei_height;
} ot_vpss_grp_attr;

// Words 1 and 2: contrast and noise-reduction strength; kept, no effect.
typedef struct { td_s32 contrast; td_s32 ie_strength; td_s32 reserved[6]; } ot_vpss_grp_param;

typedef enum { OT_COORD_RATIO = 0, OT_COORD_ABS = 1 } ot_coord;
// Cut from the group's input before scaling; clipped to the picture,
// rounded to even.
typedef struct {
    td_bool enable;
    ot_coord crop_mode;  // only OT_COORD_ABS
    ot_rect crop_rect;
} ot_vpss_crop_info;

typedef enum { OT_VPSS_CHN_MODE_USER = 0, OT_VPSS_CHN_MODE_AUTO = 1 } ot_vpss_chn_mode;
// width x height: the output size (user mode; auto mode keeps the input's).
// depth: output frames kept for ss_mpi_vpss_get_chn_frame (0 to 8).
typedef struct {
    td_bool mirror_en;
    td_bool flip_en;
    ot_vpss_chn_mode chn_mode;
    td_u32 width;
    td_u32 height;
    ot_video_format video_format;
    ot_pixel_format pixel_format;
    ot_compress_mode compress_mode;
    ot_frame_rate_ctrl frame_rate;
    td_u32 depth;
} ot_vpss_chn_attr;

td_s32 ss_mpi_vpss_create_grp(ot_vpss_grp grp, const ot_vpss_grp_attr* attr);
td_s32 ss_mpi_vpss_destroy_grp(ot_vpss_grp grp);
td_s32 ss_mpi_vpss_start_grp(ot_vpss_grp grp);
td_s32 ss_mpi_vpss_stop_grp(ot_vpss_grp grp);
td_s32 ss_mpi_vpss_reset_grp(ot_vpss_grp grp);  // unexist when the group does not exist
td_s32 ss_mpi_vpss_get_grp_attr(ot_vpss_grp grp, ot_vpss_grp_attr* attr);
td_s32 ss_mpi_vpss_set_grp_attr(ot_vpss_grp grp, const ot_vpss_grp_attr* attr);
td_s32 ss_mpi_vpss_get_grp_param(ot_vpss_grp grp, ot_vpss_grp_param* param);
td_s32 ss_mpi_vpss_set_grp_param(ot_vpss_grp grp, const ot_vpss_grp_param* param);
td_s32 ss_mpi_vpss_set_grp_crop(ot_vpss_grp grp, const ot_vpss_crop_info* crop);
td_s32 ss_mpi_vpss_get_grp_crop(ot_vpss_grp grp, ot_vpss_crop_info* crop);
td_s32 ss_mpi_vpss_set_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_chn_attr* attr);
td_s32 ss_mpi_vpss_get_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_chn_attr* attr);
td_s32 ss_mpi_vpss_enable_chn(ot_vpss_grp grp, ot_vpss_chn chn);
td_s32 ss_mpi_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn);
// Feeds one frame into a started group, processed before the call returns
// (timeout_ms is accepted for form). The frame's memory may be reused after.
td_s32 ss_mpi_vpss_send_frame(ot_vpss_grp grp, const ot_video_frame_info* frame, td_s32 timeout_ms);
td_s32 ss_mpi_vpss_get_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, ot_video_frame_info* frame, td_s32 timeout_ms);
td_s32 ss_mpi_vpss_release_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, const ot_video_frame_info* frame);

// ---------------------------------------------------------------- venc
// Channels 0 to 15.
#define OT_VENC_MAX_CHN_NUM 16
typedef td_s32 ot_venc_chn;

// profile: H.264 0 baseline, 1 main, 2 high; H.265 main whatever the value.
typedef struct { td_bool rcn_ref_share_buf_en; td_u32 frame_buf_ratio; } ot_venc_h26x_attr;
typedef struct { td_u32 reserved; } ot_venc_jpeg_attr;
typedef struct {
    ot_payload_type type;  // 96, 265, 1002
    td_u32 max_pic_width;
    td_u32 max_pic_height;
    td_u32 buf_size;  // output queue limit in bytes (at least one frame is kept)
    td_u32 profile;
    td_bool is_by_frame;
    td_u32 pic_width;  // even, 64 to 4096
    td_u32 pic_height;
    union {
        ot_venc_h26x_attr h264_attr;
        ot_venc_h26x_attr h265_attr;
        ot_venc_jpeg_attr mjpeg_attr;
    };
} ot_venc_attr;

typedef enum {
    OT_VENC_RC_MODE_H264_CBR = 1,
    OT_VENC_RC_MODE_H264_VBR = 2,
    OT_VENC_RC_MODE_H264_AVBR = 3,
    OT_VENC_RC_MODE_H264_QVBR = 4,
    OT_VENC_RC_MODE_H264_CVBR = 5,
    OT_VENC_RC_MODE_H264_FIXQP = 6,
    OT_VENC_RC_MODE_H264_QPMAP = 7,
    OT_VENC_RC_MODE_MJPEG_CBR = 8,
    OT_VENC_RC_MODE_MJPEG_VBR = 9,
    OT_VENC_RC_MODE_MJPEG_FIXQP = 10,
    OT_VENC_RC_MODE_H265_CBR = 11,
    OT_VENC_RC_MODE_H265_VBR = 12,
    OT_VENC_RC_MODE_H265_AVBR = 13,
    OT_VENC_RC_MODE_H265_QVBR = 14,
    OT_VENC_RC_MODE_H265_CVBR = 15,
    OT_VENC_RC_MODE_H265_FIXQP = 16,
    OT_VENC_RC_MODE_H265_QPMAP = 17,
} ot_venc_rc_mode;

// Bit rates in kbit/s, frame rates in frames per second (1 to 240). src_frame_rate
// in, dst_frame_rate out: the channel drops frames evenly when dst < src; a
// rate of 0 means no conversion (timing at 30 fps when both are 0).
// gop: an IDR (with parameter sets in front) every gop frames, exactly.
typedef struct { td_u32 gop; td_u32 stats_time; td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 bit_rate; } ot_venc_cbr;
typedef struct { td_u32 gop; td_u32 stats_time; td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 max_bit_rate; } ot_venc_vbr;
typedef struct { td_u32 gop; td_u32 stats_time; td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 target_bit_rate; } ot_venc_qvbr;
typedef struct {
    td_u32 gop;
    td_u32 stats_time;
    td_u32 src_frame_rate;
    td_u32 dst_frame_rate;
    td_u32 max_bit_rate;
    td_u32 short_term_stats_time;
    td_u32 long_term_stats_time;
    td_u32 long_term_max_bit_rate;
    td_u32 long_term_min_bit_rate;
} ot_venc_cvbr;
typedef struct { td_u32 gop; td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 i_qp; td_u32 p_qp; td_u32 b_qp; } ot_venc_fixqp;
typedef struct { td_u32 gop; td_u32 stats_time; td_u32 src_frame_rate; td_u32 dst_frame_rate; } ot_venc_qpmap;
typedef struct { td_u32 stats_time; td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 bit_rate; } ot_venc_mjpeg_cbr;
typedef struct { td_u32 stats_time; td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 max_bit_rate; } ot_venc_mjpeg_vbr;
typedef struct { td_u32 src_frame_rate; td_u32 dst_frame_rate; td_u32 qfactor; } ot_venc_mjpeg_fixqp;

typedef struct {
    ot_venc_rc_mode rc_mode;
    union {
        ot_venc_cbr h264_cbr;
        ot_venc_vbr h264_vbr;
        ot_venc_vbr h264_avbr;
        ot_venc_qvbr h264_qvbr;
        ot_venc_cvbr h264_cvbr;
        ot_venc_fixqp h264_fixqp;
        ot_venc_qpmap h264_qpmap;
        ot_venc_cbr h265_cbr;
        ot_venc_vbr h265_vbr;
        ot_venc_vbr h265_avbr;
        ot_venc_qvbr h265_qvbr;
        ot_venc_cvbr h265_cvbr;
        ot_venc_fixqp h265_fixqp;
        ot_venc_qpmap h265_qpmap;
        ot_venc_mjpeg_cbr mjpeg_cbr;
        ot_venc_mjpeg_vbr mjpeg_vbr;
        ot_venc_mjpeg_fixqp mjpeg_fixqp;
    };
} ot_venc_rc_attr;

typedef enum { OT_VENC_GOP_MODE_NORMAL_P = 0 } ot_venc_gop_mode;  // the only mode: I then P, no B
typedef struct {
    ot_venc_gop_mode gop_mode;
    union {
        struct { td_s32 ip_qp_delta; } normal_p;
    };
} ot_venc_gop_attr;

typedef struct {
    ot_venc_attr venc_attr;
    ot_venc_rc_attr rc_attr;
    ot_venc_gop_attr gop_attr;
} ot_venc_chn_attr;

// Rate-control parameters. Honoured: the QP limits (min/max, of H.264 and
// H.265 CBR, VBR, AVBR, CVBR, QVBR) and the MJPEG quality limits; the others
// are kept and read back unchanged.
typedef struct {
    td_u32 max_i_proportion;
    td_u32 min_i_proportion;
    td_u32 max_qp;
    td_u32 min_qp;
    td_u32 max_i_qp;
    td_u32 min_i_qp;
    td_s32 max_reencode_times;
    td_u32 max_row_qp_delta;  // "row QP delta"
    td_s32 reserved[4];
} ot_venc_param_cbr;
typedef struct {
    td_s32 chg_pos;
    td_u32 max_i_proportion;
    td_u32 min_i_proportion;
    td_s32 max_reencode_times;
    td_u32 max_qp;
    td_u32 min_qp;
    td_u32 max_i_qp;
    td_u32 min_i_qp;
    td_u32 max_row_qp_delta;
    td_s32 min_qp_delta;
    td_s32 min_still_percent;
    td_u32 max_still_qp;
    td_u32 min_still_psnr;
    td_s32 motion_sensitivity;
    td_s32 save_bits_en;  // the 15th word: kept, no effect here
    td_s32 reserved[4];
} ot_venc_param_vbr;  // VBR, AVBR, CVBR, QVBR
typedef struct { td_u32 max_qfactor; td_u32 min_qfactor; td_s32 reserved[4]; } ot_venc_param_mjpeg;

typedef struct {
    td_u32 threshold_i[16];
    td_u32 threshold_p[16];
    td_u32 threshold_b[16];
    td_u32 direction;
    td_u32 row_qp_delta;
    union {
        ot_venc_param_cbr h264_cbr;
        ot_venc_param_vbr h264_vbr;
        ot_venc_param_vbr h264_avbr;
        ot_venc_param_vbr h264_qvbr;
        ot_venc_param_vbr h264_cvbr;
        ot_venc_param_cbr h265_cbr;
        ot_venc_param_vbr h265_vbr;
        ot_venc_param_vbr h265_avbr;
        ot_venc_param_vbr h265_qvbr;
        ot_venc_param_vbr h265_cvbr;
        ot_venc_param_mjpeg mjpeg_cbr;
        ot_venc_param_mjpeg mjpeg_vbr;
    };
} ot_venc_rc_param;

// Video usability information, named after the syntax elements they set.
typedef struct {
    td_u8 aspect_ratio_info_present_flag;
    td_u8 aspect_ratio_idc;  // 1 square, 255 sar_width:sar_height, 2-16 the standard's table
    td_u8 overscan_info_present_flag;
    td_u8 overscan_appropriate_flag;
    td_u16 sar_width;
    td_u16 sar_height;
} ot_venc_vui_aspect_ratio;
// Timing follows the channel's frame rate: H.264 time_scale = 2 x fps and
// num_units_in_tick 1, H.265 time_scale = fps; the fields are kept.
typedef struct {
    td_u8 timing_info_present_flag;
    td_u8 fixed_frame_rate_flag;
    td_u32 num_units_in_tick;
    td_u32 time_scale;
    td_u32 num_ticks_poc_diff_one_minus1;  // H.265
} ot_venc_vui_time_info;
typedef struct {
    td_u8 video_signal_type_present_flag;
    td_u8 video_format;
    td_u8 video_full_range_flag;
    td_u8 colour_description_present_flag;
    td_u8 colour_primaries;
    td_u8 transfer_characteristics;
    td_u8 matrix_coefficients;
} ot_venc_vui_video_signal;
typedef struct {
    ot_venc_vui_aspect_ratio vui_aspect_ratio;
    ot_venc_vui_time_info vui_time_info;
    ot_venc_vui_video_signal vui_video_signal;
} ot_venc_h264_vui;
typedef ot_venc_h264_vui ot_venc_h265_vui;

// H.264 picture order count type: 2 is what the encoder writes without
// B-frames; 0 and 1 are accepted and kept.
typedef struct { td_u32 pic_order_cnt_type; } ot_venc_h264_poc;

typedef struct { td_bool enable; td_s32 strength0; td_s32 strength1; td_s32 dbr_thresh; } ot_venc_debreath_effect;

// Slices. split_mode 0: a new slice whenever one would exceed split_size
// bytes (H.265: as many slices as that needs for a frame at the target bit
// rate); split_mode 1: split_size macroblock (CTU) rows per slice.
typedef struct { td_bool split_enable; td_u32 split_mode; td_u32 split_size; } ot_venc_slice_split;

typedef enum {
    OT_VENC_SUPER_FRAME_NONE = 0,
    OT_VENC_SUPER_FRAME_DISCARD = 1,
    OT_VENC_SUPER_FRAME_REENCODE = 2,
} ot_venc_super_frame_mode;
typedef enum { OT_VENC_RC_PRIORITY_BIT_RATE_FIRST = 0, OT_VENC_RC_PRIORITY_FRAME_BITS_FIRST = 1 } ot_venc_rc_priority;
// Kept and read back; frames are never re-encoded here.
typedef struct {
    ot_venc_super_frame_mode super_frame_mode;
    td_u32 super_i_frame_bits_threshold;
    td_u32 super_p_frame_bits_threshold;
    td_u32 super_b_frame_bits_threshold;
    ot_venc_rc_priority rc_priority;
} ot_venc_super_frame_cfg;

// recv_pic_num -1: unlimited; n > 0: stop receiving after n pictures.
typedef struct { td_s32 recv_pic_num; } ot_venc_start_param;

// NAL unit types of the packs.
typedef enum {
    OT_VENC_H264_NALU_P_SLICE = 1,
    OT_VENC_H264_NALU_IDR_SLICE = 5,
    OT_VENC_H264_NALU_SEI = 6,
    OT_VENC_H264_NALU_SPS = 7,
    OT_VENC_H264_NALU_PPS = 8,
} ot_venc_h264_nalu_type;
typedef enum {
    OT_VENC_H265_NALU_P_SLICE = 1,
    OT_VENC_H265_NALU_IDR_SLICE = 19,
    OT_VENC_H265_NALU_VPS = 32,
    OT_VENC_H265_NALU_SPS = 33,
    OT_VENC_H265_NALU_PPS = 34,
    OT_VENC_H265_NALU_SEI = 39,
} ot_venc_h265_nalu_type;
typedef enum { OT_VENC_JPEG_PACK_PIC = 5 } ot_venc_jpeg_pack_type;  // a whole picture
typedef union {
    ot_venc_h264_nalu_type h264_type;
    ot_venc_h265_nalu_type h265_type;
    ot_venc_jpeg_pack_type jpeg_type;
} ot_venc_data_type;

// One pack: a NAL unit with its 4-byte start code (H.264/H.265) or a whole
// JPEG picture. The payload is addr[offset] to addr[len - 1]; offset is 0.
// pts: timestamp of the source frame (microseconds).
typedef struct {
    td_phys_addr_t phys_addr;
    td_u8* addr;
    td_u32 len;
    td_u64 pts;
    td_bool is_frame_end;
    ot_venc_data_type data_type;
    td_u32 offset;
    td_u32 data_num;
} ot_venc_pack;

typedef struct {
    ot_venc_pack* pack;  // the caller's array
    td_u32 pack_cnt;     // in: room in pack[]; out: packs filled
    td_u32 seq;          // frame sequence number of the channel
} ot_venc_stream;

// The first four words: pictures waiting to be encoded, bytes and frames
// waiting to be taken, packs of the frame that ss_mpi_venc_get_stream
// returns next (0 when none waits).
typedef struct {
    td_u32 left_pics;
    td_u32 left_stream_bytes;
    td_u32 left_stream_frames;
    td_u32 cur_packs;
    td_u32 left_recv_pics;
    td_u32 left_enc_pics;
    td_u32 reserved[4];
} ot_venc_chn_status;

td_s32 ss_mpi_venc_create_chn(ot_venc_chn chn, const ot_venc_chn_attr* attr);
td_s32 ss_mpi_venc_destroy_chn(ot_venc_chn chn);  // stops it first
// Picture size, codec and profile are fixed at creation; rate control, bit
// rate, GOP and frame rates may change at any time, from any thread (the
// encoder restarts at the next picture with an IDR when they do).
td_s32 ss_mpi_venc_set_chn_attr(ot_venc_chn chn, const ot_venc_chn_attr* attr);
td_s32 ss_mpi_venc_get_chn_attr(ot_venc_chn chn, ot_venc_chn_attr* attr);
td_s32 ss_mpi_venc_start_chn(ot_venc_chn chn, const ot_venc_start_param* param);
td_s32 ss_mpi_venc_start_recv_pic(ot_venc_chn chn, const ot_venc_start_param* param);  // same
td_s32 ss_mpi_venc_stop_chn(ot_venc_chn chn);
td_s32 ss_mpi_venc_stop_recv_pic(ot_venc_chn chn);  // same
td_s32 ss_mpi_venc_query_status(ot_venc_chn chn, ot_venc_chn_status* status);
// Takes the next frame: stream->pack must have room for stream->pack_cnt
// packs (at least status.cur_packs; fewer: illegal param, nothing taken).
// timeout_ms 0: do not wait; -1: wait for ever. buf empty when none came.
td_s32 ss_mpi_venc_get_stream(ot_venc_chn chn, ot_venc_stream* stream, td_s32 timeout_ms);
td_s32 ss_mpi_venc_release_stream(ot_venc_chn chn, const ot_venc_stream* stream);
// Readable exactly while a frame waits; owned by the channel (closed when it
// is destroyed). -1 for a channel that does not exist.
td_s32 ss_mpi_venc_get_fd(ot_venc_chn chn);
td_s32 ss_mpi_venc_request_idr(ot_venc_chn chn, td_bool instant);
// Encodes one frame into a channel that is bound to nothing.
td_s32 ss_mpi_venc_send_frame(ot_venc_chn chn, const ot_video_frame_info* frame, td_s32 timeout_ms);
td_s32 ss_mpi_venc_get_rc_param(ot_venc_chn chn, ot_venc_rc_param* param);
td_s32 ss_mpi_venc_set_rc_param(ot_venc_chn chn, const ot_venc_rc_param* param);
td_s32 ss_mpi_venc_get_h264_vui(ot_venc_chn chn, ot_venc_h264_vui* vui);
td_s32 ss_mpi_venc_set_h264_vui(ot_venc_chn chn, const ot_venc_h264_vui* vui);
td_s32 ss_mpi_venc_get_h265_vui(ot_venc_chn chn, ot_venc_h265_vui* vui);
td_s32 ss_mpi_venc_set_h265_vui(ot_venc_chn chn, const ot_venc_h265_vui* vui);
td_s32 ss_mpi_venc_get_h264_poc(ot_venc_chn chn, ot_venc_h264_poc* poc);
td_s32 ss_mpi_venc_set_h264_poc(ot_venc_chn chn, const ot_venc_h264_poc* poc);
td_s32 ss_mpi_venc_get_debreath_effect(ot_venc_chn chn, ot_venc_debreath_effect* effect);
td_s32 ss_mpi_venc_set_debreath_effect(ot_venc_chn chn, const ot_venc_debreath_effect* effect);
td_s32 ss_mpi_venc_get_slice_split(ot_venc_chn chn, ot_venc_slice_split* split);
td_s32 ss_mpi_venc_set_slice_split(ot_venc_chn chn, const ot_venc_slice_split* split);
td_s32 ss_mpi_venc_get_super_frame_strategy(ot_venc_chn chn, ot_venc_super_frame_cfg* cfg);
td_s32 ss_mpi_venc_set_super_frame_strategy(ot_venc_chn chn, const ot_venc_super_frame_cfg* cfg);

// ---------------------------------------------------------------- vo
// Bookkeeping only: no display is opened. Devices 0 to 3, layers 0 to 7,
// windows 0 to 63 per layer.
typedef td_s32 ot_vo_dev;
typedef td_s32 ot_vo_layer;
typedef td_s32 ot_vo_chn;
#define OT_VO_INTF_CVBS 0x02u
#define OT_VO_INTF_VGA 0x04u
#define OT_VO_INTF_HDMI 0x40u

typedef struct {
    td_u32 bg_color;
    td_u32 intf_type;  // OT_VO_INTF_* bits
    td_s32 intf_sync;  // timing code 0 to 48
    td_s32 reserved[8];
} ot_vo_pub_attr;

typedef struct {
    ot_rect display_rect;
    ot_size img_size;
    td_u32 display_frame_rate;
    ot_pixel_format pixel_format;
    td_s32 param[6];  // remaining layer fields, in order; kept
} ot_vo_video_layer_attr;

typedef struct { td_u32 priority; ot_rect rect; td_bool deflicker_en; } ot_vo_chn_attr;

typedef struct { td_u32 luma; td_u32 contrast; td_u32 hue; td_u32 saturation; } ot_vo_csc_values;
typedef struct { td_s32 csc_matrix; ot_vo_csc_values csc; td_s32 ex_csc_en; } ot_vo_csc;
typedef struct { ot_vo_csc csc; td_u32 gain; td_s32 sharpen_strength; } ot_vo_vga_param;
typedef struct { ot_vo_csc csc; } ot_vo_hdmi_param;

td_s32 ss_mpi_vo_set_pub_attr(ot_vo_dev dev, const ot_vo_pub_attr* attr);
td_s32 ss_mpi_vo_get_pub_attr(ot_vo_dev dev, ot_vo_pub_attr* attr);
td_s32 ss_mpi_vo_enable(ot_vo_dev dev);
td_s32 ss_mpi_vo_disable(ot_vo_dev dev);  // 0 also when never enabled
td_s32 ss_mpi_vo_set_video_layer_attr(ot_vo_layer layer, const ot_vo_video_layer_attr* attr);
td_s32 ss_mpi_vo_get_video_layer_attr(ot_vo_layer layer, ot_vo_video_layer_attr* attr);
td_s32 ss_mpi_vo_enable_video_layer(ot_vo_layer layer);
td_s32 ss_mpi_vo_disable_video_layer(ot_vo_layer layer);
td_s32 ss_mpi_vo_set_chn_attr(ot_vo_layer layer, ot_vo_chn chn, const ot_vo_chn_attr* attr);
td_s32 ss_mpi_vo_get_chn_attr(ot_vo_layer layer, ot_vo_chn chn, ot_vo_chn_attr* attr);
td_s32 ss_mpi_vo_enable_chn(ot_vo_layer layer, ot_vo_chn chn);
td_s32 ss_mpi_vo_disable_chn(ot_vo_layer layer, ot_vo_chn chn);
// Colour settings of device 0's outputs; start at 50 each.
td_s32 ss_mpi_vo_get_vga_param(ot_vo_dev dev, ot_vo_vga_param* param);
td_s32 ss_mpi_vo_set_vga_param(ot_vo_dev dev, const ot_vo_vga_param* param);
td_s32 ss_mpi_vo_get_hdmi_param(ot_vo_dev dev, ot_vo_hdmi_param* param);
td_s32 ss_mpi_vo_set_hdmi_param(ot_vo_dev dev, const ot_vo_hdmi_param* param);

// ---------------------------------------------------------------- rgn
// Regions 0 to 127. An overlay (type 2, ARGB 8888) is blended into every
// picture of each scaler output it is attached to ({7, group, output}):
// effective alpha = pixel alpha x fg_alpha / 255 (bg_alpha has no effect on
// 8888 pixels). A mosaic (type 5) replaces its rectangle by blocks of
// 8 << blk_size pixels (blk_size 0 to 5), each the average of its pixels.
// Overlays follow their layer order, lowest first; mosaics come before them.
#define OT_RGN_HANDLE_MAX 128
typedef td_u32 ot_rgn_handle;
typedef enum { OT_RGN_OVERLAY = 2, OT_RGN_MOSAIC = 5 } ot_rgn_type;

typedef struct {
    ot_pixel_format pixel_format;  // OT_PIXEL_FORMAT_ARGB_8888
    td_u32 bg_color;
    ot_size size;  // even, 2 to 8192; 0 is refused
    td_u32 canvas_num;
} ot_rgn_overlay_attr;
typedef struct {
    ot_rgn_type type;
    union {
        ot_rgn_overlay_attr overlay;
    } attr;
} ot_rgn_attr;

typedef struct { ot_point point; td_u32 fg_alpha; td_u32 bg_alpha; td_u32 layer; } ot_rgn_overlay_chn_attr;
typedef struct { ot_rect rect; td_u32 blk_size; td_u32 layer; } ot_rgn_mosaic_chn_attr;
typedef struct {
    td_bool is_show;
    ot_rgn_type type;
    union {
        ot_rgn_overlay_chn_attr overlay_chn;
        ot_rgn_mosaic_chn_attr mosaic_chn;
    } attr;
} ot_rgn_chn_attr;

// data: width x height pixels of 4 bytes (B, G, R, A), rows top first; copied
// during the call. A bitmap larger than the region is cut to it.
typedef struct { ot_pixel_format pixel_format; td_u32 width; td_u32 height; td_void* data; } ot_bmp;

td_s32 ss_mpi_rgn_create(ot_rgn_handle handle, const ot_rgn_attr* attr);
td_s32 ss_mpi_rgn_destroy(ot_rgn_handle handle);  // detaches it everywhere
td_s32 ss_mpi_rgn_get_attr(ot_rgn_handle handle, ot_rgn_attr* attr);  // OT_ERR_RGN_UNEXIST
td_s32 ss_mpi_rgn_set_attr(ot_rgn_handle handle, const ot_rgn_attr* attr);
td_s32 ss_mpi_rgn_attach_to_chn(ot_rgn_handle handle, const ot_mpp_chn* chn, const ot_rgn_chn_attr* attr);
td_s32 ss_mpi_rgn_detach_from_chn(ot_rgn_handle handle, const ot_mpp_chn* chn);
td_s32 ss_mpi_rgn_get_display_attr(ot_rgn_handle handle, const ot_mpp_chn* chn, ot_rgn_chn_attr* attr);
td_s32 ss_mpi_rgn_set_display_attr(ot_rgn_handle handle, const ot_mpp_chn* chn, const ot_rgn_chn_attr* attr);
td_s32 ss_mpi_rgn_set_bmp(ot_rgn_handle handle, const ot_bmp* bmp);

// ---------------------------------------------------------------- audio
// Capture devices 0 and 1 with 8 mono channels each (channel c carries the
// tone of input c / 2, side c % 2), output device 0 (bookkeeping only),
// encode channels 0 to 15 that deliver the bound capture channel's raw PCM
// (payload type 23): 16-bit mono little-endian frames of the device's
// samples per frame, timestamped with the frame's first sample.
#define OT_AI_DEV_MAX_NUM 2
#define OT_AIO_MAX_CHN_NUM 16
#define OT_AENC_MAX_CHN_NUM 16
typedef td_s32 ot_audio_dev;
typedef td_s32 ot_ai_chn;
typedef td_s32 ot_ao_chn;
typedef td_s32 ot_aenc_chn;

// 10 words in order. Only 48000 Hz, 16-bit, mono channels; samples per frame
// 80 to 2048; chn_cnt 1 to 16.
typedef struct {
    td_u32 sample_rate;
    td_u32 bit_width;   // 1: 16 bits
    td_u32 work_mode;
    td_u32 snd_mode;    // 0: mono channels
    td_u32 expand_flag;
    td_u32 frame_num;
    td_u32 point_num_per_frame;
    td_u32 chn_cnt;
    td_u32 clk_share;
    td_u32 i2s_type;
} ot_aio_attr;

typedef struct {
    ot_payload_type type;  // OT_PT_PCM only
    td_u32 max_frame_len;  // samples per frame
    td_u32 buf_size;       // frames kept (1 to 64); the oldest is dropped beyond
    td_void* value;
} ot_aenc_chn_attr;

typedef struct {
    td_u8* stream;
    td_phys_addr_t phys_addr;
    td_u32 len;
    td_u64 time_stamp;  // microseconds
    td_u32 seq;
} ot_audio_stream;

td_s32 ss_mpi_ai_set_pub_attr(ot_audio_dev dev, const ot_aio_attr* attr);
td_s32 ss_mpi_ai_get_pub_attr(ot_audio_dev dev, ot_aio_attr* attr);
td_s32 ss_mpi_ai_enable(ot_audio_dev dev);
td_s32 ss_mpi_ai_disable(ot_audio_dev dev);  // 0 also when never enabled
td_s32 ss_mpi_ai_enable_chn(ot_audio_dev dev, ot_ai_chn chn);
td_s32 ss_mpi_ai_disable_chn(ot_audio_dev dev, ot_ai_chn chn);

td_s32 ss_mpi_ao_set_pub_attr(ot_audio_dev dev, const ot_aio_attr* attr);
td_s32 ss_mpi_ao_get_pub_attr(ot_audio_dev dev, ot_aio_attr* attr);
td_s32 ss_mpi_ao_enable(ot_audio_dev dev);
td_s32 ss_mpi_ao_disable(ot_audio_dev dev);
td_s32 ss_mpi_ao_enable_chn(ot_audio_dev dev, ot_ao_chn chn);  // channels 0 to 15
td_s32 ss_mpi_ao_disable_chn(ot_audio_dev dev, ot_ao_chn chn);

td_s32 ss_mpi_aenc_create_chn(ot_aenc_chn chn, const ot_aenc_chn_attr* attr);
td_s32 ss_mpi_aenc_destroy_chn(ot_aenc_chn chn);
// timeout_ms 0: do not wait; -1: wait for ever. buf empty when no frame came.
td_s32 ss_mpi_aenc_get_stream(ot_aenc_chn chn, ot_audio_stream* stream, td_s32 timeout_ms);
td_s32 ss_mpi_aenc_release_stream(ot_aenc_chn chn, const ot_audio_stream* stream);
td_s32 ss_mpi_aenc_get_fd(ot_aenc_chn chn);  // readable exactly while a frame waits; -1: no channel

#ifdef __cplusplus
}
#endif
