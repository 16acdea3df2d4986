/*
 * Takes pictures, audio and MPEG-TS data for 16 channels and hands them to the outputs enabled in
 * the settings. Container outputs are written on the caller's thread; publishing outputs mostly
 * get copies in bounded queues, each emptied by its own thread. init configures an output before
 * starting its thread; stop lowers the run flags, and finish then joins and closes, in that order.
 * A generation number tells a thread whether its start is still the current one, and an owner
 * mutex leaves some outputs with a thread that outlived its stop.
 */
#include "muxer_manager.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "config.h"
#include "current_dir.h"
#include "flv_splitter.h"
#include "fmp4_splitter.h"
#include "log.h"
#include "output_links.h"
#include "push_speeds.h"
#include "redact.h"
#include "ssxxx_comm_sys.h"
#include "thread_registry.h"
#include "uuid.h"

namespace {

// Restart requests, one flag per output. A request stores 1 and the output's thread takes it with
// exchange(0), so several requests made before the thread looks cause one restart.
std::atomic<uint64_t> g_rtmp_restart[16][3];
std::atomic<uint64_t> g_trtc_restart[16];
std::atomic<uint64_t> g_whip_restart[16];
std::atomic<uint64_t> g_alirtc_restart[16];

bool valid_channel(int channel) { return channel >= 0 && channel < 16; }

// True when the channel's SRT listener may be reopened now (pump thread only).
bool srt_listener_retry_due(int channel) {
    // One due time per channel, kept without a lock, which is why a single thread may call this. A
    // failure at 0 s returns true and moves the due time to 1 s; calls at 0.2 s and 0.9 s return
    // false.
    static std::chrono::steady_clock::time_point next[16];
    const auto now = std::chrono::steady_clock::now();
    if (now < next[channel]) return false;
    next[channel] = now + std::chrono::seconds(1);
    return true;
}

// Channel 6 is stream 2 of group 1. There is no range check here, so the channel must already be
// known to lie within 0 to 15.
stream_par& stream_of(int channel) { return g_group[channel / 4].stream[channel % 4]; }

// The MPEG-TS output runs for HTTP viewers and the UDP senders; in raw
// MPEG-TS mode the unicast destination alone also needs it.
bool ts_output_wanted(const stream_par& st) {
    return st.http_ts_enable || st.multicast_enable || (st.unicast_enable && g_sys.rtp_multicast == 0);
}

// Microseconds of a platform timestamp (unchanged when the time base is 0).
unsigned long long to_us(unsigned long long pts) {
    // The product comes before the division to keep the fraction: with a time base of 90000, 3000
    // becomes 33333.
    int base = platform_av_time_base();
    return base ? pts * 1000000ULL / static_cast<unsigned long long>(base) : pts;
}

// A queued copy of borrowed bytes; false when it could not be allocated.
bool make_copy(axis::shared_buffer& out, const unsigned char* data, unsigned long len, int m0, int m1, int m2,
               unsigned long long pts) {
    // The meta slots are read back by the queue's thread: meta[0] is the channel, or the group for
    // FLV audio, meta[1] the payload type or codec, and meta[2] the frame type, which for PCM
    // holds the sample rate. When assign fails they are left as they were.
    if (!out.assign(data, len)) return false;
    out.meta[0] = m0;
    out.meta[1] = m1;
    out.meta[2] = m2;
    out.pts = pts;
    return true;
}

void queue_copy(frame_queue& q, const unsigned char* data, unsigned long len, int m0, int m1, int m2,
                unsigned long long pts, uint64_t limit) {
    // Test first so a full queue costs no copy.
    if (q.size() >= limit) return;
    // The queue may fill up after the test above, so push_limited tests again under the queue's
    // lock. Its result is not used: a frame that finds no room is dropped without being counted.
    axis::shared_buffer b;
    if (!make_copy(b, data, len, m0, m1, m2, pts)) return;
    push_limited(q, b, limit);
}

// Frame type of a queued Icecast entry that holds an MP3 frame (pictures
// use 0 to 2 and 10).
constexpr int icecast_audio = 3;

bool starts_with_rtsp(const std::string& url) { return url.size() >= 4 && strncasecmp(url.c_str(), "rtsp", 4) == 0; }

// FLV and RTMP carry AAC where the group encodes MP2, AC-3 or Opus (its
// second encoder makes AAC for them).
int flv_audio_codec(int codec) {
    return (codec == ACODEC_MP2 || codec == ACODEC_AC3 || codec == ACODEC_OPUS) ? ACODEC_AAC_LC : codec;
}

// Collapses repeated slashes one at a time: "/tmp/" and "/live/a.mp4" give "/tmp/live/a.mp4", and
// three in a row also end as one. It suits file paths only, since the double slash of a URL scheme
// would be lost too.
std::string fmp4_url(const std::string& uri) {
    std::string u = fmp4_dir() + uri;
    size_t p;
    while ((p = u.find("//")) != std::string::npos) u.erase(p, 1);
    return u;
}

// Milliseconds left of a limit counted from `stopped`: every output of a
// stop is stopped first, so their waits run at the same time.
int left_of(std::chrono::steady_clock::time_point stopped, int limit_ms) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count();
    // With a limit of 5000 ms, 1200 ms spent leaves 3800 and 7000 spent leaves 0; a join with 0
    // still collects a thread that has already ended.
    return spent >= limit_ms ? 0 : limit_ms - static_cast<int>(spent);
}

// Joins within what is left of the limit; detaches (logging `what`) when the
// thread outlives it. A detached thread ends at its next test of its
// generation.
void join_or_detach(std::shared_ptr<boost::thread>& t, std::chrono::steady_clock::time_point stopped, int limit_ms,
                    const std::string& what) {
    // A missing thread, as for a disabled output, skips the wait. The pointer is reset on both
    // paths, so the next init finds an empty slot while a detached thread lives on by itself.
    if (t && t->joinable() && !t->timed_join(boost::posix_time::milliseconds(left_of(stopped, limit_ms)))) {
        LOGW("%s", what.c_str());
        t->detach();
    }
    t.reset();
}

// Waits until the output is this thread's own, while its generation runs: a
// thread of an earlier start that outlived its stop (inside a send that
// does not return) still uses the output, and closes it when it ends.
bool own_output(std::timed_mutex& owner, std::unique_lock<std::timed_mutex>& held, const output_run& run,
                uint32_t gen) {
    // Trying in steps of 100 ms lets a stop end the wait. On true the caller's lock stays held
    // until the thread function returns, after its final close; on false nothing is held and the
    // output must not be touched.
    held = std::unique_lock<std::timed_mutex>(owner, std::defer_lock);
    while (run.running(gen))
        if (held.try_lock_for(std::chrono::milliseconds(100))) return true;
    return false;
}

// Logs when the thread of an earlier start still owns the output: the new
// thread starts its work once that one ends.
void note_owner(std::timed_mutex& owner, const char* what, int channel) {
    // The lock is tried and given back on return, so nothing is reserved. Call this before the new
    // thread is created, or that thread's own lock could set off the message.
    std::unique_lock<std::timed_mutex> free(owner, std::try_to_lock);
    if (!free)
        LOGW("muxer_manager.%s_thread.%d: the thread of the last start still runs, this one takes over when it ends",
             what, channel);
}

webrtc_media_params webrtc_media(int group, const stream_par& st) {
    const group_par& gp = g_group[group];
    webrtc_media_params m;
    m.video_codec = static_cast<int>(st.venc_codec.load());
    m.width = static_cast<int>(st.venc_width.load());
    m.height = static_cast<int>(st.venc_height.load());
    m.frame_rate = static_cast<int>(st.venc_framerate.load());
    m.video_kbps = static_cast<int>(st.venc_bitrate.load());
    // A group that does not encode Opus offers G.711 at 8000 Hz mono, whatever its main codec.
    // push_g711_to_muxer makes the same choice between the two, so its frames match what is
    // declared here.
    if (gp.aenc_codec == ACODEC_OPUS) {
        m.audio_codec = ACODEC_OPUS;
        m.audio_rate = static_cast<int>(gp.aenc_samplerate);
        m.audio_channels = 2;
    } else {
        m.audio_codec = gp.rtsp_g711_mu ? ACODEC_G711U : ACODEC_G711A;
        m.audio_rate = 8000;
        m.audio_channels = 1;
    }
    m.audio_bitrate = static_cast<int>(gp.aenc_bitrate);
    return m;
}

