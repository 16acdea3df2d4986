// ai, ao and aenc: capture devices play each input's tone in real time on
// the capture channels the board wires that input to; raw-PCM encode channels
// queue the frames of the capture channel bound to them behind a readable
// descriptor. Output devices are bookkeeping only.
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "current_dir.h"
#include "mpp/mpp_core.h"
#include "mpp/sim_input.h"

namespace mpp {

namespace {

td_s32 ai_err(int e) { return err(OT_ID_AI, e); }
td_s32 ao_err(int e) { return err(OT_ID_AO, e); }
td_s32 aenc_err(int e) { return err(OT_ID_AENC, e); }

constexpr double two_pi = 6.283185307179586;

// One capture device, guarded by lock(). The attributes outlive a disable, so the device can be
// enabled again without setting them; the channel flags do not.
struct ai_dev_state {
    bool attr_set = false;
    ot_aio_attr attr{};
    bool enabled = false;
    bool fpga = false; // the board's wiring, read when the device starts
    bool chn_enabled[OT_AIO_MAX_CHN_NUM] = {};
    double phase[OT_AIO_MAX_CHN_NUM] = {};
    // Asks the worker to leave. It stays true after a stop, and enabling clears it before the next
    // worker starts.
    bool stop = false;
    std::thread worker;
};

struct ao_dev_state {
    bool attr_set = false;
    ot_aio_attr attr{};
    bool enabled = false;
    bool chn_enabled[OT_AIO_MAX_CHN_NUM] = {};
};

struct pcm_frame {
    std::vector<uint8_t> bytes;
    uint64_t pts = 0;
    uint32_t seq = 0;
};

// One encode channel. Frames wait in queue until get_stream moves them to held, where they stay
// alive until release_stream, because the caller's stream record points into their bytes.
struct aenc_state {
    ot_aenc_chn_attr attr{};
    std::deque<std::shared_ptr<pcm_frame>> queue;
    std::vector<std::shared_ptr<pcm_frame>> held;
    uint32_t seq = 0;
    int efd = -1;
    // Mirrors whether the eventfd counter is non-zero, so announce touches the descriptor only on
    // a change.
    bool signalled = false;

