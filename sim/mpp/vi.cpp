// vi: capture devices and channels. Each enabled channel has a thread that
// plays its device's input at the input's frame rate (or the user picture)
// and hands every frame to what the channel is bound to.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

#include "current_dir.h"
#include "mpp/mpp_core.h"
#include "mpp/sim_input.h"
#include "mpp/test_card.h"

namespace mpp {

namespace {

td_s32 vi_err(int e) { return err(OT_ID_VI, e); }

struct vi_dev_state {
    bool attr_set = false;
    ot_vi_dev_attr attr{};
    bool enabled = false;
};

struct user_pic_state {
    bool set = false;
    bool enabled = false;
    ot_vi_user_pic_mode mode = OT_VI_USER_PIC_MODE_BG;
    uint32_t color = 0;
    picture_ptr source;  // picture mode: the copy taken at set time
    picture_ptr scaled;  // at the channel's target size
};

struct vi_chn_state {
    // Minus one means not bound to any device; ss_mpi_vi_enable_chn refuses such a channel.
    int dev = -1;
    bool attr_set = false;
    ot_vi_chn_attr attr{};
    ot_rotation rotation = OT_ROTATION_0;
    bool enabled = false;
    bool stop = false;
    std::thread worker;
    // Frames waiting for ss_mpi_vi_get_chn_frame, oldest first. The worker and
    // ss_mpi_vi_set_chn_attr both trim it to attr.depth, and a depth of 0 keeps nothing.
    std::deque<frame> kept;
    // Runs on across disable and enable; only vi_reset puts it back to zero. That differs from
    // count and time_ref, which restart each time the channel is enabled.
    uint32_t int_cnt = 0;
    std::deque<uint64_t> recent;  // signal frame times of the last second
    uint32_t time_ref = 0;
    uint64_t count = 0;
    user_pic_state user_pic;  // outlives disable/enable of the channel (not a system exit)
    // Grey picture that stands in for the image in frames carrying a replay clip. It is made once
    // per target size and reused from frame to frame.
    picture_ptr replay_still;
};

vi_dev_state g_dev[OT_VI_MAX_DEV_NUM];
vi_chn_state g_chn[OT_VI_MAX_CHN_NUM];
ot_vi_mod_param g_mod_param{};
std::condition_variable g_cv;  // with lock(): stop requests and kept frames

bool valid_dev(int d) { return d >= 0 && d < OT_VI_MAX_DEV_NUM; }
bool valid_chn(int c) { return c >= 0 && c < OT_VI_MAX_CHN_NUM; }

// Devices share inputs in pairs, and the order is reversed: devices 0 and 1 give input 3, devices
// 2 and 3 give input 2, device 5 gives 3 - 2 = 1. On the two board kinds tested first there is a
// single input, 0.
int input_of_dev(int dev) {
    if (is_cvbs() || is_gsv2011()) return 0;
    return 3 - dev / 2;
}

// A capture width or height of 0 passes, because capture() takes it as the full source size. The
// rectangle's x and y are not checked here, since capture() fills whatever lies outside the source
// with black.
bool attr_ok(const ot_vi_chn_attr& a) {
    if (a.target_size.width < 2 || a.target_size.height < 2 || a.target_size.width > 8192 || a.target_size.height > 8192)
        return false;
    if (a.capture_rect.width > 8192 || a.capture_rect.height > 8192) return false;
    if (a.pixel_format != OT_PIXEL_FORMAT_YVU_SEMIPLANAR_420 && a.pixel_format != OT_PIXEL_FORMAT_YVU_SEMIPLANAR_422)
        return false;
    if (a.capture_select < 0 || a.capture_select > 2 || a.scan_mode < 0 || a.scan_mode > 1) return false;
    return a.depth <= 8;
}

// One field of an interlaced picture: even lines (top) or odd lines.
std::shared_ptr<picture> take_field(const picture& p, bool top) {
    // The division binds before the mask, so the field height is half the frame rounded down to
    // even: 576 lines give 288, 1082 give 541 and then 540. An even height keeps a whole number of
    // chroma rows, which are at half the vertical resolution.
    auto out = make_picture(p.width, p.height / 2 & ~1u);
    for (uint32_t r = 0; r < out->height; ++r)
        memcpy(out->y() + size_t(r) * p.width, p.y() + size_t(2 * r + (top ? 0 : 1)) * p.width, p.width);
    // Chroma rows alternate between the fields as luma rows do: the top field takes rows 0, 2, 4
    // and the bottom field 1, 3, 5. A 576 line frame has 288 chroma rows, of which each field gets
    // 144.
    for (uint32_t r = 0; r < out->height / 2; ++r)
        memcpy(out->vu() + size_t(r) * p.width, p.vu() + size_t(std::min(2 * r + (top ? 0 : 1), p.height / 2 - 1)) * p.width,
               p.width);
    return out;
}

// Applies the channel's capture: rectangle, target size, mirror, flip, rotation.
picture_ptr capture(const std::shared_ptr<picture>& src, const ot_vi_chn_attr& a, ot_rotation rot) {
    // Work on a copy, so that zero sizes can be replaced by the source's own without touching the
    // caller's attributes.
    ot_rect r = a.capture_rect;
    if (r.width == 0) r.width = src->width;
    if (r.height == 0) r.height = src->height;
    uint32_t tw = a.target_size.width & ~1u, th = a.target_size.height & ~1u;
    std::shared_ptr<picture> out;
    // Nothing to cut or scale, so the source itself is passed on without a copy. From here out and
    // src may be the same picture, which matters for the mirror step below.
    if (r.x == 0 && r.y == 0 && r.width == src->width && r.height == src->height && tw == src->width && th == src->height)
        out = src;
    else if (int64_t(r.x) + r.width <= src->width && int64_t(r.y) + r.height <= src->height && r.x >= 0 && r.y >= 0)
        out = scale_picture(*src, r, tw, th);
    else {
        // The rectangle reaches past the source: what lies outside is black.
        auto canvas = make_picture(r.width & ~1u, r.height & ~1u);
        fill_picture(*canvas, 16, 128, 128);
        // Walks the canvas in rectangle coordinates and maps each pixel back to the source. With x
        // = -100, column 0 maps to source column -100 and is skipped, and column 100 is the first
        // to be copied. The 64 bit sums keep a large offset plus a column from overflowing.
        for (uint32_t row = 0; row < canvas->height; ++row) {
            int64_t sy = int64_t(r.y) + row;
            if (sy < 0 || sy >= src->height) continue;
            for (uint32_t col = 0; col < canvas->width; ++col) {
                int64_t sx = int64_t(r.x) + col;
                if (sx < 0 || sx >= src->width) continue;
                canvas->y()[size_t(row) * canvas->width + col] = src->y()[size_t(sy) * src->width + sx];
                if (row % 2 == 0 && sy % 2 == 0)
                    canvas->vu()[size_t(row / 2) * canvas->width + col] = src->vu()[size_t(sy / 2) * src->width + (sx & ~1) + (col & 1)];
            }
        }
        ot_rect whole = {0, 0, canvas->width, canvas->height};
        out = scale_picture(*canvas, whole, tw, th);
    }
    if (a.mirror_en || a.flip_en) {
        // mirror_flip works in place, so when out is still the caller's picture it has to be
        // copied first, or the source would be changed too.
        if (out == src) out = std::make_shared<picture>(*src);
        mirror_flip(*out, a.mirror_en, a.flip_en);
    }
    // Rotation comes last, so target_size describes the picture before the turn.
    // ss_mpi_vi_query_chn_status swaps width and height for quarter turns to match.
    if (rot != OT_ROTATION_0) out = rotate_picture(*out, rot);
    return out;
}

// Returns the cached picture while the size stays the same, and builds it anew when the size
// differs or the cache was emptied. ss_mpi_vi_set_user_pic must therefore empty scaled on every
// change. Called with lock() held, as it writes to the channel's state.
picture_ptr user_picture(user_pic_state& u, uint32_t w, uint32_t h) {
    if (u.scaled && u.scaled->width == w && u.scaled->height == h) return u.scaled;
    if (u.mode == OT_VI_USER_PIC_MODE_PIC && u.source) {
        ot_rect whole = {0, 0, u.source->width, u.source->height};
        u.scaled = scale_picture(*u.source, whole, w, h);
    } else {
        auto p = make_picture(w, h);
        uint8_t y, cu, cv;
        rgb_to_yuv(u.color, y, cu, cv);
        fill_picture(*p, y, cu, cv);
        u.scaled = p;
    }
    return u.scaled;
}

// Body of a channel's worker thread. Each pass is one tick: copy the settings under the lock, read
// the input, sleep until the tick is due, choose a picture, then keep and deliver it. The lock is
// given up for reading the input, sleeping, drawing and delivering, so anything read from g_chn
// before such a gap may have changed after it. Every way back to the loop head must hold the lock.
void channel_loop(int c) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    bool alternate_bottom = false;
    std::unique_lock<std::mutex> lk(lock());
    while (!g_chn[c].stop) {
        vi_chn_state& ch = g_chn[c];
        // The tick uses these copies, so a change of attributes or rotation during drawing cannot
        // mix two settings in one picture; it shows from the next tick on.
        int dev = ch.dev;
        ot_vi_chn_attr a = ch.attr;
        ot_rotation rot = ch.rotation;
        lk.unlock();
        input_state in = input_get(input_of_dev(dev));
        bool signal = in.present && !in.stall;
        // An interlaced input on a progressive channel gives one picture per field, which doubles
        // the rate: 25 frames a second become 50 ticks of 20000 microseconds.
        bool fields = in.interlaced && a.scan_mode == OT_VI_SCAN_PROGRESSIVE;
        // An input that reports no rate is paced at 30. This avoids a division by zero below and
        // keeps the user picture running.
        uint32_t fps = in.fps ? in.fps : 30;
        if (fields) fps *= 2;
        // The deadline advances from the previous deadline, not from the present time, so small
        // delays do not add up. At 30 frames a second each step is 33333 microseconds.
        next += std::chrono::microseconds(1000000 / fps);
        auto now = clock::now();
        if (next < now - std::chrono::milliseconds(200)) next = now;  // fell far behind: start afresh
        lk.lock();
        // Returns true only when a stop was asked for. The condition variable is also notified for
        // kept frames, and the predicate sends the thread back to sleep on those until the tick is
        // due.
        if (g_cv.wait_until(lk, next, [&] { return g_chn[c].stop; })) break;
        user_pic_state& u = g_chn[c].user_pic;
        frame f;
        // Stamped at its tick, as the hardware stamps the frame edge, however
        // late this thread gets to it.
        f.pts = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
        f.input = input_of_dev(dev);
        uint32_t tw = a.target_size.width & ~1u, th = a.target_size.height & ~1u;
        // The capture counts every frame of a present input, as the
        // hardware's interrupts do, also while the user picture replaces it:
        // that is how the input watch sees the signal come back.
        auto count_interrupt = [&f](vi_chn_state& cs) {
            ++cs.int_cnt;
            // Entries a full second older than the newest are dropped, so the size of the queue is
            // the frame rate. At 25 frames a second, adding the stamp 1000000 removes the one at 0
            // and leaves 40000 to 1000000, which is 25 entries.
            cs.recent.push_back(f.pts);
            while (!cs.recent.empty() && f.pts - cs.recent.front() >= 1000000) cs.recent.pop_front();
        };
        // The user picture goes before the live input and is sent even when there is no signal;
        // only the counting depends on the signal.
        if (u.set && u.enabled) {
            f.pic = user_picture(u, tw, th);
            if (signal) count_interrupt(g_chn[c]);
        } else if (signal) {
            // Advances for unwanted frames too, so a test card drawn after a pause carries on at
            // the number the input has reached.
            uint64_t count = g_chn[c].count++;
            // When nobody takes the pictures the frame is counted, not drawn.
            bool wanted = g_chn[c].attr.depth > 0 || has_sink_locked({OT_ID_VI, dev, c});
            if (wanted && in.clip) {
                // tw and th are already rounded down to even, as the still was when it was made,
                // so an odd target size does not cause a new still on each tick.
                if (!g_chn[c].replay_still || g_chn[c].replay_still->width != tw || g_chn[c].replay_still->height != th) {
                    auto p = make_picture(tw, th);
                    fill_picture(*p, 128, 128, 128);
                    g_chn[c].replay_still = p;
                }
                f.pic = g_chn[c].replay_still;
                f.clip = in.clip;
                if (in.interlaced && a.scan_mode == OT_VI_SCAN_INTERLACED && a.capture_select == OT_VI_CAPTURE_BOTH_FIELDS)
                    f.field = OT_VIDEO_FIELD_INTERLACED;
            } else if (wanted) {
                // Drawing and scaling run without the lock, so that API calls and other channels
                // need not wait for them.
                lk.unlock();
                auto card = draw_test_card(in.width, in.height, f.input, count, f.pts);
                if (in.interlaced && a.scan_mode == OT_VI_SCAN_INTERLACED) {
                    if (a.capture_select == OT_VI_CAPTURE_BOTH_FIELDS) {
                        f.field = OT_VIDEO_FIELD_INTERLACED;
                    } else {
                        // One field: the rectangle is given in frame lines.
                        bool top = a.capture_select == OT_VI_CAPTURE_ONE_FIELD;
                        card = take_field(*card, top);
                        f.field = top ? OT_VIDEO_FIELD_TOP : OT_VIDEO_FIELD_BOTTOM;
                        // This changes only the tick's own copy, so the halving does not build up.
                        // A rectangle at y 100 with height 576 becomes y 50 with height 288, and a
                        // height of 0 stays 0, meaning the full field.
                        a.capture_rect.y /= 2;
                        a.capture_rect.height /= 2;
                    }
                } else if (fields) {
                    // The first picture after the thread starts is a top field, then the two
                    // alternate.
                    card = take_field(*card, !alternate_bottom);
                    alternate_bottom = !alternate_bottom;
                }
                f.pic = capture(card, a, rot);
                lk.lock();
                // The channel may have been stopped while the lock was free; leave without handing
                // out another frame.
                if (g_chn[c].stop) break;
            }
            count_interrupt(g_chn[c]);
        } else {
            // No signal and no user picture: the tick passes without a frame, and time_ref does
            // not move.
            continue;
        }
        // A frame nobody wanted has been counted but has no picture, so there is nothing to keep
        // or deliver.
        if (!f.pic) continue;
        vi_chn_state& cs = g_chn[c];
        f.time_ref = cs.time_ref;
        // Advances by 2 for each frame handed out, so consumers see 0, 2, 4 from the time the
        // channel is enabled.
        cs.time_ref += 2;
        if (cs.attr.depth > 0) {
            // Uses the depth as it is now, not the tick's copy. When the queue is full the oldest
            // frame goes: with depth 2 a slow reader finds the two newest.
            cs.kept.push_back(f);
            while (cs.kept.size() > cs.attr.depth) cs.kept.pop_front();
            g_cv.notify_all();
        }
        ot_mpp_chn src = {OT_ID_VI, dev, c};
        // Delivery runs without the lock. A stop asked for meanwhile waits in join until deliver
        // returns.
        lk.unlock();
        deliver(src, f);
        lk.lock();
    }
}

// Ends the worker and drops the channel's frames; does nothing if the channel is not enabled. The
// caller must hold lk and gets it back held, but it is released in between, so other calls can run
// and state read earlier must be read again.
void stop_channel_locked(int c, std::unique_lock<std::mutex>& lk) {
    vi_chn_state& ch = g_chn[c];
    if (!ch.enabled) return;
    ch.stop = true;
    ch.enabled = false;
    // Wakes the worker from its sleep and also any thread waiting in ss_mpi_vi_get_chn_frame,
    // which sees enabled is false and gives up.
    g_cv.notify_all();
    // Moved out so that ch.worker is left empty; assigning a new thread over one that is still
    // joinable would end the program.
    std::thread t = std::move(ch.worker);
    // The worker needs this lock to see stop and leave its loop, so joining with the lock held
    // would never finish.
    lk.unlock();
    if (t.joinable()) t.join();
    lk.lock();
    // Only after the join, because until then the worker could still add entries.
    ch.kept.clear();
    ch.recent.clear();
    release_all_frames(OT_ID_VI, c);
}

}  // namespace

