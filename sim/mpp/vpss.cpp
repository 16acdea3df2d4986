// vpss: scaler groups. A frame entering a started group is cropped, scaled to
// every enabled output, overlaid with the output's regions and handed on.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>

#include "mpp/mpp_core.h"

namespace mpp {

namespace {

// Runs scaler groups, each turning an input picture into up to OT_VPSS_MAX_CHN_NUM outputs. Frames
// arrive through vpss_input or ss_mpi_vpss_send_frame and go to process, which crops, scales,
// mirrors and overlays them, then queues them for ss_mpi_vpss_get_chn_frame and delivers them to
// bound sinks. Group state lives in g_grp under the mutex from lock(), while the picture work runs
// with that mutex released. A group must be created and started, and a channel given attributes
// and enabled, before output appears. Frames handed to a caller are registered by hold_frame and
// given back through the release call.
td_s32 vpss_err(int e) { return err(OT_ID_VPSS, e); }

struct vpss_out {
    bool attr_set = false;
    ot_vpss_chn_attr attr{};
    bool enabled = false;
    // Oldest frame first, and trimmed to attr.depth whenever a frame is added or the attributes
    // change.
    std::deque<frame> kept;
    uint64_t seen = 0;  // frames offered, for frame-rate control
    // Last scaled picture: a still input (user picture, replay) is scaled once.
    picture_ptr cache_in;
    ot_rect cache_rect{};
    // Holds the scaled picture before mirroring and regions, so overlays can change while the
    // input stays still. Keeping cache_in referenced also prevents a new picture from reusing its
    // address and matching by mistake.
    picture_ptr cache_out;
};

struct vpss_group {
    bool created = false;
    bool started = false;
    ot_vpss_grp_attr attr{};
    ot_vpss_grp_param param{};
    ot_vpss_crop_info crop{};
    // Counts frames offered to the group while it is started; the channel counters advance only
    // for frames that pass the group's own rate control.
    uint64_t seen = 0;
    vpss_out out[OT_VPSS_MAX_CHN_NUM];
};

vpss_group g_grp[OT_VPSS_MAX_GRP_NUM];
// Shared by the channels of all groups, so a wake-up may concern another channel and waiters must
// recheck their own queue.
std::condition_variable g_cv;

bool valid_grp(int g) { return g >= 0 && g < OT_VPSS_MAX_GRP_NUM; }
bool valid_chn(int c) { return c >= 0 && c < OT_VPSS_MAX_CHN_NUM; }

// Frame-rate control: of every src frames, dst pass, spread evenly.
bool keep_frame(uint64_t& seen, const ot_frame_rate_ctrl& fr) {
    uint64_t n = seen++;
    if (fr.src_frame_rate <= 0 || fr.dst_frame_rate <= 0 || fr.dst_frame_rate >= fr.src_frame_rate) return true;
    uint64_t s = uint64_t(fr.src_frame_rate), d = uint64_t(fr.dst_frame_rate);
    return (n + 1) * d / s > n * d / s;
}

// Fits the requested crop to the picture that actually arrived, since its size is unknown when the
// crop is set. On a 1920x1080 picture, x 101, y -5, width 3000, height 301 becomes x 100, y 0,
// width 1820, height 300. An origin beyond the picture falls back to 0, a zero size means up to
// the edge, and a result under 2 pixels on a side gives the whole picture.
ot_rect crop_rect(const ot_vpss_crop_info& crop, const picture& p) {
    ot_rect whole = {0, 0, p.width, p.height};
    if (!crop.enable) return whole;
    ot_rect r = crop.crop_rect;
    r.x = std::max(0, r.x) & ~1;
    r.y = std::max(0, r.y) & ~1;
    if (uint32_t(r.x) >= p.width) r.x = 0;
    if (uint32_t(r.y) >= p.height) r.y = 0;
    if (r.width == 0 || r.x + r.width > p.width) r.width = p.width - uint32_t(r.x);
    if (r.height == 0 || r.y + r.height > p.height) r.height = p.height - uint32_t(r.y);
    r.width &= ~1u;
    r.height &= ~1u;
    if (r.width < 2 || r.height < 2) return whole;
    return r;
}

bool same_rect(const ot_rect& a, const ot_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Works in three steps: copy what is needed under the lock, render without it, then retake it
// briefly to store results. Callers must not hold lock(), because std::mutex is not recursive.
void process(int grp, const frame& in) {
    // A snapshot of one channel's settings, so rendering does not read shared state that another
    // thread may be changing.
    struct job {
        int chn;
        ot_vpss_chn_attr attr;
        std::vector<region_draw> regions;
        picture_ptr cache_in, cache_out;
        ot_rect cache_rect;
        std::vector<ot_mpp_chn> sinks;
    };
    std::vector<job> jobs;
    ot_rect rect;
    bool dei;
    {
        std::lock_guard<std::mutex> g(lock());
        vpss_group& G = g_grp[grp];
        if (!G.created || !G.started) return;
        if (!keep_frame(G.seen, G.attr.frame_rate)) return;
        rect = crop_rect(G.crop, *in.pic);
        dei = G.attr.dei_mode == OT_VPSS_DEI_MODE_ON;
        for (int c = 0; c < OT_VPSS_MAX_CHN_NUM; ++c) {
            vpss_out& o = G.out[c];
            if (!o.enabled || !o.attr_set) continue;
            // This control sees only what the group let through. With the group at 30 to 15 and
            // the channel at 30 to 10, an input of 30 frames a second yields 5.
            if (!keep_frame(o.seen, o.attr.frame_rate)) continue;
            ot_mpp_chn me = {OT_ID_VPSS, grp, c};
            std::vector<ot_mpp_chn> sinks = bound_sinks_locked(me);
            // Scale only what someone takes: kept frames or a bound sink.
            if (o.attr.depth == 0 && sinks.empty()) continue;
            jobs.push_back({c, o.attr, regions_for_locked(me), o.cache_in, o.cache_out, o.cache_rect, sinks});
        }
    }
    for (job& j : jobs) {
        // Encoders that are stopped take nothing either.
        if (j.attr.depth == 0 && std::none_of(j.sinks.begin(), j.sinks.end(), [](const ot_mpp_chn& s) {
                return s.mod_id != OT_ID_VENC || venc_accepting(s.chn_id);
            }))
            continue;
        // Output sizes are rounded down to even, so 641x361 becomes 640x360. Auto mode, or a size
        // below 2 after rounding, takes the crop size instead.
        uint32_t w = j.attr.width & ~1u, h = j.attr.height & ~1u;
        if (j.attr.chn_mode == OT_VPSS_CHN_MODE_AUTO || w < 2 || h < 2) {
            w = rect.width;
            h = rect.height;
        }
        picture_ptr scaled;
        // Reuse requires the same picture object, not equal content, along with the same crop and
        // output size; a changed setting therefore forces a new scale.
        if (j.cache_in == in.pic && j.cache_out && same_rect(j.cache_rect, rect) && j.cache_out->width == w &&
            j.cache_out->height == h)
            scaled = j.cache_out;
        else
            scaled = scale_picture(*in.pic, rect, w, h);
        picture_ptr out = scaled;
        if (!j.regions.empty() || j.attr.mirror_en || j.attr.flip_en) {
            // The scaled picture goes into the cache and may already be shared with earlier
            // frames, so mirroring and overlays must be done on a copy.
            auto copy = std::make_shared<picture>(*scaled);
            if (j.attr.mirror_en || j.attr.flip_en) mirror_flip(*copy, j.attr.mirror_en, j.attr.flip_en);
            // Regions are blended after mirroring, so they keep their own orientation and
            // position.
            blend_regions(*copy, j.regions);
            out = copy;
        }
        // Copying the input frame carries its timing and other fields to the output; just the
        // picture, and possibly the field mode, is replaced.
        frame f = in;
        f.pic = out;
        // With deinterlacing on, an interlaced frame is labelled as a full frame for consumers;
        // other field values pass unchanged.
        if (dei && f.field == OT_VIDEO_FIELD_INTERLACED) f.field = OT_VIDEO_FIELD_FRAME;
        {
            std::lock_guard<std::mutex> g(lock());
            vpss_out& o = g_grp[grp].out[j.chn];
            o.cache_in = in.pic;
            o.cache_rect = rect;
            o.cache_out = scaled;
            // Depth is read afresh from the record rather than from the snapshot, so a change made
            // during rendering takes effect here. When the queue is full, the oldest frame gives
            // way to the new one.
            if (o.attr.depth > 0) {
                o.kept.push_back(f);
                while (o.kept.size() > o.attr.depth) o.kept.pop_front();
                g_cv.notify_all();
            }
        }
        // Delivery happens outside the lock, since a sink leading back into vpss_input would try
        // to take the same mutex again.
        deliver({OT_ID_VPSS, grp, j.chn}, f);
    }
}

}  // namespace

// Entry point for frames from other modules. A bad group number or a frame without a picture is
// ignored silently, as there is no result to report it through.
void vpss_input(int grp, const frame& f) {
    if (valid_grp(grp) && f.pic) process(grp, f);
}

// Builds a text table with a row for each configured channel of each created group. Configured but
// disabled channels are listed too, and the crop size prints as 0,0 while cropping is off.
std::string vpss_status() {
    std::lock_guard<std::mutex> g(lock());
    std::string out = "-----VPSS GRP CHN STATUS-----------------------------------------\n"
                      "  Grp  Start  Chn  Enable  Width  Height  Depth  Crop\n";
    for (int grp = 0; grp < OT_VPSS_MAX_GRP_NUM; ++grp) {
        const vpss_group& G = g_grp[grp];
        if (!G.created) continue;
        for (int c = 0; c < OT_VPSS_MAX_CHN_NUM; ++c) {
            const vpss_out& o = G.out[c];
            if (!o.attr_set) continue;
            char line[160];
            snprintf(line, sizeof line, "  %3d  %5d  %3d  %6d  %5u  %6u  %5u  %d,%d,%u,%u\n", grp, G.started ? 1 : 0, c,
                     o.enabled ? 1 : 0, o.attr.width, o.attr.height, o.attr.depth, G.crop.crop_rect.x, G.crop.crop_rect.y,
                     G.crop.enable ? G.crop.crop_rect.width : 0, G.crop.enable ? G.crop.crop_rect.height : 0);
            out += line;
        }
    }
    return out;
}

void vpss_reset() {
    std::lock_guard<std::mutex> g(lock());
    for (auto& G : g_grp) G = vpss_group();
    release_all_frames(OT_ID_VPSS, -1);
}

}  // namespace mpp

using namespace mpp;

// Expands to several statements and leaves lk and G in the calling function, so it belongs at
// function scope and not under an unbraced if. The lock is then held until the function returns. A
// unique_lock is used because the condition variable wait in get_chn_frame has to release it.
#define GROUP_OR_FAIL(grp)                                              \
    if (!valid_grp(grp)) return vpss_err(OT_ERRNO_INVALID_DEV_ID);      \
    std::unique_lock<std::mutex> lk(lock());                            \
    vpss_group& G = g_grp[grp];                                         \
    if (!G.created) return vpss_err(OT_ERRNO_UNEXIST)

extern "C" {

td_s32 ss_mpi_vpss_create_grp(ot_vpss_grp grp, const ot_vpss_grp_attr* attr) {
    if (!valid_grp(grp)) return vpss_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vpss_err(OT_ERRNO_NULL_PTR);
    if (attr->max_width < 2 || attr->max_height < 2 || attr->max_width > 8192 || attr->max_height > 8192)
        return vpss_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    if (g_grp[grp].created) return vpss_err(OT_ERRNO_EXIST);
    // Starts from a clean record, so settings or counters from earlier use of the slot cannot leak
    // into the new group.
    g_grp[grp] = vpss_group();
    g_grp[grp].created = true;
    g_grp[grp].attr = *attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_destroy_grp(ot_vpss_grp grp) {
    GROUP_OR_FAIL(grp);
    // A started group has to be stopped first. Destroying it then clears settings and queues, and
    // releases the frames held for this group.
    if (G.started) return vpss_err(OT_ERRNO_NOT_PERM);
    G = vpss_group();
    release_all_frames(OT_ID_VPSS, grp);
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_start_grp(ot_vpss_grp grp) {
    GROUP_OR_FAIL(grp);
    G.started = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_stop_grp(ot_vpss_grp grp) {
    GROUP_OR_FAIL(grp);
    // Queued frames and counters are left alone, so frames kept before the stop can still be
    // fetched.
    G.started = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_reset_grp(ot_vpss_grp grp) {
    GROUP_OR_FAIL(grp);
    // Drops the queued frames only; settings, the started flag, rate counters and cached pictures
    // remain.
    for (auto& o : G.out) o.kept.clear();
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_get_grp_attr(ot_vpss_grp grp, ot_vpss_grp_attr* attr) {
    if (!attr) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    *attr = G.attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_set_grp_attr(ot_vpss_grp grp, const ot_vpss_grp_attr* attr) {
    if (!attr) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    G.attr = *attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_get_grp_param(ot_vpss_grp grp, ot_vpss_grp_param* param) {
    if (!param) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    *param = G.param;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_set_grp_param(ot_vpss_grp grp, const ot_vpss_grp_param* param) {
    if (!param) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    G.param = *param;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_set_grp_crop(ot_vpss_grp grp, const ot_vpss_crop_info* crop) {
    if (!crop) return vpss_err(OT_ERRNO_NULL_PTR);
    // Only absolute coordinates are supported, and the mode is checked just when cropping is
    // enabled. The size limit applies either way, while fitting to the picture is left to
    // crop_rect.
    if (crop->enable && crop->crop_mode != OT_COORD_ABS) return vpss_err(OT_ERRNO_NOT_SUPPORT);
    if (crop->crop_rect.width > 8192 || crop->crop_rect.height > 8192) return vpss_err(OT_ERRNO_ILLEGAL_PARAM);
    GROUP_OR_FAIL(grp);
    G.crop = *crop;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_get_grp_crop(ot_vpss_grp grp, ot_vpss_crop_info* crop) {
    if (!crop) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    *crop = G.crop;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_set_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, const ot_vpss_chn_attr* attr) {
    if (!valid_chn(chn)) return vpss_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return vpss_err(OT_ERRNO_NULL_PTR);
    // Up to 8 frames may be queued. User mode needs both sides to be at least 2, but other modes
    // may leave them at 0, since process then uses the crop size.
    if (attr->depth > 8 || attr->width > 8192 || attr->height > 8192 ||
        (attr->chn_mode == OT_VPSS_CHN_MODE_USER && (attr->width < 2 || attr->height < 2)))
        return vpss_err(OT_ERRNO_ILLEGAL_PARAM);
    GROUP_OR_FAIL(grp);
    G.out[chn].attr = *attr;
    // Shrinking the depth takes effect at once: going from 4 to 1 with 4 frames queued drops the 3
    // oldest, and depth 0 empties the queue.
    G.out[chn].attr_set = true;
    while (G.out[chn].kept.size() > attr->depth) G.out[chn].kept.pop_front();
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_get_chn_attr(ot_vpss_grp grp, ot_vpss_chn chn, ot_vpss_chn_attr* attr) {
    if (!valid_chn(chn)) return vpss_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    if (!G.out[chn].attr_set) return vpss_err(OT_ERRNO_NOT_CFG);
    *attr = G.out[chn].attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_enable_chn(ot_vpss_grp grp, ot_vpss_chn chn) {
    if (!valid_chn(chn)) return vpss_err(OT_ERRNO_INVALID_CHN_ID);
    GROUP_OR_FAIL(grp);
    if (!G.out[chn].attr_set) return vpss_err(OT_ERRNO_NOT_CFG);
    G.out[chn].enabled = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_disable_chn(ot_vpss_grp grp, ot_vpss_chn chn) {
    if (!valid_chn(chn)) return vpss_err(OT_ERRNO_INVALID_CHN_ID);
    GROUP_OR_FAIL(grp);
    // The attributes stay, so the channel can be enabled again without setting them, but frames
    // queued earlier are discarded.
    G.out[chn].enabled = false;
    G.out[chn].kept.clear();
    return OT_SUCCESS;
}

// Processes the frame on the calling thread before returning. Success means the frame was
// accepted; rate control or a lack of takers may still leave it without output.
td_s32 ss_mpi_vpss_send_frame(ot_vpss_grp grp, const ot_video_frame_info* info, td_s32 timeout_ms) {
    if (!valid_grp(grp)) return vpss_err(OT_ERRNO_INVALID_DEV_ID);
    if (!info) return vpss_err(OT_ERRNO_NULL_PTR);
    frame f;
    {
        std::lock_guard<std::mutex> g(lock());
        if (!g_grp[grp].created) return vpss_err(OT_ERRNO_UNEXIST);
        if (!g_grp[grp].started) return vpss_err(OT_ERRNO_NOT_READY);
        // A frame this platform handed out is used as it is.
        if (!find_held_frame(info->video_frame.virt_addr[0], f)) {
            auto p = picture_from_frame(info->video_frame);
            if (!p) return vpss_err(OT_ERRNO_ILLEGAL_PARAM);
            f = frame();
            f.pic = p;
        }
    }
    // Field mode and timing come from the caller's structure even for a held frame, so changes the
    // caller made to them are honoured.
    f.field = info->video_frame.field;
    f.pts = info->video_frame.pts;
    f.time_ref = info->video_frame.time_ref;
    // The lock scope has ended by now, which process relies on because it takes the same mutex.
    process(grp, f);
    return OT_SUCCESS;
}

td_s32 ss_mpi_vpss_get_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, ot_video_frame_info* info, td_s32 timeout_ms) {
    if (!valid_chn(chn)) return vpss_err(OT_ERRNO_INVALID_CHN_ID);
    if (!info) return vpss_err(OT_ERRNO_NULL_PTR);
    GROUP_OR_FAIL(grp);
    // Depth 0 means nothing is queued for callers. A channel without attributes also ends here,
    // since its zeroed record has depth 0.
    if (G.out[chn].attr.depth == 0) return vpss_err(OT_ERRNO_NOT_PERM);
    auto ready = [&] { return !g_grp[grp].out[chn].kept.empty() || !g_grp[grp].created; };
    // A negative timeout waits without limit, a positive one waits that many milliseconds, and 0
    // just looks at the queue. An empty queue afterwards gives BUF_EMPTY.
    if (timeout_ms < 0) g_cv.wait(lk, ready);
    else if (timeout_ms > 0) g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
    vpss_out& o = g_grp[grp].out[chn];
    if (o.kept.empty()) return vpss_err(OT_ERRNO_BUF_EMPTY);
    frame f = o.kept.front();
    o.kept.pop_front();
    fill_frame_info(*info, f.pic, f, OT_ID_VPSS);
    // The frame has left the queue, so it is registered under this group and channel;
    // release_chn_frame later looks it up there by its address.
    hold_frame({OT_ID_VPSS, grp, chn}, f);
    return OT_SUCCESS;
}

// Does not require the group to exist, only a valid number. The frame is identified by its first
// virtual address, so the caller must return that field unchanged; a failed lookup gives
// ILLEGAL_PARAM.
td_s32 ss_mpi_vpss_release_chn_frame(ot_vpss_grp grp, ot_vpss_chn chn, const ot_video_frame_info* info) {
    if (!valid_grp(grp)) return vpss_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return vpss_err(OT_ERRNO_INVALID_CHN_ID);
    if (!info) return vpss_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    return release_frame({OT_ID_VPSS, grp, chn}, info->video_frame.virt_addr[0]) ? OT_SUCCESS : vpss_err(OT_ERRNO_ILLEGAL_PARAM);
}

}  // extern "C"
