/*
 * Routes video frames, captured sound and finished container units to their receivers by direct
 * calls through one function table, g_receivers. Video is counted first, may pass through the
 * delay cache, and then goes to the MJPEG receivers or through the overlay step to the H.264/H.265
 * ones. Captured sound is filtered by source, processed in place and paired into left and right
 * before the sync and resampler receivers get it. Video channel numbers are group * 4 + stream,
 * those of captured sound group * 2 + side.
 */
#include "frame_junction.h"

#include <atomic>
#include <cstring>

#include "audio_denoise.h"
#include "config.h"
#include "current_dir.h"
#include "disk_writer.h"
#include "front_panel.h"
#include "muxer_manager.h"
#include "osd_map.h"
#include "pcm_48k_8k_resampler.h"
#include "private_muxer.h"
#include "push_speeds.h"
#include "rtmp_manager.h"
#include "video_cache.h"
#include "web_manager.h"

namespace {

constexpr int payload_mjpeg = 1002;
constexpr int frame_parameter_sets = 2;

// The entry points read this table on each call, so a swapped entry takes effect with the next
// frame.
junction_receivers g_receivers = junction_default_receivers();

// Payload type of each channel's last routed frame, 0 before the first.
std::atomic<int> g_running_codec[16];

// The board's kind is fixed for the life of the process: looked at once, not
// for every audio frame.
bool board_is_fpga() {
    static const bool fpga = is_fpga();
    return fpga;
}

// The frame after the delay cache: to the MJPEG receivers, or overlays first
// and then the H.264/H.265 fan-out.
void route_video(const junction_receivers& r, int channel, int payload_type, unsigned char* data,
                 unsigned long len, int frame_type, unsigned long long pts_us) {
    // Loading first avoids a write for each frame. Relaxed order is enough because the readers
    // here use the codec value alone.
    if (channel >= 0 && channel < 16 && g_running_codec[channel].load(std::memory_order_relaxed) != payload_type)
        g_running_codec[channel].store(payload_type, std::memory_order_relaxed);
    if (payload_type == payload_mjpeg) {
        r.push_mjpeg_to_muxer(channel, payload_type, data, len, frame_type, pts_us);
        r.http_jpg_send(channel, data, len);
        return;
    }
    // Static overlays are mapped only when parameter sets come, dynamic ones for each H.264/H.265
    // frame. Channel 13 is group 3, stream 1.
    if (frame_type == frame_parameter_sets) r.map_static_osd();
    r.map_dynamic_osd(channel / 4, channel % 4);
    r.push_h26x_to_muxer(channel, payload_type, data, len, frame_type, pts_us);
    r.push_h26x_to_private_muxer(channel, payload_type, data, len, frame_type, pts_us);
}

// Both sides of the group's pair from one captured side: two shared copies
// (no sample copy) with channel ids `left` and left + 1.
void push_both_sides(const junction_receivers& r, axis::shared_buffer& frame, int group, int left) {
    // Each copy has its own meta, so setting a channel id changes neither the caller's frame nor
    // the other copy.
    axis::shared_buffer first = frame;
    first.meta[0] = left;
    axis::shared_buffer second = frame;
    second.meta[0] = left + 1;
    r.push_audio_to_sync(first);
    r.push_audio_to_sync(second);
    r.push_audio_to_pcm_48k_resampler(group, frame.data(), frame.length(), frame.pts);
}

} // namespace

junction_receivers junction_default_receivers() {
    junction_receivers r;
    r.get_cached_video = get_cached_video;
    r.map_static_osd = map_static_osd;
    r.map_dynamic_osd = map_dynamic_osd;
    r.push_h26x_to_muxer = push_h26x_to_muxer;
    r.push_h26x_to_private_muxer = push_h26x_to_private_muxer;
    r.push_mjpeg_to_muxer = push_mjpeg_to_muxer;
    r.http_jpg_send = http_jpg_send;
    r.PushAudio = PushAudio;
    // The cached wrapper goes in here, not is_fpga itself, because push_audio_x4 asks for each
    // captured frame.
    r.is_fpga = board_is_fpga;
    r.is_video_led_on = is_video_led_on;
    r.audio_preprocess_check = audio_preprocess_check;
    r.audio_preprocess = audio_preprocess;
    r.adjust_vol = adjust_vol;
    r.push_audio_to_sync = push_audio_to_sync;
    r.push_audio_to_pcm_48k_resampler = push_audio_to_pcm_48k_resampler;
    r.push_aac_to_muxer = push_aac_to_muxer;
    r.push_mp3_to_muxer = push_mp3_to_muxer;
    r.push_mp2_to_muxer = push_mp2_to_muxer;
    r.push_ac3_to_muxer = push_ac3_to_muxer;
    r.push_opus_to_muxer = push_opus_to_muxer;
    r.push_g711_to_muxer = push_g711_to_muxer;
    r.push_audio_to_private_muxer = push_audio_to_private_muxer;
    r.http_ts_send = http_ts_send;
    r.http_ts_flush = http_ts_flush;
    r.push_ts_to_muxer = push_ts_to_muxer;
    r.push_ts_to_file = push_ts_to_file;
    r.push_ts_end_to_file = push_ts_end_to_file;
    r.http_fmp4_send = http_fmp4_send;
    r.push_fmp4_to_file = push_fmp4_to_file;
    r.push_rtp_ts_to_muxer = push_rtp_ts_to_muxer;
    r.http_flv_send = http_flv_send;
    r.rtmp_flv_send = rtmp_flv_send;
    r.http_hls_send = http_hls_send;
    r.push_hls_to_muxer = push_hls_to_muxer;
    r.push_private_to_muxer = push_private_to_muxer;
    return r;
}

