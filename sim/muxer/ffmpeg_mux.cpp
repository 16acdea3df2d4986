// The container muxer library over libavformat: MPEG-TS, HLS (TS segments
// and fMP4 files), fragmented MP4, RTP and RTP carrying MPEG-TS, plus our own
// FLV writer. Bytes go back through the program's exported callbacks, except
// for the push outputs, which the library sends itself: RTMP (our FLV bytes
// through libavformat's RTMP protocols), RTSP (its "rtsp" muxer over TCP) and
// Icecast (its "mp3" muxer, without ID3 or Xing headers, over its icecast
// protocol).
#include "ffmpeg_mux.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <sys/stat.h>

#include <cerrno>

#include "config.h"
#include "current_dir.h"
#include "flv_writer.h"
#include "log.h"
#include "mux_bitstream.h"
#include "tls_wrapper.h"

namespace {

const AVRational us_tb{1, 1000000};
constexpr int rtp_packet_size = 1400;
constexpr int64_t jump_limit_us = 500000;  // a step back larger than this re-bases the clock
constexpr int64_t start_headroom_us = 1000000;
// Network calls of the push outputs give up after this long, so a stalled
// server fails the write and never holds the sending thread past its stop
// limit (5 s); closing says goodbye within a shorter time.
constexpr int64_t push_call_limit_us = 3000000;
constexpr int64_t push_close_limit_us = 1000000;

using write_cb = int (*)(void*, unsigned char*, int);

struct track_clock {
    int64_t last_us = INT64_MIN;  // last input time after re-basing
    int64_t last_ts = INT64_MIN;  // last decode time handed to the muxer (stream time base)
    int64_t last_duration = 0;    // the duration that packet was given (stream time base)
};

struct muxer {
    muxer_par par;
    write_cb sink = nullptr;
    AVFormatContext* fc = nullptr;
    AVIOContext* pb = nullptr;
    AVStream* video = nullptr;
    std::vector<AVStream*> audio;
    std::vector<track_clock> clocks;  // per AVStream index
    std::vector<uint8_t> pending;     // fixed-size chunks or the collected init segment
    size_t chunk = 0;                 // MPEG-TS write size, 0 hands bytes on as they come
    bool collect = false;             // keep bytes in `pending` (fMP4 init segment)
    bool closing = false;             // no callback after close
    int64_t base_us = INT64_MIN;      // first input time
    int64_t offset_us = 0;            // added on clock jumps
    int64_t data_start_us = 0;        // RTP-TS: monotonic time of open
    std::unique_ptr<flv_writer> flv;
    int64_t video_frame_us = 0;
    int64_t first_video_us = INT64_MIN; // input time of the first picture written
    bool header_written = false;
    bool rtp = false;  // timestamps start at 0: the sender reports count from the first packet
    AVIOContext* push_io = nullptr;     // RTMP push: the protocol's connection
    std::atomic<int64_t> deadline_us{0};  // push outputs: the current network call ends by then
};

bool is_push(int type) { return type == MUXER_RTMP || type == MUXER_RTSP || type == MUXER_ICECAST; }

// Interrupt callback of the push outputs' network calls.
int past_deadline(void* opaque) { return av_gettime_relative() > static_cast<muxer*>(opaque)->deadline_us.load(); }

void arm(muxer* m, int64_t limit_us) { m->deadline_us = av_gettime_relative() + limit_us; }

// The URL as libavformat takes it: a lower-case scheme ("RTSP://" is refused).
std::string lower_scheme(const std::string& url) {
    std::string u = url;
    size_t end = u.find("://");
    for (size_t i = 0; end != std::string::npos && i < end; ++i) u[i] = static_cast<char>(tolower(u[i]));
    return u;
}

// TLS of rtmps verifies the server's chain against the program's trust store
// and its host name (libavformat checks nothing unless asked).
void tls_options(AVDictionary** opts) {
    av_dict_set(opts, "tls_verify", "1", 0);
    av_dict_set(opts, "ca_file", tls_trust_store().c_str(), 0);
}

void emit(muxer* m, uint8_t* data, int len) {
    if (m->closing || len <= 0) return;
    m->sink(reinterpret_cast<void*>(static_cast<intptr_t>(m->par.channel)), data, len);
}

int io_write(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<muxer*>(opaque);
    if (m->collect) {
        m->pending.insert(m->pending.end(), buf, buf + size);
        return size;
    }
    if (m->chunk == 0) {
        emit(m, buf, size);
        return size;
    }
    m->pending.insert(m->pending.end(), buf, buf + size);
    size_t off = 0;
    while (m->pending.size() - off >= m->chunk) {
        emit(m, m->pending.data() + off, static_cast<int>(m->chunk));
        off += m->chunk;
    }
    if (off) m->pending.erase(m->pending.begin(), m->pending.begin() + off);
    return size;
}

// Pads the partial MPEG-TS chunk with null packets so every callback keeps
// the configured size, and hands it out.
void flush_ts_chunk(muxer* m) {
    if (m->chunk == 0 || m->pending.empty()) return;
    static const uint8_t null_head[4] = {0x47, 0x1f, 0xff, 0x10};
    while (m->pending.size() < m->chunk) {
        size_t at = m->pending.size();
        m->pending.resize(at + 188, 0xff);
        memcpy(m->pending.data() + at, null_head, 4);
    }
    emit(m, m->pending.data(), static_cast<int>(m->pending.size()));
    m->pending.clear();
}

bool valid_pid(int pid) { return pid >= 0x20 && pid <= 0x1ffa; }

int clamp_int(int v, int lo, int hi, int fallback) { return (v < lo || v > hi) ? fallback : v; }

AVCodecID video_codec_id(int pt) {
    switch (pt) {
    case PT_H264: return AV_CODEC_ID_H264;
    case PT_H265: return AV_CODEC_ID_HEVC;
    case PT_MJPEG: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}

struct audio_desc {
    AVCodecID id;
    int frame_size;
};

audio_desc audio_codec_desc(int codec) {
    switch (codec) {
    case ACODEC_MP3: return {AV_CODEC_ID_MP3, 1152};
    case ACODEC_MP2: return {AV_CODEC_ID_MP2, 1152};
    case ACODEC_AC3: return {AV_CODEC_ID_AC3, 1536};
    case ACODEC_G711A: return {AV_CODEC_ID_PCM_ALAW, 0};
    case ACODEC_G711U: return {AV_CODEC_ID_PCM_MULAW, 0};
    case ACODEC_OPUS: return {AV_CODEC_ID_OPUS, 960};
    default: return {AV_CODEC_ID_AAC, 1024};
    }
}

void set_extradata(AVCodecParameters* cp, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    cp->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!cp->extradata) return;
    memcpy(cp->extradata, bytes.data(), bytes.size());
    cp->extradata_size = static_cast<int>(bytes.size());
}

// Chroma layout of a baseline JPEG picture from its frame header (the RTP
// JPEG payload needs it); 4:2:0 when it cannot be read.
int jpeg_pixel_format(const std::vector<uint8_t>& jpeg) {
    for (size_t i = 2; i + 12 < jpeg.size();) {
        if (jpeg[i] != 0xff) return AV_PIX_FMT_YUVJ420P;
        uint8_t marker = jpeg[i + 1];
        size_t len = (size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (marker == 0xc0 || marker == 0xc1) {
            uint8_t sampling = jpeg[i + 11];  // first component: H in the high nibble, V in the low
            return (sampling & 0x0f) == 1 ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUVJ420P;
        }
        i += 2 + len;
    }
    return AV_PIX_FMT_YUVJ420P;
}

AVStream* add_video(muxer* m) {
    AVCodecID id = video_codec_id(m->par.video_codec);
    if (id == AV_CODEC_ID_NONE) return nullptr;
    AVStream* st = avformat_new_stream(m->fc, nullptr);
    if (!st) return nullptr;
    AVCodecParameters* cp = st->codecpar;
    cp->codec_type = AVMEDIA_TYPE_VIDEO;
    cp->codec_id = id;
    cp->width = m->par.width;
    cp->height = m->par.height;
    cp->bit_rate = m->par.video_bitrate;
    if (id != AV_CODEC_ID_MJPEG) set_extradata(cp, m->par.video_extra);
    else cp->format = jpeg_pixel_format(m->par.video_extra);
    int fps = m->par.frame_rate > 0 && m->par.frame_rate <= 240 ? m->par.frame_rate : 30;
    st->avg_frame_rate = AVRational{fps, 1};
    st->time_base = AVRational{1, 90000};
    m->video_frame_us = 1000000 / fps;
    return st;
}

AVStream* add_audio(muxer* m) {
    audio_desc d = audio_codec_desc(m->par.audio_codec);
    AVStream* st = avformat_new_stream(m->fc, nullptr);
    if (!st) return nullptr;
    AVCodecParameters* cp = st->codecpar;
    cp->codec_type = AVMEDIA_TYPE_AUDIO;
    cp->codec_id = d.id;
    int rate = m->par.audio_sample_rate > 0 ? m->par.audio_sample_rate : 48000;
    int channels = m->par.audio_channels > 0 && m->par.audio_channels <= 8 ? m->par.audio_channels : 2;
    if (d.id == AV_CODEC_ID_PCM_ALAW || d.id == AV_CODEC_ID_PCM_MULAW) {
        channels = 1;
        cp->bits_per_coded_sample = 8;
    }
    if (d.id == AV_CODEC_ID_OPUS) rate = 48000;
    cp->sample_rate = rate;
    av_channel_layout_default(&cp->ch_layout, channels);
    cp->bit_rate = m->par.audio_bitrate;
    cp->frame_size = d.frame_size;
    if (d.id == AV_CODEC_ID_AAC || d.id == AV_CODEC_ID_OPUS) set_extradata(cp, m->par.audio_extra);
    if (d.id == AV_CODEC_ID_AAC) {
        cp->profile = m->par.audio_codec == ACODEC_HE_AAC      ? FF_PROFILE_AAC_HE
                      : m->par.audio_codec == ACODEC_HE_AAC_V2 ? FF_PROFILE_AAC_HE_V2
                                                               : FF_PROFILE_AAC_LOW;
    }
    if (d.id == AV_CODEC_ID_OPUS) cp->initial_padding = 312;
    st->time_base = AVRational{1, rate};
    return st;
}

// Elementary PIDs: the configured ones where valid and unique, the rest taken
// from the start PID upward, never the PMT's.
void assign_ts_pids(muxer* m, int pmt_pid, int start_pid) {
    std::set<int> used{pmt_pid};
    std::vector<int> wanted;
    for (unsigned i = 0; i < m->fc->nb_streams; ++i) {
        AVStream* st = m->fc->streams[i];
        int pid = 0;
        if (st == m->video) {
            pid = m->par.ts_video_pid;
        } else {
            size_t track = std::find(m->audio.begin(), m->audio.end(), st) - m->audio.begin();
            pid = track < 4 ? m->par.track_pid[track] : 0;
            if (!valid_pid(pid) && track == 0) pid = m->par.ts_audio_pid;
        }
        if (!valid_pid(pid) || used.count(pid)) pid = 0;
        if (pid) used.insert(pid);
        wanted.push_back(pid);
    }
    int next = start_pid;
    for (unsigned i = 0; i < m->fc->nb_streams; ++i) {
        if (!wanted[i]) {
            while (used.count(next) || !valid_pid(next)) next = valid_pid(next + 1) ? next + 1 : 0x20;
            wanted[i] = next;
            used.insert(next);
        }
        m->fc->streams[i]->id = wanted[i];
    }
}

bool is_ts_type(int type) { return type == MUXER_TS || type == MUXER_HLS; }

int tracks_for(const muxer_par& par) {
    if (par.audio_tracks <= 0) return 0;
    return is_ts_type(par.type) ? std::min(par.audio_tracks, 4) : 1;
}

bool open_custom_io(muxer* m, int buffer_size) {
    auto* buf = static_cast<uint8_t*>(av_malloc(buffer_size));
    if (!buf) return false;
    m->pb = avio_alloc_context(buf, buffer_size, 1, m, nullptr, io_write, nullptr);
    if (!m->pb) {
        av_free(buf);
        return false;
    }
    m->fc->pb = m->pb;
    return true;
}

void free_muxer(muxer* m) {
    if (!m) return;
    m->closing = true;
    if (m->push_io) {
        arm(m, push_close_limit_us);
        avio_closep(&m->push_io);
    }
    if (m->fc) {
        avformat_free_context(m->fc);
        m->fc = nullptr;
    }
    if (m->pb) {
        av_freep(&m->pb->buffer);
        avio_context_free(&m->pb);
    }
    delete m;
}

bool fail(muxer* m, const char* what, int err = 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    if (err) av_strerror(err, text, sizeof text);
    log_error_c("ffmpeg_mux", "muxer channel %d type %d: %s %s", m->par.channel, m->par.type, what, text);
    return false;
}

bool make_parent_dirs(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool open_lavf(muxer* m) {
    const muxer_par& p = m->par;
    const char* format = nullptr;
    switch (p.type) {
    case MUXER_TS:
        format = "mpegts";
        m->sink = ffmpeg_ts_write;
        break;
    case MUXER_HLS:
        format = "mpegts";
        m->sink = ffmpeg_hls_write;
        break;
    case MUXER_RTP_VIDEO:
        format = "rtp";
        m->sink = ffmpeg_rtp_video_write;
        break;
    case MUXER_RTP_AUDIO:
        format = "rtp";
        m->sink = ffmpeg_rtp_audio_write;
        break;
    case MUXER_RTP_TS:
        format = "rtp";
        m->sink = ffmpeg_rtp_ts_write;
        break;
    case MUXER_FMP4:
        format = "mp4";
        m->sink = ffmpeg_fmp4_write;
        break;
    case MUXER_RTSP:
        format = "rtsp";
        break;
    case MUXER_ICECAST: format = "mp3"; break;
    case MUXER_HLS_FMP4:
        // Playlist and segments are files: only inside the fMP4 directory.
        if (p.url.compare(0, fmp4_dir().size(), fmp4_dir()) != 0 || p.url.find("..") != std::string::npos ||
            p.url.size() <= fmp4_dir().size())
            return fail(m, "HLS path outside the fMP4 directory");
        if (!make_parent_dirs(p.url)) return fail(m, "cannot create the HLS directory");
        format = "hls";
        break;
    default:
        return fail(m, "output type not supported");
    }
    std::string target = p.type == MUXER_RTSP ? lower_scheme(p.url) : p.url;
    bool named = p.type == MUXER_HLS_FMP4 || p.type == MUXER_RTSP;
    int ret = avformat_alloc_output_context2(&m->fc, nullptr, format, named ? target.c_str() : nullptr);
    if (ret < 0 || !m->fc) return fail(m, "cannot create format", ret);
    if (is_push(p.type)) m->fc->interrupt_callback = AVIOInterruptCB{past_deadline, m};

    bool want_video = !p.audio_only && p.type != MUXER_RTP_AUDIO && p.type != MUXER_RTP_TS;
    int tracks = p.type == MUXER_RTP_VIDEO || p.type == MUXER_RTP_TS ? 0 : tracks_for(p);
    if (p.type == MUXER_RTP_AUDIO && tracks == 0) return fail(m, "RTP audio output without audio");
    if (want_video) {
        m->video = add_video(m);
        if (!m->video) return fail(m, "unsupported video codec");
    }
    // The "mp3" muxer answers the codec query for cover pictures only: it
    // carries MP3 and nothing else.
    bool carried = p.type == MUXER_ICECAST ? p.audio_codec == ACODEC_MP3
                                           : avformat_query_codec(m->fc->oformat, audio_codec_desc(p.audio_codec).id,
                                                                  FF_COMPLIANCE_NORMAL) == 1;
    if (tracks > 0 && p.type != MUXER_TS && p.type != MUXER_HLS && p.type != MUXER_RTP_AUDIO && p.type != MUXER_RTSP &&
        !carried) {
        // The container cannot carry this codec: the output goes on without audio.
        log_warn_c("ffmpeg_mux", "muxer channel %d type %d: audio codec %d not carried", p.channel, p.type,
                   p.audio_codec);
        tracks = 0;
    }
    for (int i = 0; i < tracks; ++i) {
        AVStream* st = add_audio(m);
        if (!st) return fail(m, "cannot add audio track");
        if (!p.track_lang[i].empty() && p.track_lang[i].size() <= 8)
            av_dict_set(&st->metadata, "language", p.track_lang[i].c_str(), 0);
        m->audio.push_back(st);
    }
    if (p.type == MUXER_RTP_TS) {
        AVStream* st = avformat_new_stream(m->fc, nullptr);
        if (!st) return fail(m, "cannot add stream");
        st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        st->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
        st->time_base = AVRational{1, 90000};
        m->data_start_us = av_gettime_relative();
    }
    if (m->fc->nb_streams == 0) return fail(m, "nothing to mux");
    m->clocks.assign(m->fc->nb_streams, track_clock{});

    AVDictionary* opts = nullptr;
    if (is_ts_type(p.type)) {
        int pmt = clamp_int(p.ts_pmt_start_pid, 0x20, 0x1ffa, 0x1000);
        int start = clamp_int(p.ts_start_pid, 0x20, 0x1ffa, 0x100);
        if (start == pmt) start = pmt + 1 <= 0x1ffa ? pmt + 1 : 0x20;
        assign_ts_pids(m, pmt, start);
        av_dict_set_int(&opts, "mpegts_pmt_start_pid", pmt, 0);
        av_dict_set_int(&opts, "mpegts_start_pid", start, 0);
        av_dict_set_int(&opts, "mpegts_transport_stream_id", clamp_int(p.ts_transport_stream_id, 1, 0xffff, 1), 0);
        av_dict_set_int(&opts, "mpegts_original_network_id", clamp_int(p.ts_original_network_id, 1, 0xffff, 1), 0);
        av_dict_set_int(&opts, "mpegts_service_id", clamp_int(p.ts_service_id, 1, 0xffff, 1), 0);
        av_dict_set_int(&opts, "tables_version", clamp_int(p.ts_tables_version, 0, 31, 0), 0);
        if (p.ts_pcr_period > 0) av_dict_set_int(&opts, "pcr_period", std::min(p.ts_pcr_period, 1000), 0);
        if (p.ts_muxrate > 0) av_dict_set_int(&opts, "muxrate", int64_t(p.ts_muxrate) * 1000, 0);
        if (p.ts_system_b) av_dict_set(&opts, "mpegts_flags", "+system_b", 0);
        if (!p.ts_service_name.empty()) av_dict_set(&m->fc->metadata, "service_name", p.ts_service_name.c_str(), 0);
        if (!p.ts_service_provider.empty())
            av_dict_set(&m->fc->metadata, "service_provider", p.ts_service_provider.c_str(), 0);
        m->fc->max_delay = 700000;
        if (p.type == MUXER_TS) {
            int size = p.ts_write_size >= 188 ? p.ts_write_size / 188 * 188 : 7 * 188;
            m->chunk = static_cast<size_t>(size);
        }
    } else if (p.type == MUXER_FMP4) {
        av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    } else if (p.type == MUXER_HLS_FMP4) {
        std::string url = p.url;
        size_t dot = url.rfind('.');
        size_t slash = url.rfind('/');
        std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? url.substr(0, dot) : url;
        std::string leaf = stem.substr(slash == std::string::npos ? 0 : slash + 1);
        av_dict_set(&opts, "hls_segment_type", "fmp4", 0);
        av_dict_set(&opts, "hls_fmp4_init_filename", (leaf + "_init.mp4").c_str(), 0);
        av_dict_set(&opts, "hls_segment_filename", (stem + "_%d.m4s").c_str(), 0);
        // Segment length and playlist size follow the device's HLS settings.
        unsigned seconds = g_sys.hls_splitter_time, count = g_sys.hls_buffer_number;
        av_dict_set_int(&opts, "hls_time", seconds >= 1 && seconds <= 20 ? seconds : 3, 0);
        av_dict_set_int(&opts, "hls_list_size", count >= 2 && count <= 20 ? count : 3, 0);
        av_dict_set(&opts, "hls_flags", "delete_segments+independent_segments", 0);
    } else if (p.type == MUXER_RTSP) {
        av_dict_set(&opts, "rtsp_transport", "tcp", 0);
        arm(m, push_call_limit_us);
    } else if (p.type == MUXER_ICECAST) {
        // Plain MP3 frames, as a radio server relays them to its listeners.
        av_dict_set(&opts, "id3v2_version", "0", 0);
        av_dict_set(&opts, "write_xing", "0", 0);
        AVDictionary* io_opts = nullptr;
        av_dict_set(&io_opts, "content_type", "audio/mpeg", 0);
        // The icecast protocol opens its HTTP connection without our interrupt
        // callback; the time limit of every network call reaches it as an option.
        av_dict_set_int(&io_opts, "rw_timeout", push_call_limit_us, 0);
        arm(m, push_call_limit_us);
        ret =
            avio_open2(&m->push_io, lower_scheme(p.url).c_str(), AVIO_FLAG_WRITE, &m->fc->interrupt_callback, &io_opts);
        av_dict_free(&io_opts);
        if (ret < 0) {
            av_dict_free(&opts);
            return fail(m, "cannot connect", ret);
        }
        m->fc->pb = m->push_io;
        m->fc->flush_packets = 1;
    }

    if (p.type != MUXER_HLS_FMP4 && p.type != MUXER_RTSP && p.type != MUXER_ICECAST) {
        bool rtp = p.type == MUXER_RTP_VIDEO || p.type == MUXER_RTP_AUDIO || p.type == MUXER_RTP_TS;
        if (!open_custom_io(m, rtp ? rtp_packet_size : 8192)) {
            av_dict_free(&opts);
            return fail(m, "no memory");
        }
        if (rtp) m->pb->max_packet_size = rtp_packet_size;
        m->rtp = rtp;
        // Live outputs: every packet's bytes leave at once.
        m->fc->flush_packets = 1;
        m->collect = p.type == MUXER_FMP4;
    }
    ret = avformat_write_header(m->fc, &opts);
    av_dict_free(&opts);
    if (ret < 0) return fail(m, "cannot write header", ret);
    m->header_written = true;

    if (p.type == MUXER_FMP4) {
        avio_flush(m->pb);
        m->collect = false;
        std::vector<uint8_t> init;
        init.swap(m->pending);
        emit(m, init.data(), static_cast<int>(init.size()));
    }
    if (p.type == MUXER_RTP_VIDEO || p.type == MUXER_RTP_AUDIO || p.type == MUXER_RTP_TS) {
        char sdp[4096];
        if (av_sdp_create(&m->fc, 1, sdp, sizeof sdp) == 0)
            push_sdp(p.channel, p.type != MUXER_RTP_AUDIO, p.type == MUXER_RTP_TS, sdp, static_cast<int>(strlen(sdp)));
    }
    return true;
}

// Input microseconds to the stream's time base, re-based to the first input
// and stepped over jumps of the capture clock.
int64_t stream_ts(muxer* m, int index, int64_t us) {
    track_clock& c = m->clocks[index];
    if (m->base_us == INT64_MIN) m->base_us = us - (m->rtp ? 0 : start_headroom_us);
    int64_t t = us - m->base_us + m->offset_us;
    if (c.last_us != INT64_MIN && t < c.last_us - jump_limit_us) {
        m->offset_us += c.last_us - t;
        t = c.last_us;
    }
    if (t < 0) t = 0;
    c.last_us = t;
    return av_rescale_q(t, us_tb, m->fc->streams[index]->time_base);
}

// Writes one packet. Decode times run `delay_us` behind the presentation
// times (B-frames) and are kept strictly increasing, presentation never
// before decode: ordinary timestamp faults never fail a write. Durations are
// rounded down in the stream's time base and a packet never starts before
// the previous one ends, so a muxer that checks them (MP4, when it closes a
// fragment) finds each in range: microsecond times of 1/30 s or 1024 samples
// round to steps one tick apart.
int write_packet(muxer* m, AVStream* st, const uint8_t* data, size_t len, int64_t us, int64_t dur_us, bool key,
                 int64_t delay_us = 0) {
    if (len == 0 || len > (1u << 28)) return 0;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return AVERROR(ENOMEM);
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = static_cast<int>(len);
    pkt->stream_index = st->index;
    track_clock& c = m->clocks[st->index];
    int64_t pts = stream_ts(m, st->index, us);
    int64_t dts = pts - av_rescale_q(delay_us, us_tb, st->time_base);
    if (c.last_ts != INT64_MIN && dts < c.last_ts + std::max<int64_t>(c.last_duration, 1))
        dts = c.last_ts + std::max<int64_t>(c.last_duration, 1);
    if (pts < dts) pts = dts;
    c.last_ts = dts;
    c.last_duration = dur_us > 0 ? av_rescale_q_rnd(dur_us, us_tb, st->time_base, AV_ROUND_DOWN) : 0;
    if (c.last_duration > 0) pkt->duration = c.last_duration;
    pkt->pts = pts;
    pkt->dts = dts;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    int ret = av_write_frame(m->fc, pkt);
    av_packet_free(&pkt);
    if (ret < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(ret, text, sizeof text);
        log_error_c("ffmpeg_mux", "muxer channel %d type %d: write failed: %s", m->par.channel, m->par.type, text);
        return ret;
    }
    return 0;
}

muxer* handle_of(int* h) { return reinterpret_cast<muxer*>(h); }

// RTMP, RTMPS or RTMPT push: our FLV bytes go through libavformat's RTMP
// protocol, which publishes to the URL's application and stream.
bool open_rtmp(muxer* m) {
    std::string url = lower_scheme(m->par.url);
    AVDictionary* opts = nullptr;
    if (url.compare(0, 8, "rtmps://") == 0) tls_options(&opts);
    AVIOInterruptCB cb{past_deadline, m};
    arm(m, push_call_limit_us);
    int ret = avio_open2(&m->push_io, url.c_str(), AVIO_FLAG_WRITE, &cb, &opts);
    av_dict_free(&opts);
    if (ret < 0) return fail(m, "cannot connect", ret);
    m->flv = std::make_unique<flv_writer>();
    bool ok = m->flv->open(m->par, [m](const uint8_t* d, size_t n) { avio_write(m->push_io, d, static_cast<int>(n)); });
    avio_flush(m->push_io);
    if (!ok) return fail(m, "cannot start FLV");
    if (m->push_io->error < 0) return fail(m, "cannot send the stream start", m->push_io->error);
    return true;
}

// Sends what the RTMP push holds; the first network error stays the answer.
int rtmp_sent(muxer* m, int result) {
    avio_flush(m->push_io);
    if (m->push_io->error < 0) {
        if (result == 0) fail(m, "send failed", m->push_io->error);
        return m->push_io->error;
    }
    return result;
}

int* mux_open(muxer_par& par) {
    auto* m = new muxer();
    m->par = par;
    bool ok;
    if (par.type == MUXER_RTMP) {
        ok = open_rtmp(m);
    } else if (par.type == MUXER_FLV) {
        m->flv = std::make_unique<flv_writer>();
        m->sink = ffmpeg_flv_write;
        ok = m->flv->open(par, [m](const uint8_t* d, size_t n) { emit(m, const_cast<uint8_t*>(d), static_cast<int>(n)); });
        if (!ok) fail(m, "cannot start FLV");
    } else {
        ok = open_lavf(m);
    }
    if (!ok) {
        free_muxer(m);
        return nullptr;
    }
    return reinterpret_cast<int*>(m);
}

int mux_write_video(int* h, unsigned char* data, unsigned long long len, int frame_type, unsigned long long pts) {
    muxer* m = handle_of(h);
    if (!m || !data) return -1;
    bool key = frame_type == 1 || frame_type == 10;
    if (m->push_io && m->flv) {
        arm(m, push_call_limit_us);
        return rtmp_sent(m, m->flv->write_video(data, len, key, pts));
    }
    if (m->flv) return m->flv->write_video(data, len, key, pts);
    if (is_push(m->par.type)) arm(m, push_call_limit_us);
    if (!m->video) return 0;  // audio-only output
    int64_t delay = m->par.b_frames > 0 && m->par.b_frames <= 4 ? m->par.b_frames * m->video_frame_us : 0;
    if (m->first_video_us == INT64_MIN) m->first_video_us = static_cast<int64_t>(pts);
    return write_packet(m, m->video, data, len, static_cast<int64_t>(pts), m->video_frame_us, key, delay);
}

int mux_write_audio(int* h, int track, unsigned char* data, unsigned long long len, unsigned long long pts) {
    muxer* m = handle_of(h);
    if (!m || !data) return -1;
    if (m->push_io && m->flv) {
        arm(m, push_call_limit_us);
        return track == 0 ? rtmp_sent(m, m->flv->write_audio(data, len, pts)) : 0;
    }
    if (m->flv) return track == 0 ? m->flv->write_audio(data, len, pts) : 0;
    if (is_push(m->par.type)) arm(m, push_call_limit_us);
    if (track < 0 || track >= static_cast<int>(m->audio.size())) return 0;
    // An output with pictures starts at its first picture: sound from before
    // it would lie before the start of the timeline (the MP4 muxers shift
    // every track by the first packet's time).
    if (m->video && (m->first_video_us == INT64_MIN || static_cast<int64_t>(pts) < m->first_video_us)) return 0;
    AVStream* st = m->audio[track];
    const uint8_t* p = data;
    size_t n = len;
    if (st->codecpar->codec_id == AV_CODEC_ID_AAC) strip_adts(p, n);
    int64_t dur = 0;
    if (st->codecpar->frame_size > 0 && st->codecpar->sample_rate > 0)
        dur = int64_t(st->codecpar->frame_size) * 1000000 / st->codecpar->sample_rate;
    else if (st->codecpar->sample_rate > 0)
        dur = int64_t(n) * 1000000 / st->codecpar->sample_rate;  // G.711: one byte per sample
    return write_packet(m, st, p, n, static_cast<int64_t>(pts), dur, true);
}

int mux_write_data(int* h, unsigned char* data, unsigned long long len) {
    muxer* m = handle_of(h);
    if (!m || !data) return -1;
    if (m->par.type != MUXER_RTP_TS || !m->fc) return 0;
    int64_t now = av_gettime_relative() - m->data_start_us;
    return write_packet(m, m->fc->streams[0], data, len, now, 0, true);
}

int mux_flush(int* h) {
    muxer* m = handle_of(h);
    if (!m) return -1;
    if (m->flv) return 0;  // tags are handed out whole as they are written
    if (m->fc->oformat->flags & AVFMT_ALLOW_FLUSH) av_write_frame(m->fc, nullptr);
    if (m->pb) avio_flush(m->pb);
    flush_ts_chunk(m);
    return 0;
}

void mux_close(int* h) {
    muxer* m = handle_of(h);
    if (!m) return;
    // The trailer releases what some formats keep until then (RTP); its bytes
    // are not handed out (no callback after close), only HLS files get them.
    m->closing = true;
    if (is_push(m->par.type)) arm(m, push_close_limit_us);
    if (m->fc && m->header_written) av_write_trailer(m->fc);
    free_muxer(m);
}

} // namespace

#define MUX_LIBRARY_IMPL(p)                                                                                 \
    int* p##open(muxer_par& par) { return mux_open(par); }                                                  \
    int p##write_video(int* h, unsigned char* d, unsigned long long n, int t, unsigned long long pts) {     \
        return mux_write_video(h, d, n, t, pts);                                                            \
    }                                                                                                       \
    int p##write_audio(int* h, int track, unsigned char* d, unsigned long long n, unsigned long long pts) { \
        return mux_write_audio(h, track, d, n, pts);                                                        \
    }                                                                                                       \
    int p##write_data(int* h, unsigned char* d, unsigned long long n) { return mux_write_data(h, d, n); }    \
    int p##flush(int* h) { return mux_flush(h); }                                                           \
    void p##close(int* h) { mux_close(h); }

MUX_LIBRARY_IMPL(ffmpeg5_)
MUX_LIBRARY_IMPL(ffmpeg7_)