std::string vi_status() {
    std::lock_guard<std::mutex> g(lock());
    std::string out = "-----VI CHN STATUS----------------------------------------------\n"
                      "  Dev  Chn  Enable  Width  Height  FrameRate  IntCnt  UserPic\n";
    // The worker prunes recent only when it counts a frame. Pruning again here lets the rate fall
    // to 0 within a second of the signal going away. The differences are unsigned, so now must not
    // be earlier than the stamps.
    uint64_t now = now_us();
    for (int c = 0; c < OT_VI_MAX_CHN_NUM; ++c) {
        vi_chn_state& ch = g_chn[c];
        if (!ch.enabled) continue;
        while (!ch.recent.empty() && now - ch.recent.front() >= 1000000) ch.recent.pop_front();
        char line[160];
        snprintf(line, sizeof line, "  %3d  %3d  %6d  %5u  %6u  %9zu  %6u  %7d\n", ch.dev, c, 1, ch.attr.target_size.width,
                 ch.attr.target_size.height, ch.recent.size(), ch.int_cnt, ch.user_pic.set && ch.user_pic.enabled ? 1 : 0);
        out += line;
    }
    return out;
}

void vi_reset() {
    std::unique_lock<std::mutex> lk(lock());
    for (int c = 0; c < OT_VI_MAX_CHN_NUM; ++c) {
        // Stop first: the worker reads the fields that are reset below.
        stop_channel_locked(c, lk);
        g_chn[c].dev = -1;
        // The old attribute values stay in place, but with this flag cleared they can neither be
        // read back nor used to enable the channel.
        g_chn[c].attr_set = false;
        g_chn[c].rotation = OT_ROTATION_0;
        g_chn[c].int_cnt = 0;
        g_chn[c].user_pic = user_pic_state();
    }
    for (auto& d : g_dev) d = vi_dev_state();
}

}  // namespace mpp

