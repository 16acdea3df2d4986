/*
 * Chooses an encoder back end by codec number and adapts the muxer library's encoder to callers
 * that hold left and right samples in separate arrays. The factory fixes the frame length and
 * output room of each back end; the template in the header then forwards open, encode and close to
 * it.
 */
#include "audio_encoder.h"

#include "aac_encode_ss.h"
#include "mp3_encode_shine.h"
#include "muxer/aenc.h"
#include "opus_encode.h"

int aenc_so::open(audio_encoder_params const& params) {
    // Reopening first destroys the handle of an earlier open, which would otherwise leak.
    close();
    handle_ = ffmpeg5_aenc_create();
    if (handle_ == nullptr) return -1;
    return ffmpeg5_aenc_open(handle_, static_cast<int>(params.codec), static_cast<int>(params.bit_rate),
                             static_cast<int>(params.sample_rate));
}

void aenc_so::close() {
    if (handle_ != nullptr) ffmpeg5_aenc_close_destroy(handle_);
    handle_ = nullptr;
}

int aenc_so::encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
                    unsigned long capacity, unsigned long& out_len) {
    out_len = 0;
    // Without a handle this reports success with length 0, and the wrapper then skips the
    // callback.
    if (handle_ == nullptr || bytes == 0) return 0;
    interleaved_.resize(2 * bytes);
    // Byte pairs keep each little-endian sample whole.
    const unsigned long samples = bytes / 2;
    for (unsigned long i = 0; i < samples; ++i) {
        // For i = 1, left bytes 2 and 3 go to 4 and 5, right bytes 2 and 3 to 6 and 7.
        interleaved_[4 * i] = left[2 * i];
        interleaved_[4 * i + 1] = left[2 * i + 1];
        interleaved_[4 * i + 2] = right[2 * i];
        interleaved_[4 * i + 3] = right[2 * i + 1];
    }
    unsigned long len = capacity;
    int r = ffmpeg5_aenc_encode(handle_, interleaved_.data(), 2 * bytes, out, &len);
    if (r != 0) return r;
    out_len = len;
    return 0;
}

audio_encoder* CreateAudioEncoder(unsigned codec) {
    switch (codec) {
    case 4:
        return new sync_audio_encoder_impl<mp3enc, 1152u, 4096u>();
    case 6:
        return new sync_audio_encoder_impl<aenc_so, 1152u, 4096u>();
    case 7:
        return new sync_audio_encoder_impl<aenc_so, 1536u, 6144u>();
    case 10:
        return new sync_audio_encoder_impl<opusenc, 960u, 4096u>();
    default:
        return new sync_aac_audio_encoder_impl<aacenc, 1536u>();
    }
}
