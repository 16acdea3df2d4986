/*
 * Takes coded video, audio or raw data, opens a container muxer when parameter sets or a JPEG
 * picture arrive, and passes later units to it. HLS and record outputs settle their segment or
 * file boundary before a unit is written, so a cut falls between two units. RTP sinks are told
 * before and after a write, TS sinks after it. lock_ is held through each write; the record state
 * of a channel is shared with the recorder under its own lock, taken after lock_.
 */
#include "sync_muxer.h"

#include <cstring>

#include "config.h"
#include "disk_writer.h"
#include "log.h"
#include "muxer_sinks.h"
#include "redact.h"
#include "ssxxx_comm_sys.h"

// hls_cut_locked passes the channel number itself as `opaque`, null data, and the segment's
// elapsed time in `len`.
extern "C" int ffmpeg_hls_write(void* opaque, unsigned char* data, int len);

// Channels outside 0..15 share one spare entry, so callers get a valid reference and need no check
// of their own.
record_channel& record_channel_of(int channel) {
    static record_channel channels[16];
    static record_channel spare;
    if (channel < 0 || channel >= 16) return spare;
    return channels[channel];
}

std::atomic<uint64_t>& record_start_time(int channel) { return record_channel_of(channel).start; }

// Index 0 stands for 96000 and also for a rate that is not in the table, which is why the search
// starts at 1.
int get_sr_index(int rate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (int i = 1; i < 13; ++i)
        if (rates[i] == rate) return i;
    return 0;
}

// Packs five bits of object type (2, AAC LC), four of rate index and four of channels. 44100 Hz
// stereo has index 4 and gives 0x12 0x10; 48000 Hz stereo has index 3, whose low bit moves into
// the second byte, and gives 0x11 0x90. The HE variants signal the core rate, half the output
// rate.
void make_aac_config(int codec, int sample_rate, int channels, std::vector<uint8_t>& out) {
    int index, config;
    if (codec == ACODEC_HE_AAC) {
        index = get_sr_index(sample_rate / 2);
        config = channels;
    } else if (codec == ACODEC_HE_AAC_V2) {
        index = get_sr_index(sample_rate / 2);
        // Parametric stereo is carried on a mono core, so `channels` is ignored here.
        config = 1;
    } else {
        index = get_sr_index(sample_rate);
        config = channels;
    }
    out.assign(2, 0);
    out[0] = static_cast<uint8_t>(0x10 | (index >> 1));
    out[1] = static_cast<uint8_t>(((index & 1) << 7) | ((config & 0x1f) << 3));
}

// Multi-byte fields are little endian: 48000 becomes 80 BB 00 00. The last three bytes stay zero,
// meaning no output gain and channel mapping family 0.
void make_opus_head(int sample_rate, int channels, std::vector<uint8_t>& out) {
    out.assign(19, 0);
    memcpy(out.data(), "OpusHead", 8);
    out[8] = 1;
    out[9] = static_cast<uint8_t>(channels);
    out[10] = 312 & 0xff;
    out[11] = 312 >> 8;
    uint32_t rate = static_cast<uint32_t>(sample_rate);
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(rate >> (8 * i));
}

// At the process's end nothing is handed out any more.
sync_muxer::~sync_muxer() { muxer_.reset(); }

// Leaves an open muxer as it is; the checks on settings_ in this class follow the new values from
// the next call.
void sync_muxer::set_config(muxer_par& par) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    settings_ = par;
}

void sync_muxer::get_config(muxer_par& par) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    par = settings_;
}

void sync_muxer::close() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Must precede the reset, because the boundary flushes the muxer. The pts of 0 is not used
    // when closing.
    if (records()) record_boundary_locked(false, 0, true);
    muxer_.reset();
    open_skip_ = 0;
}

bool sync_muxer::is_open() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return muxer_ != nullptr;
}

int sync_muxer::open_skip() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return open_skip_;
}

// With a limit of 2,000,000 and a step of 33,333, a cut is due from 1,983,334 on: 60 frames
// (1,999,980) cut, 59 (1,966,647) do not. A step of 0, before two pictures were seen, leaves the
// plain comparison.
bool cut_due(uint64_t elapsed, uint64_t limit, uint64_t frame_step) {
    return elapsed + frame_step / 2 >= limit;
}

void sync_muxer::hls_cut_locked(unsigned long long pts) {
    unsigned long long elapsed = 0;
    if (segment_start_ == 0) segment_start_ = pts;
    else elapsed = pts - segment_start_;
    const uint64_t limit = uint64_t(g_sys.hls_splitter_time) * uint64_t(platform_av_time_base());
    if (!cut_due(elapsed, limit, frame_step_)) return;
    // The flush comes first, so bytes still held by the muxer go out ahead of the call that ends
    // the segment.
    if (muxer_) {
        muxer_->flush();
        ffmpeg_hls_write(reinterpret_cast<void*>(static_cast<intptr_t>(settings_.channel)), nullptr,
                         static_cast<int>(elapsed));
    }
    segment_start_ = pts;
}