using namespace mpp;

extern "C" {

td_s32 ss_mpi_vi_set_mod_param(const ot_vi_mod_param* param) {
    if (!param) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    // Kept only so that ss_mpi_vi_get_mod_param can return it; the channels do not consult it.
    g_mod_param = *param;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_get_mod_param(ot_vi_mod_param* param) {
    if (!param) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    *param = g_mod_param;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_set_dev_attr(ot_vi_dev dev, const ot_vi_dev_attr* attr) {
    if (!valid_dev(dev)) return vi_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vi_err(OT_ERRNO_NULL_PTR);
    if (attr->intf_mode < 0 || attr->intf_mode > 8 || attr->work_mode < 0 || attr->work_mode > 4)
        return vi_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    // An enabled device keeps its attributes; it has to be disabled before they can be changed.
    if (g_dev[dev].enabled) return vi_err(OT_ERRNO_NOT_PERM);
    g_dev[dev].attr = *attr;
    g_dev[dev].attr_set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_get_dev_attr(ot_vi_dev dev, ot_vi_dev_attr* attr) {
    if (!valid_dev(dev)) return vi_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_dev[dev].attr_set) return vi_err(OT_ERRNO_NOT_CFG);
    *attr = g_dev[dev].attr;
    return OT_SUCCESS;
}

// Needs attributes first. Binding and enabling a channel in turn need the device enabled, so the
// order is device attributes, device, bind, channel attributes, channel. Enabling twice does no
// harm.
td_s32 ss_mpi_vi_enable_dev(ot_vi_dev dev) {
    if (!valid_dev(dev)) return vi_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_dev[dev].attr_set) return vi_err(OT_ERRNO_NOT_CFG);
    g_dev[dev].enabled = true;
    return OT_SUCCESS;
}

// Stops and unbinds every channel of the device, so they must be bound again after the device is
// enabled. The device's attributes and the channels' attributes remain.
td_s32 ss_mpi_vi_disable_dev(ot_vi_dev dev) {
    if (!valid_dev(dev)) return vi_err(OT_ERRNO_INVALID_DEV_ID);
    std::unique_lock<std::mutex> lk(lock());
    for (int c = 0; c < OT_VI_MAX_CHN_NUM; ++c)
        if (g_chn[c].dev == dev) {
            stop_channel_locked(c, lk);
            g_chn[c].dev = -1;
        }
    g_dev[dev].enabled = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_bind_chn(ot_vi_dev dev, ot_vi_chn chn) {
    if (!valid_dev(dev)) return vi_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_dev[dev].enabled) return vi_err(OT_ERRNO_NOT_READY);
    // The binding of a running channel is fixed. A stopped one can be bound to another device
    // directly, which simply replaces the old binding.
    if (g_chn[chn].enabled) return vi_err(OT_ERRNO_NOT_PERM);
    g_chn[chn].dev = dev;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_unbind_chn(ot_vi_dev dev, ot_vi_chn chn) {
    if (!valid_dev(dev)) return vi_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    if (g_chn[chn].dev != dev) return vi_err(OT_ERRNO_UNEXIST);
    if (g_chn[chn].enabled) return vi_err(OT_ERRNO_NOT_PERM);
    g_chn[chn].dev = -1;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_set_chn_attr(ot_vi_chn chn, const ot_vi_chn_attr* attr) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return vi_err(OT_ERRNO_NULL_PTR);
    if (!attr_ok(*attr)) return vi_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    // Allowed while the channel runs; the worker picks it up at its next tick. A smaller depth
    // takes effect at once: going from 4 to 2 with four frames kept drops the two oldest.
    g_chn[chn].attr = *attr;
    g_chn[chn].attr_set = true;
    while (g_chn[chn].kept.size() > attr->depth) g_chn[chn].kept.pop_front();
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_get_chn_attr(ot_vi_chn chn, ot_vi_chn_attr* attr) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_chn[chn].attr_set) return vi_err(OT_ERRNO_NOT_CFG);
    *attr = g_chn[chn].attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_set_rotation(ot_vi_chn chn, ot_rotation rotation) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (rotation < OT_ROTATION_0 || rotation > OT_ROTATION_270) return vi_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    // A running channel turns its pictures from the next tick on. Frames already kept stay as they
    // were captured.
    g_chn[chn].rotation = rotation;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_get_rotation(ot_vi_chn chn, ot_rotation* rotation) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!rotation) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    *rotation = g_chn[chn].rotation;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_enable_chn(ot_vi_chn chn) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    vi_chn_state& c = g_chn[chn];
    if (c.dev < 0 || !g_dev[c.dev].enabled) return vi_err(OT_ERRNO_NOT_READY);
    if (!c.attr_set) return vi_err(OT_ERRNO_NOT_CFG);
    // Must come before the thread is created: a second call would otherwise assign over a running
    // worker.
    if (c.enabled) return OT_SUCCESS;
    c.enabled = true;
    // Still true from an earlier stop, in which case the new thread would leave its loop at once.
    c.stop = false;
    c.count = 0;
    c.time_ref = 0;
    ensure_exit_hook();
    // The new thread first waits for the lock held here, so it starts its loop only after this
    // call has finished with the channel.
    c.worker = std::thread(channel_loop, int(chn));
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_disable_chn(ot_vi_chn chn) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    std::unique_lock<std::mutex> lk(lock());
    stop_channel_locked(chn, lk);
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_query_chn_status(ot_vi_chn chn, ot_vi_chn_status* status) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!status) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    vi_chn_state& c = g_chn[chn];
    if (!c.enabled) return vi_err(OT_ERRNO_NOT_READY);
    // Drops stamps older than a second, so that a channel without signal reports a rate of 0
    // instead of its last one.
    uint64_t now = now_us();
    while (!c.recent.empty() && now - c.recent.front() >= 1000000) c.recent.pop_front();
    memset(status, 0, sizeof *status);
    status->frame_rate = uint32_t(c.recent.size());
    status->int_cnt = c.int_cnt;
    status->lost_int_cnt = 0;
    // The attributes hold the size before rotation. A 1920x1080 target turned by 90 or 270 degrees
    // is reported as 1080x1920.
    bool quarter = c.rotation == OT_ROTATION_90 || c.rotation == OT_ROTATION_270;
    status->width = int32_t(quarter ? c.attr.target_size.height : c.attr.target_size.width);
    status->height = int32_t(quarter ? c.attr.target_size.width : c.attr.target_size.height);
    return OT_SUCCESS;
}

