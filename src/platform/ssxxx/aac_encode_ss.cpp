/*
 * Repairs AAC encoder settings and feeds the platform encoder 16-bit stereo PCM. open() fills a
 * configuration, lets aenc_aac_check_config() replace unusable fields, and sizes the interleave
 * buffer from the corrected format. encode() then merges the separate left and right planes into
 * that buffer and passes it to the handle open() obtained. One mutex covers open, close and
 * encode, so the handle cannot be closed in the middle of a frame. The constructor registers the
 * HE-AAC module, which puts that step ahead of any open.
 */
#include "aac_encode_ss.h"

#include <cstring>

#include "log.h"

namespace {

struct bit_rate_range {
    int min, max, recommended;
};

// Two channels; rows 8000, 16000, 22050, 24000, 32000, 44100, 48000 (and any
// other rate); columns AAC-LC, HE-AAC, HE-AAC v2, AAC-LD, AAC-ELD.
const int k_range_rates[] = {8000, 16000, 22050, 24000, 32000, 44100};
const bit_rate_range k_ranges[7][5] = {
    {{16000, 96000, 32000}, {32000, 128000, 64000}, {16000, 64000, 48000}, {16000, 192000, 48000}, {64000, 192000, 64000}},
    {{24000, 192000, 48000}, {24000, 96000, 32000}, {16000, 48000, 32000}, {32000, 320000, 96000}, {32000, 320000, 96000}},
    {{32000, 265000, 48000}, {32000, 128000, 64000}, {16000, 64000, 32000}, {48000, 320000, 96000}, {32000, 320000, 96000}},
    {{32000, 288000, 48000}, {32000, 128000, 64000}, {16000, 64000, 32000}, {48000, 320000, 128000}, {32000, 320000, 128000}},
    {{32000, 320000, 128000}, {32000, 128000, 64000}, {16000, 64000, 32000}, {64000, 320000, 128000}, {64000, 320000, 128000}},
    {{48000, 320000, 128000}, {32000, 128000, 64000}, {16000, 64000, 48000}, {44000, 320000, 256000}, {192000, 320000, 256000}},
    {{48000, 320000, 128000}, {32000, 128000, 64000}, {16000, 64000, 48000}, {64000, 320000, 256000}, {192000, 320000, 256000}},
};

// A rate missing from the list, such as 12000, keeps row 6 and so gets the 48000 limits. The
// format is used directly as a column index, so it must already be within 0 to 4.
const bit_rate_range& range_for(int format, int sample_rate) {
    int row = 6;
    for (int i = 0; i < 6; ++i)
        if (k_range_rates[i] == sample_rate) row = i;
    return k_ranges[row][format];
}

// The platform encoder learns HE-AAC once per process.
void aac_sbr_register() {
    static std::once_flag once;
    // A failed registration is logged but still counts as done, so later encoders do not try it
    // again.
    std::call_once(once, [] {
        if (ot_aacenc_register_mod(OT_AAC_SBRENC_GetHandle()) != 0)
            log_error_c(__FILE__, "[func]:%s [line]:%d [info]:%s", "aac_sbr_register", 474,
                        "init sbr_enc lib fail!");
    });
}

}  // namespace

// The format is corrected first because the channel and bit rate rules below depend on it. The
// result is 0 even when fields were changed, so a caller that needs the real settings has to read
// them back from the configuration.
int aenc_aac_check_config(ot_aacenc_config* c) {
    if (c == nullptr) {
        log_error_c(__FILE__, "[func]:%s [line]:%d [info]:%s", "aenc_aac_check_config", 424,
                    "config is null");
        return -1;
    }
    if (c->coder_format < 0 || c->coder_format > OT_AACELD) {
        log_error_c(__FILE__, "aacenc coder_format(%d) invalid", c->coder_format);
        c->coder_format = OT_AACLC;
    }
    if (c->quality < 0 || c->quality > 3) {
        log_error_c(__FILE__, "aacenc quality(%d) invalid", c->quality);
        c->quality = 1;
    }
    if (c->bits_per_sample != 16) {
        log_error_c(__FILE__, "aacenc bits_per_sample(%d) should be 16", c->bits_per_sample);
        c->bits_per_sample = 16;
    }
    if (c->trans_type < 0 || c->trans_type > 2) {
        log_error_c(__FILE__, "invalid trans_type(%d), not in [0, 2]", c->trans_type);
        c->trans_type = OT_AACENC_TRANS_RAW;
    }
    // Half the sample rate is the highest frequency the signal can hold: 24000 for 48000 Hz. A
    // band width of 0 passes unchanged.
    const int half_rate = c->sample_rate / 2;
    if (c->band_width != 0 && (c->band_width < 1000 || c->band_width > half_rate)) {
        log_error_c(__FILE__, "AAC band_width(%d) should be 0, or 1000 ~ %d", c->band_width, half_rate);
        c->band_width = half_rate;
    }
    const int format = c->coder_format;
    // This format is forced to stereo on both sides, even when the two counts agree, as with 1 in
    // and 1 out.
    if (format == OT_EAACPLUS) {
        if (c->num_channels_in != 2 || c->num_channels_out != 2) {
            log_error_c(__FILE__, "OT_EAACPLUS num_channels_out(%d) and num_channels_in(%d) should be 2",
                        c->num_channels_out, c->num_channels_in);
            c->num_channels_in = 2;
            c->num_channels_out = 2;
        }
    } else if (c->num_channels_out != c->num_channels_in) {
        const int out = c->num_channels_out, in = c->num_channels_in;
        switch (format) {
        case OT_AACLC:
            log_error_c(__FILE__, "OT_AACLC num_channels_out(%d) in not equal to num_channels_in(%d)", out, in);
            break;
        case OT_EAAC:
            log_error_c(__FILE__, "OT_EAAC num_channels_out(%d) is not equal to num_channels_in(%d)", out, in);
            break;
        case OT_AACLD:
            log_error_c(__FILE__, "OT_AACLD num_channels_out(%d) in not equal to num_channels_in(%d)", out, in);
            break;
        default:
            log_error_c(__FILE__, "OT_AACELD num_channels_out(%d) in not equal to num_channels_in(%d)", out, in);
            break;
        }
        // The input count wins: 1 in and 2 out becomes 1 and 1.
        c->num_channels_out = c->num_channels_in;
    }
    const bit_rate_range& r = range_for(format, c->sample_rate);
    if (c->bit_rate < r.min || c->bit_rate > r.max) {
        const int rate = c->sample_rate, bps = c->bit_rate;
        switch (format) {
        case OT_AACLC:
            log_error_c(__FILE__, "OT_AACLC %d Hz bit_rate(%d) should be %d ~ %d, recommed %d", rate, bps,
                        r.min, r.max, r.recommended);
            break;
        case OT_EAAC:
            log_error_c(__FILE__, "OT_EAAC %d Hz bit_rate(%d) should be %d ~ %d, recommed %d", rate, bps,
                        r.min, r.max, r.recommended);
            break;
        case OT_EAACPLUS:
            log_error_c(__FILE__, "OT_EAACPLUS %d Hz bit_rate(%d) should be %d ~ %d, recommed %d", rate, bps,
                        r.min, r.max, r.recommended);
            break;
        case OT_AACLD:
            log_error_c(__FILE__, "OT_AACLD %d Hz bit_rate(%d) should be %d ~ %d, recommed %d", rate, bps,
                        r.min, r.max, r.recommended);
            break;
        default:
            log_error_c(__FILE__, "AACELD %d Hz bit_rate(%d) should be %d ~ %d, recommed %d", rate, bps,
                        r.min, r.max, r.recommended);
            break;
        }
        // An out-of-range rate goes to the recommended value, not to the nearest limit. AAC-LC at
        // 48000 Hz with 400000 bit/s exceeds 320000 and becomes 128000.
        c->bit_rate = r.recommended;
    }
    return 0;
}

