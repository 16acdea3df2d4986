#pragma once
// The owner of every stream output: per channel (group x 4 + stream) the
// container outputs, the UDP senders, the push outputs with their queues and
// threads, and their statuses; per group the GB28181 output. `init` opens
// what a stream's settings enable, `uninit` stops it. The free push_*
// functions are the fan-out: called on the stream pump's thread, they write
// direct outputs at once and copy into the queues of queued outputs, never
// waiting (a full queue drops).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "gb28181_muxer.h"
#include "hls_publish.h"
#include "shared_buffer.h"
#include "shoutcast_muxer.h"
#include "srt_muxer.h"
#include "sync_muxer.h"
#include "trtc_muxer.h"
#include "udp_sender_v5.h"
#include "webrtc_p2p_http_muxer.h"
#include "webrtc_p2p_ws_muxer.h"
#include "webrtc_whip_muxer.h"

// The queue of a queued output: filled by the fan-out, emptied by the
// output's own thread, which waits on `ready` (signalled by push_limited and
// by output_run::stop) instead of polling.
struct frame_queue : axis::sync_list<axis::shared_buffer> {
    std::condition_variable_any ready;
};

// Start and stop of a queued output's thread. Every start opens a new
// generation that the thread keeps: a thread that outlived its join limit
// (detached by uninit) finds its generation gone at its next test and ends,
// never running beside the thread the next init started.
class output_run {
public:
    // Running, with a new generation (returned for the thread to hold).
    uint32_t start();
    // Stops every generation and wakes the thread's waits (on this object
    // and on the output's queue when given).
    void stop(frame_queue* q = nullptr);
    bool running(uint32_t gen) const { return run_.load() != 0 && gen_.load() == gen; }
    bool running() const { return run_.load() != 0; }
    // Interruptible wait: up to ms, false as soon as `gen` no longer runs.
    bool wait(uint32_t gen, int ms);

private:
    std::atomic<uint8_t> run_{0};
    std::atomic<uint32_t> gen_{0};
    std::mutex lock_;
    std::condition_variable wake_;
};

// The common step "take" of a queued output's thread: waits up to max_ms
// for an entry while `gen` runs (a push or the stop ends the wait at once);
// true with the front entry moved into out.
bool take(frame_queue& q, const output_run& run, uint32_t gen, axis::shared_buffer& out, int max_ms = 1000);

// Entries a queue may hold before the next is dropped: a push is accepted
// while the queue holds at most limit - 1.
constexpr uint64_t frame_queue_limit = 500;   // RTMP targets, TRTC, WHIP, peer-to-peer websocket
constexpr uint64_t srt_queue_limit = 300;     // SRT caller chunks
constexpr uint64_t hls_queue_limit = 30;      // HLS upload segments

// Pushes `value` when the queue holds fewer than `limit` entries (count read
// under the queue's lock) and wakes the queue's thread; false when dropped.
bool push_limited(frame_queue& q, const axis::shared_buffer& value, uint64_t limit);

// Everything one stream owns.
struct channel_outputs {
    sync_muxer ts, hls, flv, rtmp[3], rtp_video, rtp_audio, rtp_ts, hls_fmp4, fmp4, icecast;
    udp_sender_v5 multicast, unicast;
    srt_muxer srt_listener, srt_caller;
    https_publisher hls_publisher;
    trtc_muxer trtc;
    webrtc_whip_muxer whip;
    webrtc_p2p_http_muxer p2p_http;
    webrtc_p2p_ws_muxer p2p_ws;
    shoutcast_muxer shoutcast;

    frame_queue rtmp_queue[3], srt_queue, hls_queue, trtc_queue, whip_queue, p2p_ws_queue;
    output_run rtmp_run[3], srt_run, hls_run, trtc_run, whip_run, p2p_ws_run;
    std::shared_ptr<boost::thread> rtmp_thread[3], srt_thread, hls_thread, trtc_thread, whip_thread,
        p2p_ws_thread;

    // -1 not running, 0 last write succeeded, other: last write's error.
    std::atomic<int> rtmp_status[3] = {-1, -1, -1};
    // Icecast: the queue and thread of its own keep a stalled server off the
    // stream pump (MP3 frames and the parameter sets that open the output).
    frame_queue icecast_queue;
    output_run icecast_run;
    std::shared_ptr<boost::thread> icecast_thread;
    // -1 not running or not open, 0 the last write succeeded, other: its error.
    std::atomic<int> icecast_status{-1};
    // Guards the AliRTC context reference (never set on this system).
    std::mutex alirtc_mutex;
    // Held by the thread that uses the output (HLS upload, TRTC, WHIP,
    // websocket) for its whole run: a thread of an earlier start that
    // outlived its stop keeps the output until it ends, and the thread of
    // the next start takes over then.
    std::timed_mutex hls_owner, trtc_owner, whip_owner, p2p_ws_owner;
};

// What the websocket peer-to-peer output is opened with, by its thread.
struct p2p_ws_open_args {
    std::string url, uuid, token;
    webrtc_media_params media;
    int max_viewers = 0;
};

class muxer_manager {
public:
    static muxer_manager& get();

