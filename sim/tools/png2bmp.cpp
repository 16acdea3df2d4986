/*
 * Converts a picture file to a 32-bit BMP in four steps: read the whole file, choose a decoder by
 * signature, decode and convert to packed BGRA rows, then write the BMP through a temporary file.
 * Each step returns false with a reason in why, and png2bmp_convert stops at the first failure, so
 * the output is not touched before decoding has succeeded. The size limits checked on the way keep
 * the later int and 32-bit calculations in range.
 */
#include "tools/png2bmp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Pictures above this many pixels are refused (the overlays never need
// more), before the decoder reserves memory for them.
constexpr int64_t k_max_pixels = 16ll * 1024 * 1024;
// A picture file larger than this is not read at all.
constexpr long k_max_file_bytes = 64l * 1024 * 1024;

// These deleters let unique_ptr release the library objects on every return path. The first three
// FFmpeg functions take the address of a pointer and null it, here the local parameter;
// sws_freeContext takes the pointer itself.
struct codec_ctx_free {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_free {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_free {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct sws_free {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Stores the low byte first, as BMP requires, whatever the host's byte order. put32 turns 2835
// (0x0B13) into 13 0B 00 00.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        why = path + ": cannot be read";
        return false;
    }
    // Starts at -1 so that a failed seek is reported as unreadable and not as an empty file.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size <= 0 || size > k_max_file_bytes || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        why = path + (size == 0 ? ": empty file" : ": cannot be read or too large");
        return false;
    }
    bytes.resize(size_t(size));
    const bool ok = fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    fclose(f);
    if (!ok) why = path + ": cannot be read";
    return ok;
}

// The decoder for the picture's signature; AV_CODEC_ID_NONE for anything else.
AVCodecID picture_codec(const std::vector<uint8_t>& b) {
    static const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first, since memcmp would otherwise read past the end of a short file.
    if (b.size() >= sizeof png && memcmp(b.data(), png, sizeof png) == 0) return AV_CODEC_ID_PNG;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return AV_CODEC_ID_MJPEG;
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return AV_CODEC_ID_BMP;
    return AV_CODEC_ID_NONE;
}

// JPEG's full-range formats, named as swscale wants them with the range given apart.
AVPixelFormat limited_twin(AVPixelFormat f, bool& full_range) {
    full_range = true;
    switch (f) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: full_range = false; return f;
    }
}