// UDP sender set-up of init steps 13 and 14.
void start_udp_sender(udp_sender_v5& s, const std::string& ip, uint32_t port, const muxer_par& mp, bool full_hd) {
    s.bind(nullptr, 0);
    s.set_multicast(ip.c_str(), static_cast<int>(port), static_cast<int>(g_sys.udp_ttl));
    // ts_muxrate is in thousands: 3000 becomes 3000000 and, for full HD, is raised to 3500000.
    // Without a mux rate the flow is twice the sum of the encoder rates, so 4000000 video and
    // 128000 audio give 8256000.
    if (mp.ts_muxrate != 0) {
        int rate = mp.ts_muxrate * 1000;
        if (rate < 3500000 && full_hd) rate = 3500000;
        s.set_flow(rate, true);
    } else {
        LOGI("mp:v:%d a:%d", mp.video_bitrate, mp.audio_bitrate);
        s.set_flow(2 * (mp.video_bitrate + mp.audio_bitrate), false);
    }
}

} // namespace

bool push_limited(frame_queue& q, const axis::shared_buffer& value, uint64_t limit) {
    std::lock_guard<std::recursive_mutex> g(q.lock);
    // Test and append share one hold of the lock, so several producers cannot go past the limit
    // together. When full, the new entry is refused and the older ones stay; the caller decides
    // whether that counts as a drop.
    if (q.count >= limit) return false;
    q.push_back(value);
    q.ready.notify_one();
    return true;
}

uint32_t output_run::start() {
    // The number moves on before the flag is set. The other way round, a detached thread of the
    // last start could see the flag on while its own number was still current, and carry on beside
    // the new one.
    uint32_t gen = gen_.fetch_add(1) + 1;
    run_ = 1;
    return gen;
}

void output_run::stop(frame_queue* q) {
    run_ = 0;
    // Taking each lock orders the flag before a waiter's next test: no
    // wake-up is lost between its test and its wait.
    {
        std::lock_guard<std::mutex> g(lock_);
    }
    wake_.notify_all();
    // A thread blocked in take() waits on the queue's own condition, so it needs this second
    // wake-up.
    if (q) {
        std::lock_guard<std::recursive_mutex> g(q->lock);
        q->ready.notify_all();
    }
}

bool output_run::wait(uint32_t gen, int ms) {
    std::unique_lock<std::mutex> l(lock_);
    // A sleep that a stop cuts short. True means that the time has passed and the thread may go
    // on; false means that its run is over. A negative time counts as 0.
    wake_.wait_for(l, std::chrono::milliseconds(ms > 0 ? ms : 0), [&] { return !running(gen); });
    return running(gen);
}

bool take(frame_queue& q, const output_run& run, uint32_t gen, axis::shared_buffer& out, int max_ms) {
    // The caller must not hold the queue's lock already: waiting gives up one level of a recursive
    // mutex, and a second level would shut the producers out.
    std::unique_lock<std::recursive_mutex> l(q.lock);
    q.ready.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return q.count > 0 || !run.running(gen); });
    // False covers both a timeout and a stop, so callers loop back to their own test of the
    // generation. After a stop, entries still queued are not handed out.
    if (q.count == 0 || !run.running(gen)) return false;
    // Moved out so that the slow write happens without the lock. count is kept apart from items
    // and must change with it.
    out = std::move(q.items.front());
    q.items.pop_front();
    --q.count;
    return true;
}

bool is_rtcp_packet(const unsigned char* data, unsigned long len) {
    if (data == nullptr || len < 2) return false;
    // In RTP this byte holds the marker bit and the payload type: MPEG-TS, type 33, gives 33 or
    // 161, both outside these ranges. RTCP has its packet type here, for example 200 for a sender
    // report.
    unsigned char b = data[1];
    return (b >= 192 && b <= 195) || (b >= 200 && b <= 210);
}

bool audio_codec_matches(int output_codec, int frame_codec) {
    // AAC frames arrive under the one label ACODEC_AAC_LC, while an output may be set to any of
    // the codes 0 to 2; for other codecs the two must be equal.
    if (frame_codec == ACODEC_AAC_LC) return output_codec >= 0 && output_codec <= 2;
    return output_codec == frame_codec;
}

muxer_manager& muxer_manager::get() {
    // Detached threads keep a pointer to the manager and its channels, which therefore have to
    // stay valid after a stop has given up on them.
    static muxer_manager* m = new muxer_manager();  // kept until the process ends
    return *m;
}

// --- init / uninit ---

