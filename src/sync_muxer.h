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
    void close();

    int get_audio_codec_type() const { return settings_.audio_codec; }
    int get_audio_only() const { return settings_.audio_only; }
    const char* get_url() const { return settings_.url.c_str(); }

    bool is_open();
    int open_skip();

private:
    int open_locked(unsigned char* data, unsigned long len);
    void hls_cut_locked(unsigned long long pts);
    void record_split_locked(unsigned long long pts);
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

// Record start time of each channel (microseconds, 0 none): the recorder sets
// it to 0 when it starts recording a group; the record split reads and
// writes it.
std::atomic<uint64_t>& record_start_time(int channel);