junction_receivers& junction_receivers_get() { return g_receivers; }

int running_video_codec(int channel) {
    if (channel < 0 || channel >= 16) return 0;
    int codec = g_running_codec[channel].load(std::memory_order_relaxed);
    // Zero means that nothing has been routed yet, so the saved encoder setting answers; channel 6
    // reads group 1, stream 2.
    return codec != 0 ? codec : static_cast<int>(g_group[channel / 4].stream[channel % 4].venc_codec.load());
}

void push_video(int channel, int payload_type, unsigned char* data, unsigned long len, int frame_type,
                unsigned long long pts_us) {
    if (g_sys.debug_off_stream != 0) return;
    // Statistics and the stream clock see the frame as it arrived, also when
    // the delay cache holds it back.
    speed_calc_inc(static_cast<unsigned int>(len), static_cast<unsigned long>(pts_us), channel, SPEED_VIDEO, -1,
                   frame_type);
    set_video_ts_now(channel, pts_us);

    const junction_receivers& r = g_receivers;
    if (g_sys.audio_cache < 0) {
        axis::shared_buffer out;
        // False means that the cache releases nothing this time. Otherwise the payload type
        // (meta[1]), frame type (meta[2]) and time must come from the released frame, because the
        // arguments describe the one that just arrived.
        if (!r.get_cached_video(channel, payload_type, data, len, frame_type, pts_us, out)) return;
        route_video(r, channel, out.meta[1], out.data(), static_cast<unsigned long>(out.length()), out.meta[2],
                    out.pts);
        return;
    }
    // Frames held back under an earlier negative setting must never come out
    // after the delay is switched off and on again.
    if (video_cache_size(channel) != 0) video_cache_clear(channel);
    route_video(r, channel, payload_type, data, len, frame_type, pts_us);
}

int push_audio(axis::shared_buffer& frame) {
    if (g_sys.debug_off_stream != 0 || g_sys.video_only != 0) return 0;
    set_audio_ts_now(frame.meta[0], frame.pts);
    return g_receivers.PushAudio(frame);
}

int push_audio_x4(axis::shared_buffer& frame) {
    const junction_receivers& r = g_receivers;
    int c = frame.meta[0];
    // The unsigned cast also turns away negative ids: -1 becomes a huge number.
    if (static_cast<unsigned>(c) > 15) return 0;  // not a captured channel id
    // Ids come in left/right pairs, eight ids per source. Id 13 gives pair 6, so group 2 on the
    // second source; further down it becomes channel 5, the right side of group 2.
    int k = c / 2;
    int g = k % 4;
    group_par& grp = g_group[g];
    uint32_t aenc_input = grp.aenc_input;

    // Source selection: inputs 1 and 3 take the second source (ids 8 to 15).
    bool second_source = aenc_input == 1 || aenc_input == 3;
    if (second_source != (k >= 4)) return 0;
    c %= 8;
    // The caller's frame keeps this reduced id; passed in again, it would count as coming from the
    // first source.
    frame.meta[0] = c;

    // On the FPGA board, with input 0 and no_sig_type 0, sound is dropped while the group's video
    // LED state is off, so sound depends on that state being kept up to date.
    if (r.is_fpga() && g_sys.no_sig_type == 0 && aenc_input == 0 && !r.is_video_led_on(g)) return 0;

    unsigned char* data = frame.data();
    unsigned long bytes = static_cast<unsigned long>(frame.length());
    uint32_t rate = grp.ai_samplerate.load();
    if ((grp.denoise_enable != 0 || grp.agc_enable != 0) && rate >= 8000) {
        // Samples are 16-bit, so 2048 bytes count as 1024. Length, rate and settings go in through
        // this call first, because the processing call takes only the channel and the samples.
        r.audio_preprocess_check(c, static_cast<int>(bytes / 2), static_cast<int>(rate), grp.denoise_enable,
                                 grp.denoise_db, grp.agc_enable, grp.agc_dbfs, 0);
        r.audio_preprocess(c, reinterpret_cast<short*>(data));
    }
    r.adjust_vol(data, bytes, grp.digital_vol_db);

    // Done after denoise and gain, so neither can alter the muted samples; the frames still flow
    // on with their times.
    if (aenc_input == 3 && data != nullptr) memset(data, 0xFF, bytes);  // mute: every sample -1

    switch (grp.audio_left_right) {
    case 1:  // left channel on both sides
        // Only the left frame of a pair goes on and fills both sides; letting the right one
        // through would send both ids twice.
        if (c % 2 != 0) return 0;
        push_both_sides(r, frame, g, c);
        break;
    case 2:  // right channel on both sides
        // Left frames are dropped here. Right channel 5 goes out as 4 and 5, hence c - 1.
        if (c % 2 == 0) return 0;
        push_both_sides(r, frame, g, c - 1);
        break;
    default:
        r.push_audio_to_sync(frame);
        // The right channel completes the pair: one resampler feed per pair.
        if (c % 2 != 0) r.push_audio_to_pcm_48k_resampler(g, data, bytes, frame.pts);
        break;
    }
    return 0;
}

