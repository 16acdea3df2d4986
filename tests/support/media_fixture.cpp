/*
 * Encodes synthetic pictures and tones with libavcodec for tests, and picks NAL units out of Annex
 * B data. Both encoding functions take the same path: open the codec, fill a frame, send it, drain
 * the packets that are ready, and at the end send a null frame to flush the delayed ones.
 * Timestamps count pictures or samples inside the encoder and become microseconds from first_pts
 * on the way out. An encoder that is missing or will not open throws std::runtime_error.
 */
#include "media_fixture.h"

#include <cstdio>
#include <random>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {

// Byte offsets into the scanned buffer, not copies; `end` is exclusive.
struct nal {
    size_t start;  // of the start code
    size_t body;   // first byte after the start code
    size_t end;
};

std::vector<nal> split(const std::vector<uint8_t>& b) {
    std::vector<nal> out;
    size_t i = 0;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // A zero before 00 00 01 belongs to the start code: in 00 00 00 01 67 the match is at
            // i = 1, so the start is 0 and the body 4.
            size_t sc = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            // A unit ends where the next start code begins; the last one keeps the buffer's end,
            // set when it was added.
            if (!out.empty()) out.back().end = sc;
            out.push_back({sc, i + 3, b.size()});
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}

int nal_type(const std::vector<uint8_t>& b, const nal& n, bool hevc) {
    // H.265 keeps the type in the six bits above the lowest, H.264 in the low five: 0x40 gives 32
    // (VPS), 0x67 gives 7 (SPS).
    return hevc ? (b[n.body] >> 1) & 0x3f : b[n.body] & 0x1f;
}

} // namespace

std::vector<uint8_t> parameter_sets_of(const std::vector<uint8_t>& au, bool hevc) {
    std::vector<uint8_t> out;
    for (const nal& n : split(au)) {
        int t = nal_type(au, n, hevc);
        // VPS, SPS and PPS are 32 to 34 in H.265; SPS and PPS are 7 and 8 in H.264.
        bool ps = hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
        if (ps) out.insert(out.end(), au.begin() + n.start, au.begin() + n.end);
    }
    return out;
}

std::vector<std::vector<uint8_t>> nal_units_of_type(const std::vector<uint8_t>& au, bool hevc, int type) {
    std::vector<std::vector<uint8_t>> out;
    for (const nal& n : split(au))
        if (nal_type(au, n, hevc) == type) out.emplace_back(au.begin() + n.start, au.begin() + n.end);
    return out;
}