void muxer_manager::init(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    int ch = group * 4 + stream;
    channel_outputs& o = channels_[ch];
    group_par& gp = g_group[group];
    stream_par& st = gp.stream[stream];

    // 1. The base record.
    muxer_par mp;
    // One record is filled here and then altered step by step; each set_config below gets it as it
    // stands. A field changed for one output stays changed for those after it, so the order of the
    // steps matters, and outputs with larger differences work on a copy.
    mp.channel = ch;
    mp.rtmp_mode = static_cast<int32_t>(st.rtmp_mode);
    mp.video_codec = static_cast<int32_t>(st.venc_codec.load());
    mp.audio_codec = static_cast<int32_t>(gp.aenc_codec);
    mp.width = static_cast<int32_t>(st.venc_width.load());
    mp.height = static_cast<int32_t>(st.venc_height.load());
    mp.frame_rate = static_cast<int32_t>(st.venc_framerate.load());
    // The setting is in kbit/s and the record in bit/s; webrtc_media passes the setting on as it
    // is.
    mp.video_bitrate = static_cast<int32_t>(st.venc_bitrate.load() * 1000);
    mp.audio_sample_rate = static_cast<int32_t>(gp.aenc_samplerate);
    mp.audio_channels = 2;
    mp.audio_bitrate = static_cast<int32_t>(gp.aenc_bitrate);
    mp.audio_only = static_cast<int32_t>(g_sys.audio_only);
    bool full_hd = mp.width > 1919 && mp.height > 1079;
    mp.ts_muxrate = static_cast<int32_t>(st.venc_ts_muxrate.load());
    // Full HD needs 1920 by 1080 at least; a portrait 1080 by 1920 does not count. In full HD a
    // rate of 2000 becomes 3000 here and 3500000 in start_udp_sender, while 0 stays 0 and selects
    // the flow taken from the encoder rates.
    if (mp.ts_muxrate >= 1 && mp.ts_muxrate <= 2999 && full_hd) mp.ts_muxrate = 3000;
    // An MPEG-TS packet has 188 bytes: a setting of 7 gives 1316.
    mp.ts_write_size = static_cast<int32_t>(g_sys.ts_once * 188);
    mp.ts_video_pid = static_cast<int32_t>(st.ts_video_pid);
    mp.ts_audio_pid = static_cast<int32_t>(st.ts_audio_pid);
    mp.b_frames = static_cast<int32_t>(st.venc_num_b_frames.load());
    for (int i = 0; i < 4; ++i) {
        mp.track_pid[i] = static_cast<int32_t>(st.ts_audio_track_pid[i]);
        mp.track_lang[i] = st.ts_audio_track_lang[i].get();
    }
    mp.ts_transport_stream_id = static_cast<int32_t>(st.venc_ts_transport_stream_id);
    mp.ts_original_network_id = static_cast<int32_t>(st.venc_ts_original_network_id);
    mp.ts_pmt_start_pid = static_cast<int32_t>(st.venc_ts_pmt_start_pid);
    mp.ts_start_pid = static_cast<int32_t>(st.venc_ts_start_pid);
    mp.ts_tables_version = static_cast<int32_t>(st.venc_ts_tables_version);
    mp.ts_rc_mode = static_cast<int32_t>(st.venc_ts_rc_mode);
    mp.ts_tdt_enable = static_cast<int32_t>(st.venc_ts_tdt_enable);
    mp.ts_service_id = static_cast<int32_t>(st.venc_ts_service_id);
    mp.ts_system_b = static_cast<int32_t>(st.venc_ts_system_b);
    mp.ts_pcr_period = static_cast<int32_t>(st.venc_ts_pcr_period);
    mp.ts_service_name = st.venc_ts_service_name.get();
    mp.ts_service_provider = st.venc_ts_service_provider.get();

    // 2. Audio tracks.
    uint32_t ai_rate = gp.ai_samplerate.load();
    // Audio counts as present when the input reports a sample rate or the group forces it;
    // video_only overrides both.
    bool audio = ai_rate != 0 || should_force_audio_enable(group);
    if (g_sys.video_only) audio = false;
    int ts_tracks = 0;
    if (audio) {
        // The record has room for four tracks, so the count is kept within 1 to 4: 0 becomes 1 and
        // 9 becomes 4. Without audio it stays 0.
        ts_tracks = static_cast<int>(st.ts_audio_track_count);
        if (ts_tracks < 1) ts_tracks = 1;
        if (ts_tracks > 4) ts_tracks = 4;
    }
    LOGI("muxter init, group %d, stream %d, mp.audio_enable %d, g.ai.samplerate %d, hdmi_audio_exist %d", group,
         stream, ai_rate != 0 ? 1 : 0, static_cast<int>(ai_rate), static_cast<int>(gp.hdmi_audio_exist.load()));

    // Decides what RTSP carries. When set, step 5 is enabled by rtsp_enable and step 8 turns the
    // plain video packets off; otherwise step 8 follows rtsp_enable and step 5 serves multicast in
    // mode 1.
    bool ts_over_rtsp = g_sys.ts_over_rtsp != 0;
    // 3. MPEG-TS.
    mp.audio_tracks = ts_tracks;
    mp.enable = ts_output_wanted(st) ? 1 : 0;
    mp.type = MUXER_TS;
    o.ts.set_config(mp);
    // Several tracks are for MPEG-TS alone; the outputs from here on get one or none.
    mp.audio_tracks = audio ? 1 : 0;
    // 4. HLS.
    mp.enable = st.http_hls_enable ? 1 : 0;
    mp.type = MUXER_HLS;
    mp.url = st.http_hls_uri.get();
    o.hls.set_config(mp);
    // 5. RTP carrying MPEG-TS.
    mp.enable = ts_over_rtsp ? (st.rtsp_enable ? 1 : 0)
                             : ((st.multicast_enable && g_sys.rtp_multicast == 1) ? 1 : 0);
    mp.type = MUXER_RTP_TS;
    o.rtp_ts.set_config(mp);
    // 6. HLS with fMP4 segments.
    mp.enable = st.http_hls_fmp4_enable ? 1 : 0;
    mp.type = MUXER_HLS_FMP4;
    mp.url = fmp4_url(st.http_hls_fmp4_uri.get());
    o.hls_fmp4.set_config(mp);
    // 7. Fragmented MP4.
    mp.enable = st.http_fmp4_enable ? 1 : 0;
    mp.type = MUXER_FMP4;
    mp.url = fmp4_url(st.http_fmp4_uri.get());
    o.fmp4.set_config(mp);
    // 8. RTP video. The outputs from here on have no URL of their own (the
    // fMP4 file path is not theirs).
    mp.url.clear();
    mp.enable = (st.rtsp_enable && !ts_over_rtsp) ? 1 : 0;
    mp.type = MUXER_RTP_VIDEO;
    o.rtp_video.set_config(mp);
    // 9. RTP audio.
    {
        // A copy, so that the G.711 codec, rate and channel count do not reach FLV, the publish
        // targets and Icecast. The rate is 48000 when the 8 kHz setting is off and the input has a
        // rate, otherwise 8000.
        muxer_par ra = mp;
        ra.type = MUXER_RTP_AUDIO;
        if (gp.rtsp_g711) {
            ra.audio_codec = gp.rtsp_g711_mu ? ACODEC_G711U : ACODEC_G711A;
            ra.audio_channels = 1;
            ra.audio_sample_rate = (gp.rtsp_g711_8k == 0 && ai_rate != 0) ? 48000 : 8000;
        }
        o.rtp_audio.set_config(ra);
    }
    // 10. FLV.
    muxer_par flv = mp;
    flv.enable = (st.http_flv_enable || st.rtmp_enable) ? 1 : 0;
    flv.type = MUXER_FLV;
    // The publish targets below are copied from this record, so they get the replaced codec as
    // well; push_audio_to_flv_muxer relies on that when it tests the FLV output alone.
    flv.audio_codec = flv_audio_codec(flv.audio_codec);
    o.flv.set_config(flv);
    // 11. Publish targets.
    for (int k = 0; k < 3; ++k) {
        // Reset for disabled targets too, so that no status of an earlier run remains.
        o.rtmp_status[k] = -1;
        if (!st.rtmp_publish_enable[k]) continue;
        muxer_par t = flv;
        t.enable = 1;
        t.audio_only = static_cast<int32_t>(g_sys.audio_only);
        t.url = st.rtmp_publish_uri[k].get();
        t.type = starts_with_rtsp(t.url) ? MUXER_RTSP : MUXER_RTMP;
        o.rtmp[k].set_config(t);
    }
    // 12. Their threads.
    for (int k = 0; k < 3; ++k) {
        if (!st.rtmp_publish_enable[k]) continue;
        // The generation is taken before the thread exists and passed by value. A later start
        // changes the current number but not this copy, which is how the thread learns that it is
        // outdated.
        uint32_t gen = o.rtmp_run[k].start();
        o.rtmp_thread[k] = std::make_shared<boost::thread>([this, ch, k, gen] { rtmp_thread_loop(ch, k, gen); });
    }
    // 13, 14. UDP senders.
    if (st.multicast_enable) start_udp_sender(o.multicast, st.multicast_ip.get(), st.multicast_port, mp, full_hd);
    if (st.unicast_enable) start_udp_sender(o.unicast, st.unicast_ip.get(), st.unicast_port, mp, full_hd);
    // 15. Icecast.
    o.icecast_status = -1;
    if (st.icecast_publish_enable) {
        muxer_par ic = mp;
        // With aenc_input 1 Icecast gets a track even when the input has no sample rate or
        // video_only has switched audio off for the other outputs.
        if (ic.audio_tracks == 0 && gp.aenc_input == 1) ic.audio_tracks = 1;
        ic.audio_only = 1;
        ic.url = st.icecast_publish_uri.get();
        ic.type = MUXER_ICECAST;
        ic.enable = 1;
        o.icecast.set_config(ic);
        uint32_t gen = o.icecast_run.start();
        o.icecast_thread = std::make_shared<boost::thread>([this, ch, gen] { icecast_thread_loop(ch, gen); });
    }
    // 16. SRT listener.
    if (st.srt_enable) o.srt_listener.open(true, ch, st.srt_listener_uri.get().c_str(), static_cast<int>(st.srt_port));
    // 17 - 19. SRT caller, HLS upload, TRTC.
    if (st.srt_publish_enable) {
        // Just the thread is started; srt_thread_loop opens the connection itself, so init does
        // not wait for the server.
        uint32_t gen = o.srt_run.start();
        o.srt_thread = std::make_shared<boost::thread>([this, ch, gen] { srt_thread_loop(ch, gen); });
    }
    if (st.hls_publish_enable) {
        note_owner(o.hls_owner, "hls", ch);
        uint32_t gen = o.hls_run.start();
        o.hls_thread = std::make_shared<boost::thread>([this, ch, gen] { hls_thread_loop(ch, gen); });
    }
    if (st.trtc_publish_enable) {
        // A thread still in a send of the last run owns the output until it
        // ends; the new one waits for it.
        note_owner(o.trtc_owner, "trtc", ch);
        uint32_t gen = o.trtc_run.start();
        o.trtc_thread = std::make_shared<boost::thread>([this, ch, gen] { trtc_thread_loop(ch, gen); });
    }
    // 20. AliRTC is never available: nothing to start.
    // 21. WHIP.
    if (st.whip_publish_enable) {
        note_owner(o.whip_owner, "whip", ch);
        uint32_t gen = o.whip_run.start();
        o.whip_thread = std::make_shared<boost::thread>([this, ch, gen] { whip_thread_loop(ch, gen); });
    }
    // 22. WebRTC audio parameters.
    webrtc_media_params media = webrtc_media(group, st);
    // 23. Peer-to-peer over HTTP.
    if (st.webrtc_p2p_http_enable) o.p2p_http.open(ch, media, static_cast<int>(st.webrtc_p2p_http_max_clients));
    // 24. Peer-to-peer over websocket.
    if (st.webrtc_p2p_ws_enable) {
        // A nil identifier is replaced once and saved, so the same one is used after a restart.
        // When the generator returns nil as well, nothing is stored and the nil value goes on to
        // the output.
        if (is_nil_uuid(st.webrtc_p2p_ws_uuid.get())) {
            std::string u = get_uuid();
            if (!is_nil_uuid(u)) {
                st.webrtc_p2p_ws_uuid = u;
                save_config();
            }
        }
        p2p_ws_open_args a;
        a.url = st.webrtc_p2p_ws_url.get();
        // An empty URL stays empty, so the output refuses to open.
        if (!a.url.empty() && a.url.compare(0, 5, "ws://") != 0 && a.url.compare(0, 6, "wss://") != 0)
            a.url = "wss://" + a.url;
        a.uuid = st.webrtc_p2p_ws_uuid.get();
        a.token = st.webrtc_p2p_ws_auth_token.get();
        a.media = media;
        a.max_viewers = static_cast<int>(st.webrtc_p2p_ws_max_viewers);
        // Opened by its thread, once the output is its own.
        note_owner(o.p2p_ws_owner, "p2p_ws", ch);
        uint32_t gen = o.p2p_ws_run.start();
        // The arguments are captured by value, since the thread may have to wait for the output
        // long after init has returned.
        o.p2p_ws_thread = std::make_shared<boost::thread>([this, ch, gen, a] { p2p_ws_thread_loop(ch, gen, a); });
    }
    // 25. SHOUTcast.
    if (st.shoutcast_publish_enable) o.shoutcast.open(ch, st.shoutcast_publish_uri.get());
}

void muxer_manager::uninit(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    // stop() has to come first: finish() waits for threads that go on running until their flag is
    // down.
    stop(group, stream);
    finish(group, stream, std::chrono::steady_clock::now());
}