    void init(int group, int stream);
    // stop, then finish.
    void uninit(int group, int stream);
    // Asks every thread of the stream's outputs to end, waiting for none.
    void stop(int group, int stream);
    // Waits for the stream's threads, each within its limit counted from
    // `stopped`, and closes its outputs.
    void finish(int group, int stream, std::chrono::steady_clock::time_point stopped);

    channel_outputs& outputs(int channel) { return channels_[channel & 15]; }
    gb28181_muxer& gb28181(int group) { return gb_[group & 3]; }

    // Fan-out members (the free functions forward to these).
    void push_h26x_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                            unsigned long long pts);
    // One encoded audio frame (codec number as the settings carry it: 0 AAC,
    // 4 MP3, 6 MP2, 7 AC-3, 10 Opus) for one stream or, stream < 0, all four.
    void push_coded_audio(int group, int stream, int track, unsigned char* data, unsigned long len,
                          unsigned long long pts, int codec);
    void push_opus_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                            unsigned long long pts);
    void push_pcm_48k_to_muxer(int group, unsigned char* data, unsigned long len, unsigned long long pts,
                               unsigned rate);
    // FLV and RTMP part of the AAC (kind 1) and MP3 (kind 4) fan-out.
    void push_audio_to_flv_muxer(int group, unsigned char* data, unsigned long len, unsigned long long pts, int kind,
                                 int stream);

    // Closes and reopens the channel's WHIP muxer after up to wait_ms; false
    // once the output's thread of generation gen is stopping.
    bool whip_close_and_reopen(int channel, uint32_t gen, const char* reason, int wait_ms);

    // Thread bodies of the queued outputs; gen is the generation the thread
    // was started with (output_run::start).
    void rtmp_thread_loop(int channel, int target, uint32_t gen);
    void srt_thread_loop(int channel, uint32_t gen);
    void hls_thread_loop(int channel, uint32_t gen);
    void trtc_thread_loop(int channel, uint32_t gen);
    void whip_thread_loop(int channel, uint32_t gen);
    void p2p_ws_thread_loop(int channel, uint32_t gen, const p2p_ws_open_args& a);
    void icecast_thread_loop(int channel, uint32_t gen);

private:
    muxer_manager() = default;
    void write_audio_codec(int group, int stream, int track, unsigned char* data, unsigned long len,
                           unsigned long long pts, int codec);

    channel_outputs channels_[16];
    gb28181_muxer gb_[4];
};

// --- fan-out (stream pump thread) ---
void push_h26x_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                        unsigned long long pts_us);
void push_mjpeg_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                         unsigned long long pts_us);
void push_aac_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_mp3_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_mp2_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_ac3_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us);
void push_opus_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                        unsigned long long pts_us);
void push_g711_to_muxer(int group, unsigned char* data, unsigned long len, unsigned long long pts_us);
void push_ts_to_muxer(int channel, unsigned char* data, unsigned long len);
void push_rtp_ts_to_muxer(int channel, unsigned char* data, unsigned long len);
void push_private_to_muxer(int channel, unsigned char* data, unsigned long len);
void push_hls_to_muxer(int channel, axis::shared_buffer& segment);
// 20 ms of 16-bit 48 kHz PCM for the outputs that take raw PCM (TRTC).
void push_pcm_48k_to_muxer(int group, unsigned char* pcm, unsigned long bytes, unsigned long long timestamp,
                           unsigned int rate);

// True for an RTCP packet (second byte 192..195 or 200..210).
bool is_rtcp_packet(const unsigned char* data, unsigned long len);
// True when an audio output configured for `output_codec` takes frames of
// `frame_codec` (AAC frames match the codec numbers 0 to 2).
bool audio_codec_matches(int output_codec, int frame_codec);

// --- start and stop (main thread, between pump passes) ---
// Returns the last group's GB28181 result (0 when not enabled).
int init_muxer();
int init_muxer(int group);
void uninit_muxer();
int uninit_muxer(int group);

// --- restart requests ---
// kind: "rtmp_0".."rtmp_2", "trtc", "alirtc", "whip" (exact); others ignored.
void request_restart_muxer(int group, int stream, const std::string& kind);
// Take a request: exchange with 0, the old value.
uint64_t clear_rtmp_restart(int channel, int target);
uint64_t clear_trtc_restart(int channel);
uint64_t clear_whip_restart(int channel);
uint64_t clear_alirtc_restart(int channel);

// --- AliRTC: not available on this system ---
bool alirtc_available();
void alirtc_init_feature();
int alirtc_generate_token(int channel, const std::string& app_id, const std::string& app_key,
                          const std::string& room_id, const std::string& user_id, const std::string& user_name,
                          std::string& token);

// --- statuses: 0 connected or working, -1 not running or not connected ---
int get_rtmp_status(int channel, int target);
int get_rtmp_status(int channel);
int get_srt_status(int channel);
std::string get_hls_publish_status(int channel);
int get_gb_status(int group, std::string& version);
int get_icecast_status(int channel);
int get_shoutcast_status(int channel);
void get_alirtc_status(int channel, int& status, unsigned long long& duration, int& last_error, unsigned& a,
                       unsigned& b, unsigned& c, unsigned& d);