unsigned aac_frame_samples(int coder_format) {
    switch (coder_format) {
    case OT_EAAC:
    case OT_EAACPLUS:
        // The HE-AAC core runs at half the input rate, so its 1024-sample frame spans 2048 input
        // samples.
        return 2048;
    case OT_AACLD:
    case OT_AACELD:
        return 512;
    default:
        return 1024;
    }
}

aacenc::aacenc() { aac_sbr_register(); }

int aacenc::open(audio_encoder_params const& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Parameters passed while a handle exists are ignored; new settings take effect only after
    // close().
    if (handle_ != nullptr) return 0;
    coder_format_ = static_cast<int>(params.codec);
    sample_rate_ = static_cast<int>(params.sample_rate);
    bit_rate_ = static_cast<int>(params.bit_rate);
    ot_aacenc_config config;
    int r = ot_aacenc_init_default_config(&config);
    if (r != 0) return r;
    config.quality = 1;
    config.coder_format = coder_format_;
    config.bits_per_sample = 16;
    config.sample_rate = sample_rate_;
    config.bit_rate = bit_rate_;
    config.num_channels_in = 2;
    config.num_channels_out = 2;
    // Half the rate is also the upper limit the check accepts, so common rates pass it unchanged.
    config.band_width = sample_rate_ / 2;
    config.trans_type = OT_AACENC_TRANS_RAW;
    r = aenc_aac_check_config(&config);
    // Returning before the platform open leaves the handle null, so encode() produces nothing and
    // open() can be called again.
    if (r != 0) return r;
    // The frame length follows the format the check left, so codec numbers
    // that fall back to AAC-LC cut AAC-LC frames.
    samples_per_frame_ = aac_frame_samples(config.coder_format);
    // Two values per sample period: 2048 for AAC-LC and 4096 for HE-AAC.
    interleaved_.assign(2 * samples_per_frame_, 0);
    return ot_aacenc_open(&handle_, &config);
}

void aacenc::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (handle_ != nullptr) ot_aacenc_close(handle_);
    // Clearing the handle makes a second close harmless, which matters because the destructor
    // closes too.
    handle_ = nullptr;
}

int aacenc::encode(unsigned char* left, unsigned char* right, unsigned long bytes, unsigned char* out,
                   unsigned long capacity, unsigned long& out_len) {
    out_len = 0;
    // The byte count is that of one plane, not of both: 2048 bytes are 1024 samples per channel
    // and fill 2048 interleaved values.
    const unsigned long samples = bytes / 2;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An encoder that is not open reports success with length 0, and the synchronous wrapper then
    // skips its callback.
    if (handle_ == nullptr) return 0;
    // The buffer grows for a larger input and never shrinks; the sample count passed below tells
    // the encoder how much of it is current.
    if (interleaved_.size() < 2 * samples) interleaved_.resize(2 * samples);
    for (unsigned long i = 0; i < samples; ++i) {
        // The planes arrive as bytes and may be unaligned for 16-bit access, hence memcpy for each
        // sample.
        memcpy(&interleaved_[2 * i], left + 2 * i, 2);
        memcpy(&interleaved_[2 * i + 1], right + 2 * i, 2);
    }
    // The length goes in as the room in the output buffer and comes back as the bytes written. On
    // an error out_len keeps the 0 set at the top.
    int len = static_cast<int>(capacity);
    int r = ot_aacenc_frame(handle_, interleaved_.data(), static_cast<int>(samples), out, &len);
    if (r != 0) return r;
    out_len = static_cast<unsigned long>(len);
    return 0;
}