// The range test is needed beside the modulo, since a negative channel such as -4 would pass `% 4`
// too.
bool sync_muxer::records() const {
    return settings_.channel >= 0 && settings_.channel < 16 && settings_.channel % 4 == 0 &&
           settings_.type == static_cast<int>(g_sys.file_record_type);
}

// Caller holds lock_. rc.lock is not recursive, so nothing reached from here, such as stop_to_file
// or the output of a flush, may take it again.
void sync_muxer::record_boundary_locked(bool key, unsigned long long pts, bool closing) {
    const int channel = settings_.channel;
    record_channel& rc = record_channel_of(channel);
    std::lock_guard<std::mutex> guard(rc.lock);
    // Hands out what the muxer still holds of the units before this one
    // (TS pieces short of a write, sound waiting for its packet, a partial
    // fragment): it goes where those units went.
    auto flush = [&] {
        if (!muxer_) return;
        muxer_->flush();
        unit_end_locked();
    };
    auto end_file = [&] {
        if (auto f = muxer_sinks_get().stop_to_file) f(channel);
    };
    if (closing || rc.stop_asked.load() != 0) {
        // A stop, or this muxer's timeline ends: the file ends here.
        if (rc.passing) flush();
        // A paused file has `passing` false but a nonzero start and still has to be ended; a
        // requested stop reaches the sink even when neither is set.
        if (rc.passing || rc.start != 0 || rc.stop_asked.load() != 0) end_file();
        rc.passing = false;
        rc.start = 0;
        rc.stop_asked = 0;
        return;
    }
    const bool open = record_gate_open(channel / 4);
    if (key && open) {
        // The first key frame of a recording, a split that is due, or a new
        // muxer (its timeline starts anew) begins a file; after a pause or a
        // loss of signal the file goes on from a key frame.
        const uint64_t start = rc.start;
        const uint64_t limit = uint64_t(g_sys.file_split_time) * uint64_t(platform_av_time_base());
        const bool split = start == 0 || !muxer_ || cut_due(pts - start, limit, frame_step_);
        if (!split && rc.passing) return;
        flush(); // to the old file, or dropped while nothing passes
        // Without a split the start stays, so time spent paused counts towards the split limit.
        if (split) {
            if (start != 0) end_file();
            rc.start = pts;
        }
        rc.passing = true;
        return;
    }
    if (rc.passing && !open) {
        // Paused, no signal, or stopped by a failure: the file keeps the
        // whole units before this one and waits for a key frame.
        flush();
        // `start` is kept, which leaves the file open for the next key frame to continue or split.
        rc.passing = false;
    }
}

// Caller holds lock_. After a failed open the next 20 calls return -1 at once and the 21st tries
// again, so a dead target is not retried at every key frame.
int sync_muxer::open_locked(unsigned char* data, unsigned long len) {
    if (open_skip_ > 0) {
        --open_skip_;
        return -1;
    }
    settings_.video_extra.assign(data, data + len);
    if (settings_.audio_codec == ACODEC_OPUS)
        make_opus_head(settings_.audio_sample_rate, settings_.audio_channels, settings_.audio_extra);
    else
        make_aac_config(settings_.audio_codec, settings_.audio_sample_rate, settings_.audio_channels,
                        settings_.audio_extra);
    std::string url = redact_url(settings_.url);
    muxer_.reset(create_ffmpeg_so_muxer(settings_));
    if (muxer_->open(settings_) != 0) {
        log_error_c(__FILE__, "muxer %d,type:%d,url:%s open failed.", settings_.channel, settings_.type, url.c_str());
        muxer_.reset();
        open_skip_ = 20;
        return -1;
    }
    log_info_c(__FILE__, "muxer %d,type:%d,url:%s open success.", settings_.channel, settings_.type, url.c_str());
    rtp_start_locked(0);
    return 0;
}

// Runs before the write, so the sink knows the capture time before the packets of that frame come
// out.
void sync_muxer::rtp_start_locked(unsigned long long pts) {
    const muxer_sinks& s = muxer_sinks_get();
    if ((settings_.type == MUXER_RTP_VIDEO || settings_.type == MUXER_RTP_AUDIO) && s.rtp_start)
        s.rtp_start(settings_.channel, settings_.type == MUXER_RTP_VIDEO, pts);
}