void muxer_manager::stop(int group, int stream) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    channel_outputs& o = channels_[group * 4 + stream];
    // No thread is joined here, so many channels can be stopped in a row and then wind down side
    // by side. What is left in the queues is cleared by finish().
    for (int k = 0; k < 3; ++k) o.rtmp_run[k].stop(&o.rtmp_queue[k]);
    o.srt_run.stop(&o.srt_queue);
    o.hls_run.stop(&o.hls_queue);
    o.hls_publisher.interrupt(); // a request to a silent server ends now
    o.trtc_run.stop(&o.trtc_queue);
    o.icecast_run.stop(&o.icecast_queue);
    o.whip_run.stop(&o.whip_queue);
    o.p2p_ws_run.stop(&o.p2p_ws_queue);
}

void muxer_manager::finish(int group, int stream, std::chrono::steady_clock::time_point stopped) {
    // `stopped` is the time of the stop() call, or of the last one when several channels go down
    // together. The waits run one after another but against that one moment: if the first thread
    // used up 5000 ms, an unfinished second one with the same limit is detached at once.
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    int ch = group * 4 + stream;
    channel_outputs& o = channels_[ch];
    char what[128];
    // 1 - 4. Threads of the publish targets, SRT caller, HLS upload, TRTC,
    // each within its limit counted from the stop. One that does not end
    // in time is detached; the outputs that it may be using inside a call
    // that does not return (HLS upload, TRTC, WHIP, websocket) stay its
    // own until it ends and closes them.
    for (int k = 0; k < 3; ++k) {
        snprintf(what, sizeof(what), "muxer_manager.rtmp_thread.%d.%d is running", ch, k);
        join_or_detach(o.rtmp_thread[k], stopped, 5000, what);
    }
    snprintf(what, sizeof(what), "muxer_manager.srt_thread.%d is running, detaching", ch);
    join_or_detach(o.srt_thread, stopped, 5000, what);
    snprintf(what, sizeof(what), "muxer_manager.hls_thread.%d is running, detaching", ch);
    join_or_detach(o.hls_thread, stopped, 15000, what);
    snprintf(what, sizeof(what), "muxer_manager.trtc_thread.%d is still running after %dms, detaching", ch, 5000);
    join_or_detach(o.trtc_thread, stopped, 5000, what);
    snprintf(what, sizeof(what), "muxer_manager.icecast_thread.%d is running, detaching", ch);
    join_or_detach(o.icecast_thread, stopped, 5000, what);
    // Done after the join, because the thread writes the status and takes from the queue until it
    // ends.
    o.icecast_queue.clear();
    o.icecast_status = -1;
    // 5. AliRTC: no context ever exists.
    { std::lock_guard<std::mutex> g(o.alirtc_mutex); }
    // 6, 7. WHIP, peer-to-peer over websocket.
    snprintf(what, sizeof(what), "muxer_manager.whip_thread.%d is still running after %dms, detaching", ch, 5000);
    join_or_detach(o.whip_thread, stopped, 5000, what);
    snprintf(what, sizeof(what), "muxer_manager.p2p_ws_thread.%d is still running after %dms, detaching", ch, 5000);
    join_or_detach(o.p2p_ws_thread, stopped, 5000, what);
    // 8. Container outputs.
    o.ts.close();
    o.hls.close();
    o.flv.close();
    for (auto& r : o.rtmp) r.close();
    o.rtp_ts.close();
    o.hls_fmp4.close();
    o.fmp4.close();
    o.rtp_video.close();
    o.rtp_audio.close();
    o.icecast.close();
    // 9.
    o.shoutcast.close();
    o.multicast.clear();
    o.unicast.clear();
    o.srt_listener.close();
    o.srt_caller.close();
    // Tests whether a detached thread still holds the output. If so the close is left to that
    // thread, which does it on the way out; closing here would pull the output away in the middle
    // of its call.
    auto close_owned = [ch](std::timed_mutex& owner, const char* name, const std::function<void()>& close) {
        std::unique_lock<std::timed_mutex> own(owner, std::try_to_lock);
        if (own)
            close();
        else
            LOGW("muxer_manager.%s_thread.%d still running after stop request, skip external close", name, ch);
    };
    close_owned(o.hls_owner, "hls", [&o] { o.hls_publisher.close(); });
    // 10. A stopped target is not connected, whatever it last wrote.
    for (int k = 0; k < 3; ++k) {
        o.rtmp_status[k] = -1;
        o.rtmp_queue[k].clear();
        rtmp_cache_on_change(ch, k, 0);
        rtmp_cache_on_drop(ch, k, -1);
    }
    // 11.
    o.srt_queue.clear();
    o.hls_queue.clear();
    o.trtc_queue.clear();
    close_owned(o.trtc_owner, "trtc", [&o] { o.trtc.close(); });
    // 12.
    { std::lock_guard<std::mutex> g(o.alirtc_mutex); }
    // 13.
    o.whip_queue.clear();
    close_owned(o.whip_owner, "whip", [&o] { o.whip.close(); });
    // 14.
    o.p2p_http.close();
    o.p2p_ws_queue.clear();
    close_owned(o.p2p_ws_owner, "p2p_ws", [&o] { o.p2p_ws.close(); });
}

int init_muxer(int group) {
    if (group < 0 || group > 3) return 0;
    muxer_manager& m = muxer_manager::get();
    for (int s = 0; s < 4; ++s) m.init(group, s);
    // GB28181 belongs to the group, not to a stream, so it opens once after the four streams. Its
    // result becomes the function's; with it switched off the result is 0.
    if (g_group[group].gb28181_enable) return m.gb28181(group).open(group);
    return 0;
}

int init_muxer() {
    int r = 0;
    // Each group overwrites r, so the result is that of group 3.
    for (int g = 0; g < 4; ++g) r = init_muxer(g);
    return r;
}

namespace {

// Every output of the groups [first, last] stops first, then each is waited
// for: outputs that do not end in time cost their limit once, not one after
// another.
void uninit_groups(int first, int last) {
    muxer_manager& m = muxer_manager::get();
    for (int g = first; g <= last; ++g)
        for (int s = 0; s < 4; ++s) m.stop(g, s);
    // Taken after the last stop, so each thread has had its signal before its limit starts to run.
    const auto stopped = std::chrono::steady_clock::now();
    for (int g = first; g <= last; ++g) {
        for (int s = 0; s < 4; ++s) m.finish(g, s, stopped);
        gb28181_muxer& gb = m.gb28181(g);
        if (gb.handle != -1) gb.stop();
    }
}

} // namespace

int uninit_muxer(int group) {
    if (group < 0 || group > 3) return -1;
    uninit_groups(group, group);
    return -1;
}

void uninit_muxer() { uninit_groups(0, 3); }

// --- fan-out ---

