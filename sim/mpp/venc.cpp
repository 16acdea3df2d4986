// venc: encoder channels. Each channel has a worker thread that encodes the
// pictures it receives (libx264, libx265 or MJPEG through libavcodec, or a
// replayed clip) into frames of NAL-unit packs, kept in a bounded queue that
// a readable descriptor announces.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "log.h"
#include "mpp/mpp_core.h"
#include "mpp/sim_input.h"

namespace mpp {

namespace {

td_s32 venc_err(int e) { return err(OT_ID_VENC, e); }

constexpr size_t max_input = 2;        // pictures waiting: the encoder drops beyond
constexpr size_t max_out_frames = 32;  // encoded frames waiting to be taken

// One encoded picture. The worker fills it before push_out; after that its bytes stay unchanged,
// since callers are given addresses into them.
struct out_frame {
    std::vector<uint8_t> bytes;
    // Packs are stored as offsets because bytes may reallocate while it grows;
    // ss_mpi_venc_get_stream turns them into addresses once the frame is complete.
    struct pack_ref {
        uint32_t off;
        uint32_t len;
        // The NAL unit type for H.264 and H.265, OT_VENC_JPEG_PACK_PIC for MJPEG.
        int type;
    };
    std::vector<pack_ref> packs;
    uint64_t pts = 0;
    // Set by push_out and used by ss_mpi_venc_release_stream to find the frame again.
    uint32_t seq = 0;
};
using out_ptr = std::shared_ptr<out_frame>;

// What the encoder is opened with: everything the caller may change.
struct enc_config {
    ot_venc_chn_attr attr{};
    ot_venc_rc_param rc{};
    // Serves both codecs: the H.265 accessors read and write this same field.
    ot_venc_h264_vui vui{};
    ot_venc_h264_poc poc{};
    ot_venc_slice_split slice{};
    ot_venc_debreath_effect debreath{};
    ot_venc_super_frame_cfg super_frame{};
};

// The fields of the rate-control union that matter, whatever the mode.
struct rc_view {
    // AVBR and CVBR are folded into vbr, so the encoder set-up has five cases to handle instead of
    // one for each mode.
    enum kind_t { cbr, vbr, qvbr, fixqp, qpmap } kind = cbr;
    // bit_rate is in kbit/s. The two QPs are filled in for H.264 and H.265 fixqp, qfactor for
    // MJPEG fixqp.
    uint32_t gop = 30, src = 30, dst = 30, bit_rate = 0, i_qp = 0, p_qp = 0, qfactor = 0;
};

// Reads the union member that rc_mode selects, after checking that the mode belongs to the
// channel's codec; a mismatch such as an H.265 mode on an H.264 channel returns false. On false, v
// may be partly filled. attr_ok runs this before a configuration is stored, and later readers run
// it again to get the same normalised values.
bool read_rc(const ot_venc_chn_attr& a, rc_view& v) {
    const ot_venc_rc_attr& r = a.rc_attr;
    // The lambdas differ in which rate they take: the plain rate for CBR, the maximum for VBR and
    // CVBR, the target for QVBR.
    auto cbr = [&](const ot_venc_cbr& c) { v.kind = rc_view::cbr; v.gop = c.gop; v.src = c.src_frame_rate; v.dst = c.dst_frame_rate; v.bit_rate = c.bit_rate; };
    auto vbr = [&](const ot_venc_vbr& c) { v.kind = rc_view::vbr; v.gop = c.gop; v.src = c.src_frame_rate; v.dst = c.dst_frame_rate; v.bit_rate = c.max_bit_rate; };
    auto qvbr = [&](const ot_venc_qvbr& c) { v.kind = rc_view::qvbr; v.gop = c.gop; v.src = c.src_frame_rate; v.dst = c.dst_frame_rate; v.bit_rate = c.target_bit_rate; };
    auto cvbr = [&](const ot_venc_cvbr& c) { v.kind = rc_view::vbr; v.gop = c.gop; v.src = c.src_frame_rate; v.dst = c.dst_frame_rate; v.bit_rate = c.max_bit_rate; };
    auto fix = [&](const ot_venc_fixqp& c) { v.kind = rc_view::fixqp; v.gop = c.gop; v.src = c.src_frame_rate; v.dst = c.dst_frame_rate; v.i_qp = c.i_qp; v.p_qp = c.p_qp; };
    auto qpmap = [&](const ot_venc_qpmap& c) { v.kind = rc_view::qpmap; v.gop = c.gop; v.src = c.src_frame_rate; v.dst = c.dst_frame_rate; };
    int pt = a.venc_attr.type;
    switch (r.rc_mode) {
    case OT_VENC_RC_MODE_H264_CBR: if (pt != OT_PT_H264) return false; cbr(r.h264_cbr); break;
    case OT_VENC_RC_MODE_H264_VBR: if (pt != OT_PT_H264) return false; vbr(r.h264_vbr); break;
    case OT_VENC_RC_MODE_H264_AVBR: if (pt != OT_PT_H264) return false; vbr(r.h264_avbr); break;
    case OT_VENC_RC_MODE_H264_QVBR: if (pt != OT_PT_H264) return false; qvbr(r.h264_qvbr); break;
    case OT_VENC_RC_MODE_H264_CVBR: if (pt != OT_PT_H264) return false; cvbr(r.h264_cvbr); break;
    case OT_VENC_RC_MODE_H264_FIXQP: if (pt != OT_PT_H264) return false; fix(r.h264_fixqp); break;
    case OT_VENC_RC_MODE_H264_QPMAP: if (pt != OT_PT_H264) return false; qpmap(r.h264_qpmap); break;
    case OT_VENC_RC_MODE_H265_CBR: if (pt != OT_PT_H265) return false; cbr(r.h265_cbr); break;
    case OT_VENC_RC_MODE_H265_VBR: if (pt != OT_PT_H265) return false; vbr(r.h265_vbr); break;
    case OT_VENC_RC_MODE_H265_AVBR: if (pt != OT_PT_H265) return false; vbr(r.h265_avbr); break;
    case OT_VENC_RC_MODE_H265_QVBR: if (pt != OT_PT_H265) return false; qvbr(r.h265_qvbr); break;
    case OT_VENC_RC_MODE_H265_CVBR: if (pt != OT_PT_H265) return false; cvbr(r.h265_cvbr); break;
    case OT_VENC_RC_MODE_H265_FIXQP: if (pt != OT_PT_H265) return false; fix(r.h265_fixqp); break;
    case OT_VENC_RC_MODE_H265_QPMAP: if (pt != OT_PT_H265) return false; qpmap(r.h265_qpmap); break;
    case OT_VENC_RC_MODE_MJPEG_CBR:
        if (pt != OT_PT_MJPEG) return false;
        // MJPEG has no GOP setting; 1 stands for pictures that are all coded on their own and
        // passes the range check below.
        v.kind = rc_view::cbr; v.src = r.mjpeg_cbr.src_frame_rate; v.dst = r.mjpeg_cbr.dst_frame_rate; v.bit_rate = r.mjpeg_cbr.bit_rate; v.gop = 1;
        break;
    case OT_VENC_RC_MODE_MJPEG_VBR:
        if (pt != OT_PT_MJPEG) return false;
        v.kind = rc_view::vbr; v.src = r.mjpeg_vbr.src_frame_rate; v.dst = r.mjpeg_vbr.dst_frame_rate; v.bit_rate = r.mjpeg_vbr.max_bit_rate; v.gop = 1;
        break;
    case OT_VENC_RC_MODE_MJPEG_FIXQP:
        if (pt != OT_PT_MJPEG) return false;
        v.kind = rc_view::fixqp; v.src = r.mjpeg_fixqp.src_frame_rate; v.dst = r.mjpeg_fixqp.dst_frame_rate; v.qfactor = r.mjpeg_fixqp.qfactor; v.gop = 1;
        break;
    default: return false;
    }
    // A rate of 0 (an input without signal) means no conversion, at 30 fps.
    if (v.dst == 0) v.dst = v.src ? v.src : 30;
    // The output rate is settled first, so the value copied here is not zero: 0 in and 15 out
    // becomes 15 and 15, and 0 and 0 becomes 30 and 30.
    if (v.src == 0) v.src = v.dst;
    // The encoder takes its frame index modulo gop and divides by the output rate, so neither may
    // be zero.
    if (v.src > 240 || v.dst > 240 || v.gop < 1 || v.gop > 65536) return false;
    // Only modes that use a bit rate are checked for one; fixqp and qpmap leave it at 0.
    if ((v.kind == rc_view::cbr || v.kind == rc_view::vbr || v.kind == rc_view::qvbr) && (v.bit_rate < 2 || v.bit_rate > 1000000))
        return false;
    // For fixqp, MJPEG is checked by quality factor and the other codecs by QP, whose highest
    // value is 51.
    if (v.kind == rc_view::fixqp && (pt == OT_PT_MJPEG ? (v.qfactor < 1 || v.qfactor > 99) : (v.i_qp > 51 || v.p_qp > 51)))
        return false;
    return true;
}

// The gate for both creating a channel and changing its attributes. Width and height must be even
// because 4:2:0 chroma has one sample for every two pixels each way.
bool attr_ok(const ot_venc_chn_attr& a) {
    const ot_venc_attr& v = a.venc_attr;
    if (v.type != OT_PT_H264 && v.type != OT_PT_H265 && v.type != OT_PT_MJPEG) return false;
    if (v.pic_width < 64 || v.pic_height < 64 || v.pic_width > 4096 || v.pic_height > 4096 || (v.pic_width & 1) || (v.pic_height & 1))
        return false;
    if (a.gop_attr.gop_mode != OT_VENC_GOP_MODE_NORMAL_P) return false;
    rc_view r;
    return read_rc(a, r);
}

// QP limits of the rate-control parameters for the channel's mode (0, 0: none).
void qp_limits(const enc_config& c, uint32_t& qmin, uint32_t& qmax) {
    // Starting from zero leaves fixqp, qpmap and the MJPEG modes without limits, as the switch has
    // no case for them.
    qmin = qmax = 0;
    const ot_venc_rc_param& p = c.rc;
    switch (c.attr.rc_attr.rc_mode) {
    case OT_VENC_RC_MODE_H264_CBR: case OT_VENC_RC_MODE_H265_CBR:
        // The H.265 modes read the h264_ members too, and the whole variable-rate family shares
        // h264_vbr.
        qmin = p.h264_cbr.min_qp; qmax = p.h264_cbr.max_qp; break;
    case OT_VENC_RC_MODE_H264_VBR: case OT_VENC_RC_MODE_H264_AVBR: case OT_VENC_RC_MODE_H264_QVBR: case OT_VENC_RC_MODE_H264_CVBR:
    case OT_VENC_RC_MODE_H265_VBR: case OT_VENC_RC_MODE_H265_AVBR: case OT_VENC_RC_MODE_H265_QVBR: case OT_VENC_RC_MODE_H265_CVBR:
        qmin = p.h264_vbr.min_qp; qmax = p.h264_vbr.max_qp; break;
    default: break;
    }
    if (qmax > 51) qmax = 51;
    // Keeps the range from being inverted: 40 and 30 become 30 and 30. With a maximum of 0 nothing
    // is adjusted, and open() then ignores the pair.
    if (qmin > qmax && qmax) qmin = qmax;
}

// Maps quality 1 to 99 (high is good) onto the MJPEG quantiser scale 31 to 2 (low is good). 99
// gives 1, raised to 2; 50 gives 50 * 31 / 99 + 1 = 16; 1 gives 32, lowered to 31.
uint32_t qfactor_to_qscale(uint32_t q) { return std::max(2u, std::min(31u, (100 - std::min(q, 99u)) * 31 / 99 + 1)); }

class encoder;

}  // namespace

// State shared by the API callers, the thread that feeds pictures and the worker. Once the channel
// is published, m guards the changing fields. The global lock() and m are taken one after the
// other, not nested; keep it so to rule out a deadlock by lock order. The worker holds a shared
// pointer to the channel, so dropping the slot in g_chn isn't enough to end it: destroy_channel
// has to stop the thread.
struct venc_channel {
    int id;
    std::mutex m;
    std::condition_variable cv_in;
    std::condition_variable cv_out;
    enc_config cfg;
    uint64_t gen = 1;  // bumped on every change of cfg
    bool started = false;
    // -1 means no limit, 0 means take no more, and a positive value counts down with each picture
    // queued.
    int32_t recv_left = -1;
    bool stop = false;
    // Set by a request and cleared by the worker when it takes the next picture.
    bool idr = false;
    std::deque<frame> input;
    // Position in the frame-rate conversion pattern; starting the channel or changing its
    // attributes sets it back to 0.
    uint64_t fr_seen = 0;
    std::deque<out_ptr> out;
    // Sum of the bytes of the frames in out. Frames in held no longer count, so every push, drop
    // and take must adjust it.
    uint64_t out_bytes = 0;
    // Frames handed to a caller and not yet released. The entry keeps alive the bytes that the
    // caller's pack addresses point into.
    std::vector<out_ptr> held;
    out_ptr promised;  // the frame query_status announced
    uint32_t seq = 0;
    int efd = -1;
    // Whether the eventfd counter is non-zero, so that it is written or read only when out turns
    // from empty to filled or back.
    bool signalled = false;
    std::thread worker;

