// Picture helpers: colour conversion, scaling, mirroring and rotation of
// NV21 pictures, and reading pictures that the caller describes.
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "mpp/mpp_core.h"

namespace mpp {

// The pixels start as zeros, which is not black in limited range; black is luma 16 with both
// chroma values 128.
std::shared_ptr<picture> make_picture(uint32_t w, uint32_t h) { return std::make_shared<picture>(w, h); }

void fill_picture(picture& p, uint8_t y, uint8_t u, uint8_t v) {
    memset(p.y(), y, size_t(p.width) * p.height);
    uint8_t* c = p.vu();
    size_t pairs = size_t(p.width / 2) * (p.height / 2);
    for (size_t i = 0; i < pairs; ++i) {
        c[2 * i] = v;
        c[2 * i + 1] = u;
    }
}

// Takes 0xRRGGBB. Adding 128 before the shift rounds to nearest. White gives 235, 128, 128; pure
// red gives 82, 90, 240.
void rgb_to_yuv(uint32_t rgb, uint8_t& y, uint8_t& u, uint8_t& v) {
    // BT.601, limited range.
    int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    y = uint8_t(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
    u = uint8_t(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8));
    v = uint8_t(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8));
}

// Always returns a new w x h picture, black if nothing can be scaled. Example of the clipping: x 5
// with width 10 becomes columns 4 to 13, and x -3 with width 103 becomes 0 to 99.
std::shared_ptr<picture> scale_picture(const picture& src, const ot_rect& r0, uint32_t w, uint32_t h) {
    auto out = make_picture(w, h);
    // Clip the rectangle to the picture, keep it on even coordinates.
    int64_t x0 = std::max<int64_t>(0, r0.x) & ~1, y0 = std::max<int64_t>(0, r0.y) & ~1;
    int64_t x1 = std::min<int64_t>(src.width, int64_t(r0.x) + r0.width) & ~1;
    int64_t y1 = std::min<int64_t>(src.height, int64_t(r0.y) + r0.height) & ~1;
    // Less than one chroma pair is left in some direction, as for a rectangle outside the picture.
    if (x1 - x0 < 2 || y1 - y0 < 2) {
        fill_picture(*out, 16, 128, 128);
        return out;
    }
    uint32_t cw = uint32_t(x1 - x0), ch = uint32_t(y1 - y0);
    const uint8_t* sy = src.y() + size_t(y0) * src.width + x0;
    // A chroma row has as many bytes as a luma row, so x0 is used unhalved; being even, it lands
    // on a V byte. Only the row number is halved.
    const uint8_t* sc = src.vu() + size_t(y0 / 2) * src.width + x0;
    // Same size needs no scaler, just a row by row copy out of the wider source.
    if (cw == w && ch == h) {
        for (uint32_t row = 0; row < h; ++row) memcpy(out->y() + size_t(row) * w, sy + size_t(row) * src.width, w);
        for (uint32_t row = 0; row < h / 2; ++row) memcpy(out->vu() + size_t(row) * w, sc + size_t(row) * src.width, w);
        return out;
    }
    SwsContext* sws = sws_getContext(int(cw), int(ch), AV_PIX_FMT_NV21, int(w), int(h), AV_PIX_FMT_NV21,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) {
        fill_picture(*out, 16, 128, 128);
        return out;
    }
    // The planes start at the clipped corner while the strides stay those of the whole source, so
    // the scaler steps over the pixels outside the rectangle.
    const uint8_t* in_planes[4] = {sy, sc, nullptr, nullptr};
    int in_strides[4] = {int(src.width), int(src.width), 0, 0};
    uint8_t* out_planes[4] = {out->y(), out->vu(), nullptr, nullptr};
    int out_strides[4] = {int(w), int(w), 0, 0};
    sws_scale(sws, in_planes, in_strides, 0, int(ch), out_planes, out_strides);
    sws_freeContext(sws);
    return out;
}

// Returns a packed 4:2:0 copy, or null for sizes, formats, strides or addresses it cannot use. Odd
// sizes are rounded down, and a stride of 0 means packed rows.
std::shared_ptr<picture> picture_from_frame(const ot_video_frame& f) {
    if (f.width < 2 || f.height < 2 || f.width > 8192 || f.height > 8192) return nullptr;
    if (f.pixel_format != OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 && f.pixel_format != OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422)
        return nullptr;
    uint32_t w = f.width & ~1u, h = f.height & ~1u;
    uint32_t ys = f.stride[0] ? f.stride[0] : w, cs = f.stride[1] ? f.stride[1] : w;
    if (ys < w || cs < w) return nullptr;
    bool is422 = f.pixel_format == OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422;
    // 4:2:2 has a chroma row for every luma row; the copy below keeps every second one to get
    // 4:2:0.
    uint64_t crows = is422 ? h : h / 2;
    const uint8_t* py = static_cast<const uint8_t*>(f.virt_addr[0]);
    const uint8_t* pc = static_cast<const uint8_t*>(f.virt_addr[1]);
    // Platform memory is found by physical address; caller memory by pointer.
    if (f.phys_addr[0]) {
        const uint8_t* my = vb_map(f.phys_addr[0], uint64_t(ys) * h);
        const uint8_t* mc = vb_map(f.phys_addr[1], uint64_t(cs) * crows);
        // Both planes must be found, or neither is used, so that luma and chroma never come from
        // different places; otherwise the caller's pointers stand.
        if (my && mc) {
            py = my;
            pc = mc;
        }
    }
    if (!py || !pc) return nullptr;
    auto out = make_picture(w, h);
    for (uint32_t r = 0; r < h; ++r) memcpy(out->y() + size_t(r) * w, py + size_t(r) * ys, w);
    for (uint32_t r = 0; r < h / 2; ++r) memcpy(out->vu() + size_t(r) * w, pc + size_t(is422 ? 2 * r : r) * cs, w);
    return out;
}