void muxer_manager::push_h26x_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len,
                                       int frame_type, unsigned long long pts) {
    if (!valid_channel(channel) || data == nullptr) return;
    int group = channel / 4;
    channel_outputs& o = channels_[channel];
    stream_par& st = stream_of(channel);
    output_links& links = output_links_get();

    // 1. Publish targets share one copy.
    bool any_target = st.rtmp_publish_enable[0] || st.rtmp_publish_enable[1] || st.rtmp_publish_enable[2];
    // The copy is made when at least one target is on and is shared by up to three queues. If it
    // cannot be allocated, the targets lose this frame and the outputs below still get it.
    if (any_target || st.rtmp_enable) {
        axis::shared_buffer copy;
        bool have = any_target && make_copy(copy, data, len, channel, 0, frame_type, pts);
        for (int k = 0; k < 3 && have; ++k) {
            if (!st.rtmp_publish_enable[k]) continue;
            // A full queue refuses the frame for this target alone and counts one drop; the other
            // targets are unaffected.
            if (push_limited(o.rtmp_queue[k], copy, frame_queue_limit))
                rtmp_cache_on_change(channel, k, o.rtmp_queue[k].size());
            else
                rtmp_cache_on_drop(channel, k, 1);
        }
    } else if (channel == 0 || channel == 1) {
        links.rtmp_led(channel, false);
    }
    // 2 - 5. Direct container outputs.
    if (ts_output_wanted(st)) o.ts.write_video(data, len, frame_type, pts);
    // These outputs are written on the caller's thread from the borrowed bytes, so no copy is made
    // here, but the time a write takes is added to the caller's.
    if (st.http_hls_enable) o.hls.write_video(data, len, frame_type, pts);
    if (st.http_flv_enable || st.rtmp_enable) {
        if (o.flv.write_video(data, len, frame_type, pts) != 0) flv_splitter_reset_chn(channel);
    }
    if (st.rtsp_enable) {
        o.rtp_video.write_video(data, len, frame_type, pts);
        // The audio packetiser opens at the same parameter sets.
        if (frame_type == 2) o.rtp_audio.write_video(data, len, frame_type, pts);
    }
    // 6. GB28181.
    group_par& gp = g_group[group];
    gb28181_muxer& gb = gb_[group];
    // One stream of the group feeds GB28181, and not before it has started. Parameter sets, frame
    // type 2, are not passed on and do not set the time origin either.
    if (gp.gb28181_enable && static_cast<int>(channel % 4) == gp.gb28181_stream_id && gb.handle != -1 &&
        gb.started && frame_type != 2) {
        if (!gb.has_first_video) {
            gb.has_first_video = true;
            gb.first_video_pts = pts;
        }
        int base = platform_av_time_base();
        // Converts to the 90 kHz RTP clock by way of whole milliseconds: with a base of 1000000,
        // 40000 after the first picture is 40 ms or 3600 ticks, and 33333 is 33 ms or 2970.
        unsigned long long ts = base ? (pts - gb.first_video_pts) * 1000ULL / static_cast<unsigned>(base) * 90 : 0;
        gb.push_video(data, len, ts);
    }
    // 7, 8.
    if (st.http_hls_fmp4_enable) o.hls_fmp4.write_video(data, len, frame_type, pts);
    if (st.http_fmp4_enable) {
        if (o.fmp4.write_video(data, len, frame_type, pts) != 0) fmp4_splitter_reset_chn(channel);
    }
    // 9 - 13. Queued outputs get their own copies.
    if (st.trtc_publish_enable)
        queue_copy(o.trtc_queue, data, len, channel, payload_type, frame_type, pts, frame_queue_limit);
    // 10. AliRTC: no context ever exists, nothing is queued.
    if (st.whip_publish_enable)
        queue_copy(o.whip_queue, data, len, channel, payload_type, frame_type, pts, frame_queue_limit);
    // Sent directly, without a queue; with no client connected the call is left out. The websocket
    // output below has a queue, and its copy is likewise saved while nobody watches.
    if (st.webrtc_p2p_http_enable && o.p2p_http.connected_clients() > 0)
        o.p2p_http.send_video(payload_type, data, len, frame_type, pts);
    if (st.webrtc_p2p_ws_enable && o.p2p_ws.viewer_count() > 0)
        queue_copy(o.p2p_ws_queue, data, len, channel, payload_type, frame_type, pts, frame_queue_limit);
    // 14. Icecast: the parameter sets open it; it carries no pictures.
    if (st.icecast_publish_enable && frame_type == 2)
        queue_copy(o.icecast_queue, data, len, channel, payload_type, frame_type, pts, frame_queue_limit);
}

// Steps 1 to 4 of the encoded-audio fan-out for one stream.
void muxer_manager::write_audio_codec(int group, int stream, int track, unsigned char* data, unsigned long len,
                                      unsigned long long pts, int codec) {
    // Each output gets the frame only if its own configured codec matches. A group may deliver two
    // codecs side by side, such as MP2 and the AAC made for FLV, and this test keeps the second
    // out of the outputs set to the first.
    int channel = group * 4 + stream;
    channel_outputs& o = channels_[channel];
    stream_par& st = g_group[group].stream[stream];
    if (ts_output_wanted(st) && audio_codec_matches(o.ts.get_audio_codec_type(), codec))
        o.ts.write_audio(track, data, len, pts);
    // Further tracks go to MPEG-TS alone; the outputs below carry track 0.
    if (track != 0) return;
    if (st.http_hls_enable && audio_codec_matches(o.hls.get_audio_codec_type(), codec))
        o.hls.write_audio(0, data, len, pts);
    if (st.rtsp_enable && audio_codec_matches(o.rtp_audio.get_audio_codec_type(), codec))
        o.rtp_audio.write_audio(0, data, len, pts);
    if (st.http_hls_fmp4_enable && audio_codec_matches(o.hls_fmp4.get_audio_codec_type(), codec))
        o.hls_fmp4.write_audio(0, data, len, pts);
    if (st.http_fmp4_enable && audio_codec_matches(o.fmp4.get_audio_codec_type(), codec)) {
        if (o.fmp4.write_audio(0, data, len, pts) != 0) fmp4_splitter_reset_chn(channel);
    }
    if (codec == ACODEC_MP3) {
        // Icecast has a queue and a thread, so it gets a marked copy, while SHOUTcast is handed
        // the borrowed bytes at once.
        if (st.icecast_publish_enable && audio_codec_matches(o.icecast.get_audio_codec_type(), codec))
            queue_copy(o.icecast_queue, data, len, channel, codec, icecast_audio, pts, frame_queue_limit);
        if (st.shoutcast_publish_enable) o.shoutcast.write(data, len);
    }
    if (codec == ACODEC_OPUS) {
        // The WebRTC outputs get microseconds, while the frame arrives in the platform's time
        // base. The frame-type slot is 0, as their threads tell audio by the codec in meta[1].
        unsigned long long us = to_us(pts);
        if (st.webrtc_p2p_http_enable && o.p2p_http.connected_clients() > 0) o.p2p_http.send_audio(data, len, us);
        if (st.whip_publish_enable)
            queue_copy(o.whip_queue, data, len, channel, ACODEC_OPUS, 0, us, frame_queue_limit);
        if (st.webrtc_p2p_ws_enable && o.p2p_ws.viewer_count() > 0)
            queue_copy(o.p2p_ws_queue, data, len, channel, ACODEC_OPUS, 0, us, frame_queue_limit);
    }
}

void muxer_manager::push_audio_to_flv_muxer(int group, unsigned char* data, unsigned long len,
                                            unsigned long long pts, int kind, int stream) {
    if (group < 0 || group > 3 || stream > 3) return;
    // A negative stream passes the test above and stands for all four of the group.
    int first = stream < 0 ? 0 : stream;
    int last = stream < 0 ? 3 : stream;
    // Made at the first target that needs it, then shared by the other targets and streams of this
    // call. Its meta[2] of 3 tells rtmp_thread_loop that the entry is audio.
    axis::shared_buffer copy;
    bool have = false;
    for (int s = first; s <= last; ++s) {
        int channel = group * 4 + s;
        channel_outputs& o = channels_[channel];
        stream_par& st = g_group[group].stream[s];
        // The FLV output's codec speaks for the publish targets as well, as init gives both the
        // same. Kind 1 stands for AAC under any of the codes 0 to 2; another kind has to be equal.
        int codec = o.flv.get_audio_codec_type();
        bool match = kind == 1 ? (codec >= 0 && codec <= 2) : codec == kind;
        if (!match) continue;
        if (st.http_flv_enable || st.rtmp_enable) {
            if (o.flv.write_audio(0, data, len, pts) != 0) flv_splitter_reset_chn(channel);
        }
        for (int k = 0; k < 3; ++k) {
            if (!st.rtmp_publish_enable[k]) continue;
            // A copy that cannot be had drops the frame for the targets
            // only; the other streams' FLV outputs still get it.
            if (!have && !(have = make_copy(copy, data, len, group, 0, 3, pts))) break;
            if (push_limited(o.rtmp_queue[k], copy, frame_queue_limit))
                rtmp_cache_on_change(channel, k, o.rtmp_queue[k].size());
            else
                rtmp_cache_on_drop(channel, k, 1);
        }
    }
}

void muxer_manager::push_coded_audio(int group, int stream, int track, unsigned char* data, unsigned long len,
                                     unsigned long long pts, int codec) {
    if (group < 0 || group > 3 || stream > 3 || data == nullptr) return;
    int first = stream < 0 ? 0 : stream;
    int last = stream < 0 ? 3 : stream;
    // The codec-matched outputs come first; the FLV family follows for track 0, in AAC or MP3.
    // MP2, AC-3 and Opus end here, and FLV gets its sound from the AAC that the group makes beside
    // them.
    for (int s = first; s <= last; ++s) write_audio_codec(group, s, track, data, len, pts, codec);
    if (track != 0) return;
    if (codec == ACODEC_AAC_LC) push_audio_to_flv_muxer(group, data, len, pts, 1, stream);
    if (codec == ACODEC_MP3) push_audio_to_flv_muxer(group, data, len, pts, ACODEC_MP3, stream);
}

void muxer_manager::push_opus_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                                       unsigned long long pts) {
    push_coded_audio(group, stream, track, data, len, pts, ACODEC_OPUS);
}

void muxer_manager::push_pcm_48k_to_muxer(int group, unsigned char* data, unsigned long len, unsigned long long pts,
                                          unsigned rate) {
    if (group < 0 || group > 3 || data == nullptr) return;
    for (int s = 0; s < 4; ++s) {
        if (!g_group[group].stream[s].trtc_publish_enable) continue;
        int channel = group * 4 + s;
        // The sample rate travels in the frame-type slot. trtc_thread_loop treats an entry whose
        // kind is none of the three picture types as PCM and reads the rate back from there.
        queue_copy(channels_[channel].trtc_queue, data, len, channel, 50, static_cast<int>(rate), pts,
                   frame_queue_limit);
    }
}