// The private muxer gets the main track only, and 0 as the sample rate; push_audio_g711 passes the
// real one.
#define BOX_ENCODED_AUDIO(name, receiver, kind)                                                               \
    void name(int group, int stream, int track, unsigned char* data, unsigned long len,                    \
              unsigned long long pts_us) {                                                                 \
        const junction_receivers& r = g_receivers;                                                          \
        r.receiver(group, stream, track, data, len, pts_us);                                                \
        if (track == 0) r.push_audio_to_private_muxer(group, stream, data, len, pts_us, kind, 0);          \
    }
BOX_ENCODED_AUDIO(push_audio_aac, push_aac_to_muxer, PRIVATE_AAC)
BOX_ENCODED_AUDIO(push_audio_mp3, push_mp3_to_muxer, PRIVATE_MP3)
BOX_ENCODED_AUDIO(push_audio_mp2, push_mp2_to_muxer, PRIVATE_MP2)
BOX_ENCODED_AUDIO(push_audio_ac3, push_ac3_to_muxer, PRIVATE_AC3)
BOX_ENCODED_AUDIO(push_audio_opus, push_opus_to_muxer, PRIVATE_OPUS)
#undef BOX_ENCODED_AUDIO

void push_audio_g711(int group, unsigned char* data, unsigned long len, unsigned long long pts_us,
                     unsigned int sample_rate_hz) {
    const junction_receivers& r = g_receivers;
    r.push_g711_to_muxer(group, data, len, pts_us);
    // Stream -1 addresses all four streams of the group, since this callback carries no stream
    // number.
    r.push_audio_to_private_muxer(group, -1, data, len, pts_us, PRIVATE_G711, sample_rate_hz);
}

void push_ts_stream(int channel, unsigned char* data, int len) {
    const junction_receivers& r = g_receivers;
    if (data != nullptr) {
        r.http_ts_send(channel, data, static_cast<unsigned long>(len));
        r.push_ts_to_muxer(channel, data, static_cast<unsigned long>(len));
    }
    // A null unit still reaches the recorder: it marks a stream break there.
    if (g_sys.file_record_type == 0) r.push_ts_to_file(channel, data, len);
}

void push_ts_stream_end(int channel) {
    const junction_receivers& r = g_receivers;
    // These two hooks may be empty in a swapped table, so they are tested; the other entries are
    // called unchecked and must be set.
    if (r.http_ts_flush) r.http_ts_flush(channel);
    if (g_sys.file_record_type == 0 && r.push_ts_end_to_file) r.push_ts_end_to_file(channel);
}

void push_fmp4_stream(int channel, unsigned char* data, int len, int kind) {
    const junction_receivers& r = g_receivers;
    if (data != nullptr) r.http_fmp4_send(channel, data, static_cast<unsigned long>(len), kind);
    // Type 9 records fMP4 and type 0 records TS, so one setting never feeds both recorders. Null
    // data goes to the file side only.
    if (g_sys.file_record_type == 9) r.push_fmp4_to_file(channel, data, len, kind);
}

void push_rtp_ts_stream(int channel, unsigned char* data, int len) {
    g_receivers.push_rtp_ts_to_muxer(channel, data, static_cast<unsigned long>(len));
}

void push_flv_stream(int channel, unsigned char* data, int len, int kind) {
    const junction_receivers& r = g_receivers;
    r.http_flv_send(channel, data, static_cast<unsigned long>(len), kind);
    r.rtmp_flv_send(channel, data, len, kind);
}

void push_hls_stream(int channel, axis::shared_buffer& segment) {
    const junction_receivers& r = g_receivers;
    r.http_hls_send(channel, segment);
    r.push_hls_to_muxer(channel, segment);
}

void push_private_stream(int channel, unsigned char* data, unsigned long len) {
    g_receivers.push_private_to_muxer(channel, data, len);
}
