// rgn: overlay and mosaic regions, drawn into scaler outputs by vpss.
#include <algorithm>
#include <cstring>
#include <map>

#include "mpp/mpp_core.h"

namespace mpp {

namespace {

td_s32 rgn_err(int e) { return err(OT_ID_RGN, e); }

// One placement of a region on a scaler output. The region's type tells which member of the attr
// union is valid, and chn_attr_ok checks that the two types agree before a record is stored.
struct attachment {
    ot_mpp_chn chn;
    ot_rgn_chn_attr attr;
};

// A region owns its placements, so erasing it also detaches it everywhere. A null bmp means no
// pixels were given yet, and regions_for_locked then leaves an overlay out. bw and bh are the size
// of the stored bitmap, which may be smaller than the size in attr.
struct region {
    ot_rgn_attr attr{};
    // Pixels are never changed once stored here. ss_mpi_rgn_set_bmp swaps in a new vector, so a
    // draw list that still holds the old pointer keeps reading complete, live pixels.
    std::shared_ptr<const std::vector<uint8_t>> bmp;
    uint32_t bw = 0, bh = 0;
    std::vector<attachment> attached;
};

// Shared by every call below and guarded by lock(). Iteration goes by ascending handle, which
// settles the drawing order of overlays on equal layers.
std::map<ot_rgn_handle, region> g_regions;

bool same(const ot_mpp_chn& a, const ot_mpp_chn& b) {
    return a.mod_id == b.mod_id && a.dev_id == b.dev_id && a.chn_id == b.chn_id;
}

// Guards what the drawing code relies on. The origins must not be negative because drawing clips
// only at the right and bottom edges, and blk_size up to 5 keeps blocks between 8 and 256 pixels.
// The type comparison comes first because it decides which union member may be read.
bool chn_attr_ok(const region& r, const ot_rgn_chn_attr& a) {
    if (a.type != r.attr.type) return false;
    if (a.type == OT_RGN_OVERLAY)
        return a.attr.overlay_chn.fg_alpha <= 255 && a.attr.overlay_chn.bg_alpha <= 255 && a.attr.overlay_chn.point.x >= 0 &&
               a.attr.overlay_chn.point.y >= 0 && a.attr.overlay_chn.layer < 8;
    const ot_rgn_mosaic_chn_attr& m = a.attr.mosaic_chn;
    return m.blk_size <= 5 && m.layer < 8 && m.rect.x >= 0 && m.rect.y >= 0 && m.rect.width >= 8 && m.rect.height >= 8 &&
           m.rect.width <= 8192 && m.rect.height <= 8192;
}

// Works in place, block by block: sums the luma and chroma of a block, then overwrites it with the
// averages. Blocks are counted from the rectangle's corner, not the picture's. With x 10, width
// 100 and 64-pixel blocks, the columns are 10 to 73 and 74 to 109, and the narrower last block
// averages just its own pixels.
void draw_mosaic(picture& p, const ot_rgn_mosaic_chn_attr& m) {
    int blk = 8 << m.blk_size;
    // All edges are made even because one V,U pair serves 2x2 luma pixels; an odd edge would split
    // a pair.
    int x0 = m.rect.x & ~1, y0 = m.rect.y & ~1;
    // The sum is done in 64 bits and cut to the picture. A rectangle wholly outside gives x1 <=
    // x0, so the loops do not run.
    int x1 = std::min<int64_t>(p.width, int64_t(m.rect.x) + m.rect.width) & ~1;
    int y1 = std::min<int64_t>(p.height, int64_t(m.rect.y) + m.rect.height) & ~1;
    for (int by = y0; by < y1; by += blk)
        for (int bx = x0; bx < x1; bx += blk) {
            int ex = std::min(bx + blk, x1), ey = std::min(by + blk, y1);
            uint64_t sy = 0, su = 0, sv = 0, n = 0, nc = 0;
            for (int y = by; y < ey; ++y)
                for (int x = bx; x < ex; ++x, ++n) sy += p.y()[size_t(y) * p.width + x];
            // The chroma plane has half the rows but the same bytes per row as luma, so y is
            // halved while x still steps over two-byte pairs, V first.
            for (int y = by / 2; y < ey / 2; ++y)
                for (int x = bx; x < ex; x += 2, ++nc) {
                    sv += p.vu()[size_t(y) * p.width + x];
                    su += p.vu()[size_t(y) * p.width + x + 1];
                }
            if (!n || !nc) continue;
            for (int y = by; y < ey; ++y) memset(p.y() + size_t(y) * p.width + bx, int(sy / n), size_t(ex - bx));
            for (int y = by / 2; y < ey / 2; ++y)
                for (int x = bx; x < ex; x += 2) {
                    p.vu()[size_t(y) * p.width + x] = uint8_t(sv / nc);
                    p.vu()[size_t(y) * p.width + x + 1] = uint8_t(su / nc);
                }
        }
}

// Blends the bitmap over the picture with integer arithmetic, luma for each pixel and chroma once
// per 2x2 block. Without a bitmap or with fg_alpha 0 the picture stays untouched.
void draw_overlay(picture& p, const region_draw& r) {
    const ot_rgn_overlay_chn_attr& o = r.chn.attr.overlay_chn;
    if (!r.bmp || o.fg_alpha == 0) return;
    const uint8_t* px = r.bmp->data();
    // An even origin lines the bitmap's 2x2 grid up with the picture's chroma grid, which the
    // parity test on x and y below depends on.
    int ox = o.point.x & ~1, oy = o.point.y & ~1;
    // Becomes zero or negative when the origin lies beyond the picture, and then nothing is drawn.
    int w = std::min<int64_t>(r.bw, int64_t(p.width) - ox), h = std::min<int64_t>(r.bh, int64_t(p.height) - oy);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = px + (size_t(y) * r.bw + x) * 4;
            // Pixel alpha 128 with fg_alpha 128 gives 128 * 128 / 255 = 64.
            uint32_t a = uint32_t(s[3]) * o.fg_alpha / 255;
            if (!a) continue;
            uint8_t Y, U, V;
            rgb_to_yuv(uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0], Y, U, V);
            uint8_t& dy = p.y()[size_t(oy + y) * p.width + ox + x];
            // Adding 127 rounds to the nearest value instead of down. Old luma 100, new 200 and
            // alpha 64 give (19100 + 12800 + 127) / 255 = 125.
            dy = uint8_t((dy * (255 - a) + Y * a + 127) / 255);
            if ((x | y) & 1) continue;
            // Chroma of each 2x2 block follows its top-left pixel.
            uint8_t* c = p.vu() + size_t((oy + y) / 2) * p.width + ox + x;
            c[0] = uint8_t((c[0] * (255 - a) + V * a + 127) / 255);
            c[1] = uint8_t((c[1] * (255 - a) + U * a + 127) / 255);
        }
}

}  // namespace