std::vector<video_frame> make_video_frames(const video_options& o) {
    const char* name = o.payload_type == 265 ? "libx265" : o.payload_type == 1002 ? "mjpeg" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) throw std::runtime_error(std::string("no encoder ") + name);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = o.width;
    c->height = o.height;
    c->time_base = AVRational{1, o.fps};
    c->framerate = AVRational{o.fps, 1};
    c->gop_size = o.gop;
    c->max_b_frames = o.b_frames;
    c->pix_fmt = o.payload_type == 1002 ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    c->color_primaries = static_cast<AVColorPrimaries>(o.colour_primaries);
    c->color_trc = static_cast<AVColorTransferCharacteristic>(o.transfer);
    c->colorspace = static_cast<AVColorSpace>(o.matrix);
    c->bit_rate = o.bit_rate;
    if (o.payload_type == 96) {
        av_opt_set(c->priv_data, "preset", o.b_frames ? "veryfast" : "ultrafast", 0);
        // B-frames need a reordering delay, so the low-delay tuning is used only without them.
        if (!o.b_frames) av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        // With scene-cut detection off, picture content adds no key frames of its own and the gop
        // setting decides where they fall.
        std::string p = "keyint_min=1:scenecut=0:b-adapt=0";
        if (o.cbr) {
            // The HRD signalling needs a peak rate and a buffer size; a buffer of bit_rate bits
            // holds one second of stream.
            c->rc_max_rate = o.bit_rate;
            c->rc_buffer_size = o.bit_rate;
            p += ":nal-hrd=cbr";
        }
        av_opt_set(c->priv_data, "x264-params", p.c_str(), 0);
    } else if (o.payload_type == 1002) {
        // Standard tables, as a hardware JPEG encoder writes them (RTP needs them).
        av_opt_set(c->priv_data, "huffman", "default", 0);
    } else if (o.payload_type == 265) {
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        // repeat-headers puts the parameter sets into each key frame, where drain looks for them.
        std::string p = "log-level=none:keyint=" + std::to_string(o.gop) + ":min-keyint=1:scenecut=0:repeat-headers=1";
        av_opt_set(c->priv_data, "x265-params", p.c_str(), 0);
    }
    if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open encoder");
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = o.width;
    f->height = o.height;
    // Allocates the planes from the format and size set just above, so those must come first.
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    std::vector<video_frame> out;
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) == 0) {
            std::vector<uint8_t> au(pkt->data, pkt->data + pkt->size);
            // At 25 fps, picture 3 becomes first_pts + 120000. With B-frames, packets leave in
            // decoding order, so these times can step back.
            uint64_t pts = o.first_pts + uint64_t(pkt->pts) * 1000000 / o.fps;
            bool key = pkt->flags & AV_PKT_FLAG_KEY;
            if (o.payload_type == 1002) {
                out.push_back({au, 10, pts});
            } else {
                // The sets are copied out and also stay in the key frame that follows.
                if (key) out.push_back({parameter_sets_of(au, o.payload_type == 265), 2, pts});
                out.push_back({au, key ? 1 : 0, pts});
            }
            av_packet_unref(pkt);
        }
    };
    // The fixed seed gives the same noise pictures on each run.
    std::mt19937 rng(7);
    for (int i = 0; i < o.frames; ++i) {
        // The encoder may still hold a reference to the previous picture; this gives the frame a
        // buffer of its own before it is overwritten.
        av_frame_make_writable(f);
        for (int p = 0; p < 3; ++p) {
            // Chroma planes have half the width and height. Without noise, luma is a diagonal ramp
            // that moves by 3 per picture, and chroma is flat but drifts: plane 2 of picture 5
            // holds 138.
            int h = p ? o.height / 2 : o.height, w = p ? o.width / 2 : o.width;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    f->data[p][y * f->linesize[p] + x] = o.noise ? static_cast<uint8_t>(rng())
                                                         : p ? static_cast<uint8_t>(128 + p * i)
                                                             : static_cast<uint8_t>(x + y + i * 3);
        }
        f->pts = i;
        // Forces an intra picture at each multiple of the gop, so 0 and 5 for a gop of 5. The
        // frame is reused, so the type must be set back for the others.
        if (i % o.gop == 0) f->pict_type = AV_PICTURE_TYPE_I;
        else f->pict_type = AV_PICTURE_TYPE_NONE;
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

std::vector<audio_frame> make_audio_frames(const std::string& encoder, int rate, int channels, int count,
                                           uint64_t first_pts) {
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder.c_str());
    if (!codec) throw std::runtime_error("no encoder " + encoder);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, channels);
    // Takes the first format the encoder lists; the sample loop below writes float, 32-bit or
    // 16-bit data to match.
    c->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    c->bit_rate = encoder == "pcm_alaw" ? 0 : 64000 * channels;
    c->time_base = AVRational{1, rate};
    if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open " + encoder);
    // PCM encoders report no fixed frame size; 160 samples are 20 ms at 8000 Hz.
    int frame_size = c->frame_size > 0 ? c->frame_size : 160;
    AVFrame* f = av_frame_alloc();
    f->format = c->sample_fmt;
    f->nb_samples = frame_size;
    f->sample_rate = rate;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    std::vector<audio_frame> out;
    auto drain = [&]() {
        while (avcodec_receive_packet(c, pkt) == 0) {
            // Encoder delay can make the first times negative, which the unsigned conversion would
            // turn into huge values. Packets at -1024 and 0 both get first_pts.
            int64_t p = pkt->pts < 0 ? 0 : pkt->pts;
            out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                           first_pts + uint64_t(p) * 1000000 / rate});
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < count; ++i) {
        av_frame_make_writable(f);
        // A quiet tone keeps every encoder busy with real content.
        for (int ch = 0; ch < (av_sample_fmt_is_planar(c->sample_fmt) ? channels : 1); ++ch) {
            // Planar formats have one buffer per channel, interleaved ones a single buffer for
            // all: 1024 stereo samples are two passes of 1024 or one of 2048.
            for (int s = 0; s < frame_size * (av_sample_fmt_is_planar(c->sample_fmt) ? 1 : channels); ++s) {
                int n = i * frame_size + s;
                // A square wave whose sign flips every 50 values; n runs on across frames, so it
                // does not restart at each one.
                double v = 0.2 * ((n / 50) % 2 ? 1 : -1);
                switch (c->sample_fmt) {
                case AV_SAMPLE_FMT_FLTP:
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(f->data[ch])[s] = static_cast<float>(v); break;
                case AV_SAMPLE_FMT_S32P:
                case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t*>(f->data[ch])[s] = static_cast<int32_t>(v * 2e9); break;
                default: reinterpret_cast<int16_t*>(f->data[ch])[s] = static_cast<int16_t>(v * 30000); break;
                }
            }
        }
        // Counted in samples, to match the time base of 1/rate.
        f->pts = int64_t(i) * frame_size;
        avcodec_send_frame(c, f);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// Replaces a file of that name; the directory must exist, or this throws.
std::string write_temp_file(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    FILE* fp = fopen(path.c_str(), "wb");
    if (!fp) throw std::runtime_error("cannot write " + path);
    fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
    return path;
}