// Takes the oldest kept frame. A negative timeout waits without limit, 0 only looks, and a
// positive one waits that many milliseconds. The channel must be enabled with a depth above 0.
td_s32 ss_mpi_vi_get_chn_frame(ot_vi_chn chn, ot_video_frame_info* info, td_s32 timeout_ms) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!info) return vi_err(OT_ERRNO_NULL_PTR);
    std::unique_lock<std::mutex> lk(lock());
    vi_chn_state& c = g_chn[chn];
    if (!c.enabled) return vi_err(OT_ERRNO_NOT_READY);
    if (c.attr.depth == 0) return vi_err(OT_ERRNO_NOT_PERM);
    // Also true once the channel is disabled, so that a caller waiting without limit is let go.
    auto ready = [&] { return !g_chn[chn].kept.empty() || !g_chn[chn].enabled; };
    if (timeout_ms < 0) g_cv.wait(lk, ready);
    else if (timeout_ms > 0) g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
    // Reached with an empty queue after a timeout, after a look with timeout 0, or when the
    // channel was disabled during the wait.
    if (c.kept.empty()) return vi_err(OT_ERRNO_BUF_EMPTY);
    frame f = c.kept.front();
    c.kept.pop_front();
    fill_frame_info(*info, f.pic, f, OT_ID_VI);
    // The frame has left the queue, so it is registered as held until ss_mpi_vi_release_chn_frame
    // gives it back under the same key, or the channel stops.
    hold_frame({OT_ID_VI, chn, 0}, f);
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_release_chn_frame(ot_vi_chn chn, const ot_video_frame_info* info) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!info) return vi_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    // The frame is recognised by the address of its first plane, so the caller must pass that back
    // unchanged.
    return release_frame({OT_ID_VI, chn, 0}, info->video_frame.virt_addr[0]) ? OT_SUCCESS : vi_err(OT_ERRNO_ILLEGAL_PARAM);
}