    // Call with m held after any change of out. The descriptor stays readable as long as frames
    // wait: the first frame writes 1 and taking the last one reads it back to 0. If the system
    // call fails, signalled keeps its value and the next call tries again.
    void announce_locked() {
        bool want = !out.empty();
        if (want == signalled) return;
        uint64_t v = 1;
        if (want) {
            if (write(efd, &v, sizeof v) != sizeof v) return;
        } else if (read(efd, &v, sizeof v) != sizeof v) {
            return;
        }
        signalled = want;
    }

    // Takes m itself, so the caller must not hold it. Numbering happens under the lock, which
    // keeps seq in queue order; a frame dropped later leaves a gap in the numbers a reader sees.
    void push_out(const out_ptr& f) {
        std::lock_guard<std::mutex> g(m);
        f->seq = seq++;
        // A size of 0 means no byte limit, leaving only the frame count as a bound.
        uint32_t cap = cfg.attr.venc_attr.buf_size;
        // Bounded: drop the oldest frames (never the one just announced).
        auto over = [&] { return out.size() >= max_out_frames || (cap && out_bytes + f->bytes.size() > cap); };
        // Stops as soon as the new frame fits or there is nothing left to drop, so a single frame
        // larger than the buffer is still queued. Example: with 32 frames waiting and the front
        // one promised, the second is erased and the new one brings the count back to 32.
        for (auto it = out.begin(); it != out.end() && over();) {
            if (*it == promised) {
                ++it;
                continue;
            }
            out_bytes -= (*it)->bytes.size();
            it = out.erase(it);
        }
        out.push_back(f);
        out_bytes += f->bytes.size();
        announce_locked();
        cv_out.notify_all();
    }
};

namespace {

// Guarded by the global lock(), not by a channel's own mutex.
std::shared_ptr<venc_channel> g_chn[OT_VENC_MAX_CHN_NUM];

bool valid_chn(int c) { return c >= 0 && c < OT_VENC_MAX_CHN_NUM; }

// The returned pointer keeps the channel alive even if another thread empties the slot meanwhile.
// Null means a bad number or no channel.
std::shared_ptr<venc_channel> get_chn(int c) {
    if (!valid_chn(c)) return nullptr;
    std::lock_guard<std::mutex> g(lock());
    return g_chn[c];
}

// Splits Annex B bytes into packs with 4-byte start codes.
void add_nal_units(out_frame& f, const uint8_t* p, size_t n, int payload) {
    size_t i = 0;
    std::vector<std::pair<size_t, size_t>> units;  // body start, body end
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            size_t body = i + 3;
            // The zeros before a start code belong to no unit: in 67 42 00 00 00 01 the code is
            // found at the second zero, and the first is trimmed from the unit before it. A NAL
            // unit can't itself end in a zero byte, so nothing is lost.
            if (!units.empty()) {
                size_t end = i;
                while (end > units.back().first && p[end - 1] == 0) --end;
                units.back().second = end;
            }
            // The end is provisional; the next start code moves it, and the last unit keeps the
            // end of the input.
            units.push_back({body, n});
            i = body;
        } else {
            ++i;
        }
    }
    for (const auto& u : units) {
        // Two start codes in a row give an empty body, which has no header byte to read.
        if (u.second <= u.first) continue;
        const uint8_t* nal = p + u.first;
        // The type is in the low five bits for H.264 (0x67 gives 7) and in bits 1 to 6 for H.265
        // (0x40 gives 32).
        int type = payload == OT_PT_H264 ? (nal[0] & 0x1f) : ((nal[0] >> 1) & 0x3f);
        uint32_t off = uint32_t(f.bytes.size());
        static const uint8_t sc[4] = {0, 0, 0, 1};
        f.bytes.insert(f.bytes.end(), sc, sc + 4);
        f.bytes.insert(f.bytes.end(), nal, p + u.second);
        // Offset and length take in the 4-byte start code.
        f.packs.push_back({off, uint32_t(f.bytes.size() - off), type});
    }
}