// Builds the draw list for one output. It takes no lock itself, so the caller must hold lock()
// while g_regions is walked. Attributes are copied and the bitmap is shared, so blend_regions can
// work on the list after the lock is released, even if a region is destroyed meanwhile.
std::vector<region_draw> regions_for_locked(const ot_mpp_chn& c) {
    std::vector<region_draw> out;
    for (const auto& kv : g_regions)
        for (const attachment& a : kv.second.attached)
            if (same(a.chn, c) && a.attr.is_show) {
                region_draw d;
                d.type = kv.second.attr.type;
                d.chn = a.attr;
                d.bmp = kv.second.bmp;
                d.bw = kv.second.bw;
                d.bh = kv.second.bh;
                // A mosaic needs no bitmap, since it is made from the picture's own pixels.
                if (d.type == OT_RGN_MOSAIC || d.bmp) out.push_back(d);
            }
    // Mosaics first, then overlays by layer.
    std::stable_sort(out.begin(), out.end(), [](const region_draw& a, const region_draw& b) {
        // Layers start at 0, so -1 puts mosaics in front. They must come first because a mosaic
        // drawn later would average an overlay's pixels into its blocks. The sort is stable, so
        // equal keys stay in handle order.
        int ka = a.type == OT_RGN_MOSAIC ? -1 : int(a.chn.attr.overlay_chn.layer);
        int kb = b.type == OT_RGN_MOSAIC ? -1 : int(b.chn.attr.overlay_chn.layer);
        return ka < kb;
    });
    return out;
}

