/*
 * Turns interleaved 16-bit PCM into raw AAC-LC access units through libavcodec, one fixed-size
 * input frame per call. Opening checks the configuration, derives from the coder format how many
 * input samples and channels fold into one core sample, and allocates a codec context, one
 * reusable frame and one packet. Each frame call averages its input into that frame, sends it and
 * fetches at most one packet, and closing frees everything. The two HE formats open only after the
 * token from OT_AAC_SBRENC_GetHandle was registered, which sets a process-wide flag. Calls on one
 * handle take no lock.
 */
#include "mpp/aacenc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <atomic>
#include <cstring>
#include <new>

struct ot_aacenc {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int format = OT_AACLC;
    int channels_in = 2;
    int core_channels = 2;
    int input_samples = 1024;  // per channel per call
    int decimation = 1;        // input samples per core sample
};

namespace {

std::atomic<bool> g_sbr_registered{false};
// The address of this array is the module token: registration compares pointers, so an equal
// string elsewhere is refused.
const char g_sbr_module[] = "sbr";

bool valid_core_rate(int rate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int r : rates)
        if (r == rate) return true;
    return false;
}

// Also cleans up a half-built encoder, since the libav free functions accept a pointer to null.
void destroy(ot_aacenc* e) {
    if (!e) return;
    avcodec_free_context(&e->ctx);
    av_frame_free(&e->frame);
    av_packet_free(&e->packet);
    delete e;
}

}  // namespace

const void* OT_AAC_SBRENC_GetHandle(void) { return g_sbr_module; }

int ot_aacenc_register_mod(const void* module) {
    if (module == nullptr) return OT_AACENC_ERR_NULL_PTR;
    if (module != g_sbr_module) return OT_AACENC_ERR_ILLEGAL_PARAM;
    g_sbr_registered = true;
    return 0;
}

int ot_aacenc_init_default_config(ot_aacenc_config* c) {
    if (c == nullptr) return OT_AACENC_ERR_NULL_PTR;
    c->quality = 1;
    c->coder_format = OT_AACLC;
    c->bits_per_sample = 16;
    c->sample_rate = 48000;
    c->bit_rate = 128000;
    c->num_channels_in = 2;
    c->num_channels_out = 2;
    c->band_width = 0;
    c->trans_type = OT_AACENC_TRANS_RAW;
    return 0;
}

int ot_aacenc_open(ot_aacenc_handle* handle, const ot_aacenc_config* c) {
    if (handle == nullptr || c == nullptr) return OT_AACENC_ERR_NULL_PTR;
    *handle = nullptr;
    if (c->bits_per_sample != 16 || c->num_channels_in < 1 || c->num_channels_in > 2 ||
        c->num_channels_out != c->num_channels_in || c->bit_rate <= 0 || c->sample_rate <= 0 ||
        c->band_width < 0)
        return OT_AACENC_ERR_ILLEGAL_PARAM;
    if (c->trans_type != OT_AACENC_TRANS_RAW) return OT_AACENC_ERR_NOT_SUPPORTED;

    // The format's numbers are worked out on the stack first, so the refusals below have nothing
    // to free.
    ot_aacenc e0;
    e0.format = c->coder_format;
    e0.channels_in = c->num_channels_in;
    switch (c->coder_format) {
    case OT_AACLC:
        e0.core_channels = c->num_channels_in;
        e0.input_samples = 1024;
        e0.decimation = 1;
        break;
    case OT_EAAC:
    case OT_EAACPLUS:
        if (!g_sbr_registered) return OT_AACENC_ERR_SBR_NOT_REGISTERED;
        if (c->coder_format == OT_EAACPLUS && c->num_channels_in != 2)
            return OT_AACENC_ERR_ILLEGAL_PARAM;
        e0.core_channels = c->coder_format == OT_EAACPLUS ? 1 : c->num_channels_in;
        e0.input_samples = 2048;
        e0.decimation = 2;
        break;
    default:
        return OT_AACENC_ERR_NOT_SUPPORTED;
    }
    // The core rate is what must be a listed AAC rate. HE-AAC at 48000 Hz gives 24000 and passes;
    // at 11025 Hz the halving leaves a remainder and is refused.
    const int core_rate = c->sample_rate / e0.decimation;
    if (c->sample_rate % e0.decimation != 0 || !valid_core_rate(core_rate))
        return OT_AACENC_ERR_NOT_SUPPORTED;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return OT_AACENC_ERR_NOT_SUPPORTED;
    auto* e = new (std::nothrow) ot_aacenc(e0);
    if (e == nullptr) return OT_AACENC_ERR_NO_MEMORY;
    e->ctx = avcodec_alloc_context3(codec);
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    if (!e->ctx || !e->frame || !e->packet) {
        destroy(e);
        return OT_AACENC_ERR_NO_MEMORY;
    }
    AVCodecContext* ctx = e->ctx;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = core_rate;
    av_channel_layout_default(&ctx->ch_layout, e->core_channels);
    ctx->bit_rate = c->bit_rate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    if (c->band_width > 0) ctx->cutoff = c->band_width / e->decimation;
    // Four groups encode on the pump thread: the fast coder keeps that cheap.
    av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
    // input_samples was fixed above as 1024 times the decimation, so a codec with another frame
    // size would not fit the fill loop.
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != 1024) {
        destroy(e);
        return OT_AACENC_ERR_ILLEGAL_PARAM;
    }
    e->frame->format = ctx->sample_fmt;
    e->frame->nb_samples = ctx->frame_size;
    e->frame->sample_rate = core_rate;
    av_channel_layout_copy(&e->frame->ch_layout, &ctx->ch_layout);
    if (av_frame_get_buffer(e->frame, 0) < 0) {
        destroy(e);
        return OT_AACENC_ERR_NO_MEMORY;
    }
    *handle = e;
    return 0;
}