// The decoded picture as rows of B, G, R, A, top row first.
bool decode_bgra(const std::vector<uint8_t>& file, AVCodecID id, std::vector<uint8_t>& bgra, int& w, int& h,
                 std::string& why) {
    const AVCodec* codec = avcodec_find_decoder(id);
    std::unique_ptr<AVCodecContext, codec_ctx_free> ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    std::unique_ptr<AVPacket, packet_free> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, frame_free> frame(av_frame_alloc());
    if (!ctx || !pkt || !frame) {
        why = "no decoder";
        return false;
    }
    ctx->max_pixels = k_max_pixels;
    ctx->thread_count = 1;
    // The cast to int cannot overflow because read_file admits at most 64 MiB.
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0 || av_new_packet(pkt.get(), int(file.size())) < 0) {
        why = "decoder cannot start";
        return false;
    }
    // The copy is needed for the zeroed padding av_new_packet puts after the data: decoders may
    // read a little past the end, and the vector has no such room.
    memcpy(pkt->data, file.data(), file.size());
    pkt->flags |= AV_PKT_FLAG_KEY;
    // The whole file is one packet. The null packet then starts draining, so a decoder that holds
    // its frame back must deliver it.
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0 || avcodec_send_packet(ctx.get(), nullptr) < 0 ||
        avcodec_receive_frame(ctx.get(), frame.get()) < 0) {
        why = "not a picture the decoder can read";
        return false;
    }
    w = frame->width;
    h = frame->height;
    // The product is formed in 64 bits because two large ints could overflow. Passing this test
    // bounds the BGRA data to 64 MiB.
    if (w <= 0 || h <= 0 || int64_t(w) * h > k_max_pixels) {
        why = "picture too large";
        return false;
    }
    bool full_range = false;
    const AVPixelFormat from = limited_twin(AVPixelFormat(frame->format), full_range);
    std::unique_ptr<SwsContext, sws_free> sws(
        sws_getContext(w, h, from, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws) {
        why = "unsupported pixel format";
        return false;
    }
    // Without this swscale would take the samples as limited range, 16 to 235 for luma, and
    // stretch the contrast. The 0 and the two 1 << 16 are neutral brightness, contrast and
    // saturation in 16.16 fixed point.
    if (full_range) {
        const int* coefs = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(sws.get(), coefs, 1, coefs, 1, 0, 1 << 16, 1 << 16);
    }
    // swscale's vector code writes whole blocks of pixels past a row's end:
    // it gets aligned, padded rows, and the picture is packed afterwards.
    const size_t row = size_t(w) * 4, stride = (row + 63) & ~size_t(63);
    // A row of 10 pixels has 40 bytes and a stride of 64; one of 17 pixels has 68 and a stride of
    // 128. The 64 bytes at the end give the last row room as well.
    std::vector<uint8_t> padded(stride * size_t(h) + 64);
    uint8_t* dst[4] = {padded.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {int(stride), 0, 0, 0};
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dst_stride) != h) {
        why = "conversion failed";
        return false;
    }
    bgra.resize(row * size_t(h));
    // Drops the padding, as write_bmp32 expects rows of exactly w * 4 bytes.
    for (int y = 0; y < h; ++y) memcpy(&bgra[size_t(y) * row], &padded[size_t(y) * stride], row);
    return true;
}

bool write_bmp32(const std::string& out, const std::vector<uint8_t>& bgra, int w, int h, std::string& why) {
    // BMP rows must be multiples of four bytes, which 4-byte pixels always give, so no row padding
    // is needed. A 2 by 2 picture has 16 data bytes and a file of 54 + 16 = 70.
    const uint32_t row = uint32_t(w) * 4, data = row * uint32_t(h);
    // Header fields not set below stay zero, among them the compression field, where zero means
    // uncompressed.
    std::vector<uint8_t> bmp(54 + size_t(data), 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp, 2, 54 + data);
    put32(bmp, 10, 54);
    put32(bmp, 14, 40);
    put32(bmp, 18, uint32_t(w));
    put32(bmp, 22, uint32_t(h));  // positive: bottom row first
    put16(bmp, 26, 1);
    put16(bmp, 28, 32);
    put32(bmp, 34, data);
    put32(bmp, 38, 2835);  // 72 dpi
    put32(bmp, 42, 2835);
    // Flips the picture: with h = 3, source row 0 lands in file row 2.
    for (int y = 0; y < h; ++y) memcpy(&bmp[54 + size_t(h - 1 - y) * row], &bgra[size_t(y) * row], row);

    // Written beside the target and renamed, so a reader never sees half a file.
    const std::string tmp = out + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        why = out + ": cannot be written";
        return false;
    }
    bool ok = fwrite(bmp.data(), 1, bmp.size(), f) == bmp.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered data may only fail to reach the disk here.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), out.c_str()) != 0) {
        remove(tmp.c_str());
        why = out + ": cannot be written";
        return false;
    }
    return true;
}

} // namespace

bool png2bmp_convert(const std::string& in, const std::string& out, std::string& why) {
    std::vector<uint8_t> file;
    if (!read_file(in, file, why)) return false;
    const AVCodecID id = picture_codec(file);
    if (id == AV_CODEC_ID_NONE) {
        why = in + ": not a PNG, JPEG or BMP picture";
        return false;
    }
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    if (!decode_bgra(file, id, bgra, w, h, why)) {
        why = in + ": " + why;
        return false;
    }
    return write_bmp32(out, bgra, w, h, why);
}