void sync_muxer::unit_end_locked() {
    const muxer_sinks& s = muxer_sinks_get();
    if (settings_.type == MUXER_TS && s.ts_end) s.ts_end(settings_.channel);
    if ((settings_.type == MUXER_RTP_VIDEO || settings_.type == MUXER_RTP_AUDIO) && s.rtp_end)
        s.rtp_end(settings_.channel, settings_.type == MUXER_RTP_VIDEO);
}

int sync_muxer::write_video(unsigned char* data, unsigned long len, int frame_type, unsigned long long pts) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!settings_.enable) return -1;
    // Ends the unit on every return below. Declared after the lock guard, it is destroyed first,
    // so lock_ is still held.
    struct unit_end {
        sync_muxer& m;
        ~unit_end() { m.unit_end_locked(); }
    } end{*this};
    if (frame_type != 2) {
        // A step longer than a second is a gap, not the frame rate.
        if (last_picture_pts_ != 0 && pts > last_picture_pts_ && pts - last_picture_pts_ <= uint64_t(platform_av_time_base()))
            frame_step_ = pts - last_picture_pts_;
        last_picture_pts_ = pts;
    } else {
        if (settings_.type == MUXER_HLS) hls_cut_locked(pts);
        // Comes before open_locked, so the file has begun and `passing` is set before a new muxer
        // can put anything out.
        if (records()) record_boundary_locked(true, pts, false);
        // An open muxer does not get the parameter sets as a unit; they only mark the boundary
        // before the key frame.
        if (muxer_) return 0;
        const int opened = open_locked(data, len);
        // A new muxer's first segment begins at its first key frame, not at
        // a cut of the muxer before.
        if (opened == 0 && settings_.type == MUXER_HLS) segment_start_ = pts;
        return opened;
    }
    if (!muxer_) {
        // A JPEG picture needs no parameter sets, so it may open the muxer itself; it serves as
        // extra data, and writing starts with the next picture.
        if (frame_type == 10) return open_locked(data, len);
        return -1;
    }
    if (records()) record_boundary_locked(false, pts, false);
    rtp_start_locked(pts);
    if (settings_.video_codec == PT_H264 && settings_.type == MUXER_RTP_VIDEO && g_sys.rtp_h264_packet_mode == 1) {
        // One write per NAL unit, each with its start code.
        unsigned long i = 0, start = len;
        auto flush_unit = [&](unsigned long end) {
            if (start >= end) return;
            int ret = muxer_->write_video(data + start, end - start, frame_type, pts);
            if (ret != 0)
                log_error_c(__FILE__, "write_video id(%d), type(%d), failed with %d", settings_.channel,
                            settings_.type, ret);
        };
        // For 00 00 00 01 65 88 00 00 01 41 9A, codes are found at 0 and 6, so bytes 0..5 go out
        // when the second is met and bytes 6..10 after the loop.
        while (i + 3 <= len) {
            if (data[i] == 0 && data[i + 1] == 0 && (data[i + 2] == 1 || (i + 4 <= len && data[i + 2] == 0 && data[i + 3] == 1))) {
                unsigned long code = data[i + 2] == 1 ? 3 : 4;
                if (start < len) flush_unit(i);
                start = i;
                i += code;
            } else {
                ++i;
            }
        }
        if (start < len) flush_unit(len);
        return 0;
    }
    int ret = muxer_->write_video(data, len, frame_type, pts);
    if (ret != 0) {
        log_error_c(__FILE__, "write_video id(%d), type(%d), failed with %d", settings_.channel, settings_.type, ret);
        // Later pictures return -1 until parameter sets, or a JPEG picture, open a new muxer.
        muxer_.reset();
    }
    return ret;
}

int sync_muxer::write_audio(int track, unsigned char* data, unsigned long len, unsigned long long pts) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!settings_.enable || !muxer_) return 0;
    // With `key` false this can end or pause the file but never begin one, so sound alone starts
    // no recording.
    if (records()) record_boundary_locked(false, pts, false);
    rtp_start_locked(pts);
    int ret = muxer_->write_audio(track, data, len, pts);
    unit_end_locked();
    // With video present the muxer stays, and a sound failure is only returned to the caller.
    if (ret != 0 && settings_.audio_only) muxer_.reset();
    return ret;
}

// Opens the muxer by itself, without parameter sets and without the open_skip_ pause, so after a
// failure each call tries again. A failed open returns 0, as a disabled output does.
int sync_muxer::write_data(unsigned char* data, unsigned long len) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!settings_.enable) return 0;
    if (!muxer_) {
        muxer_.reset(create_ffmpeg_so_muxer(settings_));
        if (muxer_->open(settings_) != 0) {
            log_error_c(__FILE__, "muxer %d,type:%d,url:%s open failed.", settings_.channel, settings_.type,
                        redact_url(settings_.url).c_str());
            muxer_.reset();
            return 0;
        }
    }
    return muxer_->write_data(data, len);
}