// Draws in list order, each item over the result of those before it. It uses no shared state, just
// the picture and the list.
void blend_regions(picture& p, const std::vector<region_draw>& items) {
    for (const auto& r : items) {
        if (r.type == OT_RGN_MOSAIC) draw_mosaic(p, r.chn.attr.mosaic_chn);
        else draw_overlay(p, r);
    }
}

void rgn_reset() {
    std::lock_guard<std::mutex> g(lock());
    g_regions.clear();
}

}  // namespace mpp

using namespace mpp;

extern "C" {

td_s32 ss_mpi_rgn_create(ot_rgn_handle handle, const ot_rgn_attr* attr) {
    if (handle >= OT_RGN_HANDLE_MAX) return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    if (!attr) return rgn_err(OT_ERRNO_NULL_PTR);
    if (attr->type == OT_RGN_OVERLAY) {
        const ot_rgn_overlay_attr& o = attr->attr.overlay;
        if (o.pixel_format != OT_PIXEL_FORMAT_ARGB_8888) return rgn_err(OT_ERRNO_NOT_SUPPORT);
        if (o.size.width < 2 || o.size.height < 2 || o.size.width > 8192 || o.size.height > 8192 || (o.size.width & 1) ||
            (o.size.height & 1))
            return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    } else if (attr->type != OT_RGN_MOSAIC) {
        return rgn_err(OT_ERRNO_NOT_SUPPORT);
    }
    std::lock_guard<std::mutex> g(lock());
    // An existing handle is refused, not replaced, because overwriting the entry would drop its
    // bitmap and placements.
    if (g_regions.count(handle)) return rgn_err(OT_ERRNO_EXIST);
    region r;
    r.attr = *attr;
    g_regions[handle] = r;
    return OT_SUCCESS;
}

td_s32 ss_mpi_rgn_destroy(ot_rgn_handle handle) {
    std::lock_guard<std::mutex> g(lock());
    return g_regions.erase(handle) ? OT_SUCCESS : OT_ERR_RGN_UNEXIST;
}

td_s32 ss_mpi_rgn_get_attr(ot_rgn_handle handle, ot_rgn_attr* attr) {
    if (!attr) return rgn_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    *attr = it->second.attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_rgn_set_attr(ot_rgn_handle handle, const ot_rgn_attr* attr) {
    if (!attr) return rgn_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    // The type is fixed at creation: stored placements were checked against it, and their unions
    // are read by it.
    if (attr->type != it->second.attr.type) return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    // The bitmap and placements stay as they are. A new overlay size matters at the next
    // ss_mpi_rgn_set_bmp, which cuts to it.
    it->second.attr = *attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_rgn_attach_to_chn(ot_rgn_handle handle, const ot_mpp_chn* chn, const ot_rgn_chn_attr* attr) {
    if (!chn || !attr) return rgn_err(OT_ERRNO_NULL_PTR);
    if (chn->mod_id != OT_ID_VPSS || chn->dev_id < 0 || chn->dev_id >= OT_VPSS_MAX_GRP_NUM || chn->chn_id < 0 ||
        chn->chn_id >= OT_VPSS_MAX_CHN_NUM)
        return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    if (!chn_attr_ok(it->second, *attr)) return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    // A region may sit on many outputs but once on each, so the calls that look up a placement can
    // stop at the first match.
    for (const auto& a : it->second.attached)
        if (same(a.chn, *chn)) return rgn_err(OT_ERRNO_EXIST);
    it->second.attached.push_back({*chn, *attr});
    return OT_SUCCESS;
}

td_s32 ss_mpi_rgn_detach_from_chn(ot_rgn_handle handle, const ot_mpp_chn* chn) {
    if (!chn) return rgn_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    auto& v = it->second.attached;
    for (auto a = v.begin(); a != v.end(); ++a)
        if (same(a->chn, *chn)) {
            // Erasing invalidates the iterator, so the loop must be left at once.
            v.erase(a);
            return OT_SUCCESS;
        }
    return rgn_err(OT_ERRNO_UNEXIST);
}

td_s32 ss_mpi_rgn_get_display_attr(ot_rgn_handle handle, const ot_mpp_chn* chn, ot_rgn_chn_attr* attr) {
    if (!chn || !attr) return rgn_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    for (const auto& a : it->second.attached)
        if (same(a.chn, *chn)) {
            *attr = a.attr;
            return OT_SUCCESS;
        }
    return rgn_err(OT_ERRNO_UNEXIST);
}

td_s32 ss_mpi_rgn_set_display_attr(ot_rgn_handle handle, const ot_mpp_chn* chn, const ot_rgn_chn_attr* attr) {
    if (!chn || !attr) return rgn_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    if (!chn_attr_ok(it->second, *attr)) return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    for (auto& a : it->second.attached)
        if (same(a.chn, *chn)) {
            // Replaces the whole record, is_show included, so hiding a region needs all its other
            // values passed again.
            a.attr = *attr;
            return OT_SUCCESS;
        }
    return rgn_err(OT_ERRNO_UNEXIST);
}

td_s32 ss_mpi_rgn_set_bmp(ot_rgn_handle handle, const ot_bmp* bmp) {
    if (!bmp || !bmp->data) return rgn_err(OT_ERRNO_NULL_PTR);
    if (bmp->pixel_format != OT_PIXEL_FORMAT_ARGB_8888) return rgn_err(OT_ERRNO_NOT_SUPPORT);
    if (bmp->width == 0 || bmp->height == 0 || bmp->width > 8192 || bmp->height > 8192) return rgn_err(OT_ERRNO_ILLEGAL_PARAM);
    // The region's size is read under a first, short lock, so that copying a large bitmap does not
    // hold up other users of lock().
    uint32_t rw, rh;
    {
        std::lock_guard<std::mutex> g(lock());
        auto it = g_regions.find(handle);
        if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
        if (it->second.attr.type != OT_RGN_OVERLAY) return rgn_err(OT_ERRNO_NOT_PERM);
        rw = it->second.attr.attr.overlay.size.width;
        rh = it->second.attr.attr.overlay.size.height;
    }
    // Copy outside the lock: the region keeps its own pixels.
    uint32_t w = std::min(rw, bmp->width), h = std::min(rh, bmp->height);
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4);
    const uint8_t* src = static_cast<const uint8_t*>(bmp->data);
    // Copied row by row because the strides differ. A 100x20 bitmap for a 64x32 region keeps 64x20
    // pixels: source rows are 400 bytes apart, stored rows 256.
    for (uint32_t y = 0; y < h; ++y) memcpy(pixels->data() + size_t(y) * w * 4, src + size_t(y) * bmp->width * 4, size_t(w) * 4);
    std::lock_guard<std::mutex> g(lock());
    // Looked up again because the region may have been destroyed during the copy; the earlier
    // iterator cannot be reused once the lock was dropped.
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return OT_ERR_RGN_UNEXIST;
    // Pointer and size change under one lock, so a draw list never pairs new pixels with an old
    // width.
    it->second.bmp = pixels;
    it->second.bw = w;
    it->second.bh = h;
    return OT_SUCCESS;
}

}  // extern "C"