// Wraps one libavcodec encoder. It belongs to a single worker thread and has no lock of its own.
// It is opened lazily by encode(), reopened whenever the configuration's generation changes, and
// closed on failure, so that the next picture starts with a fresh attempt.
class encoder {
public:
    ~encoder() { close(); }

    // May be called in any state, even half opened. The two libav free functions null their
    // pointers, but sws_freeContext doesn't, hence the assignment. With index_ back at 0, the
    // first picture after a reopen is a key picture.
    void close() {
        if (ctx_) avcodec_free_context(&ctx_);
        if (frame_) av_frame_free(&frame_);
        if (sws_) sws_freeContext(sws_);
        sws_ = nullptr;
        index_ = 0;
        pts_ = 0;
    }

    // Encodes one picture into `out`; false on failure (logged once).
    bool encode(const enc_config& c, uint64_t gen, bool force_idr, const picture& pic, out_frame& out) {
        // A channel's generation starts at 1 and gen_ at 0, so the first picture opens the
        // encoder. A null ctx_ means that an earlier failure closed it.
        if (gen != gen_ || !ctx_) {
            close();
            gen_ = gen;
            if (!open(c)) return false;
        }
        int pt = c.attr.venc_attr.type;
        uint32_t w = uint32_t(ctx_->width), h = uint32_t(ctx_->height);
        picture_ptr src;
        const picture* p = &pic;
        // A picture of another size is scaled whole to the channel's size, without keeping its
        // proportions. src owns the scaled copy and has to live as long as p is used.
        if (pic.width != w || pic.height != h) {
            ot_rect whole = {0, 0, pic.width, pic.height};
            src = scale_picture(pic, whole, w, h);
            p = src.get();
        }
        if (pt == OT_PT_H264) {
            // libx264 takes the NV21 layout the picture already has, so the planes are lent to the
            // frame instead of copied.
            frame_->data[0] = const_cast<uint8_t*>(p->y());
            frame_->data[1] = const_cast<uint8_t*>(p->vu());
            frame_->linesize[0] = frame_->linesize[1] = int(w);
        } else if (pt == OT_PT_H265) {
            // The encoder may still hold a reference to the frame's buffer from the last call;
            // this gives a buffer that can be overwritten.
            if (av_frame_make_writable(frame_) < 0) return false;
            for (uint32_t r = 0; r < h; ++r) memcpy(frame_->data[0] + size_t(r) * frame_->linesize[0], p->y() + size_t(r) * w, w);
            for (uint32_t r = 0; r < h / 2; ++r) {
                const uint8_t* vu = p->vu() + size_t(r) * w;
                uint8_t* u = frame_->data[1] + size_t(r) * frame_->linesize[1];
                uint8_t* v = frame_->data[2] + size_t(r) * frame_->linesize[2];
                for (uint32_t k = 0; k < w / 2; ++k) {
                    // libx265 is opened with planar chroma, so the interleaved pairs, V first, are
                    // split into two planes.
                    v[k] = vu[2 * k];
                    u[k] = vu[2 * k + 1];
                }
            }
        } else {
            if (av_frame_make_writable(frame_) < 0) return false;
            const uint8_t* in_planes[4] = {p->y(), p->vu(), nullptr, nullptr};
            int in_strides[4] = {int(w), int(w), 0, 0};
            // Same size in and out: only the chroma layout and the value range change.
            sws_scale(sws_, in_planes, in_strides, 0, int(h), frame_->data, frame_->linesize);
        }
        // With a GOP of 30, positions 0 and 30 are key pictures. A forced one at position 12
        // restarts the count, so the next regular one follows 30 pictures after it.
        bool key = force_idr || pt == OT_PT_MJPEG || index_ % gop_ == 0;
        if (key) index_ = 0;
        ++index_;
        frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        // Counts pictures in units of 1 / fps, whatever the capture times were. The picture's real
        // timestamp travels in out_frame::pts.
        frame_->pts = int64_t(pts_++);
        if (pt == OT_PT_MJPEG && fixed_quality_) frame_->quality = ctx_->global_quality;
        int rc = avcodec_send_frame(ctx_, frame_);
        if (pt == OT_PT_H264) {
            // The lent planes belong to the caller's picture, which may be gone by the next call,
            // so the frame must not keep pointing at them.
            frame_->data[0] = frame_->data[1] = nullptr;
        }
        if (rc < 0) return fail("encode");
        AVPacket* pkt = av_packet_alloc();
        bool got = false;
        // Takes everything the encoder has ready. Without B-frames or lookahead, a picture's
        // packet is expected straight after it was sent; if none comes, encode() returns false and
        // the picture gives no output frame.
        while (avcodec_receive_packet(ctx_, pkt) == 0) {
            if (pt == OT_PT_MJPEG) {
                uint32_t off = uint32_t(out.bytes.size());
                out.bytes.insert(out.bytes.end(), pkt->data, pkt->data + pkt->size);
                out.packs.push_back({off, uint32_t(pkt->size), OT_VENC_JPEG_PACK_PIC});
            } else {
                add_nal_units(out, pkt->data, size_t(pkt->size), pt);
            }
            got = true;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (got && pt == OT_PT_H265 && cbr_frame_bytes_) pad_cbr(out);
        return got;
    }

private:
    // Constant bit rate for H.265: what a frame leaves of its share of the
    // rate is sent as a filler data unit, so that the stream holds the rate
    // over any second; a frame over its share is paid back by the next ones.
    void pad_cbr(out_frame& out) {
        constexpr int64_t filler_overhead = 4 + 2 + 1; // start code, header, trailing bits
        // At 4000 kbit/s and 25 fps the share is 20000 bytes. A frame of 15000 leaves 5000, which
        // is filled; one of 50000 leaves -30000, and the following frames go without filler until
        // that is made up.
        cbr_credit_ += cbr_frame_bytes_ - int64_t(out.bytes.size());
        // Debt beyond one second's bytes (the buffer) is forgotten.
        cbr_credit_ = std::max(cbr_credit_, -cbr_frame_bytes_ * int64_t(fps_));
        // A remainder of 7 bytes or less can't hold a filler unit with content; it stays in the
        // credit for the next frame.
        if (cbr_credit_ <= filler_overhead) return;
        // For a credit of 5000 this is 4993 bytes of 0xff, and with the 7 bytes around them the
        // unit is exactly 5000 long.
        const size_t n = size_t(cbr_credit_ - filler_overhead);
        uint32_t off = uint32_t(out.bytes.size());
        static const uint8_t head[6] = {0, 0, 0, 1, 38 << 1, 1}; // FD_NUT, layer 0, temporal id 0
        out.bytes.insert(out.bytes.end(), head, head + 6);
        out.bytes.insert(out.bytes.end(), n, 0xff);
        // The stop bit and its zero padding, which end the payload of a NAL unit.
        out.bytes.push_back(0x80);
        out.packs.push_back({off, uint32_t(out.bytes.size() - off), 38});
        cbr_credit_ = 0;
    }

    // Returns false so that callers can end with it in one statement. The message appears once for
    // a run of failures, as failed_ is cleared only by an open that succeeds.
    bool fail(const char* what) {
        if (!failed_) log_error_c(__FILE__, "encoder %s failed", what);
        failed_ = true;
        close();
        return false;
    }

    // Sets up context, options and frame for one configuration; encode() calls it right after
    // close(). Codec settings go partly into the context and partly into a private parameter
    // string for x264 or x265. Each error leaves through fail(), which frees whatever was built so
    // far.
    bool open(const enc_config& c) {
        const ot_venc_attr& va = c.attr.venc_attr;
        rc_view rc;
        if (!read_rc(c.attr, rc)) return fail("rate control");
        int pt = va.type;
        const char* name = pt == OT_PT_H264 ? "libx264" : pt == OT_PT_H265 ? "libx265" : "mjpeg";
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (!codec) return fail(name);
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        if (!ctx_ || !frame_) return fail("allocation");
        // The output rate, because venc_input has already thinned the pictures to it.
        uint32_t fps = rc.dst;
        ctx_->width = int(va.pic_width);
        ctx_->height = int(va.pic_height);
        ctx_->time_base = AVRational{1, int(fps)};
        ctx_->framerate = AVRational{int(fps), 1};
        ctx_->gop_size = int(rc.gop);
        // Without B-frames packets come out in input order, and no picture has to wait for a later
        // one.
        ctx_->max_b_frames = 0;
        ctx_->thread_count = 1;
        gop_ = rc.gop;
        fixed_quality_ = false;
        // The share in bytes of one frame; 0 turns the padding off for all other modes and codecs.
        cbr_frame_bytes_ = pt == OT_PT_H265 && rc.kind == rc_view::cbr ? int64_t(rc.bit_rate) * 1000 / 8 / fps : 0;
        fps_ = fps;
        cbr_credit_ = 0;
        AVDictionary* opts = nullptr;
        uint32_t qmin, qmax;
        qp_limits(c, qmin, qmax);
        std::string params;
        // Joins the settings as key=value pairs with colons, the form that x264-params and
        // x265-params take.
        auto add = [&](const std::string& kv) { params += (params.empty() ? "" : ":") + kv; };
        std::string B = std::to_string(rc.bit_rate);
        const ot_venc_h264_vui& vui = c.vui;
        if (pt != OT_PT_MJPEG) {
            av_dict_set(&opts, "preset", "ultrafast", 0);
            av_dict_set(&opts, "tune", "zerolatency", 0);
            av_dict_set(&opts, "forced-idr", "1", 0);
            add("keyint=" + std::to_string(rc.gop));
            // Equal limits and no scene cuts keep the libraries from placing key pictures of their
            // own, so the GOP follows the count in encode().
            add("min-keyint=" + std::to_string(rc.gop));
            add("scenecut=0");
            add("bframes=0");
            // Parameter sets are repeated with each key picture, so a reader can join at any of
            // them.
            add("repeat-headers=1");
            switch (rc.kind) {
            case rc_view::cbr:
                // As a hardware encoder holds its rate: the HRD's constant bit
                // rate, padded with filler data where the picture needs fewer
                // bits (x265 has no filler: see pad_cbr).
                add("bitrate=" + B);
                add("vbv-maxrate=" + B);
                // A buffer of B kbit at a maximum of B kbit/s holds one second of the stream.
                add("vbv-bufsize=" + B);
                if (pt == OT_PT_H264)
                    add("nal-hrd=cbr");
                else
                    add("strict-cbr=1");
                break;
            // Constant quality, with the rate as a ceiling and not as a target.
            case rc_view::vbr: add("crf=" + std::string(pt == OT_PT_H264 ? "23" : "28")); add("vbv-maxrate=" + B); add("vbv-bufsize=" + B); break;
            case rc_view::qvbr: add("bitrate=" + B); break;
            case rc_view::fixqp: {
                add("qp=" + std::to_string(rc.p_qp));
                char ratio[32];
                snprintf(ratio, sizeof ratio, "ipratio=%.4f", std::pow(2.0, (double(rc.p_qp) - double(rc.i_qp)) / 6.0));
                add(ratio);
                break;
            }
            case rc_view::qpmap: add("crf=23"); break;
            }
            // Limits would interfere with a fixed QP, and a maximum of 0 means that none were set.
            if (rc.kind != rc_view::fixqp && qmax) {
                add("qpmin=" + std::to_string(qmin));
                add("qpmax=" + std::to_string(qmax));
            }
            // Sample aspect ratio: the standard's table code or an explicit ratio.
            if (vui.vui_aspect_ratio.aspect_ratio_info_present_flag) {
                int idc = vui.vui_aspect_ratio.aspect_ratio_idc;
                static const int table[17][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
                                                 {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3}, {3, 2}, {2, 1}};
                int sw = 0, sh = 0;
                // Codes 1 to 16 index the table, so 2 gives 12:11, and 255 takes the explicit
                // width and height. For other codes both stay 0 and no ratio is written.
                if (idc >= 1 && idc <= 16) {
                    sw = table[idc][0];
                    sh = table[idc][1];
                } else if (idc == 255) {
                    sw = vui.vui_aspect_ratio.sar_width;
                    sh = vui.vui_aspect_ratio.sar_height;
                }
                // x264 gets the ratio through the context, x265 through its parameters. There the
                // colon of an explicit ratio is escaped, since a bare one would start the next
                // parameter.
                if (sw > 0 && sh > 0) {
                    if (pt == OT_PT_H264) ctx_->sample_aspect_ratio = AVRational{sw, sh};
                    else add(idc == 255 ? "sar=" + std::to_string(sw) + "\\:" + std::to_string(sh) : "sar=" + std::to_string(idc));
                }
            }
            const ot_venc_vui_video_signal& vs = vui.vui_video_signal;
            if (vs.video_signal_type_present_flag) {
                // The casts below work because libavutil numbers its colour enums as the video
                // standards do.
                ctx_->color_range = vs.video_full_range_flag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
                if (vs.colour_description_present_flag) {
                    ctx_->color_primaries = AVColorPrimaries(vs.colour_primaries);
                    ctx_->color_trc = AVColorTransferCharacteristic(vs.transfer_characteristics);
                    ctx_->colorspace = AVColorSpace(vs.matrix_coefficients);
                }
            }
            // Slices.
            const ot_venc_slice_split& s = c.slice;
            // Rows of 16-line macroblocks for H.264 and of 32-line coding tree units for H.265,
            // rounded up: 1080 lines make 68 and 34.
            uint32_t rows = pt == OT_PT_H264 ? (va.pic_height + 15) / 16 : (va.pic_height + 31) / 32;
            if (s.split_enable && s.split_size > 0) {
                // Mode 0 limits a slice in bytes, the other mode in macroblock rows. x264 counts
                // single macroblocks, so 4 rows at a width of 1920 become 4 * 120 = 480.
                if (pt == OT_PT_H264) {
                    if (s.split_mode == 0) add("slice-max-size=" + std::to_string(std::max(s.split_size, 128u)));
                    else add("slice-max-mbs=" + std::to_string(std::max(1u, s.split_size) * ((va.pic_width + 15) / 16)));
                } else {
                    // x265 takes a number of slices, not a size, so the size is converted. At
                    // 20000 bytes a frame, slices of 6000 bytes give 4; without a bit rate the
                    // frame is estimated at one bit a pixel. In row mode, 34 rows in slices of 10
                    // also give 4.
                    uint64_t frame_bytes = rc.bit_rate ? uint64_t(rc.bit_rate) * 1000 / 8 / fps : uint64_t(va.pic_width) * va.pic_height / 8;
                    uint64_t n = s.split_mode == 0 ? (frame_bytes + s.split_size - 1) / s.split_size : (rows + s.split_size - 1) / s.split_size;
                    // A slice needs at least one row of its own, so the count can't exceed the
                    // rows.
                    n = std::max<uint64_t>(1, std::min<uint64_t>(n, rows));
                    if (n > 1) add("slices=" + std::to_string(n));
                }
            }
            if (pt == OT_PT_H264) {
                ctx_->pix_fmt = AV_PIX_FMT_NV21;
                // Baseline has no CABAC; main adds it; high adds the 8x8 transform.
                uint32_t prof = va.profile;
                av_dict_set(&opts, "profile", prof == 0 ? "baseline" : prof == 1 ? "main" : "high", 0);
                if (prof >= 1) add("cabac=1");
                if (prof >= 2) add("8x8dct=1");
                add("force-cfr=1");
                add("log=-1");
                av_dict_set(&opts, "x264-params", params.c_str(), 0);
            } else {
                ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
                add("open-gop=0");
                // With one frame thread x265 finishes a picture before it starts the next, which
                // avoids the delay of frame-parallel coding.
                add("frame-threads=1");
                add("pools=1");
                add("info=0");
                add("log-level=-1");
                av_dict_set(&opts, "x265-params", params.c_str(), 0);
            }
        } else {
            ctx_->pix_fmt = AV_PIX_FMT_YUVJ420P;
            ctx_->color_range = AVCOL_RANGE_JPEG;
            uint32_t lo = 2, hi = 31;
            // The order turns round here: the highest quality gives the lowest quantiser.
            // Qualities 20 to 80 become a scale from 7 to 26. A limit of 0 keeps the default, and
            // hi is never set below lo.
            if (c.rc.mjpeg_cbr.max_qfactor) lo = qfactor_to_qscale(c.rc.mjpeg_cbr.max_qfactor);
            if (c.rc.mjpeg_cbr.min_qfactor) hi = std::max(lo, qfactor_to_qscale(c.rc.mjpeg_cbr.min_qfactor));
            ctx_->qmin = int(lo);
            ctx_->qmax = int(hi);
            if (rc.kind == rc_view::fixqp) {
                // The quantiser is fixed through the quality in lambda units, which encode() also
                // copies to each frame. The other MJPEG modes work with a bit rate inside the
                // limits above.
                ctx_->flags |= AV_CODEC_FLAG_QSCALE;
                ctx_->global_quality = FF_QP2LAMBDA * int(qfactor_to_qscale(rc.qfactor));
                fixed_quality_ = true;
            } else {
                ctx_->bit_rate = int64_t(rc.bit_rate) * 1000;
            }
            // Limited-range capture to the full range JPEG pictures carry.
            sws_ = sws_getContext(ctx_->width, ctx_->height, AV_PIX_FMT_NV21, ctx_->width, ctx_->height, AV_PIX_FMT_YUV420P,
                                  SWS_POINT, nullptr, nullptr, nullptr);
            if (!sws_) return fail("colour conversion");
            const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
            // The first flag, 0, marks the source as limited range and the second, 1, the result
            // as full range. The same matrix on both sides leaves the colours alone; 1 << 16 is a
            // factor of 1 for contrast and saturation.
            sws_setColorspaceDetails(sws_, coeffs, 0, coeffs, 1, 0, 1 << 16, 1 << 16);
        }
        int rc_open = avcodec_open2(ctx_, codec, &opts);
        // avcodec_open2 leaves the options it didn't recognise in the dictionary, so it is freed
        // whether or not opening worked.
        av_dict_free(&opts);
        if (rc_open < 0) return fail(name);
        // Format and size must be set before a buffer can be allocated. For H.264 none is, as
        // encode() lends the picture's planes.
        frame_->format = ctx_->pix_fmt;
        frame_->width = ctx_->width;
        frame_->height = ctx_->height;
        if (pt != OT_PT_H264 && av_frame_get_buffer(frame_, 0) < 0) return fail("frame buffer");
        failed_ = false;
        return true;
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    // Generation the encoder was last opened for; 0 matches no channel.
    uint64_t gen_ = 0;
    uint64_t index_ = 0;  // position in the GOP
    uint64_t pts_ = 0;
    uint32_t gop_ = 30;
    bool fixed_quality_ = false;
    int64_t cbr_frame_bytes_ = 0; // H.265 at a constant rate: a frame's share of it
    uint32_t fps_ = 30;
    int64_t cbr_credit_ = 0; // bytes the stream is below its rate
    // Survives close(), so a configuration that keeps failing doesn't log at every picture.
    bool failed_ = false;
};

// Body of a channel's thread. It holds m except while encoding, so callers can queue pictures,
// take frames and change settings during a slow encode. The encoder and the replay position are
// local and need no lock.
void worker_loop(std::shared_ptr<venc_channel> ch) {
    encoder enc;
    std::shared_ptr<const replay_clip> clip;
    size_t cursor = 0;
    std::unique_lock<std::mutex> lk(ch->m);
    for (;;) {
        // stop is tested first, so pictures still queued at shutdown are not encoded.
        ch->cv_in.wait(lk, [&] { return ch->stop || !ch->input.empty(); });
        if (ch->stop) break;
        frame f = ch->input.front();
        ch->input.pop_front();
        // Configuration and generation are copied under one lock, so they belong together. A
        // change made during the encode takes effect with the next picture.
        enc_config cfg = ch->cfg;
        uint64_t gen = ch->gen;
        bool idr = ch->idr;
        // Cleared before the lock is given up, so a request that arrives during this encode isn't
        // lost.
        ch->idr = false;
        lk.unlock();
        auto out = std::make_shared<out_frame>();
        out->pts = f.pts;
        int pt = cfg.attr.venc_attr.type;
        bool ok;
        if (f.clip && f.clip->payload == pt) {
            // Replay: the clip's next access unit stands for the encoded picture.
            if (clip != f.clip) {
                // A different clip starts from its first unit; the same one goes on where it was.
                clip = f.clip;
                cursor = 0;
            }
            // The index wraps, so a clip of 100 units is back at its first one for the 101st
            // picture.
            const auto& au = clip->units[cursor++ % clip->units.size()];
            add_nal_units(*out, au.data(), au.size(), pt);
            ok = !out->packs.empty();
        } else {
            ok = enc.encode(cfg, gen, idr, *f.pic, *out);
        }
        // push_out locks m, so it has to run before the lock is taken again here. A picture that
        // failed leaves no frame and no gap in seq.
        if (ok) ch->push_out(out);
        lk.lock();
    }
}

}  // namespace

// Entry for all pictures. It never waits for the encoder: a picture is queued, or dropped silently
// when the channel is missing, not started, at its limit or thinning its rate. The worker relies
// on the check for f.pic here.
void venc_input(int chn, const frame& f) {
    auto ch = get_chn(chn);
    if (!ch || !f.pic) return;
    std::lock_guard<std::mutex> g(ch->m);
    if (!ch->started || ch->recv_left == 0) return;
    rc_view rc;
    if (!read_rc(ch->cfg.attr, rc)) return;
    // Frame-rate conversion: of every src pictures, dst are encoded.
    uint64_t n = ch->fr_seen++;
    // Keeps a picture when the scaled count steps up. From 30 to 10 fps, n = 0 and 1 stay at 0 and
    // are dropped, and n = 2 reaches 30 / 30 = 1 and is kept, then 5, 8 and so on.
    if (rc.dst < rc.src && (n + 1) * rc.dst / rc.src == n * rc.dst / rc.src) return;
    // Counted after the conversion, so the limit applies to pictures queued and not to pictures
    // offered.
    if (ch->recv_left > 0) --ch->recv_left;
    ch->input.push_back(f);
    while (ch->input.size() > max_input) ch->input.pop_front();
    ch->cv_in.notify_one();
}

// A payload of 0 lists every channel, another value only those of that type. The pointers are
// copied first so that the global lock isn't held while waiting for a channel.
std::string venc_status(int payload) {
    std::vector<std::shared_ptr<venc_channel>> all;
    {
        std::lock_guard<std::mutex> g(lock());
        for (auto& c : g_chn) all.push_back(c);
    }
    std::string out = "-----VENC CHN ATTR & STATUS--------------------------------------\n"
                      "  ID  Type  Width  Height  Profile  Start  LeftFrames  LeftBytes  Seq\n";
    for (auto& ch : all) {
        if (!ch) continue;
        std::lock_guard<std::mutex> g(ch->m);
        const ot_venc_attr& a = ch->cfg.attr.venc_attr;
        if (payload && a.type != payload) continue;
        char line[160];
        snprintf(line, sizeof line, "  %2d  %4d  %5u  %6u  %7u  %5d  %10zu  %9llu  %u\n", ch->id, a.type, a.pic_width, a.pic_height,
                 a.profile, ch->started ? 1 : 0, ch->out.size(), (unsigned long long)ch->out_bytes, ch->seq);
        out += line;
    }
    return out;
}

std::string rc_status() {
    std::vector<std::shared_ptr<venc_channel>> all;
    {
        std::lock_guard<std::mutex> g(lock());
        for (auto& c : g_chn) all.push_back(c);
    }
    std::string out = "-----RC ATTR----------------------------------------------------\n"
                      "  ID  RcMode  Gop  SrcFr  DstFr  BitRate(kbps)  MinQp  MaxQp\n";
    for (auto& ch : all) {
        if (!ch) continue;
        std::lock_guard<std::mutex> g(ch->m);
        rc_view r;
        // The result can be ignored: attributes are checked by attr_ok before they are stored. The
        // table shows the normalised values, so a rate of 0 appears as the one really used.
        read_rc(ch->cfg.attr, r);
        uint32_t qmin, qmax;
        qp_limits(ch->cfg, qmin, qmax);
        char line[160];
        snprintf(line, sizeof line, "  %2d  %6d  %3u  %5u  %5u  %13u  %5u  %5u\n", ch->id, int(ch->cfg.attr.rc_attr.rc_mode), r.gop,
                 r.src, r.dst, r.bit_rate, qmin, qmax);
        out += line;
    }
    return out;
}

// The same two conditions venc_input starts with, for callers that want to know beforehand.
bool venc_accepting(int chn) {
    auto ch = get_chn(chn);
    if (!ch) return false;
    std::lock_guard<std::mutex> g(ch->m);
    return ch->started && ch->recv_left != 0;
}

// Expects the channel to be out of g_chn already, so that no new caller finds it. A reader blocked
// in ss_mpi_venc_get_stream is woken and gets the buffer-empty error if no frame is left.
static void destroy_channel(std::shared_ptr<venc_channel> ch) {
    {
        std::lock_guard<std::mutex> g(ch->m);
        ch->stop = true;
        ch->started = false;
        ch->cv_in.notify_all();
        ch->cv_out.notify_all();
    }
    // Joined without holding m, because the worker needs m to see stop and to finish a push.
    if (ch->worker.joinable()) ch->worker.join();
    std::lock_guard<std::mutex> g(ch->m);
    // Closed only after the join, since the worker's last push may still write to it.
    if (ch->efd >= 0) close(ch->efd);
    ch->efd = -1;
}

void venc_reset() {
    std::vector<std::shared_ptr<venc_channel>> all;
    {
        std::lock_guard<std::mutex> g(lock());
        // The slots are emptied under the global lock and the channels destroyed after it, as
        // joining the workers may take as long as an encode.
        for (auto& c : g_chn) {
            if (c) all.push_back(c);
            c.reset();
        }
    }
    for (auto& c : all) destroy_channel(c);
}

}  // namespace mpp