td_s32 ss_mpi_vi_set_user_pic(ot_vi_chn chn, const ot_vi_user_pic_attr* pic) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    if (!pic) return vi_err(OT_ERRNO_NULL_PTR);
    if (pic->pic_mode != OT_VI_USER_PIC_MODE_PIC && pic->pic_mode != OT_VI_USER_PIC_MODE_BG) return vi_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    user_pic_state& u = g_chn[chn].user_pic;
    if (pic->pic_mode == OT_VI_USER_PIC_MODE_PIC) {
        auto p = picture_from_frame(pic->pic.frame.video_frame);
        // Nothing has been changed yet at this point, so a frame that cannot be used leaves the
        // earlier user picture in force.
        if (!p) return vi_err(OT_ERRNO_ILLEGAL_PARAM);
        u.source = p;
    } else {
        // Keeps the low 24 bits: 0xff102030 is stored as 0x102030.
        u.color = pic->pic.bg_color & 0xffffff;
        u.source.reset();
    }
    u.mode = pic->pic_mode;
    // Without this, user_picture would go on returning the old picture for as long as the target
    // size stays the same.
    u.scaled.reset();
    // Setting does not switch the picture on; that takes ss_mpi_vi_enable_user_pic. If it is
    // already on, the new one shows from the next tick.
    u.set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_enable_user_pic(ot_vi_chn chn) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_chn[chn].user_pic.set) return vi_err(OT_ERRNO_NOT_CFG);
    g_chn[chn].user_pic.enabled = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_vi_disable_user_pic(ot_vi_chn chn) {
    if (!valid_chn(chn)) return vi_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    // Only the switch is cleared; the picture or colour stays, so it can be enabled again without
    // being set anew.
    g_chn[chn].user_pic.enabled = false;
    return OT_SUCCESS;
}

}  // extern "C"