int ot_aacenc_frame(ot_aacenc_handle e, const int16_t* in, int samples_per_channel, unsigned char* out,
                    int* out_len) {
    if (e == nullptr || in == nullptr || out == nullptr || out_len == nullptr)
        return OT_AACENC_ERR_NULL_PTR;
    if (samples_per_channel != e->input_samples) return OT_AACENC_ERR_ILLEGAL_PARAM;
    // out_len carries the room in and the length out; it is read before being cleared, so the
    // failures below report length 0.
    const int room = *out_len;
    *out_len = 0;
    // The encoder may still hold a reference to the buffers sent last time; this replaces them in
    // that case.
    if (av_frame_make_writable(e->frame) < 0) return OT_AACENC_ERR_NO_MEMORY;

    // Core samples: the average of `decimation` input samples (and of both
    // channels for a mono core), scaled to [-1, 1).
    const int n = e->input_samples / e->decimation;
    const int per_core = e->channels_in / e->core_channels;
    // For HE-AAC v2 four input samples make one core sample: 1000, 2000, 3000 and 4000 sum to
    // 10000, and 10000 / 131072 is about 0.076.
    const float scale = 1.0f / (32768.0f * e->decimation * per_core);
    for (int ch = 0; ch < e->core_channels; ++ch) {
        float* dst = reinterpret_cast<float*>(e->frame->extended_data[ch]);
        for (int i = 0; i < n; ++i) {
            int sum = 0;
            for (int d = 0; d < e->decimation; ++d) {
                const int16_t* s = in + (i * e->decimation + d) * e->channels_in;
                for (int k = 0; k < per_core; ++k) sum += s[ch * per_core + k];
            }
            dst[i] = sum * scale;
        }
    }
    if (avcodec_send_frame(e->ctx, e->frame) < 0) return OT_AACENC_ERR_ENCODE;
    int r = avcodec_receive_packet(e->ctx, e->packet);
    // The encoder wants more input before it can emit: success, with the length left at 0.
    if (r == AVERROR(EAGAIN)) return 0;
    if (r < 0) return OT_AACENC_ERR_ENCODE;
    int result = 0;
    // The access unit is dropped here, not kept for a second try, so the room must suffice at the
    // first call.
    if (e->packet->size > room) {
        result = OT_AACENC_ERR_BUF_TOO_SMALL;
    } else {
        memcpy(out, e->packet->data, e->packet->size);
        *out_len = e->packet->size;
    }
    av_packet_unref(e->packet);
    return result;
}

int ot_aacenc_close(ot_aacenc_handle e) {
    if (e == nullptr) return OT_AACENC_ERR_NULL_PTR;
    destroy(e);
    return 0;
}