using namespace mpp;

// Declares ch and lk in the calling function, which then runs with the channel locked. The order
// matters: lk is destroyed before ch, so the mutex is unlocked before the channel that contains it
// can be freed.
#define CHANNEL_OR_FAIL(chn)                                   \
    if (!valid_chn(chn)) return venc_err(OT_ERRNO_INVALID_CHN_ID); \
    auto ch = get_chn(chn);                                    \
    if (!ch) return venc_err(OT_ERRNO_UNEXIST);                \
    std::unique_lock<std::mutex> lk(ch->m)

extern "C" {

td_s32 ss_mpi_venc_create_chn(ot_venc_chn chn, const ot_venc_chn_attr* attr) {
    if (!valid_chn(chn)) return venc_err(OT_ERRNO_INVALID_CHN_ID);
    if (!attr) return venc_err(OT_ERRNO_NULL_PTR);
    if (!attr_ok(*attr)) {
        int pt = attr->venc_attr.type;
        // An unknown codec gets its own error code; other bad attributes are reported as an
        // illegal parameter.
        if (pt != OT_PT_H264 && pt != OT_PT_H265 && pt != OT_PT_MJPEG) return OT_ERR_VENC_NOT_SUPPORT;
        return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    }
    auto ch = std::make_shared<venc_channel>();
    ch->id = chn;
    ch->cfg.attr = *attr;
    // Defaults of the parameters the caller may read and change.
    ch->cfg.poc.pic_order_cnt_type = 2;
    ch->cfg.vui.vui_time_info.timing_info_present_flag = 1;
    ch->cfg.vui.vui_time_info.num_units_in_tick = 1;
    // Non-blocking, so that the read in announce_locked can't stall while it holds m.
    ch->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->efd < 0) return venc_err(OT_ERRNO_NO_MEM);
    {
        std::lock_guard<std::mutex> g(lock());
        // Tested and filled under one lock, so of two simultaneous creators one gets the slot and
        // the other closes its own descriptor.
        if (g_chn[chn]) {
            close(ch->efd);
            return venc_err(OT_ERRNO_EXIST);
        }
        g_chn[chn] = ch;
    }
    ensure_exit_hook();
    // Started only after the slot is won, so a refused channel has no thread to stop.
    ch->worker = std::thread(worker_loop, ch);
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_destroy_chn(ot_venc_chn chn) {
    if (!valid_chn(chn)) return venc_err(OT_ERRNO_INVALID_CHN_ID);
    std::shared_ptr<venc_channel> ch;
    {
        std::lock_guard<std::mutex> g(lock());
        // The slot is emptied before the shutdown: new calls find no channel, while those already
        // running keep theirs through their own pointer.
        ch = g_chn[chn];
        g_chn[chn].reset();
    }
    if (!ch) return venc_err(OT_ERRNO_UNEXIST);
    destroy_channel(ch);
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_set_chn_attr(ot_venc_chn chn, const ot_venc_chn_attr* attr) {
    if (!attr) return venc_err(OT_ERRNO_NULL_PTR);
    if (!attr_ok(*attr)) return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    CHANNEL_OR_FAIL(chn);
    const ot_venc_attr& now = ch->cfg.attr.venc_attr;
    // Codec, size and profile are fixed for the life of a channel; rate control and the rest may
    // change while it runs.
    if (attr->venc_attr.type != now.type || attr->venc_attr.pic_width != now.pic_width ||
        attr->venc_attr.pic_height != now.pic_height || attr->venc_attr.profile != now.profile)
        return venc_err(OT_ERRNO_NOT_PERM);
    ch->cfg.attr = *attr;
    // The old position means nothing under new frame rates, so the pattern starts again.
    ch->fr_seen = 0;
    ++ch->gen;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_get_chn_attr(ot_venc_chn chn, ot_venc_chn_attr* attr) {
    if (!attr) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    *attr = ch->cfg.attr;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_start_chn(ot_venc_chn chn, const ot_venc_start_param* param) {
    if (!param) return venc_err(OT_ERRNO_NULL_PTR);
    // Allowed are -1 for no limit and any positive number of pictures.
    if (param->recv_pic_num == 0 || param->recv_pic_num < -1) return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    CHANNEL_OR_FAIL(chn);
    ch->started = true;
    ch->recv_left = param->recv_pic_num;
    ch->fr_seen = 0;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_start_recv_pic(ot_venc_chn chn, const ot_venc_start_param* param) { return ss_mpi_venc_start_chn(chn, param); }

td_s32 ss_mpi_venc_stop_chn(ot_venc_chn chn) {
    CHANNEL_OR_FAIL(chn);
    // Pictures not yet encoded are discarded, but finished frames stay in out and can still be
    // taken. One being encoded right now is still delivered.
    ch->started = false;
    ch->input.clear();
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_stop_recv_pic(ot_venc_chn chn) { return ss_mpi_venc_stop_chn(chn); }

td_s32 ss_mpi_venc_query_status(ot_venc_chn chn, ot_venc_chn_status* status) {
    if (!status) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    memset(status, 0, sizeof *status);
    status->left_pics = uint32_t(ch->input.size());
    status->left_stream_bytes = uint32_t(ch->out_bytes);
    status->left_stream_frames = uint32_t(ch->out.size());
    status->left_enc_pics = uint32_t(ch->input.size());
    // Having no limit is reported as 0, the same as a limit that has been reached.
    status->left_recv_pics = ch->recv_left < 0 ? 0 : uint32_t(ch->recv_left);
    if (!ch->out.empty()) {
        // This frame is what the next get_stream returns: keep it from the drop.
        ch->promised = ch->out.front();
        // Tells the caller how many packs to provide. With an empty queue it stays 0 from the
        // memset.
        status->cur_packs = uint32_t(ch->promised->packs.size());
    }
    return OT_SUCCESS;
}

// On entry pack_cnt is the room in the caller's array, on return the number filled. A negative
// timeout waits without end, 0 doesn't wait, and a positive one is in milliseconds.
td_s32 ss_mpi_venc_get_stream(ot_venc_chn chn, ot_venc_stream* stream, td_s32 timeout_ms) {
    if (!stream || !stream->pack) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    auto ready = [&] { return !ch->out.empty() || ch->stop; };
    if (timeout_ms < 0) ch->cv_out.wait(lk, ready);
    else if (timeout_ms > 0) ch->cv_out.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
    if (ch->out.empty()) return venc_err(OT_ERRNO_BUF_EMPTY);
    out_ptr f = ch->out.front();
    // The frame is still queued at this point, so a caller with too small an array can come back
    // with a larger one.
    if (stream->pack_cnt < f->packs.size()) return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    ch->out.pop_front();
    ch->out_bytes -= f->bytes.size();
    if (ch->promised == f) ch->promised.reset();
    // Moved to held before the addresses are given out; they stay good until the release.
    ch->held.push_back(f);
    for (size_t i = 0; i < f->packs.size(); ++i) {
        ot_venc_pack& p = stream->pack[i];
        memset(&p, 0, sizeof p);
        p.addr = f->bytes.data() + f->packs[i].off;
        p.len = f->packs[i].len;
        p.pts = f->pts;
        p.is_frame_end = i + 1 == f->packs.size();
        // The h264_type member carries the type for every codec.
        p.data_type.h264_type = ot_venc_h264_nalu_type(f->packs[i].type);
        p.offset = 0;
    }
    stream->pack_cnt = uint32_t(f->packs.size());
    stream->seq = f->seq;
    // Makes the descriptor unreadable again if this was the last frame.
    ch->announce_locked();
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_release_stream(ot_venc_chn chn, const ot_venc_stream* stream) {
    if (!stream) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    // Frames are found by number, so they may be released in any order. Releasing one twice, or
    // one that was never taken, is an illegal parameter.
    for (auto it = ch->held.begin(); it != ch->held.end(); ++it)
        if ((*it)->seq == stream->seq) {
            ch->held.erase(it);
            return OT_SUCCESS;
        }
    return venc_err(OT_ERRNO_ILLEGAL_PARAM);
}

td_s32 ss_mpi_venc_get_fd(ot_venc_chn chn) {
    auto ch = get_chn(chn);
    if (!ch) return -1;
    std::lock_guard<std::mutex> g(ch->m);
    // The channel keeps ownership and closes the descriptor when it is destroyed. Callers should
    // only wait on it: reading it would clear the counter behind signalled.
    return ch->efd;
}

td_s32 ss_mpi_venc_request_idr(ot_venc_chn chn, td_bool instant) {
    CHANNEL_OR_FAIL(chn);
    // A flag and not a count, so several requests before the next picture give one key picture.
    ch->idr = true;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_send_frame(ot_venc_chn chn, const ot_video_frame_info* info, td_s32 timeout_ms) {
    if (!info) return venc_err(OT_ERRNO_NULL_PTR);
    if (!get_chn(chn)) return venc_err(OT_ERRNO_UNEXIST);
    frame f;
    {
        std::lock_guard<std::mutex> g(lock());
        // A frame the simulator already holds is looked up by its address first; otherwise a
        // picture is made from the caller's description.
        if (!find_held_frame(info->video_frame.virt_addr[0], f)) f.pic = picture_from_frame(info->video_frame);
    }
    if (!f.pic) return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    f.pts = info->video_frame.pts;
    // Called after the global lock is released, because get_chn takes it again. Success means the
    // picture was handed on; venc_input may still drop it.
    venc_input(chn, f);
    return OT_SUCCESS;
}

// Parameters kept with the channel; a change restarts the encoder at the next picture.
#define PARAM_ACCESSORS(name, type, field)                                        \
    td_s32 ss_mpi_venc_get_##name(ot_venc_chn chn, type* v) {                     \
        if (!v) return venc_err(OT_ERRNO_NULL_PTR);                               \
        CHANNEL_OR_FAIL(chn);                                                     \
        memcpy(static_cast<void*>(v), &ch->cfg.field, sizeof *v);                 \
        return OT_SUCCESS;                                                        \
    }                                                                             \
    td_s32 ss_mpi_venc_set_##name(ot_venc_chn chn, const type* v) {               \
        if (!v) return venc_err(OT_ERRNO_NULL_PTR);                               \
        CHANNEL_OR_FAIL(chn);                                                     \
        memcpy(static_cast<void*>(&ch->cfg.field), v, sizeof *v);                 \
        ++ch->gen;                                                                \
        return OT_SUCCESS;                                                        \
    }

// These setters store values as given; the QP limits are brought into range later by qp_limits.
// Each set reopens the encoder even when nothing changed, so the next encoded picture is a key
// picture.
PARAM_ACCESSORS(rc_param, ot_venc_rc_param, rc)
PARAM_ACCESSORS(debreath_effect, ot_venc_debreath_effect, debreath)
PARAM_ACCESSORS(super_frame_strategy, ot_venc_super_frame_cfg, super_frame)

td_s32 ss_mpi_venc_get_h264_vui(ot_venc_chn chn, ot_venc_h264_vui* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    if (ch->cfg.attr.venc_attr.type != OT_PT_H264) return venc_err(OT_ERRNO_NOT_PERM);
    *v = ch->cfg.vui;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_set_h264_vui(ot_venc_chn chn, const ot_venc_h264_vui* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    // The VUI accessors exist once for each codec and refuse a channel of the other one.
    if (ch->cfg.attr.venc_attr.type != OT_PT_H264) return venc_err(OT_ERRNO_NOT_PERM);
    ch->cfg.vui = *v;
    // Aspect ratio and colour description are fixed when the encoder is opened, so a change needs
    // a reopen.
    ++ch->gen;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_get_h265_vui(ot_venc_chn chn, ot_venc_h265_vui* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    if (ch->cfg.attr.venc_attr.type != OT_PT_H265) return venc_err(OT_ERRNO_NOT_PERM);
    *v = ch->cfg.vui;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_set_h265_vui(ot_venc_chn chn, const ot_venc_h265_vui* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    if (ch->cfg.attr.venc_attr.type != OT_PT_H265) return venc_err(OT_ERRNO_NOT_PERM);
    // Stored in the field shared with H.264, so open() handles both codecs from one place.
    ch->cfg.vui = *v;
    ++ch->gen;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_get_h264_poc(ot_venc_chn chn, ot_venc_h264_poc* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    if (ch->cfg.attr.venc_attr.type != OT_PT_H264) return venc_err(OT_ERRNO_NOT_PERM);
    *v = ch->cfg.poc;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_set_h264_poc(ot_venc_chn chn, const ot_venc_h264_poc* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    if (v->pic_order_cnt_type > 2) return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    CHANNEL_OR_FAIL(chn);
    if (ch->cfg.attr.venc_attr.type != OT_PT_H264) return venc_err(OT_ERRNO_NOT_PERM);
    // No new generation here: open() takes nothing from poc, so the running encoder and its GOP
    // are left alone.
    ch->cfg.poc = *v;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_get_slice_split(ot_venc_chn chn, ot_venc_slice_split* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    CHANNEL_OR_FAIL(chn);
    *v = ch->cfg.slice;
    return OT_SUCCESS;
}

td_s32 ss_mpi_venc_set_slice_split(ot_venc_chn chn, const ot_venc_slice_split* v) {
    if (!v) return venc_err(OT_ERRNO_NULL_PTR);
    // A size of 0 is accepted only with splitting turned off, as open() divides by it for H.265.
    if (v->split_mode > 1 || (v->split_enable && v->split_size == 0)) return venc_err(OT_ERRNO_ILLEGAL_PARAM);
    CHANNEL_OR_FAIL(chn);
    ch->cfg.slice = *v;
    ++ch->gen;
    return OT_SUCCESS;
}

}  // extern "C"
