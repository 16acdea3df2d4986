#pragma once
// Internals shared by the modules of the simulated media platform: pictures,
// the bind table, the platform lock and the frame routes between modules.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mpp/ss_mpi.h"

namespace mpp {

// A 4:2:0 picture with V,U interleaved chroma (the platform's format 28),
// packed rows (stride = width). Shared pictures are never written again.
struct picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;
    picture(uint32_t w, uint32_t h) : width(w), height(h), data(size_t(w) * h * 3 / 2) {}
    uint8_t* y() { return data.data(); }
    const uint8_t* y() const { return data.data(); }
    uint8_t* vu() { return data.data() + size_t(width) * height; }
    const uint8_t* vu() const { return data.data() + size_t(width) * height; }
};
using picture_ptr = std::shared_ptr<const picture>;

struct replay_clip;

// One picture on its way from capture to encoders.
struct frame {
    picture_ptr pic;
    int input = -1;  // source input, -1 when not from a capture source
    ot_video_field field = OT_VIDEO_FIELD_FRAME;
    uint64_t pts = 0;
    uint32_t time_ref = 0;
    std::shared_ptr<const replay_clip> clip;  // the input plays a file
};

// The one lock over every module's tables. Held only briefly: pictures are
// scaled, blended and encoded outside it.
std::mutex& lock();

uint64_t now_us();  // CLOCK_MONOTONIC microseconds

inline td_s32 err(ot_mod_id mod, int code) { return OT_DEF_ERR(mod, code); }

// Binds (lock held by the caller).
std::vector<ot_mpp_chn> bound_sinks_locked(const ot_mpp_chn& src);
bool has_sink_locked(const ot_mpp_chn& src);
void drop_binds_locked(ot_mod_id mod, int dev, int chn);  // chn -1: whole device

// Routes a frame leaving src to everything bound to it (lock not held).
void deliver(const ot_mpp_chn& src, const frame& f);

// Module entry points for routed frames (lock not held).
void vpss_input(int grp, const frame& f);
void venc_input(int chn, const frame& f);
bool venc_accepting(int chn);  // the channel exists and receives pictures

// Stops every platform thread at process exit (ss_mpi_sys_exit); registered
// before the first platform thread starts.
void ensure_exit_hook();

// Status texts of the modules, as the platform's status files show them.
std::string vi_status();
std::string vpss_status();
std::string venc_status(int payload);  // 0: every channel
std::string rc_status();
std::string ai_status();
std::string aenc_status();

// Tear-down of everything a module holds (from ss_mpi_sys_exit; lock not held).
void vi_reset();
void vpss_reset();
void venc_reset();
void rgn_reset();
void audio_reset();
void vo_reset();

// Pictures.
std::shared_ptr<picture> make_picture(uint32_t w, uint32_t h);
void fill_picture(picture& p, uint8_t y, uint8_t u, uint8_t v);
void rgb_to_yuv(uint32_t rgb, uint8_t& y, uint8_t& u, uint8_t& v);
// Scales (libswscale, bilinear) src's rectangle r to a new w x h picture.
std::shared_ptr<picture> scale_picture(const picture& src, const ot_rect& r, uint32_t w, uint32_t h);
// Copies a picture described by a platform frame (virtual or vb addresses).
std::shared_ptr<picture> picture_from_frame(const ot_video_frame& f);
void mirror_flip(picture& p, bool mirror, bool flip);
std::shared_ptr<picture> rotate_picture(const picture& p, int rotation);

// Frames handed out by get_chn_frame: the frame record points into the
// picture, which stays alive until released (owner: module, group, channel).
void hold_frame(const ot_mpp_chn& owner, const frame& f);
bool release_frame(const ot_mpp_chn& owner, const void* y);
void release_all_frames(ot_mod_id mod, int dev);  // dev -1: the whole module
// A held frame whose picture starts at y (send_frame reuses it without a copy).
bool find_held_frame(const void* y, frame& out);

// Regions attached to one scaler output, as drawn (lock held by the caller).
struct region_draw {
    ot_rgn_type type;
    ot_rgn_chn_attr chn;
    std::shared_ptr<const std::vector<uint8_t>> bmp;  // B, G, R, A
    uint32_t bw = 0, bh = 0;                          // bitmap size
};
std::vector<region_draw> regions_for_locked(const ot_mpp_chn& c);
void blend_regions(picture& p, const std::vector<region_draw>& items);

void fill_frame_info(ot_video_frame_info& info, const picture_ptr& p, const frame& f, ot_mod_id owner);

// vb lookups used by sys_mmap and picture_from_frame.
uint8_t* vb_map(td_phys_addr_t phys, uint64_t size);

}  // namespace mpp