void push_h26x_to_muxer(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                        unsigned long long pts_us) {
    muxer_manager::get().push_h26x_to_muxer(channel, payload_type, data, len, frame_type, pts_us);
}

void push_mjpeg_to_muxer(int channel, int, unsigned char* data, unsigned long len, int frame_type,
                         unsigned long long pts_us) {
    if (!valid_channel(channel) || data == nullptr || !stream_of(channel).rtsp_enable) return;
    channel_outputs& o = muxer_manager::get().outputs(channel);
    o.rtp_video.write_video(data, len, frame_type, pts_us);
    // The audio packetiser opens at frame type 2. Motion JPEG has no parameter sets to trigger
    // that, so each picture is announced to it as that type.
    o.rtp_audio.write_video(data, len, 2, pts_us);
}

void push_aac_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us) {
    muxer_manager::get().push_coded_audio(group, stream, track, data, len, pts_us, ACODEC_AAC_LC);
}

void push_mp3_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us) {
    muxer_manager::get().push_coded_audio(group, stream, track, data, len, pts_us, ACODEC_MP3);
}

void push_mp2_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us) {
    muxer_manager::get().push_coded_audio(group, stream, track, data, len, pts_us, ACODEC_MP2);
}

void push_ac3_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                       unsigned long long pts_us) {
    muxer_manager::get().push_coded_audio(group, stream, track, data, len, pts_us, ACODEC_AC3);
}

void push_opus_to_muxer(int group, int stream, int track, unsigned char* data, unsigned long len,
                        unsigned long long pts_us) {
    muxer_manager::get().push_opus_to_muxer(group, stream, track, data, len, pts_us);
}

void push_g711_to_muxer(int group, unsigned char* data, unsigned long len, unsigned long long pts_us) {
    if (group < 0 || group > 3 || data == nullptr) return;
    muxer_manager& m = muxer_manager::get();
    group_par& gp = g_group[group];
    gb28181_muxer& gb = m.gb28181(group);
    // GB28181 gets G.711 when the group has it at 8 kHz, and nothing in video-only mode. Audio
    // counts from its own first frame, so picture and sound each start at 0.
    if (gp.rtsp_g711_8k && gp.gb28181_enable && !g_sys.video_only && gb.handle != -1 && gb.started) {
        if (!gb.has_first_audio) {
            gb.has_first_audio = true;
            gb.first_audio_pts = pts_us;
        }
        int base = platform_av_time_base();
        // Whole milliseconds times 8 give ticks of an 8 kHz clock: with a base of 1000000, 20000
        // after the first frame is 20 ms or 160.
        unsigned long long ts = base ? (pts_us - gb.first_audio_pts) * 1000ULL / static_cast<unsigned>(base) * 8 : 0;
        gb.push_audio(data, len, ts);
    }
    for (int s = 0; s < 4; ++s) {
        channel_outputs& o = m.outputs(group * 4 + s);
        int codec = o.rtp_audio.get_audio_codec_type();
        if (gp.stream[s].rtsp_enable && (codec == ACODEC_G711A || codec == ACODEC_G711U))
            o.rtp_audio.write_audio(0, data, len, pts_us);
    }
    // Opus carries the WebRTC audio when the group encodes it.
    if (gp.aenc_codec == ACODEC_OPUS) return;
    unsigned long long us = to_us(pts_us);
    // Has to agree with webrtc_media, which picks A-law or mu-law for the session from the same
    // setting.
    int kind = gp.rtsp_g711_mu ? ACODEC_G711U : ACODEC_G711A;
    for (int s = 0; s < 4; ++s) {
        int channel = group * 4 + s;
        channel_outputs& o = m.outputs(channel);
        stream_par& st = gp.stream[s];
        if (st.webrtc_p2p_http_enable && o.p2p_http.connected_clients() > 0) o.p2p_http.send_audio(data, len, us);
        if (st.whip_publish_enable) queue_copy(o.whip_queue, data, len, channel, kind, 0, us, frame_queue_limit);
        if (st.webrtc_p2p_ws_enable && o.p2p_ws.viewer_count() > 0)
            queue_copy(o.p2p_ws_queue, data, len, channel, kind, 0, us, frame_queue_limit);
    }
}

void push_pcm_48k_to_muxer(int group, unsigned char* pcm, unsigned long bytes, unsigned long long timestamp,
                           unsigned int rate) {
    muxer_manager::get().push_pcm_48k_to_muxer(group, pcm, bytes, timestamp, rate);
}

void push_ts_to_muxer(int channel, unsigned char* data, unsigned long len) {
    if (!valid_channel(channel) || data == nullptr) return;
    channel_outputs& o = muxer_manager::get().outputs(channel);
    stream_par& st = stream_of(channel);
    int n = static_cast<int>(len);
    // The mode selects who feeds the UDP senders: raw MPEG-TS from here in mode 0, RTP packets
    // from push_rtp_ts_to_muxer in mode 1, and push_private_to_muxer in mode 3. The tests exclude
    // one another, so a destination does not get the stream twice.
    if (g_sys.rtp_multicast == 0) {
        if (st.multicast_enable) o.multicast.enqueue_send(data, n);
        if (st.unicast_enable) o.unicast.enqueue_send(data, n);
    }
    // The listener fails only as a whole (a bad viewer is dropped alone);
    // reopening it runs on the pump, so at most once a second.
    if (st.srt_enable && o.srt_listener.send(data, n) != 0 && srt_listener_retry_due(channel)) {
        // The data that met the failure is not sent again; the reopened listener starts with the
        // next call.
        o.srt_listener.close();
        o.srt_listener.open(true, channel, st.srt_listener_uri.get().c_str(), static_cast<int>(st.srt_port));
    }
    if (st.srt_publish_enable) queue_copy(o.srt_queue, data, len, channel, 0, 0, 0, srt_queue_limit);
    if ((g_sys.rtp_multicast == 1 && st.multicast_enable) || (g_sys.ts_over_rtsp && st.rtsp_enable))
        o.rtp_ts.write_data(data, len);
}

void push_hls_to_muxer(int channel, axis::shared_buffer& segment) {
    if (!valid_channel(channel) || !stream_of(channel).hls_publish_enable) return;
    // The segment is queued as it is, without make_copy; when the queue is full it is dropped.
    push_limited(muxer_manager::get().outputs(channel).hls_queue, segment, hls_queue_limit);
}

void push_rtp_ts_to_muxer(int channel, unsigned char* data, unsigned long len) {
    if (!valid_channel(channel) || data == nullptr) return;
    channel_outputs& o = muxer_manager::get().outputs(channel);
    stream_par& st = stream_of(channel);
    // RTCP is passed to the RTSP side but kept from the UDP destinations, which get media packets
    // alone.
    bool rtcp = is_rtcp_packet(data, len);
    if (g_sys.rtp_multicast == 1 && !rtcp) {
        if (st.multicast_enable) o.multicast.enqueue_send(data, static_cast<int>(len));
        if (st.unicast_enable) o.unicast.enqueue_send(data, static_cast<int>(len));
    }
    if (g_sys.ts_over_rtsp && st.rtsp_enable) output_links_get().push_rtp_to_rtsp(channel, true, data, len);
}

void push_private_to_muxer(int channel, unsigned char* data, unsigned long len) {
    if (!valid_channel(channel) || data == nullptr || g_sys.rtp_multicast != 3) return;
    channel_outputs& o = muxer_manager::get().outputs(channel);
    stream_par& st = stream_of(channel);
    if (st.multicast_enable) o.multicast.enqueue_send(data, static_cast<int>(len));
    if (st.unicast_enable) o.unicast.enqueue_send(data, static_cast<int>(len));
}

// --- threads of the queued outputs ---

namespace {

// Settings of a publish target as its thread re-reads them.
void reread_target(sync_muxer& m, int channel, int target) {
    stream_par& st = stream_of(channel);
    muxer_par p;
    // Reads the record back first, so that the codec, size and rates set by init are kept. A
    // target switched off meanwhile gets an empty URL, and the type follows the new URL, which may
    // have changed from RTMP to RTSP.
    m.get_config(p);
    p.url = st.rtmp_publish_enable[target] ? st.rtmp_publish_uri[target].get() : std::string();
    p.type = starts_with_rtsp(p.url) ? MUXER_RTSP : MUXER_RTMP;
    p.rtmp_mode = static_cast<int32_t>(st.rtmp_mode);
    m.set_config(p);
}

void update_rtmp_led(channel_outputs& o, int channel) {
    if (channel != 0 && channel != 1) return;
    // One connected target is enough, so a failed one does not put out the light of the others.
    bool on = o.rtmp_status[0] == 0 || o.rtmp_status[1] == 0 || o.rtmp_status[2] == 0;
    output_links_get().rtmp_led(channel, on);
}

} // namespace