    // Makes the descriptor readable exactly while frames are queued; call it with the lock held
    // after each change to the queue. The first frame writes 1, further frames change nothing, and
    // taking the last one reads the counter back to 0. If the write or read fails, the flag keeps
    // its old value and the next call tries again.
    void announce() {
        bool want = !queue.empty();
        if (want == signalled) return;
        uint64_t v = 1;
        if (want) {
            if (write(efd, &v, sizeof v) != sizeof v) return;
        } else if (read(efd, &v, sizeof v) != sizeof v) {
            return;
        }
        signalled = want;
    }
};

ai_dev_state g_ai[OT_AI_DEV_MAX_NUM];
ao_dev_state g_ao[OT_AI_DEV_MAX_NUM];
std::unique_ptr<aenc_state> g_aenc[OT_AENC_MAX_CHN_NUM];
std::condition_variable g_cv;  // with lock(): device stops and queued frames

bool valid_dev(int d) { return d >= 0 && d < OT_AI_DEV_MAX_NUM; }
bool valid_chn(int c) { return c >= 0 && c < OT_AIO_MAX_CHN_NUM; }
bool valid_aenc(int c) { return c >= 0 && c < OT_AENC_MAX_CHN_NUM; }

// The capture loop depends on these limits: its timing and tone step are written for 48000 Hz, and
// it produces one 16-bit sample per point.
bool aio_attr_ok(const ot_aio_attr& a) {
    return a.sample_rate == 48000 && a.bit_width == 1 && a.snd_mode == 0 && a.point_num_per_frame >= 80 &&
           a.point_num_per_frame <= 2048 && a.chn_cnt >= 1 && a.chn_cnt <= OT_AIO_MAX_CHN_NUM;
}

// The input whose audio the board wires to capture channel c (even: left,
// odd: right) of device dev. The receivers reach the capture channels in
// pipe order (input 3 - c / 2 on the first device), as the video inputs reach
// the capture devices; FPGA boards route the first device in input order and
// swap the second device's first two pairs. The stream pump's table of audio
// channel ids reads this wiring back.
int input_of_channel(int dev, int c, bool fpga) {
    // Rows are the board kind, columns the channel pair. Channel 5 is pair 2: on device 0 it hears
    // input 1, or input 2 on an FPGA board; on device 1 it hears input 0, or again input 2 on an
    // FPGA board.
    static const int second_device[2][4] = {{1, 3, 0, 2}, {1, 0, 2, 3}};
    int pair = (c / 2) % 4;
    if (dev == 0) return fpga ? pair : 3 - pair;
    return second_device[fpga ? 1 : 0][pair];
}

// The capture thread of one device: one frame per channel every frame period.
void device_loop(int dev) {
    using clock = std::chrono::steady_clock;
    // The lock is held for the whole loop except while waiting on g_cv, so the channel flags,
    // binds and encode channels cannot change in the middle of a period.
    std::unique_lock<std::mutex> lk(lock());
    // Read once for the whole run, which works because the attributes cannot be set while the
    // device is enabled.
    const uint32_t samples = g_ai[dev].attr.point_num_per_frame;
    const auto start = clock::now();
    const uint64_t start_us = now_us();
    for (uint64_t n = 1;; ++n) {
        // Each deadline is counted from the start, not from the previous one, so rounding and late
        // wake-ups do not add up. With 1024 samples the first is due at 21333 us and the third at
        // exactly 64000 us.
        auto due = start + std::chrono::microseconds(n * samples * 1000000ull / 48000);
        if (g_cv.wait_until(lk, due, [&] { return g_ai[dev].stop; })) break;
        // The time stamp is that of the frame's first sample, one period before it is due: frame 1
        // carries start_us itself.
        uint64_t pts = start_us + (n - 1) * samples * 1000000ull / 48000;
        for (int c = 0; c < OT_AIO_MAX_CHN_NUM; ++c) {
            if (!g_ai[dev].chn_enabled[c]) continue;
            // Looked up anew every period, so a bind or unbind takes effect from the next frame.
            auto sinks = bound_sinks_locked({OT_ID_AI, dev, c});
            if (sinks.empty()) continue;
            const int input = input_of_channel(dev, c, g_ai[dev].fpga);
            input_state in = input_get(input);
            // Embedded audio (device 0) goes with the picture.
            audio_mode mode = (dev == 0 && !in.present) ? audio_mode::off : in.audio;
            // Off queues nothing at all, so readers see a gap in the time stamps. A mode that is
            // neither off nor tone still sends frames, filled with zeros.
            if (mode == audio_mode::off) continue;
            auto f = std::make_shared<pcm_frame>();
            f->bytes.resize(size_t(samples) * 2);
            f->pts = pts;
            int16_t* s = reinterpret_cast<int16_t*>(f->bytes.data());
            // A reference, so the phase carries over to the next frame and the sine joins without
            // a click. It is wrapped below to stay small; one subtraction is enough because a step
            // is far less than a full turn.
            double& ph = g_ai[dev].phase[c];
            // Input n: 220 Hz * 2^(2n / 12) on the left, a semitone up on the
            // right; the second device's sources eight semitones higher.
            double step = two_pi * 220.0 * std::pow(2.0, double(dev * 8 + 2 * input + c % 2) / 12.0) / 48000.0;
            for (uint32_t i = 0; i < samples; ++i) {
                s[i] = mode == audio_mode::tone ? int16_t(std::lrint(8000.0 * std::sin(ph))) : 0;
                ph += step;
                if (ph > two_pi) ph -= two_pi;
            }
            for (const auto& d : sinks) {
                // Only encode channels that exist right now take frames; other sinks are passed
                // over.
                if (d.mod_id != OT_ID_AENC || !g_aenc[d.chn_id]) continue;
                aenc_state& a = *g_aenc[d.chn_id];
                // Each sink gets its own copy, since sequence numbers run per encode channel and
                // each copy is released on its own.
                auto copy = std::make_shared<pcm_frame>(*f);
                // Numbered before the overflow check below, so a dropped frame shows as a gap:
                // with buf_size 2 and frames 5 and 6 waiting, frame 7 pushes out 5 and the reader
                // continues at 6.
                copy->seq = a.seq++;
                a.queue.push_back(copy);
                while (a.queue.size() > a.attr.buf_size) a.queue.pop_front();
                a.announce();
            }
        }
        // One wake-up after all channels are served; waiters in get_stream check their own queue
        // again, and other device loops go back to waiting.
        g_cv.notify_all();
    }
}

// Stops the worker and waits for it. The lock must be dropped for the join, because the worker
// needs it to wake up, see stop and return; joining with it held would deadlock. Callers must
// therefore not rely on state they read before the call. On a device that is not running, the
// moved thread is not joinable and the join is skipped.
void stop_device_locked(int dev, std::unique_lock<std::mutex>& lk) {
    ai_dev_state& d = g_ai[dev];
    d.stop = true;
    g_cv.notify_all();
    std::thread t = std::move(d.worker);
    lk.unlock();
    if (t.joinable()) t.join();
    lk.lock();
    d.enabled = false;
}

}  // namespace

std::string ai_status() {
    std::lock_guard<std::mutex> g(lock());
    std::string out = "-----AI DEV ATTR-------------------------------------------------\n"
                      "  Dev  Enable  SampleRate  PtNumPerFrm  ChnCnt  EnabledChns\n";
    for (int d = 0; d < OT_AI_DEV_MAX_NUM; ++d) {
        if (!g_ai[d].attr_set) continue;
        int n = 0;
        // Each bool adds 0 or 1, which counts the enabled channels.
        for (bool e : g_ai[d].chn_enabled) n += e;
        char line[160];
        snprintf(line, sizeof line, "  %3d  %6d  %10u  %11u  %6u  %11d\n", d, g_ai[d].enabled ? 1 : 0, g_ai[d].attr.sample_rate,
                 g_ai[d].attr.point_num_per_frame, g_ai[d].attr.chn_cnt, n);
        out += line;
    }
    return out;
}

std::string aenc_status() {
    std::lock_guard<std::mutex> g(lock());
    std::string out = "-----AENC CHN INFO-----------------------------------------------\n"
                      "  Chn  Type  FrameLen  BufFrames  LeftFrames  Seq\n";
    for (int c = 0; c < OT_AENC_MAX_CHN_NUM; ++c) {
        if (!g_aenc[c]) continue;
        const aenc_state& a = *g_aenc[c];
        char line[160];
        snprintf(line, sizeof line, "  %3d  %4d  %8u  %9u  %10zu  %u\n", c, a.attr.type, a.attr.max_frame_len, a.attr.buf_size,
                 a.queue.size(), a.seq);
        out += line;
    }
    return out;
}

// The devices are stopped first, so no worker is left to queue frames when the encode channels and
// their descriptors go. Frames still held by a caller are freed with their channel.
void audio_reset() {
    std::unique_lock<std::mutex> lk(lock());
    for (int d = 0; d < OT_AI_DEV_MAX_NUM; ++d) {
        stop_device_locked(d, lk);
        g_ai[d].attr_set = false;
        for (bool& e : g_ai[d].chn_enabled) e = false;
        g_ao[d] = ao_dev_state();
    }
    for (auto& a : g_aenc) {
        if (a && a->efd >= 0) close(a->efd);
        a.reset();
    }
}

}  // namespace mpp