// Works in place, so it is only for a picture that is not shared yet.
void mirror_flip(picture& p, bool mirror, bool flip) {
    uint32_t w = p.width, h = p.height;
    if (mirror) {
        for (uint32_t r = 0; r < h; ++r) std::reverse(p.y() + size_t(r) * w, p.y() + size_t(r + 1) * w);
        for (uint32_t r = 0; r < h / 2; ++r) {
            uint16_t* row = reinterpret_cast<uint16_t*>(p.vu() + size_t(r) * w);
            std::reverse(row, row + w / 2);  // V,U pairs stay together
        }
    }
    if (flip) {
        std::vector<uint8_t> tmp(w);
        for (uint32_t r = 0; r < h / 2; ++r) std::swap_ranges(p.y() + size_t(r) * w, p.y() + size_t(r + 1) * w, p.y() + size_t(h - 1 - r) * w);
        // Chroma has h / 2 rows and needs half as many swaps. With h 6 there are three rows: the
        // outer two trade places and the middle one stays.
        for (uint32_t r = 0; r < h / 4; ++r)
            std::swap_ranges(p.vu() + size_t(r) * w, p.vu() + size_t(r + 1) * w, p.vu() + size_t(h / 2 - 1 - r) * w);
    }
}

// Returns a new picture in every case; a rotation other than 90, 180 or 270 gives a plain copy.
std::shared_ptr<picture> rotate_picture(const picture& p, int rotation) {
    uint32_t w = p.width, h = p.height;
    if (rotation == OT_ROTATION_180) {
        auto out = std::make_shared<picture>(p);
        mirror_flip(*out, true, true);
        return out;
    }
    if (rotation != OT_ROTATION_90 && rotation != OT_ROTATION_270) return std::make_shared<picture>(p);
    auto out = make_picture(h, w);  // new width h, new height w
    bool cw = rotation == OT_ROTATION_90;
    // Clockwise, source row r becomes column h - 1 - r. In a 4 x 2 picture the top left pixel
    // moves to row 0, column 1; the other way it moves to row 3, column 0.
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            uint32_t nr = cw ? c : w - 1 - c, nc = cw ? h - 1 - r : r;
            out->y()[size_t(nr) * h + nc] = p.y()[size_t(r) * w + c];
        }
    // The same mapping at half size, moving 16-bit units so that each V,U pair stays together.
    const uint16_t* sc = reinterpret_cast<const uint16_t*>(p.vu());
    uint16_t* dc = reinterpret_cast<uint16_t*>(out->vu());
    uint32_t cw2 = w / 2, ch2 = h / 2;
    for (uint32_t r = 0; r < ch2; ++r)
        for (uint32_t c = 0; c < cw2; ++c) {
            uint32_t nr = cw ? c : cw2 - 1 - c, nc = cw ? ch2 - 1 - r : r;
            dc[size_t(nr) * ch2 + nc] = sc[size_t(r) * cw2 + c];
        }
    return out;
}

// The record borrows p's memory without keeping it alive, so the caller must hold the picture for
// as long as the record is in use.
void fill_frame_info(ot_video_frame_info& info, const picture_ptr& p, const frame& f, ot_mod_id owner) {
    // Leaves the physical addresses 0, so picture_from_frame reads such a record through its
    // virtual addresses.
    memset(&info, 0, sizeof info);
    ot_video_frame& v = info.video_frame;
    v.width = p->width;
    v.height = p->height;
    v.field = f.field;
    v.pixel_format = OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    v.video_format = OT_VIDEO_FORMAT_LINEAR;
    v.compress_mode = OT_COMPRESS_MODE_NONE;
    v.stride[0] = v.stride[1] = p->width;
    v.virt_addr[0] = const_cast<uint8_t*>(p->y());
    v.virt_addr[1] = const_cast<uint8_t*>(p->vu());
    v.time_ref = f.time_ref;
    v.pts = f.pts;
    info.pool_id = OT_VB_INVALID_POOL_ID;
    info.mod_id = owner;
}

}  // namespace mpp