void muxer_manager::rtmp_thread_loop(int channel, int target, uint32_t gen) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.rtmp_run[target];
    sync_muxer& m = o.rtmp[target];
    frame_queue& q = o.rtmp_queue[target];
    // Three numbers per channel keep the ids apart: channel 2, target 1 gives 7.
    thread_register_id("rtmp", static_cast<unsigned>(channel * 3 + target), false);
    speed_calc_inc(0, 0, channel, SPEED_RTMP, target, 0);
    // Wait until the server answers: first after 0.8 s, then every 10 s,
    // re-reading the URL after each refusal. Frames queue up meanwhile.
    bool reachable = false;
    // With run.wait() as the condition, a stop ends the loop in the middle of a pause, and the
    // sending loop below is then skipped as well.
    for (int wait_ms = 800; !reachable && run.wait(gen, wait_ms); wait_ms = 10000) {
        output_links_get().rtmp_led(channel, false);
        reachable = output_links_get().is_rmtp_url_ok(m.get_url());
        if (!reachable) reread_target(m, channel, target);
    }
    while (run.running(gen)) {
        axis::shared_buffer e;
        if (!take(q, run, gen, e)) continue;
        rtmp_cache_on_change(channel, target, q.size());
        bool is_audio = e.meta[2] == 3;
        int r = is_audio ? m.write_audio(0, e.data(), e.length(), e.pts)
                         : m.write_video(e.data(), e.length(), e.meta[2], e.pts);
        // A write that outlasted the stop leaves the output to whoever runs it now.
        if (!run.running(gen)) break;
        // After a failed write the backlog is thrown away, so the next attempt starts from current
        // frames.
        if (r != 0) {
            q.clear();
            rtmp_cache_on_change(channel, target, 0);
        } else {
            speed_calc_inc(static_cast<unsigned>(e.length()), static_cast<unsigned long>(e.pts), channel, SPEED_RTMP,
                           target, 0);
        }
        // The status follows the kind that the target depends on: audio writes for an audio-only
        // target, picture writes otherwise. A successful audio write therefore cannot cover up a
        // picture write that failed.
        if (is_audio == (m.get_audio_only() != 0)) o.rtmp_status[target] = r;
        update_rtmp_led(o, channel);
        // Tested once per entry taken, so a request waits for the next frame. Closing on the
        // thread that writes means that none of its own writes is under way; the settings are read
        // again, so a changed URL takes effect.
        if (clear_rtmp_restart(channel, target)) {
            m.close();
            o.rtmp_status[target] = -1;
            reread_target(m, channel, target);
            LOGI("restart_muxer: id:%d, rtmp_index:%d", channel, target);
        }
    }
    speed_calc_inc(0, 0, channel, SPEED_RTMP, target, 0);
    thread_unregister(false);
}

void muxer_manager::srt_thread_loop(int channel, uint32_t gen) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.srt_run;
    thread_register_id("srt", static_cast<unsigned>(channel), false);
    speed_calc_inc(0, 0, channel, SPEED_SRT, 0, 0);
    while (run.running(gen)) {
        axis::shared_buffer e;
        if (!take(o.srt_queue, run, gen, e)) continue;
        // init does not open the caller, so the first connection also comes about through a send
        // that fails. The piece in hand is lost; the wait before opening keeps an unreachable
        // server from being tried without pause.
        if (o.srt_caller.send(e.data(), static_cast<int>(e.length())) != 0) {
            o.srt_caller.close();
            // At most one reconnection a second.
            if (run.wait(gen, 1000))
                o.srt_caller.open(false, channel, stream_of(channel).srt_publish_uri.get().c_str(), 0);
        } else {
            speed_calc_inc(static_cast<unsigned>(e.length()), static_cast<unsigned long>(e.pts), channel, SPEED_SRT,
                           0, 0);
        }
    }
    speed_calc_inc(0, 0, channel, SPEED_SRT, 0, 0);
    thread_unregister(false);
}

void muxer_manager::hls_thread_loop(int channel, uint32_t gen) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.hls_run;
    thread_register_id("hls.publish", static_cast<unsigned>(channel), false);
    // Declared outside the loop so that it outlives the final close; the next run's thread gets
    // the output when this function returns.
    std::unique_lock<std::timed_mutex> own;
    // The stop of the last run holds for its thread until that one ends.
    if (own_output(o.hls_owner, own, run, gen)) o.hls_publisher.resume();
    speed_calc_inc(0, 0, channel, SPEED_HLS, 0, 0);
    while (own && run.running(gen)) {
        axis::shared_buffer e;
        if (!take(o.hls_queue, run, gen, e)) continue;
        // Opened at the first segment, not at the start. If opening fails, the send is skipped and
        // both count as one failure: the publisher is closed, the waiting segments are dropped and
        // the next try comes after 2 s or later.
        bool failed = (!o.hls_publisher.is_opened() &&
                       o.hls_publisher.open(channel, stream_of(channel).hls_publish_uri.get().c_str()) < 0) ||
                      o.hls_publisher.send_hls_segment(e) < 0;
        if (failed) {
            o.hls_publisher.close();
            o.hls_queue.clear();
            run.wait(gen, 2000);
        } else {
            speed_calc_inc(static_cast<unsigned>(e.length()), static_cast<unsigned long>(e.pts), channel, SPEED_HLS,
                           0, 0);
        }
    }
    speed_calc_inc(0, 0, channel, SPEED_HLS, 0, 0);
    // A stop that gave up waiting left the publisher to this thread.
    if (own) o.hls_publisher.close();
    thread_unregister(false);
}

void muxer_manager::icecast_thread_loop(int channel, uint32_t gen) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.icecast_run;
    thread_register_id("icecast", static_cast<unsigned>(channel), false);
    while (run.running(gen)) {
        axis::shared_buffer e;
        if (!take(o.icecast_queue, run, gen, e)) continue;
        int r = e.meta[2] == icecast_audio ? o.icecast.write_audio(0, e.data(), e.length(), e.pts)
                                           : o.icecast.write_video(e.data(), e.length(), e.meta[2], e.pts);
        // A write that outlasted the stop leaves the status to whoever runs it now.
        if (!run.running(gen)) break;
        // Audio written while the output is closed is dropped with result 0:
        // that is no connection.
        o.icecast_status = r != 0 ? r : (o.icecast.is_open() ? 0 : -1);
    }
    thread_unregister(false);
}

void muxer_manager::trtc_thread_loop(int channel, uint32_t gen) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.trtc_run;
    thread_register_id("trtc", static_cast<unsigned>(channel), false);
    std::unique_lock<std::timed_mutex> own;
    // A stop during the wait leaves without touching the output, which still belongs to the
    // earlier thread.
    if (!own_output(o.trtc_owner, own, run, gen)) {
        thread_unregister(false);
        return;
    }
    while (run.running(gen)) {
        axis::shared_buffer e;
        if (!take(o.trtc_queue, run, gen, e)) continue;
        stream_par& st = stream_of(channel);
        // Opening is tried with each entry while the output is closed, using the settings as they
        // are then, so a corrected room or user is picked up. The result is not tested here: the
        // entry goes on to the send either way.
        if (!o.trtc.is_open()) {
            trtc_settings t;
            t.app_id = st.trtc_publish_app_id;
            t.room_id = st.trtc_publish_room_id.get();
            t.room_id_type = st.trtc_publish_room_id_type;
            t.room_password = st.trtc_publish_room_password.get();
            t.user_id = st.trtc_publish_user_id.get();
            t.user_sig = st.trtc_publish_user_sig.get();
            t.audio_sample_rate = g_group[channel / 4].aenc_samplerate;
            o.trtc.open(channel, t);
        }
        if (st.trtc_publish_enable) {
            int kind = e.meta[1];
            if (kind == PT_H264 || kind == PT_H265 || kind == PT_MJPEG)
                o.trtc.send_h26x_video(kind, e.data(), e.length(), e.meta[2], e.pts);
            else
                o.trtc.send_pcm_audio(e.data(), e.length(), e.pts, static_cast<unsigned>(e.meta[2]));
        }
        if (clear_trtc_restart(channel)) {
            o.trtc.close();
            o.trtc.open();
            LOGI("restart_muxer: id:%d, trtc", channel);
        }
    }
    // A stop that gave up waiting left the output to this thread.
    o.trtc.close();
    thread_unregister(false);
}

bool muxer_manager::whip_close_and_reopen(int channel, uint32_t gen, const char* reason, int wait_ms) {
    channel_outputs& o = channels_[channel];
    o.whip.close();
    // The pause lets a stop through before a new connection is made. A failed reopen is logged and
    // still returns true: the thread goes on, and its count of rounds without a connection brings
    // the next try.
    if (!o.whip_run.wait(gen, wait_ms)) return false;
    int r = o.whip.reopen();
    if (r != 0) LOGW("whip_thread_loop: id:%d, %s, reopen failed: %d", channel, reason, r);
    return o.whip_run.running(gen);
}

