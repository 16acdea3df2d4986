/*
 * Wraps one libavcodec encoder behind an opaque handle: create makes an empty state, open fills
 * it, encode reuses it frame after frame, and close_destroy frees it. Open settles the sample
 * format and frame size, which encode then uses to check the input length and convert the samples.
 * A failed open leaves the pointers null, so encode refuses the handle until an open succeeds.
 */
#include "muxer/aenc.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <new>

namespace {

struct aenc {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

// The libavcodec free calls accept null and reset each pointer to null, so this also works on a
// half-built or already released state.
void release(aenc* e) {
    avcodec_free_context(&e->ctx);
    av_frame_free(&e->frame);
    av_packet_free(&e->packet);
}

// Layer II bit rates in kbit/s for MPEG-1 and for the MPEG-2 half rates.
const int k_mp2_mpeg1[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
const int k_mp2_mpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// The tables ascend, so the first entry that is large enough is the smallest: 200000 gives 224000
// at 48000 Hz, but at 24000 Hz it exceeds the whole table and gives 160000.
int mp2_bit_rate(int bit_rate, int sample_rate) {
    const int* table = sample_rate >= 32000 ? k_mp2_mpeg1 : k_mp2_mpeg2;
    const int k = bit_rate / 1000;
    for (int i = 0; i < 14; ++i)
        if (table[i] >= k) return table[i] * 1000;
    return table[13] * 1000;
}

}  // namespace

void* ffmpeg5_aenc_create() { return new (std::nothrow) aenc(); }

int ffmpeg5_aenc_open(void* handle, int codec, int bit_rate, int sample_rate) {
    auto* e = static_cast<aenc*>(handle);
    if (e == nullptr) return -1;
    release(e);
    AVCodecID id;
    if (codec == 6)
        id = AV_CODEC_ID_MP2;
    else if (codec == 7)
        id = AV_CODEC_ID_AC3;
    else
        return -1;
    const AVCodec* c = avcodec_find_encoder(id);
    if (c == nullptr || bit_rate <= 0 || sample_rate <= 0) return -1;
    bool rate_ok = false;
    // The list ends with 0; a null list leaves the rate refused.
    for (const int* r = c->supported_samplerates; r && *r; ++r)
        if (*r == sample_rate) rate_ok = true;
    if (!rate_ok) return -1;

    e->ctx = avcodec_alloc_context3(c);
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    if (!e->ctx || !e->frame || !e->packet) {
        release(e);
        return -1;
    }
    e->ctx->sample_rate = sample_rate;
    e->ctx->sample_fmt = c->sample_fmts[0];
    av_channel_layout_default(&e->ctx->ch_layout, 2);
    e->ctx->bit_rate = id == AV_CODEC_ID_MP2 ? mp2_bit_rate(bit_rate, sample_rate) : bit_rate;
    // The frame size is known only once the encoder is open, and the frame buffer below is sized
    // from it.
    if (avcodec_open2(e->ctx, c, nullptr) < 0 || e->ctx->frame_size <= 0) {
        release(e);
        return -1;
    }
    e->frame->format = e->ctx->sample_fmt;
    e->frame->nb_samples = e->ctx->frame_size;
    e->frame->sample_rate = sample_rate;
    av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout);
    if (av_frame_get_buffer(e->frame, 0) < 0) {
        release(e);
        return -1;
    }
    return 0;
}

int ffmpeg5_aenc_encode(void* handle, unsigned char* pcm, unsigned long bytes, unsigned char* out,
                        unsigned long* out_len) {
    auto* e = static_cast<aenc*>(handle);
    if (e == nullptr || e->ctx == nullptr || pcm == nullptr || out == nullptr || out_len == nullptr)
        return -1;
    // The room is saved before the length is zeroed, so later failures report 0 bytes.
    const unsigned long room = *out_len;
    *out_len = 0;
    const int n = e->ctx->frame_size;
    // Two channels of two bytes each: 1152 samples need 4608 bytes.
    if (bytes != static_cast<unsigned long>(n) * 4) return -1;
    // The encoder may still hold a reference to the previous frame's buffer; writing into it would
    // change that input.
    if (av_frame_make_writable(e->frame) < 0) return -1;

    const int16_t* s = reinterpret_cast<const int16_t*>(pcm);
    int16_t sample[2];
    if (e->ctx->sample_fmt == AV_SAMPLE_FMT_S16) {
        memcpy(e->frame->data[0], pcm, bytes);
    } else if (e->ctx->sample_fmt == AV_SAMPLE_FMT_FLTP) {
        float* l = reinterpret_cast<float*>(e->frame->data[0]);
        float* r = reinterpret_cast<float*>(e->frame->data[1]);
        for (int i = 0; i < n; ++i) {
            // Copying avoids aligned 16-bit reads from a byte buffer.
            memcpy(sample, s + 2 * i, sizeof sample);
            l[i] = sample[0] / 32768.0f;
            r[i] = sample[1] / 32768.0f;
        }
    } else {
        return -1;
    }
    if (avcodec_send_frame(e->ctx, e->frame) < 0) return -1;
    int r = avcodec_receive_packet(e->ctx, e->packet);
    // The encoder wants more input first: success with length 0.
    if (r == AVERROR(EAGAIN)) return 0;
    if (r < 0) return -1;
    int result = 0;
    if (static_cast<unsigned long>(e->packet->size) > room) {
        result = -1;
    } else {
        memcpy(out, e->packet->data, e->packet->size);
        *out_len = e->packet->size;
    }
    av_packet_unref(e->packet);
    return result;
}

void ffmpeg5_aenc_close_destroy(void* handle) {
    auto* e = static_cast<aenc*>(handle);
    if (e == nullptr) return;
    release(e);
    delete e;
}