using namespace mpp;

extern "C" {

td_s32 ss_mpi_ai_set_pub_attr(ot_audio_dev dev, const ot_aio_attr* attr) {
    if (!valid_dev(dev)) return ai_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return ai_err(OT_ERRNO_NULL_PTR);
    if (!aio_attr_ok(*attr)) return ai_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    // A running worker has already taken its frame size from the attributes, so they may change
    // only after a disable.
    if (g_ai[dev].enabled) return ai_err(OT_ERRNO_NOT_PERM);
    g_ai[dev].attr = *attr;
    g_ai[dev].attr_set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ai_get_pub_attr(ot_audio_dev dev, ot_aio_attr* attr) {
    if (!valid_dev(dev)) return ai_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return ai_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_ai[dev].attr_set) return ai_err(OT_ERRNO_NOT_CFG);
    *attr = g_ai[dev].attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ai_enable(ot_audio_dev dev) {
    if (!valid_dev(dev)) return ai_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    ai_dev_state& d = g_ai[dev];
    if (!d.attr_set) return ai_err(OT_ERRNO_NOT_CFG);
    // Enabling twice is harmless: the running worker stays and no second one is started.
    if (d.enabled) return OT_SUCCESS;
    d.enabled = true;
    d.stop = false;
    d.fpga = is_fpga();
    ensure_exit_hook();
    // The new thread blocks on the lock until this call returns, so it sees the device state
    // complete.
    d.worker = std::thread(device_loop, int(dev));
    return OT_SUCCESS;
}

td_s32 ss_mpi_ai_disable(ot_audio_dev dev) {
    if (!valid_dev(dev)) return ai_err(OT_ERRNO_INVALID_DEV_ID);
    std::unique_lock<std::mutex> lk(lock());
    stop_device_locked(dev, lk);
    // Cleared after the worker has gone; a later enable starts with no channel on, and each must
    // be enabled again.
    for (bool& e : g_ai[dev].chn_enabled) e = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ai_enable_chn(ot_audio_dev dev, ot_ai_chn chn) {
    if (!valid_dev(dev)) return ai_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return ai_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_ai[dev].enabled) return ai_err(OT_ERRNO_NOT_READY);
    // Keeps enabled channels below the configured count. This holds later too, as the count can
    // change only after a disable, which clears the flags.
    if (uint32_t(chn) >= g_ai[dev].attr.chn_cnt) return ai_err(OT_ERRNO_INVALID_CHN_ID);
    g_ai[dev].chn_enabled[chn] = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ai_disable_chn(ot_audio_dev dev, ot_ai_chn chn) {
    if (!valid_dev(dev)) return ai_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return ai_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    // Needs no running device, so channels can be turned off in any order relative to the device
    // itself.
    g_ai[dev].chn_enabled[chn] = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ao_set_pub_attr(ot_audio_dev dev, const ot_aio_attr* attr) {
    if (!valid_dev(dev)) return ao_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return ao_err(OT_ERRNO_NULL_PTR);
    if (!aio_attr_ok(*attr)) return ao_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    if (g_ao[dev].enabled) return ao_err(OT_ERRNO_NOT_PERM);
    g_ao[dev].attr = *attr;
    g_ao[dev].attr_set = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ao_get_pub_attr(ot_audio_dev dev, ot_aio_attr* attr) {
    if (!valid_dev(dev)) return ao_err(OT_ERRNO_INVALID_DEV_ID);
    if (!attr) return ao_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_ao[dev].attr_set) return ao_err(OT_ERRNO_NOT_CFG);
    *attr = g_ao[dev].attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ao_enable(ot_audio_dev dev) {
    if (!valid_dev(dev)) return ao_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_ao[dev].attr_set) return ao_err(OT_ERRNO_NOT_CFG);
    // No thread is started for output; the flag only gates the attribute and channel calls.
    g_ao[dev].enabled = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ao_disable(ot_audio_dev dev) {
    if (!valid_dev(dev)) return ao_err(OT_ERRNO_INVALID_DEV_ID);
    std::lock_guard<std::mutex> g(lock());
    g_ao[dev].enabled = false;
    for (bool& e : g_ao[dev].chn_enabled) e = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ao_enable_chn(ot_audio_dev dev, ot_ao_chn chn) {
    if (!valid_dev(dev)) return ao_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return ao_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_ao[dev].enabled) return ao_err(OT_ERRNO_NOT_READY);
    g_ao[dev].chn_enabled[chn] = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_ao_disable_chn(ot_audio_dev dev, ot_ao_chn chn) {
    if (!valid_dev(dev)) return ao_err(OT_ERRNO_INVALID_DEV_ID);
    if (!valid_chn(chn)) return ao_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    g_ao[dev].chn_enabled[chn] = false;
    return OT_SUCCESS;
}

td_s32 ss_mpi_aenc_create_chn(ot_aenc_chn chn, const ot_aenc_chn_attr* attr) {
    if (!valid_aenc(chn)) return aenc_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return aenc_err(OT_ERRNO_NULL_PTR);
    if (attr->type != OT_PT_PCM) return aenc_err(OT_ERRNO_NOT_SUPPORT);
    // A buf_size of at least 1 matters to the capture loop: its overflow trimming then never
    // removes the frame just queued.
    if (attr->buf_size < 1 || attr->buf_size > 64 || attr->max_frame_len < 80 || attr->max_frame_len > 2048)
        return aenc_err(OT_ERRNO_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> g(lock());
    if (g_aenc[chn]) return aenc_err(OT_ERRNO_EXIST);
    auto a = std::make_unique<aenc_state>();
    a->attr = *attr;
    // Non-blocking, because announce reads and writes it with the platform lock held and must not
    // stall there.
    a->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (a->efd < 0) return aenc_err(OT_ERRNO_NO_MEM);
    g_aenc[chn] = std::move(a);
    return OT_SUCCESS;
}

td_s32 ss_mpi_aenc_destroy_chn(ot_aenc_chn chn) {
    if (!valid_aenc(chn)) return aenc_err(OT_ERRNO_INVALID_CHN_ID);
    std::lock_guard<std::mutex> g(lock());
    if (!g_aenc[chn]) return aenc_err(OT_ERRNO_UNEXIST);
    // Queued and held frames go with the channel, so stream pointers taken from it and not yet
    // released end here, as does the descriptor.
    close(g_aenc[chn]->efd);
    g_aenc[chn].reset();
    drop_binds_locked(OT_ID_AENC, 0, chn);
    // Wakes readers blocked in get_stream, which then find the channel gone and return
    // OT_ERRNO_UNEXIST.
    g_cv.notify_all();
    return OT_SUCCESS;
}

td_s32 ss_mpi_aenc_get_stream(ot_aenc_chn chn, ot_audio_stream* stream, td_s32 timeout_ms) {
    if (!valid_aenc(chn)) return aenc_err(OT_ERRNO_INVALID_CHN_ID);
    if (!stream) return aenc_err(OT_ERRNO_NULL_PTR);
    std::unique_lock<std::mutex> lk(lock());
    if (!g_aenc[chn]) return aenc_err(OT_ERRNO_UNEXIST);
    // A missing channel also ends the wait. A negative timeout waits without limit, 0 only looks,
    // and a positive one gives up with OT_ERRNO_BUF_EMPTY.
    auto ready = [&] { return !g_aenc[chn] || !g_aenc[chn]->queue.empty(); };
    if (timeout_ms < 0) g_cv.wait(lk, ready);
    else if (timeout_ms > 0) g_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
    // Checked again because the wait released the lock and the channel may have been destroyed
    // meanwhile.
    if (!g_aenc[chn]) return aenc_err(OT_ERRNO_UNEXIST);
    aenc_state& a = *g_aenc[chn];
    if (a.queue.empty()) return aenc_err(OT_ERRNO_BUF_EMPTY);
    auto f = a.queue.front();
    a.queue.pop_front();
    a.held.push_back(f);
    memset(stream, 0, sizeof *stream);
    stream->stream = f->bytes.data();
    stream->len = uint32_t(f->bytes.size());
    stream->time_stamp = f->pts;
    stream->seq = f->seq;
    // Taking the last queued frame makes the descriptor unreadable again; with more waiting it
    // stays readable.
    a.announce();
    return OT_SUCCESS;
}

td_s32 ss_mpi_aenc_release_stream(ot_aenc_chn chn, const ot_audio_stream* stream) {
    if (!valid_aenc(chn)) return aenc_err(OT_ERRNO_INVALID_CHN_ID);
    if (!stream) return aenc_err(OT_ERRNO_NULL_PTR);
    std::lock_guard<std::mutex> g(lock());
    if (!g_aenc[chn]) return aenc_err(OT_ERRNO_UNEXIST);
    auto& held = g_aenc[chn]->held;
    // Matched by sequence number alone, so frames may be released in any order. A second release
    // of the same frame finds nothing and is refused.
    for (auto it = held.begin(); it != held.end(); ++it)
        if ((*it)->seq == stream->seq) {
            held.erase(it);
            return OT_SUCCESS;
        }
    return aenc_err(OT_ERRNO_ILLEGAL_PARAM);
}

// Returns -1 instead of an error code on failure. The channel owns the descriptor and closes it on
// destroy; callers should only poll it, because reading it would put the counter out of step with
// signalled.
td_s32 ss_mpi_aenc_get_fd(ot_aenc_chn chn) {
    if (!valid_aenc(chn)) return -1;
    std::lock_guard<std::mutex> g(lock());
    return g_aenc[chn] ? g_aenc[chn]->efd : -1;
}

}  // extern "C"