void muxer_manager::whip_thread_loop(int channel, uint32_t gen) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.whip_run;
    thread_register_id("whip", static_cast<unsigned>(channel), false);
    std::unique_lock<std::timed_mutex> own;
    if (!own_output(o.whip_owner, own, run, gen)) {
        thread_unregister(false);
        return;
    }
    stream_par& st = stream_of(channel);
    // Worked out once for the whole run; a change of codec or size reaches the output with the
    // next init.
    webrtc_media_params media = webrtc_media(channel / 4, st);
    // Server and token are read again on each round, so a correction takes effect at the next try,
    // about 3 s later.
    while (run.running(gen) && !o.whip.is_opened()) {
        std::string server = st.whip_publish_server.get();
        if (o.whip.open(channel, server, st.whip_publish_token.get(), media) == 0) break;
        LOGE("whip_thread_loop: open failed, id:%d, url:%s", channel, redact_url(server).c_str());
        run.wait(gen, 3000);
    }
    int d = 0;  // rounds of 100 ms without a connection
    while (run.running(gen)) {
        if (o.whip.is_connected()) {
            d = 0;
            axis::shared_buffer e;
            // The short limit brings the loop back to the connection test every 100 ms when no
            // frames come.
            if (!take(o.whip_queue, run, gen, e, 100)) continue;
            if (st.whip_publish_enable) {
                int kind = e.meta[1];
                if (kind == PT_H264 || kind == PT_H265)
                    o.whip.send_video(kind, e.data(), e.length(), e.meta[2], e.pts);
                else if (kind == ACODEC_G711A || kind == ACODEC_G711U || kind == ACODEC_OPUS)
                    o.whip.send_audio(e.data(), e.length(), e.pts);
            }
            if (clear_whip_restart(channel)) {
                LOGI("restart_muxer: id:%d, whip", channel);
                whip_close_and_reopen(channel, gen, "restart request", 3000);
            } else if (o.whip.error_count() > 50) {
                // The 51st error leads here. The results of both reopen calls can be ignored, as
                // the loop tests the generation next.
                LOGI("whip_muxer reopen due to errors: %d", o.whip.error_count());
                whip_close_and_reopen(channel, gen, "error threshold", 3000);
            }
        } else {
            // Frames from a time without a connection are thrown away, so sending resumes with
            // current ones.
            o.whip_queue.clear();
            // The 100th round of 100 ms makes 10 s; then comes the pause of 3 s in the reopen, and
            // counting starts over, so a dead server is tried about every 13 s.
            if (++d > 99) {
                LOGI("whip_thread_loop: id:%d, disconnected for %d seconds, reconnecting...", channel, 10);
                if (!whip_close_and_reopen(channel, gen, "disconnect timeout", 3000)) break;
                d = 0;
            }
            if (!run.wait(gen, 100)) break;
        }
    }
    o.whip_queue.clear();
    o.whip.close();
    thread_unregister(false);
}

void muxer_manager::p2p_ws_thread_loop(int channel, uint32_t gen, const p2p_ws_open_args& a) {
    channel_outputs& o = channels_[channel];
    output_run& run = o.p2p_ws_run;
    thread_register_id("p2p_ws", static_cast<unsigned>(channel), false);
    std::unique_lock<std::timed_mutex> own;
    if (!own_output(o.p2p_ws_owner, own, run, gen)) {
        thread_unregister(false);
        return;
    }
    // `a` refers to the copy inside the thread's own function object and lives as long as this
    // call.
    o.p2p_ws.open(channel, a.url, a.uuid, a.token, a.media, a.max_viewers);
    while (run.running(gen)) {
        // Without viewers the queue is emptied, so a returning viewer starts
        // with current frames; the fan-out queues only while there are viewers.
        if (o.p2p_ws.viewer_count() <= 0) o.p2p_ws_queue.clear();
        axis::shared_buffer e;
        if (!take(o.p2p_ws_queue, run, gen, e)) continue;
        // The last viewer may have left, or the output been switched off, while take() was
        // waiting, so both are tested again before a send.
        if (o.p2p_ws.viewer_count() <= 0 || !stream_of(channel).webrtc_p2p_ws_enable) continue;
        int kind = e.meta[1];
        if (kind == PT_H264 || kind == PT_H265)
            o.p2p_ws.send_video(kind, e.data(), e.length(), e.meta[2], e.pts);
        else if (kind == ACODEC_G711A || kind == ACODEC_G711U || kind == ACODEC_OPUS)
            o.p2p_ws.send_audio(e.data(), e.length(), e.pts);
    }
    // A stop that gave up waiting left the output to this thread.
    o.p2p_ws.close();
    thread_unregister(false);
}

// --- restart requests ---

void request_restart_muxer(int group, int stream, const std::string& kind) {
    if (group < 0 || group > 3 || stream < 0 || stream > 3) return;
    int ch = group * 4 + stream;
    // Raises a flag and returns; closing and reopening are left to the output's thread. The RTMP
    // names run from rtmp_0 to rtmp_2, and a kind that matches nothing is ignored without a
    // message.
    for (int k = 0; k < 3; ++k) {
        if (kind == "rtmp_" + std::to_string(k)) {
            g_rtmp_restart[ch][k] = 1;
            LOGI("request_restart_muxer: group:%d, stream:%d, rtmp_index:%d", group, stream, k);
            return;
        }
    }
    if (kind == "trtc") {
        g_trtc_restart[ch] = 1;
        LOGI("request_restart_muxer: group:%d, stream:%d, trtc", group, stream);
    } else if (kind == "alirtc") {
        g_alirtc_restart[ch] = 1;
        LOGI("request_restart_muxer: group:%d, stream:%d, alirtc", group, stream);
    } else if (kind == "whip") {
        g_whip_restart[ch] = 1;
        LOGI("request_restart_muxer: group:%d, stream:%d, whip", group, stream);
    }
}

uint64_t clear_rtmp_restart(int channel, int target) {
    if (!valid_channel(channel) || target < 0 || target > 2) return 0;
    // Reading and clearing in one step means that a request arriving at the same moment is either
    // returned now or kept for the next call.
    return g_rtmp_restart[channel][target].exchange(0);
}
uint64_t clear_trtc_restart(int channel) { return valid_channel(channel) ? g_trtc_restart[channel].exchange(0) : 0; }
uint64_t clear_whip_restart(int channel) { return valid_channel(channel) ? g_whip_restart[channel].exchange(0) : 0; }
uint64_t clear_alirtc_restart(int channel) {
    return valid_channel(channel) ? g_alirtc_restart[channel].exchange(0) : 0;
}

// --- AliRTC ---

bool alirtc_available() { return false; }
void alirtc_init_feature() {}
int alirtc_generate_token(int, const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, std::string&) {
    return -1;
}

// --- statuses ---

int get_rtmp_status(int channel, int target) {
    if (!valid_channel(channel)) return -1;
    // A target outside 0 to 2, such as -1, asks for the channel as a whole.
    if (target >= 0 && target <= 2) return muxer_manager::get().outputs(channel).rtmp_status[target];
    return get_rtmp_status(channel);
}

int get_rtmp_status(int channel) {
    if (!valid_channel(channel)) return -1;
    const channel_outputs& o = muxer_manager::get().outputs(channel);
    return (o.rtmp_status[0] == 0 || o.rtmp_status[1] == 0 || o.rtmp_status[2] == 0) ? 0 : -1;
}

int get_srt_status(int channel) {
    return valid_channel(channel) ? muxer_manager::get().outputs(channel).srt_caller.get_client_status() : -1;
}

std::string get_hls_publish_status(int channel) {
    return valid_channel(channel) ? muxer_manager::get().outputs(channel).hls_publisher.get_status() : std::string();
}

int get_gb_status(int group, std::string& version) {
    if (group < 0 || group > 3) return -1;
    // Cut to 255 characters. For a bad group the function has returned by now and version keeps
    // what the caller put in.
    version = gb28181_muxer::version().substr(0, 255);
    return muxer_manager::get().gb28181(group).get_state();
}

int get_icecast_status(int channel) {
    return valid_channel(channel) ? muxer_manager::get().outputs(channel).icecast_status.load() : -1;
}

int get_shoutcast_status(int channel) {
    return valid_channel(channel) ? muxer_manager::get().outputs(channel).shoutcast.get_status() : -1;
}

void get_alirtc_status(int channel, int& status, unsigned long long& duration, int& last_error, unsigned& a,
                       unsigned& b, unsigned& c, unsigned& d) {
    if (valid_channel(channel)) std::lock_guard<std::mutex> g(muxer_manager::get().outputs(channel).alirtc_mutex);
    // Fixed values, written for a bad channel too, so the caller's variables are set in either
    // case.
    status = -1;
    duration = 0;
    last_error = 0;
    a = b = c = d = 0;
}
