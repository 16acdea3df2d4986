#pragma once
// One container output of one stream: keeps its settings, opens the muxer
// library at the first parameter sets, serialises every call, drops the
// muxer after a failed write and reopens at the next key frame, cuts HLS
// segments and splits record files at key frames.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ffmpeg_muxer.h"
#include "muxer_par.h"

class sync_muxer {
public:
    sync_muxer() = default;
    ~sync_muxer();
    sync_muxer(const sync_muxer&) = delete;
    sync_muxer& operator=(const sync_muxer&) = delete;

    void set_config(muxer_par& par);
    void get_config(muxer_par& par);
    // Frame types: 0 picture, 1 key frame, 2 parameter sets, 10 JPEG picture.
    int write_video(unsigned char* data, unsigned long len, int frame_type, unsigned long long pts);
    int write_audio(int track, unsigned char* data, unsigned long len, unsigned long long pts);
    int write_data(unsigned char* data, unsigned long len);
    // Destroys the muxer; the record file it fed ends after its last whole
    // unit (the next muxer starts a timeline of its own).
    void close();

    int get_audio_codec_type() const { return settings_.audio_codec; }
    int get_audio_only() const { return settings_.audio_only; }
    const char* get_url() const { return settings_.url.c_str(); }

    bool is_open();
    int open_skip();

private:
    int open_locked(unsigned char* data, unsigned long len);
    void hls_cut_locked(unsigned long long pts);
    // The output that feeds the recorder: stream 0 of a group in the record
    // format.
    bool records() const;
    // Record output, before each unit it writes (`key`: the parameter sets
    // before a key frame) and at `closing`: ends, holds, resumes or splits
    // the record file at this boundary, after what the muxer still holds.
    void record_boundary_locked(bool key, unsigned long long pts, bool closing);
    // Before a frame goes into an RTP packetiser: when it was captured (0:
    // the packetiser was opened).
    void rtp_start_locked(unsigned long long pts);
    // After a frame went into a TS muxer or an RTP packetiser: its pieces
    // are all handed out.
    void unit_end_locked();

    std::unique_ptr<i_muxer> muxer_;
    std::recursive_mutex lock_;
    int open_skip_ = 0;
    muxer_par settings_;
    unsigned long long segment_start_ = 0;
    // Step between the last two pictures, for the cut tolerance.
    unsigned long long last_picture_pts_ = 0;
    unsigned long long frame_step_ = 0;
};

// Whether a piece that began `elapsed` ago (microseconds) has reached `limit`
// at a key frame: stamps step by whole microseconds (33,333 at 30 fps), so
// a piece of exactly the limit sums a little under it; half a frame of
// tolerance keeps the cut at that key frame instead of one GOP later.
bool cut_due(uint64_t elapsed, uint64_t limit, uint64_t frame_step);

// Codec extra data built at open.
int get_sr_index(int rate);
void make_aac_config(int codec, int sample_rate, int channels, std::vector<uint8_t>& out);
void make_opus_head(int sample_rate, int channels, std::vector<uint8_t>& out);

// The record state of a channel, shared by its record output (the muxer
// thread, which alone moves `passing`, and only between two units, so a
// file gains or loses whole units) and the recorder (starts and stops).
struct record_channel {
    // Timestamp of the key frame that began the current file (microseconds);
    // 0: the next key frame begins one. Set to 0 at each start of recording.
    std::atomic<uint64_t> start{0};
    // The unit being written goes to the file.
    std::atomic<bool> passing{false};
    // A stop the recorder asked for and the muxer thread has not done yet:
    // steady-clock milliseconds of the request, 0 none.
    std::atomic<int64_t> stop_asked{0};
    // One boundary, or the recorder's own stop, at a time.
    std::mutex lock;
};
record_channel& record_channel_of(int channel);
// The record start time of a channel (record_channel::start).
std::atomic<uint64_t>& record_start_time(int channel);
